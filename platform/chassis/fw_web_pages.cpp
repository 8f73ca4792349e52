/*
 * Builds the chassis's browser pages and their script as strings, keeping no state between calls.
 * The index page frames a menu beside a main area, and the menu's links open card or port pages in
 * that area. Such a page is a bare skeleton with two constants; the shared script fills it, taking
 * slot, port and page type from the page's address. It posts command 1 to the form handler to read
 * the values, splits the answer into groups, rows and values, shows them as input fields, and
 * posts command 2 with the edited values joined up again.
 */
#include "platform/chassis/fw_web_pages.h"

namespace r582::chassis {
namespace {

// Shared by the menu page and the card pages; the index page brings its own small style instead.
// The row and text classes are set on elements the card script creates, and the status id belongs
// to the line where that script reports results, so a selector renamed here must be renamed there
// too.
constexpr const char* kStyle = R"(<style>
body { font-family: sans-serif; font-size: 14px; margin: 8px; }
fieldset { margin: 6px 0; border: 1px solid #bbb; }
.row { display: flex; flex-wrap: wrap; gap: 6px; margin: 3px 0; }
label { display: inline-flex; flex-direction: column; font-size: 11px; color: #444; }
input { width: 9em; font-size: 13px; }
input.text { width: 16em; }
nav a { margin-right: 8px; }
#status { margin-top: 8px; font-weight: bold; }
</style>)";

}  // namespace

// Takes no language: the first view is English, and the links inside the menu page switch it.
// Those links name no target, so they reload just the menu frame and leave whatever the main frame
// is showing.
std::string web_index_page() {
    // The frame name mainFrame is the fallback target of the menu's links; renamed here alone,
    // those links would no longer open in this frame. It has no source of its own, so it stays
    // blank until a menu entry is chosen. The main frame starts at 261 pixels because the menu
    // takes 260 plus its 1-pixel border, and its width subtracts the same 261; the three numbers
    // have to change together.
    return R"(<!doctype html><html><head><meta charset="utf-8"><title>Chassis</title>
<style>body { margin: 0; } iframe { position: fixed; top: 0; bottom: 0; height: 100%; border: 0; }
.menu { left: 0; width: 260px; border-right: 1px solid #ccc; } .main { left: 261px; width: calc(100% - 261px); }</style>
</head><body><iframe name="menuFrame" class="menu" src="/menu.html?lang=en"></iframe><iframe name="mainFrame" class="main"></iframe></body></html>
)";
}

// The tree text goes into the script element as it stands, so it must be valid JavaScript that
// defines r582Tree as an array before the last statement walks it. An empty array gives a menu
// with the language links alone. Language 1 marks the body as cn, and any other value marks it as
// en; the entry names themselves come from the tree, which the caller must build in the same
// language.
std::string web_menu_page(const std::string& tree, int language) {
    // The leading std::string makes each + a string concatenation; two literals or char pointers
    // could not be added. In the script, add calls itself for child nodes, so a card with ports
    // becomes a list item holding a nested list, to any depth. Names are set through textContent,
    // so markup characters in them show as plain text. A slash is put before each href, which
    // therefore has to come without one: R582/card_en.asp becomes /R582/card_en.asp.
    return std::string(R"(<!doctype html><html><head><meta charset="utf-8"><title>Menu</title>)") + kStyle +
           R"(</head><body data-lang=")" + (language == 1 ? "cn" : "en") +
           R"("><div><a href="/menu.html?lang=en">English</a> | <a href="/menu.html?lang=cn">中文</a></div>
<ul id="tree"></ul>
<script>
)" + tree + R"(
function add(ul, node) {
  const li = document.createElement('li');
  const a = document.createElement('a');
  a.textContent = node.name;
  a.href = '/' + node.href;
  a.target = node.target || 'mainFrame';
  li.appendChild(a);
  if (node.nodes && node.nodes.length) {
    const sub = document.createElement('ul');
    node.nodes.forEach(n => add(sub, n));
    li.appendChild(sub);
  }
  ul.appendChild(li);
}
r582Tree.forEach(n => add(document.getElementById('tree'), n));
</script></body></html>
)";
}

// The four combinations of the flags share one body and differ just in the two constants. With
// card true the script offers types 1, 6, 7 and 11 to 16 and starts at 1 when the address names
// none; with false it offers 2 to 5 and 8 to 10 and starts at 2. The language constant is sent
// along with each request to the form handler; the labels and buttons on the page stay English.
std::string web_card_page(bool card, bool chinese) {
    // The order matters. The script reads both constants as soon as it runs, so they are defined
    // in the head, and it looks up title, nav, page, set, reload and status at once, so its tag
    // comes after all of them. The form cancels its own submit and both buttons are of type
    // button, so pressing Enter in a field does not reload the page and lose the edits; values
    // leave through the script's request alone.
    return std::string(R"(<!doctype html><html><head><meta charset="utf-8"><title>R582</title>)") + kStyle +
           "<script>const R582_CARD_PAGE = " + (card ? "true" : "false") + "; const R582_LANG = " +
           (chinese ? "1" : "0") + R"(;</script></head><body>
<h3 id="title"></h3><nav id="nav"></nav><form id="page" onsubmit="return false"></form>
<button id="set" type="button">Set</button> <button id="reload" type="button">Reload</button>
<div id="status"></div>
<script src="/r582.js"></script></body></html>
)";
}

// Per page type: the labels of its values (variable ids where the value is
// one), and how a set is built from the values shown.
std::string web_card_script() {
    // Labels are matched to values by position, so each list in labels must follow the order of
    // the answer. An answer has groups split by <*1*>, rows by <*3*> and values by <*2*>, the last
    // two swapped in the later groups of type 15; a set flattens the rows, and type 7 its groups
    // as well. The order sent can differ from the order shown: in group 1 of type 11 the values
    // 2132, 2134, 2133, 2135, 2136 go out as 2132, 2135, 2134, 2133, 2136. An unedited name is
    // sent from its raw copy, not from the displayed text.
    return R"JS('use strict';
const q = new URLSearchParams(location.search);
const slot = q.get('slotNo') || '0', port = q.get('portNo') || '0';
const NAMES = {1: 'General', 2: 'Video', 3: 'Audio', 4: 'TS and PSI', 5: 'Monitor', 6: 'Card status', 7: 'Reset',
  8: 'ES pass-through', 9: 'Logo', 10: 'Multi-screen', 11: 'Statistical multiplex', 12: 'Video of all ports',
  13: 'Audio of all ports', 14: 'TS and PSI of all ports', 15: 'Bit-rate statistics', 16: 'EAS'};
const TYPES = R582_CARD_PAGE ? [1, 6, 7, 11, 12, 13, 14, 15, 16] : [2, 3, 4, 5, 8, 9, 10];
const type = Number(q.get('type') || TYPES[0]);
const range = (a, b) => Array.from({length: b - a + 1}, (_, i) => a + i);
const EAS_A = ['size', 1921, 2147, 1922, 1923, 1924, 1925, 2145, 2093, 2094];
const EAS_B = [2095].concat(range(2096, 2107));
// Labels of group g, row r.
function labels(g) {
  switch (type) {
  case 1: return [[1797], [1793], [1794]][g];
  case 2: return [[1813, 1814, 1816, 1815, 2144, 1817, 1818, 1819, 1820, 1821, 1822, 2112, 1824, 1827, 1918, 2111, 2113],
                  [1828, 1829, 1831, 1830], [1832, 1833], [1823, 1905, 1906]][g];
  case 3: return [[1880, 1881, 1882, 1883, 1840], [1844, 1860, 1864, 1872, 1876, 1868, 1884, 1841],
                  [1845, 1861, 1865, 1873, 1877, 1869, 1885]][g];
  case 4: return [[1897], [1894, 1895, 1896, 1887, 1888, 1889, 1890, 1891]][g];
  case 5: return [['state', 'video type', 'resolution', 'frame rate', 'work type', 'input', 'output', 'counters'],
                  ['mode', 'type', 'output', 'input', 'counters'], ['mode', 'type', 'output', 'input', 'counters'],
                  ['load']][g];
  case 6: return [['temperature'], [1798], [1799], ['port']][g];
  case 7: return [[1907, 1908, 1910, 1909, 2146, 1911, 2148, 2149, 2152][g]];
  case 8: return ['stream type', 'PID', 'pass', 'output PID', 'stream', 'delay'];
  case 9: return ['size', 1921, 1919, 1922, 1923, 1924, 1925];
  case 10: return [[1912, 2121], [2114, 2115, 2116, 2117, 2118, 2119, 2120, 2122],
                   [2123, 2129, 2130, 2128, 2124, 2125, 2126, 2127]][g];
  case 11: return [[2131, 2151], [2132, 2134, 2133, 2135, 2136], [2142, 2141]][g];
  case 12: return ['port', 1813, 1814, 1816, 1815, 1819, 1820, 1827, 1918];
  case 13: return ['port', 1840, 1844, 1860, 1841, 1845, 1861];
  case 14: return ['port', 1897, 1894, 1895, 1896, 1887, 1888, 1889, 1890, 1891];
  case 15: return [['total bit/s', 'group'], ['port', 'service', 'video', 'share', 2142, 'weight', 2139, 2138, 2140,
                   'video PID']][g];
  case 16: return g % 2 ? EAS_B : EAS_A;
  }
  return [];
}
const TEXT_IDS = new Set([1793, 1794, 1895, 1896, 2129, 2130]);
// The card's variables by id and the field name a caption shows beside the id.
const VAR_NAMES = {
  1793: 'card name', 1794: 'card name 2', 1797: 'update_file_type', 1798: 'update state', 1799: 'update progress',
  1813: 'vidCapSel', 1814: 'vidEncoderType', 1815: 'vidEncRes', 1816: 'vidEncBitRate', 1817: 'vidEncGopStrMax',
  1818: 'vidEncGopStrMin', 1819: 'vidEncGopLen', 1820: 'vidCodingMode', 1821: 'vidEncRateCtrl',
  1822: 'vidSceneChangeDetection', 1823: 'vidAspectRatio', 1824: 'vidUnlockCtrl', 1827: 'vidPreprocessor',
  1828: 'vidAvcProfile', 1829: 'vidAvcLevel', 1830: 'vidEncCabac', 1831: 'vidEncIDR', 1832: 'vidMpeg2Profile',
  1833: 'vidMpeg2Level', 1905: 'vidAfdInputMode', 1906: 'vidAfdCode', 1918: 'vidETEDelay', 2111: 'vidInputPcrAdjust',
  2112: 'vidFpgaSetAspectRatio', 2113: 'vidVBRTargetValue', 2144: 'vidEncSetFr',
  1840: 'audEncOnoff[0]', 1841: 'audEncOnoff[1]', 1844: 'audOutputStandard[0]', 1845: 'audOutputStandard[1]',
  1860: 'audEncBR[0]', 1861: 'audEncBR[1]', 1864: 'audEncVol[0]', 1865: 'audEncVol[1]', 1868: 'audAlignedPES[0]',
  1869: 'audAlignedPES[1]', 1872: 'audEncChan[0]', 1873: 'audEncChan[1]', 1876: 'audDelay[0]', 1877: 'audDelay[1]',
  1880: 'audEncSR', 1881: 'audAlcMode', 1882: 'audTargetLoudness', 1883: 'audLoudnessMode', 1884: 'audAACMode[0]',
  1885: 'audAACMode[1]',
  1887: 'program_map_PID', 1888: 'PCR_PID', 1889: 'tsVidPid', 1890: 'tsAud0Pid', 1891: 'tsAud1Pid',
  1894: 'program_number', 1895: 'server_name', 1896: 'server_provider', 1897: 'psi_set',
  1907: 'card_reset_manner', 1908: 'firmware_reload_manner', 1909: 'input_error_process',
  1910: 'output_error_process', 1911: 'card command', 2146: 'pcr_rebuild_ena', 2148: 'chip_fail_alarm_enable',
  2149: 'chip_read_vdc_adc_ctl', 2152: 'log_sav_ena',
  1919: 'logoOnoff', 1920: 'logo_info', 1921: 'logo clear', 1922: 'logoPosX', 1923: 'logoPosY', 1924: 'logoType',
  1925: 'logoOpacity', 2093: 'logoScrollMode', 2094: 'logoScrollSpeed', 2095: 'logoDisplayMode', 2145: 'logoDtW',
  2147: 'logo image update',
  1912: 'multi_screen_mode', 2114: 'width', 2115: 'height', 2116: 'bitrate', 2117: 'cabac', 2118: 'profile',
  2119: 'level', 2120: 'gopStr', 2121: 'res', 2122: 'codingMode', 2123: 'program_number', 2124: 'PCR_PID',
  2125: 'video PID', 2126: 'audio 0 PID', 2127: 'audio 1 PID', 2128: 'program_map_PID', 2129: 'server_name',
  2130: 'server_provider',
  2131: 'statmuxChannelNumber', 2151: 'set_o_sys_rate_ctl', 2132: 'statmuxChannel', 2133: 'statmuxMaxBitrate',
  2134: 'statmuxMinBitrate', 2135: 'statmuxSysBitrate', 2136: 'statmuxSourcePattern', 2138: 'statmuxABRMaxBitrate',
  2139: 'statmuxABRMinBitrate', 2140: 'statmuxABRBitrate', 2141: 'statmuxWeight', 2142: 'statmuxMode',
};
for (let w = 0; w < 3; ++w)
  ['logoDisplayTimeH', 'logoDisplayTimeM', 'logoDisplayTimeS', 'logoDisplayDuration'].forEach((n, i) => {
    VAR_NAMES[2096 + 4 * w + i] = `${n}[${w}]`;
  });
function caption(lab) { return typeof lab === 'number' && VAR_NAMES[lab] ? `${VAR_NAMES[lab]} (${lab})` : String(lab); }
// A name in an answer has every "<*" doubled to "<**" (so it splits no
// field); shown as stored, sent back doubled again.
const unescapeName = s => s.replace(/<\*\*/g, '<*');
const escapeName = s => s.replace(/<\*/g, '<**');
// A byte of a name that is no GBK character comes as U+F780-U+F7FF; it is
// shown as the replacement mark, and a name left as shown goes back as it
// came, so the set keeps its bytes.
const showText = s => s.replace(/[\uF780-\uF7FF]/g, '\uFFFD');
const SHOW_ONLY = new Set([5, 6, 15]);
// Values a set does not carry: [group test, value index].
function carried(g, v) {
  if (type === 8) return [2, 5, 3].includes(v);
  if (type === 9) return v !== 0;
  if (type === 16) return !(g % 2 === 0 && v === 0);
  return true;
}

function decode(s) {
  const t = document.createElement('textarea');
  t.innerHTML = s;
  return t.value;
}

// The answer's groups, rows and values.
function parse(text) {
  const a = text.indexOf('<body>'), b = text.lastIndexOf('</body>');
  const body = a >= 0 && b >= a ? text.slice(a + 6, b) : text;
  if (body === '') return [];
  return body.split('<*1*>').map((g, gi) => {
    // The statistics rows carry their fields behind "<*3*>".
    const [rowSep, valSep] = type === 15 && gi > 0 ? ['<*2*>', '<*3*>'] : ['<*3*>', '<*2*>'];
    // A name keeps its spaces: they are part of it.
    const name = vi => TEXT_IDS.has((labels(gi) || [])[vi]);
    return g.split(rowSep).map(r => r.split(valSep).map((v, vi) => decode(name(vi) ? v : v.trim())));
  });
}

let shown = [];
function form() { return document.getElementById('page'); }

function render(groups) {
  if (type === 1) groups = [groups[0] || [['0']], [['']], [['']]];
  shown = groups;
  const f = form();
  f.replaceChildren();
  groups.forEach((rows, g) => {
    const fs = document.createElement('fieldset');
    const lg = document.createElement('legend');
    lg.textContent = 'Group ' + (g + 1);
    fs.appendChild(lg);
    rows.forEach((vals, r) => {
      const div = document.createElement('div');
      div.className = 'row';
      vals.forEach((val, v) => {
        const lab = labels(g)[v] !== undefined ? labels(g)[v] : v;
        const l = document.createElement('label');
        const span = document.createElement('span');
        span.textContent = caption(lab);
        const inp = document.createElement('input');
        inp.id = `v-${g}-${r}-${v}`;
        inp.dataset.label = String(lab);
        inp.value = showText(TEXT_IDS.has(lab) ? unescapeName(val) : val);
        inp.dataset.raw = val;
        inp.dataset.shown = inp.value;
        if (TEXT_IDS.has(lab) || typeof lab === 'string') inp.className = 'text';
        if (SHOW_ONLY.has(type) || !carried(g, v)) inp.readOnly = true;
        l.append(span, inp);
        div.appendChild(l);
      });
      fs.appendChild(div);
    });
    f.appendChild(fs);
  });
}

function value(g, r, v) {
  const inp = document.getElementById(`v-${g}-${r}-${v}`);
  if (!TEXT_IDS.has(Number(inp.dataset.label))) return inp.value;
  return inp.value === inp.dataset.shown ? inp.dataset.raw : escapeName(inp.value);
}

// The values a set carries, in the order the form handler reads them.
function order(g, vals) {
  if (type === 8) return [2, 5, 3];  // pass flag, pass delay, output PID
  const carriedHere = vals.map((_, v) => v).filter(v => carried(g, v));
  if (type === 11 && g === 1) return carriedHere.map(v => [0, 3, 1, 2, 4][v]);
  return carriedHere;
}

function setString() {
  const groups = shown.map((rows, g) => rows.map((vals, r) => order(g, vals).map(v => value(g, r, v))).flat());
  if (type === 7) return groups.flat().join('<*2*>');
  return groups.map(vals => vals.join('<*2*>')).join('<*1*>');
}

function request(cmd, extra) {
  const p = new URLSearchParams({slotNo: slot, portNo: port, language: String(R582_LANG), type: String(type),
                                 cmd: String(cmd)});
  for (const k in extra || {}) p.set(k, extra[k]);
  return fetch('/goform/formR582', {method: 'POST', body: p});
}

async function load() {
  const st = document.getElementById('status');
  const res = await request(1, q.get('stamuxGroup') ? {stamuxGroup: q.get('stamuxGroup')} : null);
  if (!res.ok) { st.textContent = 'no answer (' + res.status + ')'; return; }
  render(parse(await res.text()));
  st.textContent = 'loaded';
  document.body.dataset.loaded = '1';
}

async function set() {
  const st = document.getElementById('status');
  const res = await request(2, {setString: setString()});
  const answer = res.ok ? parse(await res.text())[0][0][0] : 'none';
  st.textContent = 'answer ' + answer;
  document.body.dataset.answer = answer;
}

document.getElementById('title').textContent =
  `Slot ${Number(slot) + 1}` + (R582_CARD_PAGE ? '' : `, port ${Number(port) + 1}`) + ': ' + (NAMES[type] || type);
const nav = document.getElementById('nav');
for (const t of TYPES) {
  const a = document.createElement('a');
  const p = new URLSearchParams(q);
  p.set('type', String(t));
  a.href = '?' + p.toString();
  a.textContent = NAMES[t];
  nav.appendChild(a);
}
document.getElementById('set').disabled = SHOW_ONLY.has(type);
document.getElementById('set').onclick = set;
document.getElementById('reload').onclick = load;
load();
)JS";
}

}  // namespace r582::chassis

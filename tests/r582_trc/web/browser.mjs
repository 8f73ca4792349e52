// The chassis stand-in's pages in headless Chromium: the tree menu in both
// languages, every page type of a card and of a port, a set from the video
// page, and a service name with markup and separators in it (before the
// set: a video change rebuilds the port's programme names).
//
//   node browser.mjs BASE_URL ARTEFACT_DIR EXPECTATIONS_JSON
//
// The expectations come from the test that started the server: the slot
// and port, the menu's names, the values each page type must show, the
// video bit rate before and the one to set, the service name and provider
// of the port. Prints the bit rate the video page shows after its set, one
// line per failure, and ends with status 1 if there was any.
import { chromium } from 'playwright-core';

const [base, out, json] = process.argv.slice(2);
const exp = JSON.parse(json);
const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };

const browser = await chromium.launch({ executablePath: process.env.R582_CHROMIUM || '/usr/bin/chromium',
                                        args: ['--no-sandbox'], headless: true });
const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
page.on('pageerror', e => failures.push('script error: ' + e.message));
page.on('dialog', d => { failures.push('a dialog opened: ' + d.message()); d.dismiss(); });

const slot = exp.slot;
const cardUrl = (lang, type) => `${base}/R582/card_${lang}.asp?slotNo=${slot}&type=${type}`;
const portUrl = (lang, type) => `${base}/R582/port_${lang}.asp?slotNo=${slot}&portNo=${exp.port}&type=${type}`;
async function open(url) {
  await page.goto(url);
  await page.waitForSelector('body[data-loaded="1"]', { timeout: 15000 });
}
const inputs = () => page.$$eval('#page input', xs => xs.map(x => ({ label: x.dataset.label, value: x.value })));

// The tree menu in the frame page, then in Chinese; a port link opens its page.
await page.goto(base + '/');
const menu = page.frame({ name: 'menuFrame' });
await menu.waitForSelector('#tree a');
let names = await menu.$$eval('#tree a', as => as.map(a => a.textContent));
check(names.includes(exp.card_en), `menu has "${exp.card_en}": ${names}`);
for (const p of exp.ports_en) check(names.includes(p), `menu has "${p}"`);
await menu.goto(base + '/menu.html?lang=cn');
await menu.waitForSelector('#tree a');
names = await menu.$$eval('#tree a', as => as.map(a => a.textContent));
check(names.includes(exp.card_cn), `Chinese menu has "${exp.card_cn}": ${names}`);
for (const p of exp.ports_cn) check(names.includes(p), `Chinese menu has "${p}"`);
await menu.click(`#tree a[href$="port_cn.asp?slotNo=${slot}&portNo=0"]`);
const main = page.frame({ name: 'mainFrame' });
await main.waitForSelector('body[data-loaded="1"]', { timeout: 15000 });
check(main.url().includes(`/R582/port_cn.asp?slotNo=${slot}&portNo=`), 'port link opens the port page: ' + main.url());
await page.screenshot({ path: `${out}/menu_cn.png` });

// Every page type shows the values of its answer, in order.
for (const [type, want] of Object.entries(exp.values)) {
  const t = Number(type);
  await open([2, 3, 4, 5, 8, 9, 10].includes(t) ? portUrl('en', t) : cardUrl('en', t));
  const got = (await inputs()).map(x => x.value);
  check(JSON.stringify(got) === JSON.stringify(want),
        `page type ${t} shows ${JSON.stringify(got)}, not ${JSON.stringify(want)}`);
}
await open(cardUrl('en', 1));
await page.screenshot({ path: `${out}/general.png`, fullPage: true });
await open(cardUrl('cn', 6));
check((await inputs())[0].value.includes(exp.degrees), 'card status in Chinese names its unit');

// A service name with markup and separators is text, and the next field stays.
await open(portUrl('en', 4));
const ts = await inputs();
const name = ts.find(x => x.label === '1895'), provider = ts.find(x => x.label === '1896');
check(name && name.value === exp.name, `service name shown as ${name && JSON.stringify(name.value)}`);
check(provider && provider.value === exp.provider, `provider shown as ${provider && JSON.stringify(provider.value)}`);
check(ts.length === exp.values[4].length, 'the TS page keeps its fields');
check((await page.$$('#page svg, #page b')).length === 0, 'no markup from the name reached the page');
await page.screenshot({ path: `${out}/ts.png`, fullPage: true });

// A set from the video page, and the page after a reload.
await open(portUrl('en', 2));
check((await inputs()).find(x => x.label === '1816').value === exp.bitrate_before, 'video bit rate shown');
await page.fill('input[data-label="1816"]', exp.bitrate_set);
await page.click('#set');
await page.waitForSelector('body[data-answer]', { timeout: 15000 });
const answer = await page.getAttribute('body', 'data-answer');
check(answer === '0', 'video set answered ' + answer);
await open(portUrl('en', 2));
const shown = (await inputs()).find(x => x.label === '1816').value;
console.log('video bit rate after the set: ' + shown);
check(shown !== exp.bitrate_set && shown !== exp.bitrate_before, 'the set is clamped and stored: ' + shown);
await page.screenshot({ path: `${out}/video.png`, fullPage: true });

await browser.close();
for (const f of failures) console.log('FAIL: ' + f);
console.log(failures.length ? `${failures.length} failed` : 'browser checks passed');
process.exit(failures.length ? 1 : 0);

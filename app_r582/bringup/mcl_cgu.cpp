// Clock unit: presets, clock gates, sources, frequency setting and meter.
#include <cstdio>

#include "app_r582/bringup/mcl.h"
#include "app_r582/bringup/mcl_cgu_seq.h"
#include "app_r582/bringup/mcl_fields.h"

using namespace r582::mcl;

namespace {

constexpr std::uint32_t R(std::uint32_t off) { return CGU + off; }
// Four bits of input selection for each of PLL0 to PLL2. cgu_set_pll_source writes it; pll_path
// and cgu_set_stc_source decide from it later.
constexpr std::uint32_t kRefInputs = R(0x050);
constexpr std::uint32_t kRetune = R(0x380);
// The low byte belongs to PLL10 and the next byte to PLL9.
constexpr std::uint32_t kAudioDiv = R(0x310);

constexpr std::uint32_t bit(int n) { return 1u << n; }
// The width must stay below 32, as a full-width shift is undefined. field_mask(16, 8) is
// 0x00FF0000.
constexpr std::uint32_t field_mask(int lo, int width) { return ((1u << width) - 1) << lo; }

void run_pair(const StepPair& p) {
    run(p.first);
    wait_ms(1);
    run(p.second);
}

// ---- clock gates ----
struct Gate {
    // Bit position in the gate register; the field beside it is the index into the ini record.
    std::uint8_t bit;
    std::uint8_t field;
};
struct GateReg {
    std::uint32_t off;
    Gate gates[8];
    // Number of entries in use. Unused entries are zero and would name bit 0 and field 0, so loops
    // must stop here.
    int n;
};

// Some fields have two meanings: with cgu_config 9 they are gate bits, while under other presets
// CGU_vppm0_clk, CGU_secmips_clk and the aio in and out clocks are read as source choices.
constexpr GateReg kGates[] = {
    {0x090, {{3, cgu("CGU_appmips_clk")}, {7, cgu("CGU_audmips0_clk")}, {11, cgu("CGU_audmips1_clk")},
             {15, cgu("CGU_secmips_clk")}, {19, cgu("CGU_vsparc0_clkgat")}, {23, cgu("CGU_syrisc0_clkgat")},
             {27, cgu("CGU_vsparc1_clkgat")}, {31, cgu("CGU_syrisc1_clkgat")}}, 8},
    {0x094, {{3, cgu("CGU_me0_clk")}, {7, cgu("CGU_me1_clk")}, {11, cgu("CGU_me2_clk")}, {15, cgu("CGU_me3_clk")},
             {19, cgu("CGU_ep0_clk")}, {23, cgu("CGU_ep1_clk")}, {27, cgu("CGU_vdsp0_clkgat")},
             {31, cgu("CGU_vdsp1_clkgat")}}, 8},
    {0x098, {{15, cgu("CGU_dsp0_encode_en_clkgat")}, {19, cgu("CGU_dsp0_mpeg_en_clkgate")},
             {23, cgu("CGU_dsp0_h264_en_clkgate")}, {27, cgu("CGU_rescale0_clk")},
             {31, cgu("CGU_dsp0_vc1_en_clkgate")}}, 5},
    {0x09C, {{3, cgu("CGU_aio0_in_clk")}, {7, cgu("CGU_aio0_out_clk")}, {11, cgu("CGU_aio0_core_clkgate")},
             {15, cgu("CGU_aio1_in_clk")}, {19, cgu("CGU_aio1_out_clk")}, {23, cgu("CGU_aio1_core_clkgate")},
             {27, cgu("CGU_spdifin_core_clk")}}, 7},
    {0x0A0, {{3, cgu("CGU_bce0_clk")}, {7, cgu("CGU_bce1_clk")}, {11, cgu("CGU_jpeg_clk")}, {15, cgu("CGU_mge_clk")}}, 4},
    {0x0A4, {{11, cgu("CGU_dvopr_pix_clk")}, {15, cgu("CGU_dvose_pix_clk")}, {23, cgu("CGU_grfx0_core_clkgate")},
             {27, cgu("CGU_grfx1_core_clkgate")}, {31, cgu("CGU_grfx2_core_clkgate")}}, 5},
    {0x0A8, {{23, cgu("CGU_hdcpmem_clk")}, {27, cgu("CGU_hdmi_cpu_clk")}}, 2},
    {0x0AC, {{3, cgu("CGU_dac0_clkgate")}, {7, cgu("CGU_dac1_clkgate")}, {11, cgu("CGU_venc0_pix_clkgate")},
             {15, cgu("CGU_venc1_pix_clkgate")}, {27, cgu("CGU_venc0_core_clk")}, {31, cgu("CGU_venc1_core_clk")}}, 6},
    {0x0B0, {{3, cgu("CGU_hdvin_clk")}, {11, cgu("CGU_fcmp0_clkgate")}, {15, cgu("CGU_fcmp1_clkgate")},
             {27, cgu("CGU_vppm0_clk")}, {31, cgu("CGU_vppm1_clk")}}, 5},
    {0x0B4, {{3, cgu("CGU_tsin0_clkgate")}, {7, cgu("CGU_tsin1_clkgate")}, {11, cgu("CGU_tsin2_clkgate")},
             {15, cgu("CGU_bio_core_clk")}, {19, cgu("CGU_av1394_clk")}, {23, cgu("CGU_pod0_core_clkgate")},
             {27, cgu("CGU_pod1_core_clkgate")}, {31, cgu("CGU_btr0_core_clkgate")}}, 8},
    {0x0B8, {{3, cgu("CGU_nand_core_clk")}, {7, cgu("CGU_btr1_core_clkgate")}, {11, cgu("CGU_av1394_27MHz_clkgate")},
             {23, cgu("CGU_eth_27mzh_clk")}, {27, cgu("CGU_eth_ref_clk")}, {31, cgu("CGU_eth_core_clk")}}, 6},
    {0x0BC, {{3, cgu("CGU_usb_hstcore_clk")}, {7, cgu("CGU_usb_devcore_clk")}, {11, cgu("CGU_usb_phy0_clkgate")},
             {15, cgu("CGU_usb_phy1_clkgate")}, {19, cgu("CGU_sata_core_clk")}, {23, cgu("CGU_sata_phy_clk")}}, 6},
    {0x0C0, {{11, cgu("CGU_sdmmc_core_clk")}, {15, cgu("CGU_sdmmc_clkxin_clk")}, {19, cgu("CGU_spi1_core_clk")},
             {23, cgu("CGU_spi1_reg_clk")}, {28, cgu("CGU_hostif_core_clk")}}, 5},
    {0x0C4, {{7, cgu("CGU_cipher_clk")}, {15, cgu("CGU_smcard0_clk54_clkgate")}, {19, cgu("CGU_smcard0_clk")},
             {23, cgu("CGU_smcard1_clk")}, {27, cgu("CGU_smcard1_clk54_clkgate")}, {31, cgu("CGU_pmm_clk")}}, 6},
    {0x0C8, {{15, cgu("CGU_dsp1_encode_en_clkgate")}, {19, cgu("CGU_dsp1_mpeg_en_clkgate")},
             {23, cgu("CGU_dsp1_h264_en_clkgate")}, {27, cgu("CGU_rescale1_clk")},
             {31, cgu("CGU_dsp1_vc1_en_clkgate")}}, 5},
};

constexpr int F_CONFIG = cgu("cgu_config");

void run_preset(const CguPreset& p) {
    // The five step lists run in order with 1 ms between neighbours, so four waits and none after
    // the last.
    for (int s = 0; s < 5; ++s) {
        if (s) wait_ms(1);
        run(p.steps[s]);
    }
}

// Which retuning path applies to PLL7..10, from the reference inputs and
// the PLL0 (PLL7, PLL9) or PLL1 (PLL8, PLL10) word.
int pll_path(int pll) {
    std::uint32_t refs = rd(kRefInputs);
    std::uint32_t w = rd(R((pll == 7 || pll == 9) ? 0x000 : 0x004));
    // Matches on bit 0 and three fields of the word, so 0x031F0100 qualifies whatever its other
    // bits hold. This test comes before the reference inputs and overrides them.
    bool pixin = (w & 1) == 0 && ((w >> 8) & 0x1F) == 1 && ((w >> 16) & 0xFF) == 31 && ((w >> 24) & 7) == 3;
    if (pixin) return PATH_PIXIN;
    // Only the low two bits of PLL0's input are looked at, for all four PLLs.
    return (refs & 3) == 0 ? PATH_INTEGER : PATH_DDFS;
}

std::uint32_t retune_bit(int pll) {
    switch (pll) {
        case 7: return bit(20);
        case 8: return bit(21);
        case 9: return bit(7);
        // Stands for PLL10; callers pass 7 to 10.
        default: return bit(6);
    }
}

int set_video_pll(int pll, std::uint32_t hz) {
    const std::uint32_t b = retune_bit(pll);
    rmw(kRetune, b, b);
    const StepPair* p = cgu_find_pair(pll, pll_path(pll), hz);
    if (!p) return MCL_ERR_UNSUPPORTED;
    run(p->first);
    // For these four rates the retune bit drops between the two halves of the pair; for other
    // supported rates it stays set.
    if (hz == 25000000 || hz == 25200000 || hz == 27000000 || hz == 27027000) rmw(kRetune, b, 0);
    wait_ms(1);
    run(p->second);
    return MCL_OK;
}

// Divider codes of the audio PLLs by rate and path: -1 refused, -2 none.
struct Divider {
    std::uint32_t hz;
    // Indexed directly by the result of pll_path, so the column order must match the PATH_ values.
    int code[3];  // integer, DDFS, pixel-input
};
// A NONE rate still runs its step pair, but its divider byte stays zero and its retune bit stays
// set. A REF rate ends in MCL_ERR_UNSUPPORTED.
constexpr int NONE = -2, REF = -1;
constexpr Divider kDividers[] = {
    {4096000, {REF, 0x77, REF}},  {5644800, {0x33, 0x33, REF}},   {6144000, {REF, 0x33, 0x33}},
    {8192000, {REF, 0x33, REF}},  {11289600, {0x11, 0x11, REF}},  {12288000, {0x00, 0x11, 0x11}},
    {16384000, {REF, 0x11, REF}}, {22579200, {0x00, 0x00, REF}},  {24576000, {NONE, 0x00, 0x00}},
    {45158400, {NONE, NONE, REF}}, {90316800, {NONE, NONE, REF}}, {98304000, {NONE, NONE, REF}},
    {49152000, {NONE, NONE, NONE}},
};

int set_audio_pll(int pll, std::uint32_t hz) {
    // Each PLL touches its own byte only, so changing one leaves the other's divider alone.
    const std::uint32_t div_mask = pll == 9 ? 0xFF00u : 0x00FFu;
    const int div_shift = pll == 9 ? 8 : 0;
    const std::uint32_t b = retune_bit(pll);
    rmw(kAudioDiv, div_mask, 0);
    rmw(kRetune, b, b);
    const int path = pll_path(pll);
    const StepPair* p = cgu_find_pair(pll, path, hz);
    // Starting from REF means a rate missing from kDividers is refused just like one marked REF.
    int code = REF;
    for (const Divider& d : kDividers)
        if (d.hz == hz) code = d.code[path];
    // A rate needs both a step pair and a divider entry for the current path.
    if (!p || code == REF) return MCL_ERR_UNSUPPORTED;
    if (code >= 0) {
        // For PLL9 at 12288000 on the DDFS path the code 0x11 lands as 0x1100.
        rmw(kAudioDiv, div_mask, std::uint32_t(code) << div_shift);
        rmw(kRetune, b, 0);
    }
    run_pair(*p);
    return MCL_OK;
}

// The PLL3 multiplier (bits 16-23) moved by `delta`, kept inside its field.
std::uint32_t pll3_step(std::uint32_t w, int delta) {
    // Signed arithmetic lets a step below zero be caught: 2 - 4 is held at 0 instead of wrapping
    // into a large multiplier.
    int m = int((w >> 16) & 0xFF) + delta;
    if (m < 0) m = 0;
    if (m > 255) m = 255;
    return (w & ~field_mask(16, 8)) | std::uint32_t(m) << 16;
}
constexpr std::uint32_t pll3_mult(std::uint32_t w) { return (w >> 16) & 0xFF; }
// Sets bits 28 to 30 to 001 and keeps the rest, the multiplier included.
constexpr std::uint32_t pll3_hold(std::uint32_t w) { return (w & ~field_mask(28, 3)) | bit(28); }

}  // namespace

// ---- presets and gates ----

int cgu_set_config(std::uint32_t* rec) {
    if (!rec) return MCL_ERR_BAD_PARAM;
    // Preset 9 changes gates only and leaves PLLs and sources as they are.
    if (rec[F_CONFIG] == 9) return cgu_set_clkgate(rec);
    // Must come first: the STC step below reads the reference inputs written here. A refused input
    // stops the whole configuration before any preset runs.
    if (int r = cgu_set_pll_source(rec); r != MCL_OK) return r;
    int r = cgu_config(rec[F_CONFIG]);
    // PLL5 and PLL6 are handled even when the preset was refused, and only then is that result
    // returned. Their own results need no check, as they fail only on a null record.
    cgu_set_pll5_source(rec);
    cgu_set_pll6_source(rec);
    if (r != MCL_OK) return r;
    r = cgu_set_video_audio_source(rec);
    if (r != MCL_OK) return r;
    return cgu_set_stc_source(rec);
}

int cgu_config(std::uint32_t preset) {
    switch (preset) {
        case 1: return cgu_reset();
        case 7: return MCL_ERR_UNSUPPORTED;  // low power plan is not offered
        case 21: return MCL_OK;              // encode_470 has no plan
        default: break;
    }
    const CguPreset* p = cgu_find_preset(preset);
    if (!p) {
        std::printf("##Warning:CGU option is not supportted!!!\n");
        std::printf("##set value fmax_350 by default!!!\n");
        // Preset 2 must stay in the preset table, since this result is used without another check.
        // The caller still gets MCL_OK, so the printed warning is the only sign of the fallback.
        p = cgu_find_preset(2);
    }
    run_preset(*p);
    return MCL_OK;
}

int cgu_reset() {
    rmw(R(0x0C8), 0x7, 0);
    // Clears the whole register: the eight gates listed for 0x090 and also the source selectors
    // that mcl_cgu_set_cpu writes.
    wr(R(0x090), 0);
    run(cgu_reset_sequence());
    return MCL_OK;
}

int cgu_set_clkgate(const std::uint32_t* rec) {
    if (!rec) return MCL_ERR_BAD_PARAM;
    for (const GateReg& g : kGates) {
        // Changes are gathered per register and written once, so its gates switch together and
        // bits not in the table keep their value. For 0x0A8 the clear mask is 0x08800000.
        std::uint32_t clear = 0, set = 0;
        for (int i = 0; i < g.n; ++i) {
            clear |= bit(g.gates[i].bit);
            // A gate is one bit; anything wider from the ini must not spill.
            set |= (rec[g.gates[i].field] & 1u) << g.gates[i].bit;
        }
        wr(R(g.off), (rd(R(g.off)) & ~clear) | set);
    }
    return MCL_OK;
}

int cgu_enable_mbus_ip_clocks() {
    // The mask is exactly the eight gate bits that kGates lists for 0x094. The lines below clear
    // the gates of rescale0, both aio cores and hdvin.
    rmw(R(0x094), 0x88888888, 0);
    rmw(R(0x098), bit(27), 0);
    rmw(R(0x09C), bit(11) | bit(23), 0);
    rmw(R(0x0B0), bit(3), 0);
    return MCL_OK;
}

// ---- sources ----

int cgu_set_pll_source(const std::uint32_t* rec) {
    if (!rec) return MCL_ERR_BAD_PARAM;
    // Ini values 4 and 5 become register codes 2 and 3; other values pass unchanged.
    auto map = [](std::uint32_t v) { return v == 4 ? 2u : v == 5 ? 3u : v; };
    const std::uint32_t in[3] = {map(rec[cgu("cgu_pll0_ref_input")]), map(rec[cgu("cgu_pll1_ref_input")]),
                                 map(rec[cgu("cgu_pll2_ref_input")])};
    // Four bits each: a wider value would select another PLL's input.
    for (std::uint32_t v : in)
        if (v > 0xF) return MCL_ERR_UNSUPPORTED;
    // Reached only when all three inputs fit, so a refusal changes nothing. Ini inputs 4, 0 and 5
    // give 0x302.
    wr(kRefInputs, in[0] | in[1] << 4 | in[2] << 8);
    return MCL_OK;
}

int cgu_set_pll5_source(const std::uint32_t* rec) {
    if (!rec) return MCL_ERR_BAD_PARAM;
    std::uint32_t w = 0;
    // The PLL5 word follows the secmips clock choice; a value outside 2 to 5 leaves PLL5
    // untouched.
    switch (rec[cgu("CGU_secmips_clk")]) {
        case 2: w = 0x21530900; break;
        case 3: w = 0x21550900; break;
        case 4: w = 0x21570900; break;
        case 5: w = 0x21500900; break;
        default: return MCL_OK;
    }
    // Bits 0 and 4 are set for the first write and dropped 1 ms later, so choice 2 writes
    // 0x21530911 and then 0x21530900.
    wr(R(0x014), w | 0x11);
    wait_ms(1);
    wr(R(0x014), w);
    return MCL_OK;
}

int cgu_set_pll6_source(const std::uint32_t* rec) {
    if (!rec) return MCL_ERR_BAD_PARAM;
    const std::uint32_t preset = rec[F_CONFIG];
    // Only these presets let the ini choose PLL6's input; under the others the call succeeds
    // without touching it.
    bool fixed = (preset >= 2 && preset <= 6) || preset == 10 || preset == 11 || preset == 14;
    if (!fixed) return MCL_OK;
    switch (rec[cgu("cgu_pll6_ref_input")]) {
        case 0:
            // Preset 2 skips this write but still gets the field at 0x080 cleared.
            if (preset != 2) rmw(R(0x018), bit(0) | bit(4), bit(0) | bit(4));
            rmw(R(0x080), field_mask(8, 3), 0);
            break;
        case 4: run_pair(*cgu_source_pair(117)); break;
        default: break;
    }
    return MCL_OK;
}

int cgu_set_video_audio_source(const std::uint32_t* rec) {
    if (!rec) return MCL_ERR_BAD_PARAM;
    std::uint32_t w = rd(R(0x0A4));
    std::uint32_t prim = rec[cgu("cgu_primary_pix_clk_input")];
    std::uint32_t sec = rec[cgu("cgu_secondary_pix_clk_input")];
    // A selector of 6 or more means leave as is. A valid one also clears the pixel clock's gate
    // bit, 11 here and 15 below.
    if (prim < 6) w = (w & ~(field_mask(0, 3) | bit(11))) | prim;
    if (sec < 6) w = (w & ~(field_mask(4, 3) | bit(15))) | sec << 4;
    wr(R(0x0A4), w);

    std::uint32_t a0i = rec[cgu("CGU_aio0_in_clk")], a0o = rec[cgu("CGU_aio0_out_clk")];
    std::uint32_t a1i = rec[cgu("CGU_aio1_in_clk")], a1o = rec[cgu("CGU_aio1_out_clk")];
    // The four selectors share one register and go in together, so one value above 1 leaves all of
    // them unchanged. In, out, in, out of 1, 0, 1, 1 gives 0x1101.
    if (a0i <= 1 && a0o <= 1 && a1i <= 1 && a1o <= 1) wr(0xBE730208, a0i | a0o << 4 | a1i << 8 | a1o << 12);

    std::uint32_t vppm = rec[cgu("CGU_vppm0_clk")];
    if (vppm > 2) return MCL_OK;
    static constexpr std::uint32_t kCompanion[] = {0x10, 0x00, 0x11};
    // The companion field is set before the vppm selector that goes with it; selector 2 puts 0x11
    // in bits 16 to 23.
    rmw(R(0x320), field_mask(16, 8), kCompanion[vppm] << 16);
    rmw(R(0x0B0), field_mask(24, 3), vppm << 24);
    return MCL_OK;
}

int cgu_set_stc_source(const std::uint32_t* rec) {
    if (!rec) return MCL_ERR_BAD_PARAM;
    // Depends on the reference inputs already written by cgu_set_pll_source; a non-zero PLL0
    // choice needs this extra pair, except under preset 15.
    if ((rd(kRefInputs) & 3) != 0 && rec[F_CONFIG] != 15) run_pair(*cgu_source_pair(87));
    std::uint32_t sel = 0;
    switch (rec[cgu("CGU_stc_pllsel_clk")]) {
        case 5: sel = 5; break;
        // Ini values 6 and 2 end in the same selector, 2, but run different step pairs first.
        case 6: run_pair(*cgu_source_pair(89)); sel = 2; break;
        case 2: run_pair(*cgu_source_pair(31)); sel = 2; break;
        default: sel = 0; break;
    }
    rmw(R(0x0C0), field_mask(0, 3), sel);
    return MCL_OK;
}

// ---- frequency setting ----

int cgu_set_freq(std::uint32_t id, std::uint32_t value) {
    // Unknown ids and out-of-range selectors keep this result, and they too go through the 1 ms
    // wait at the end.
    int r = MCL_ERR_UNSUPPORTED;
    switch (id) {
        case 26: case 46: case 47: case 60: r = mcl_cgu_set_cpu(id, value); break;
        case 33: case 34:
            // For ids 33 and 34 the value is an input number, not a frequency, and setting it
            // clears the gate bit as in cgu_set_video_audio_source.
            if (value < 6) {
                if (id == 33) rmw(R(0x0A4), field_mask(0, 3) | bit(11), value);
                else rmw(R(0x0A4), field_mask(4, 3) | bit(15), value << 4);
                r = MCL_OK;
            }
            break;
        case 65: r = mcl_cgu_set_pll7(value); break;
        case 66: r = mcl_cgu_set_pll8(value); break;
        case 67: r = mcl_cgu_set_pll9(value); break;
        case 68: r = mcl_cgu_set_pll10(value); break;
        case 69: case 70: case 71: case 72: r = mcl_cgu_set_ddfs(id, value); break;
        case 73: case 74: case 75: case 76: r = mcl_cgu_set_lpf(id, value); break;
        case 77: case 78: {
            // 375000000 selects input 1 and every other value input 0.
            const std::uint32_t s = value == 375000000 ? 1 : 0;
            const int sel = id == 77 ? 0 : 4, hi = id == 77 ? 8 : 12;
            // The upper field goes to 0 before the input changes and to 2 afterwards, so the
            // switch happens between those two writes. Id 77 uses bits 0 to 2 and 8 to 10, id 78
            // the fields four bits higher.
            rmw(R(0x098), field_mask(hi, 3), 0);
            rmw(R(0x098), field_mask(sel, 3), s << sel);
            rmw(R(0x098), field_mask(hi, 3), 2u << hi);
            rd(R(0x098));
            r = MCL_OK;
            break;
        }
        case 79: r = mcl_cgu_set_pll3(value); break;
        default: break;
    }
    wait_ms(1);
    return r;
}

// Leaves the output untouched; cgu_get_clock is the call that measures a clock.
int cgu_get_freq(std::uint32_t, std::uint32_t*) { return MCL_ERR_UNSUPPORTED; }

int mcl_cgu_set_pll7(std::uint32_t hz) { return set_video_pll(7, hz); }
int mcl_cgu_set_pll8(std::uint32_t hz) { return set_video_pll(8, hz); }
int mcl_cgu_set_pll9(std::uint32_t hz) { return set_audio_pll(9, hz); }
int mcl_cgu_set_pll10(std::uint32_t hz) { return set_audio_pll(10, hz); }

// The target is a complete register word, not a rate. The multiplier moves in small steps, each
// followed by about a second of waiting, so a call takes roughly five to eight seconds.
int mcl_cgu_set_pll3(std::uint32_t target) {
    const std::uint32_t reg = R(0x00C);
    std::uint32_t cur = pll3_hold(rd(reg));
    wr(reg, cur);
    wait_ms(1001);
    auto step = [&](int delta) {
        wr(reg, pll3_step(cur, delta));
        // Each step starts from the value read back, not from the one written.
        cur = rd(reg);
        wait_ms(1001);
    };
    if (pll3_mult(cur) > pll3_mult(target)) {
        // The number of steps is fixed, so 100 with target 90 goes 96, 92, 88 and the target write
        // below corrects the rest.
        for (int i = 0; i < 3; ++i) step(-4);
    } else {
        for (int i = 0; i < 3; ++i) step(4);
        // Still more than 4 short after three steps, so 11 more are added: from 20 towards 43 it
        // goes 24, 28, 32, then 36, 40, 43.
        if (pll3_mult(cur) + 4 < pll3_mult(target)) {
            step(4);
            step(4);
            step(3);
        }
    }
    // The target goes in with bits 28 to 30 still held at 001; the last write gives them the
    // target's own value.
    wr(reg, pll3_hold(target));
    wait_ms(1001);
    wr(reg, target);
    rd(reg);
    return MCL_OK;
}

int mcl_cgu_set_ddfs(std::uint32_t id, std::uint32_t v) {
    switch (id) {
        case 69: wr(R(0x034), v); return MCL_OK;
        case 70: wr(R(0x03C), v); return MCL_OK;
        case 71: wr(R(0x044), v); return MCL_OK;
        case 72: break;
        default: return MCL_ERR_UNSUPPORTED;
    }
    // DDFS 3 approaches a far target in two moves.
    const std::uint32_t c = rd(R(0x04C));
    // Only an upward move of more than 4 is split; a lower target is written directly.
    if (c + 4 < v) {
        const std::uint32_t d = v - c;
        wr(R(0x048), 0);
        // Goes a little over five eighths of the way: from 100 to 180, d is 80 and the first stop
        // is 100 + 1 + 40 + 10 = 151.
        wr(R(0x04C), c + 1 + (d >> 1) + (d >> 3));
        wr(R(0x048), 16);
        wait_ms(4000);
    }
    // The value is changed only while 0x048 holds 0; writing 16 afterwards ends the update, as in
    // the first move.
    wr(R(0x048), 0);
    wr(R(0x04C), v);
    wr(R(0x048), 16);
    return MCL_OK;
}

int mcl_cgu_set_lpf(std::uint32_t id, std::uint32_t v) {
    if (id < 73 || id > 76) return MCL_ERR_UNSUPPORTED;
    // Ids 73 to 76 map to 0x058, 0x060, 0x068 and 0x070, which is why the id is checked first.
    rmw(R(0x058 + 8 * (id - 73)), field_mask(0, 9), v);
    wait_ms(1);
    return MCL_OK;
}

int mcl_cgu_set_cpu(std::uint32_t id, std::uint32_t hz) {
    int lo;
    switch (id) {
        case 26: lo = 28; break;
        case 46: lo = 20; break;
        case 47: lo = 24; break;
        case 60: lo = 16; break;
        default: return MCL_ERR_UNSUPPORTED;
    }
    // Only 24576000 selects input 0; any other rate selects input 2. The selector sits right below
    // the gate bit of the same clock, bits 28 to 30 under gate 31 for id 26.
    rmw(R(0x090), field_mask(lo, 3), (hz == 24576000 ? 0u : 2u) << lo);
    return MCL_OK;
}

int mcl_cgu_set_stc_pll8() {
    // Picks the same selector as choices 2 and 6 of cgu_set_stc_source, but runs no step pair.
    rmw(R(0x0C0), field_mask(0, 3), 2);
    return MCL_OK;
}

// ---- frequency meter ----

std::uint32_t cgu_get_clock(std::uint32_t i) {
    // Bit 0 of 0x388 tells which reference the meter counts against.
    const std::uint32_t ref = (rd(R(0x388)) & 1) ? 24576000u : 198000000u;
    if (i >= 76) return 0;
    std::uint32_t sel_reg = R(0x38C), sel, count_reg;
    // Within a bank the selector falls as the index rises, but not without gaps: index 13 selects
    // 19 and index 14 selects 16. Each bank has its own count register, and the selector's shift
    // matches the bank.
    if (i <= 5) sel_reg = 0xBE710030, sel = 5 - i, count_reg = 0xBE710034;
    else if (i <= 13) sel = 32 - i, count_reg = R(0x390);
    else if (i <= 28) sel = 30 - i, count_reg = R(0x390);
    else if (i == 29) sel = 0, count_reg = R(0x390);
    else if (i <= 34) sel = (52 - i) << 8, count_reg = R(0x394);
    else if (i <= 51) sel = (51 - i) << 8, count_reg = R(0x394);
    else sel = (75 - i) << 16, count_reg = R(0x398);
    wr(sel_reg, sel);
    if (i == 12) wait_ms(1), wait_ms(1);
    else if (i != 37 && i != 43) wait_ms(1);
    // With the 24576000 reference one count is worth 96000 Hz, so a count of 1000 returns 96. The
    // 32-bit product holds up to about 4294 MHz.
    const std::uint32_t hz = (ref >> 8) * rd(count_reg);
    return hz / 1000000;
}

int cgu_check_config(std::uint32_t* out) {
    if (!out) return MCL_ERR_BAD_PARAM;
    // The caller's array needs room for 76 entries, each in whole MHz. The waits add up to about
    // 75 ms.
    for (std::uint32_t i = 0; i < 76; ++i) out[i] = cgu_get_clock(i);
    return MCL_OK;
}

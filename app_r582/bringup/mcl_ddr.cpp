// DDR3 controller: memory clock, reset, programming, gate training, write
// levelling, arbitration, and the later read-back check.
#include "app_r582/bringup/mcl.h"
#include "app_r582/bringup/mcl_fields.h"
#include "app_r582/bringup/mcl_io.h"

using namespace r582::mcl;

namespace {

constexpr std::uint32_t MC = 0xBE400000;
constexpr std::uint32_t MEMCGU = 0xBE710000;
// Bit 5 of MC + 0x000. Configuration expects it after start-up, training and levelling hold it
// clear while they work, and the read-back check masks it out.
constexpr std::uint32_t kReady = 1u << 5;

struct Words {
    std::uint32_t config, t1, t2, refresh, t1_adj, t2_adj, pads;
    std::uint32_t post[7];  // 030, 034, 038, 040, 044, 048, 04C
};
// Entry i is the register for post[i]. Writing and checking both walk the two arrays by one index,
// so their orders have to match.
constexpr std::uint32_t kPostRegs[7] = {MC + 0x030, MC + 0x034, MC + 0x038, MC + 0x040,
                                        MC + 0x044, MC + 0x048, MC + 0x04C};

// Packs record fields into a register word, each at its place and width. A
// value that does not fit is refused: unmasked it would spill into the
// next field, and the later check would accept the same spilt word.
struct Packer {
    const std::uint32_t* r;
    // Stays false once a field is refused, so words can build everything and report a single
    // result at the end.
    bool ok = true;
    std::uint32_t value(std::uint32_t v, int bits) {
        // The width test keeps v from being shifted by 32, which is undefined. With 4 bits, 15
        // passes and 16 is refused.
        if (bits < 32 && v >> bits) ok = false;
        return v & (bits < 32 ? (1u << bits) - 1 : ~0u);
    }
    std::uint32_t operator()(std::initializer_list<std::pair<std::uint32_t, std::pair<int, int>>> fields) {
        std::uint32_t w = 0;
        for (auto [v, place] : fields) w |= value(v, place.second) << place.first;
        return w;
    }
};

// Field value, shift and width.
using F = std::pair<std::uint32_t, std::pair<int, int>>;

// Computes the register words from the record without touching the hardware, so a caller can
// refuse a bad record before its first write. out is filled even when the result is false and must
// not be used then.
bool words(const std::uint32_t* r, Words* out) {
    auto f = [r](int i) { return r[i]; };
    Packer p{r};
    Words w{};
    w.config = p({F{f(mem("tCKE")), {28, 4}}, F{f(mem("chanel_size")), {24, 4}}, F{f(mem("rw_added_delay")), {20, 4}},
                  F{f(mem("tXP")), {16, 4}}, F{f(mem("pwrdn_idle_en")), {15, 1}}, F{f(mem("pwrdn_idle_time")), {8, 7}},
                  F{f(mem("odt_disable")), {6, 2}}, F{f(mem("channel_mode")), {2, 4}}, F{f(mem("ddr_type")), {0, 2}}});
    auto t1 = [&](std::uint32_t wtr, std::uint32_t wcl) {
        return p({F{wtr, {28, 4}}, F{f(mem("tRFC")), {16, 12}}, F{wcl, {12, 4}}, F{f(mem("tRCL")), {8, 4}},
                  F{f(mem("tRCD")), {4, 4}}, F{f(mem("tRP")), {0, 4}}});
    };
    auto t2 = [&](std::uint32_t wr) {
        return p({F{f(mem("tFAW")), {24, 8}}, F{wr, {16, 8}}, F{f(mem("tRTP")), {12, 4}}, F{f(mem("tRRD")), {8, 4}},
                  F{f(mem("tRAS")), {0, 8}}});
    };
    // The levelling adjustment takes one from tWCL: 0 would wrap.
    if (f(mem("tWCL")) == 0) p.ok = false;
    w.t1 = t1(f(mem("tWTR")), f(mem("tWCL")));
    w.t2 = t2(f(mem("tWR")));
    // The words used after levelling: tWTR 3 with tWCL 5 becomes 4 with 4, and tWR grows by one.
    // The raised values have to fit as well, so tWTR 15 and tWR 255 are refused although the plain
    // words could hold them.
    w.t1_adj = t1(f(mem("tWTR")) + 1, f(mem("tWCL")) - 1);
    w.t2_adj = t2(f(mem("tWR")) + 1);
    w.refresh = p({F{f(mem("refresh_period")), {16, 16}}, F{f(mem("no_lazy_refresh")), {8, 8}},
                   F{f(mem("refresh_hwm")), {4, 4}}, F{f(mem("refresh_lwm")), {0, 4}}});
    w.post[0] = p({F{f(mem("ml_min_wr")), {28, 4}}, F{f(mem("ml_min_rd")), {24, 4}},
                   F{f(mem("agent_write_hwm")), {8, 16}}, F{f(mem("agent_write_lwm")), {0, 8}}});
    w.post[1] = p({F{f(mem("max_read_bursts")), {8, 24}}, F{f(mem("max_write_bursts")), {0, 8}}});
    w.post[2] = p({F{f(mem("bank_hpwf_hwm")), {24, 8}}, F{f(mem("bank_hpwf_lwm")), {16, 8}},
                   F{f(mem("bank_lpwf_hwm")), {8, 8}}, F{f(mem("bank_lpwf_lwm")), {0, 8}}});
    // The record must hold three consecutive fields per agent from here on. Agent 2 takes the
    // fields at offsets 6 to 8 into post[5], which belongs to MC + 0x048.
    constexpr int agent0 = mem("max_credits_agent0");
    for (int a = 0; a < 4; ++a)
        w.post[3 + a] = p({F{f(agent0 + 3 * a), {20, 12}}, F{f(agent0 + 3 * a + 1), {8, 12}},
                           F{f(agent0 + 3 * a + 2), {0, 8}}});
    w.pads = p({F{f(mem("slew_rate23")), {12, 4}}, F{f(mem("slew_rate01")), {8, 4}}});
    *out = w;
    return p.ok;
}

// Memory clock generator settings by frequency index: A0, A10, A14, B.
struct MemClock {
    std::uint32_t a0, a10, a14, b;
};
// Row 0 just keeps the index direct; the range check never lets it be used. Row 23 has its own a0,
// and its b is the same word with bits 0 and 4 clear: 0x108C0111, then 0x108C0100.
constexpr MemClock kMemClock[29] = {
    {},
    {0x20000011, 0x80000000, 0xC0000000, 0},
    {0x20000011, 0, 0x40000000, 0x22350000}, {0x20000011, 0, 0x40000000, 0x22550000},
    {0x20000011, 0, 0x40000000, 0x214A0000}, {0x20000011, 0, 0x40000000, 0x21350000},
    {0x20000011, 0, 0x40000000, 0x21400000}, {0x20000011, 0, 0x40000000, 0x21480000},
    {0x20000011, 0, 0x40000000, 0x21500000}, {0x20000011, 0x00110000, 0x40000000, 0x20560000},
    {0x20000011, 0, 0x40000000, 0x20350000}, {0x20000011, 0, 0x40000000, 0x20400000},
    {0x20000011, 0, 0x40000000, 0x20480000}, {0x20000011, 0, 0x40000000, 0x204B0000},
    {0x20000011, 0, 0x40000000, 0x20500000}, {0x20000011, 0, 0x40000000, 0x20550000},
    {0x20000011, 0, 0x40000000, 0x20300000}, {0x20000011, 0, 0x40000000, 0x20380000},
    {0x20000011, 0, 0x40000000, 0x20440000}, {0x20000011, 0, 0x40000000, 0x203C0000},
    {0x20000011, 0, 0x40000000, 0x20450000}, {0x20000011, 0, 0x40000000, 0x20460000},
    {0x20000011, 0, 0x40000000, 0x20470000}, {0x108C0111, 0, 0x40000000, 0x108C0100},
    {0x20000011, 0, 0x40000000, 0x20480000}, {0x20000011, 0, 0x40000000, 0x204C0000},
    {0x20000011, 0, 0x40000000, 0x204E0000}, {0x20000011, 0, 0x40000000, 0x20590000},
    {0x20000011, 0, 0x40000000, 0x20490000},
};

constexpr int kMaxDelay = 511;

}  // namespace

// Index 256 leaves the clock as it is and still reports success. Other values outside 1 to 28 are
// refused before any write.
int memcgu_set_freq(std::uint32_t index) {
    if (index == 256) return MCL_OK;
    if (index < 1 || index > 28) return MCL_ERR_UNSUPPORTED;
    const MemClock& c = kMemClock[index];
    const RegWrite a[] = {{MEMCGU + 0x00, c.a0}, {MEMCGU + 0x04, 0}, {MEMCGU + 0x08, 0}, {MEMCGU + 0x10, c.a10},
                          {MEMCGU + 0x14, c.a14}, {MEMCGU + 0x30, 0}, {MEMCGU + 0x34, 0}};
    run(a);
    // Index 1 stops after the common writes and keeps a0. The others replace it with b once the
    // remaining words are in place.
    if (index >= 2) {
        wr(MEMCGU + 0x00, c.b);
        wr(MEMCGU + 0x08, 2);
    }
    return MCL_OK;
}

// Pulses bit 4 of 0xBE730000 and writes the other bits back as read. The release masks the bit, so
// it ends clear even if it was set on entry.
int memctrl_reset() {
    const std::uint32_t v = rd(0xBE730000);
    wr(0xBE730000, v | 0x10);
    wait_ms(1);
    wr(0xBE730000, v & ~0x10u);
    wait_ms(1);
    wr(0xBE4882D4, 0);
    wr(MC + 0x900, 0x3FFFF000);
    wr(MC + 0x904, 0x70);
    return MCL_OK;
}

// The plain timing words serve start-up, gate training and levelling; the adjusted ones replace
// them afterwards. A failure on the way returns at once, leaving the later registers unwritten.
int memctrl_set_config(std::uint32_t* rec) {
    if (!rec) return MCL_ERR_BAD_PARAM;
    Words w{};
    if (!words(rec, &w)) return MCL_ERR_UNSUPPORTED;
    // A refused clock index is reported here rather than left for the check.
    if (int r = memcgu_set_freq(rec[mem("ddr_freq")]); r != MCL_OK) return r;
    memctrl_reset();
    // Bit 8 goes up and down again, and bits 6 and 7 follow only after 100 ms, so the waits are
    // part of the sequence.
    wr(MC + 0x088, 0x05050100);
    wait_ms(1);
    wr(MC + 0x088, 0x05050000);
    wait_ms(100);
    wr(MC + 0x088, 0x050500C0);
    wait_ms(1);
    wr(MC + 0x0F0, rec[mem("drive_comp01")]);
    wr(MC + 0x0F4, rec[mem("drive_comp23")]);
    // Has to precede training and levelling, which change single bits of this register; a later
    // full write would undo them.
    wr(MC + 0x080, w.pads);
    for (std::uint32_t a = MC + 0x800; a <= MC + 0x81C; a += 4) wr(a, 0);
    wr(MC + 0x000, w.config);
    wr(MC + 0x004, w.t1);
    wr(MC + 0x008, w.t2);
    wr(MC + 0x00C, w.refresh);
    wr(MC + 0x020, 0x20000000);
    wait_ms(1);
    if (!(rd(MC + 0x000) & kReady)) return MCL_ERR_HW;
    memctrl_ddr3_gate_training(rec);
    if (int r = memctrl_ddr3_write_leveling(rec); r != MCL_OK) return r;
    wr(MC + 0x004, w.t1_adj);
    wr(MC + 0x008, w.t2_adj);
    return memctrl_post_init(rec);
}

int memctrl_set_phy_config(std::uint32_t* rec) { return rec ? MCL_OK : MCL_ERR_BAD_PARAM; }

int memctrl_ddr3_gate_training(const std::uint32_t*) {
    wr(MC + 0x084, 0);
    // Remembered so that the bit is set again at the end only if it was set on entry.
    const bool ready = rd(MC + 0x000) & kReady;
    if (ready) rmw(MC + 0x000, kReady, 0);
    rmw(MC + 0x080, 0x00DA0001, 0x00DA0001);
    wr(MC + 0x020, 0x100C0000);
    wait_ms(1);
    wr(MC + 0x020, 0x10140400);
    wait_ms(1);
    // Takes back bit 17, which the 0x00DA0001 mask had set; bits 0, 19, 20, 22 and 23 stay set.
    rmw(MC + 0x080, 0x00030000, 0);
    if (ready) rmw(MC + 0x000, kReady, kReady);
    return MCL_OK;
}

// Tunes the lanes one after another, raising each delay until the feedback has gone high, low and
// high again. The delay at that second high is kept. An error return skips the closing writes, so
// the ready bit stays clear.
int memctrl_ddr3_write_leveling(const std::uint32_t* rec) {
    if (!rec) return MCL_ERR_BAD_PARAM;
    const int lanes = rec[mem("channel_mode")] == 0 ? 4 : 8;
    const std::uint32_t step = rec[mem("write_levelization_steps")];
    rmw(MC + 0x000, kReady, 0);
    wr(MC + 0x020, 0x10008086);
    wait_ms(1);
    rmw(MC + 0x080, 0x00030000, 0x00030000);
    // Without a step the delays would never move past a flat feedback.
    if (step == 0) return MCL_ERR_HW;

    std::uint32_t delay[8] = {};
    for (int lane = 0; lane < lanes; ++lane) {
        const int pair = lane >> 1;
        const bool odd = lane & 1;
        // Lane 5, for example, is the odd half of pair 2: register MC + 0x0B8, strobes in bits 30
        // and 31, feedback in bit 8 of MC + 0x0E4.
        const std::uint32_t reg = MC + 0x0B0 + 4 * pair;
        const std::uint32_t strobe1 = odd ? 1u << 30 : 1u << 14;
        const std::uint32_t strobe2 = odd ? 1u << 31 : 1u << 15;
        const std::uint32_t fb_reg = lane < 4 ? MC + 0x0E0 : MC + 0x0E4;
        const std::uint32_t fb_bit = 1u << (8 * (lane % 4));
        bool high = false, low = false;
        for (;;) {
            // The two lanes of a pair share this register, so the partner's delay has to be sent
            // along. While the odd lane is tuned, the even one keeps the value already found.
            const std::uint32_t word = delay[2 * pair] | delay[2 * pair + 1] << 16;
            wr(reg, word);
            wr(reg, word | strobe1);
            wr(reg, word | strobe2);
            const bool fb = rd(fb_reg) & fb_bit;
            // Each change of level jumps 20 further, so readings just past an edge are not
            // sampled. With step 4, a high at 40 continues at 64, a low at 100 continues at 124,
            // and a high at 140 ends the search with 140.
            if (fb && !high) {
                delay[lane] += 20;
                high = true;
            } else if (!fb && high && !low) {
                delay[lane] += 20;
                low = true;
            } else if (fb && high && low) {
                break;
            }
            delay[lane] += step;
            if (delay[lane] == 256) delay[lane] = 356;
            // Ends the search when the pattern never completes. The limit also keeps a delay
            // within nine bits, clear of the strobe bits and the other lane's half.
            if (delay[lane] > kMaxDelay) return MCL_ERR_HW;
        }
    }
    rmw(MC + 0x080, 0x00030000, 0);
    wr(MC + 0x020, 0x10008006);
    rd(MC + 0x020);
    rmw(MC + 0x000, kReady, kReady);
    return MCL_OK;
}

// Packs the record again instead of taking words from the caller, so it can also be run by itself.
int memctrl_post_init(const std::uint32_t* rec) {
    if (!rec) return MCL_ERR_BAD_PARAM;
    Words w{};
    if (!words(rec, &w)) return MCL_ERR_UNSUPPORTED;
    for (int i = 0; i < 7; ++i) wr(kPostRegs[i], w.post[i]);
    return MCL_OK;
}

int memctrl_check_config(std::uint32_t* rec) {
    if (!rec) return MCL_ERR_BAD_PARAM;
    wr(MEMCGU + 0x30, 2);
    // A count of 5000 gives 480; the product fits 32 bits up to a count of 44739. The result
    // replaces the index memcgu_set_freq expects, so the record needs its index back before it
    // configures the controller again.
    rec[mem("ddr_freq")] = 96000u * rd(MEMCGU + 0x34) / 1000000u;
    Words w{};
    if (!words(rec, &w)) return MCL_ERR_UNSUPPORTED;
    bool ok = true;
    ok &= (rd(MC + 0x000) & ~kReady) == w.config;
    const std::uint32_t t1 = rd(MC + 0x004), t2 = rd(MC + 0x008);
    // A full configuration leaves the adjusted words, but the plain ones pass too. Each register
    // is judged by itself, so one plain and one adjusted word are accepted together.
    ok &= t1 == w.t1 || t1 == w.t1_adj;
    ok &= t2 == w.t2 || t2 == w.t2_adj;
    ok &= rd(MC + 0x00C) == w.refresh;
    for (int i = 0; i < 7; ++i) ok &= rd(kPostRegs[i]) == w.post[i];
    return ok ? MCL_OK : MCL_ERR_PARSE;
}

// Loads one of two fixed register sets, without reset, training or levelling. The fields follow
// the layout in words: 0x30335666 holds tWTR 3, tRFC 0x33 and tWCL 5.
int memctrl_set(std::uint32_t index) {
    static constexpr std::uint32_t kRegs[6] = {MC + 0x000, MC + 0x004, MC + 0x008, MC + 0x00C, MC + 0x010, MC + 0x020};
    static constexpr std::uint32_t k1[6] = {0x31020000, 0x30335666, 0x12063312, 0x081F0070, 0, 0x20000000};
    static constexpr std::uint32_t k256[6] = {0x31000045, 0x40088999, 0x200C461C, 0x004E0070, 0, 0x20000000};
    const std::uint32_t* v = index == 1 ? k1 : index == 256 ? k256 : nullptr;
    if (!v) return MCL_ERR_UNSUPPORTED;
    for (int i = 0; i < 6; ++i) wr(kRegs[i], v[i]);
    return MCL_OK;
}

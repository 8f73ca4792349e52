// Interconnect: reset values, memory-bus performance rows, use cases,
// target security and the reset read-back check.
#include <array>

#include "app_r582/bringup/mcl.h"
#include "app_r582/bringup/mcl_fields.h"
#include "app_r582/bringup/mcl_io.h"

using namespace r582::mcl;

namespace {

// Base that the table offsets are added to. The check column of IncRow is the exception and holds
// complete addresses.
constexpr std::uint32_t INC = 0xBE480000;

// A nonzero check is the address of a register that inc_reset_check reads first; if it reads
// nonzero, the row is not compared. Writing the rows ignores check.
struct IncRow {
    std::uint32_t offset, value, check;
};

// These rows serve three users: mcl_inc_mbus_perf_init writes the values, search_mbus_niu looks
// them up, and kReset builds a block of eight words around each offset. Offsets must therefore
// ascend and stay at least 0x20 apart, or reset_table_ok fails the build.
constexpr IncRow kPerf[48] = {
    {0x630, 0x2A, 0}, {0x650, 0x2A, 0}, {0x670, 0x26, 0}, {0x690, 0x26, 0}, {0x6B0, 0x26, 0},
    {0x730, 0x2A, 0}, {0x750, 0x2A, 0}, {0x770, 0x26, 0}, {0x790, 0x26, 0}, {0x7B0, 0x26, 0},
    {0x830, 0x26, 0}, {0x850, 0x30, 0}, {0x870, 0x3, 0},  {0x890, 0x2A, 0}, {0x8B0, 0x22, 0},
    {0x8D0, 0x20, 0}, {0x8F0, 0x62, 0xBE730F58}, {0x910, 0x22, 0}, {0xA30, 0x24, 0}, {0xA50, 0x30, 0},
    {0xA70, 0x28, 0}, {0xAB0, 0x24, 0}, {0xAD0, 0x30, 0}, {0xAF0, 0x28, 0}, {0xC30, 0x26, 0},
    {0xC50, 0x30, 0}, {0xC70, 0x3, 0},  {0xC90, 0x2A, 0}, {0xCB0, 0x22, 0}, {0xCD0, 0x20, 0},
    {0xCF0, 0x62, 0xBE730F70}, {0xD10, 0x22, 0}, {0xE30, 0x24, 0}, {0xE50, 0x30, 0}, {0xE70, 0x28, 0},
    {0xEB0, 0x24, 0}, {0xED0, 0x30, 0}, {0xEF0, 0x28, 0}, {0x1030, 0x402, 0}, {0x1050, 0x402, 0},
    {0x1070, 0x402, 0}, {0x1430, 0x2A, 0}, {0x1450, 0x22, 0}, {0x1470, 0x26, 0}, {0x1490, 0x2A, 0},
    {0x14B0, 0x26, 0}, {0x14D0, 0x26, 0}, {0x14F0, 0x2A, 0},
};

// The order here is the write order, not address order. Each offset must lie in 0x8200 to 0x836C
// on a word boundary to get its 3 in the reset table.
constexpr std::uint16_t kTargetSec[53] = {
    0x823C, 0x8248, 0x8244, 0x8240, 0x8238, 0x8234, 0x8314, 0x8310, 0x82F0, 0x830C, 0x8308,
    0x82EC, 0x82E8, 0x82F8, 0x82F4, 0x8304, 0x8300, 0x82FC, 0x82D0, 0x82C8, 0x82C4, 0x82CC,
    0x820C, 0x8218, 0x8214, 0x8210, 0x8208, 0x8204, 0x82B4, 0x82B8, 0x82C0, 0x82B0, 0x82BC,
    0x82A8, 0x82AC, 0x829C, 0x8298, 0x8290, 0x8294, 0x8334, 0x8330, 0x8324, 0x8320, 0x8284,
    0x8280, 0x836C, 0x827C, 0x8274, 0x8278, 0x826C, 0x8270, 0x8264, 0x8268,
};
constexpr std::uint16_t kVencSec[2] = {0x831C, 0x8318};

// Reset values of the interconnect registers, a table of our own that the
// reset writes back: each unit's id word made from its offset, 0x443 at
// each performance register, 3 in the target-security words of the secured
// targets, 0 elsewhere. Laid out as the network interface units are: a
// header block, the units behind the performance registers, a few
// initiator units and the target-security block.
constexpr std::size_t kResetRows = 724, kResetUsed = 715;

// Used while kReset is built by the compiler, so a plain scan will do.
constexpr bool in_list(const std::uint16_t* l, std::size_t n, std::uint32_t off) {
    for (std::size_t i = 0; i < n; ++i)
        if (l[i] == off) return true;
    return false;
}

// Rows are 64 header words, 52 ports of 8, 3 id words, 20 blocks of 7 and 92 security words: 64 +
// 416 + 3 + 140 + 92 = 715. The nine rows behind them stay zero and would mean offset 0, so loops
// must stop at kResetUsed.
constexpr auto kReset = [] {
    std::array<IncRow, kResetRows> t{};
    std::size_t n = 0;
    auto put = [&](std::uint32_t off, std::uint32_t v, std::uint32_t check = 0) { t[n++] = {off, v, check}; };
    // The shift binds tighter than the or: offset 0x620 gives 0x40006200.
    auto unit_id = [](std::uint32_t off) { return 0x40000000u | off << 4; };
    for (std::uint32_t o = 0; o < 0x100; o += 4) put(o, o == 0x008 ? 0x40000200 : 0);
    // Emits the 0x20 bytes around one performance register. For p = 0x630 the id goes to 0x620,
    // 0x443 to 0x630, and zeros to the other six words up to 0x63C.
    auto port = [&](std::uint32_t p, std::uint32_t check) {
        put(p - 0x10, unit_id(p - 0x10));
        for (std::uint32_t o = p - 0xC; o < p; o += 4) put(o, 0);
        put(p, 0x443, check);
        for (std::uint32_t o = p + 4; o < p + 0x10; o += 4) put(o, 0);
    };
    for (const IncRow& r : kPerf) port(r.offset, r.check);
    // Four further ports at 0x1630, 0x1650, 0x1670 and 0x1690. They have no row in kPerf, so
    // inc_reset_check judges them by their upper 16 bits alone.
    for (std::uint32_t p = 0x1630; p <= 0x1690; p += 0x20) port(p, 0);
    for (std::uint32_t o = 0x3000; o <= 0x3008; o += 4) put(o, unit_id(o));
    for (std::uint32_t b = 0x4000; b < 0x4000 + 20 * 0x40; b += 0x40) {
        put(b, unit_id(b));
        put(b + 0x04, 3);
        put(b + 0x08, unit_id(b + 0x08));
        put(b + 0x0C, 0);
        put(b + 0x10, unit_id(b + 0x10));
        put(b + 0x14, unit_id(b + 0x14));
        put(b + 0x18, 0);
    }
    for (std::uint32_t o = 0x8200; o <= 0x836C; o += 4)
        put(o, in_list(kTargetSec, 53, o) || in_list(kVencSec, 2, o) ? 3 : 0);
    if (n != kResetUsed) throw "reset table size";
    return t;
}();

// Strictly ascending offsets also rule out duplicates. The counts follow from the layout: the
// value 3 appears 20 times in the unit blocks and 55 times in the security block, 75 in all.
constexpr bool reset_table_ok() {
    std::size_t zeros = 0, threes = 0, v443 = 0, checks = 0;
    for (std::size_t i = 0; i < kResetUsed; ++i) {
        if (i && kReset[i].offset <= kReset[i - 1].offset) return false;
        zeros += kReset[i].value == 0;
        threes += kReset[i].value == 3;
        v443 += kReset[i].value == 0x443;
        checks += kReset[i].check != 0;
    }
    return zeros == 452 && threes == 75 && v443 == 52 && checks == 2 && kReset[2].value == 0x40000200 &&
           kReset[kResetUsed - 1].offset == 0x836C && kReset[kResetUsed - 1].value == 3;
}
static_assert(reset_table_ok());

constexpr RegWrite kUsecase1[] = {
    {INC + 0x21C4, 0x800021A6}, {INC + 0x21C8, 0x3C000000}, {INC + 0x0A04, 0x80002085},
    {INC + 0x0A08, 0x3C000000}, {INC + 0x0A84, 0x80002085}, {INC + 0x0A88, 0x3C000000},
    {INC + 0x0E04, 0x8000210F}, {INC + 0x0E08, 0x3C000000}, {INC + 0x0E84, 0x8000210F},
    {INC + 0x0E88, 0x3C000000},
};
// Touches the same ten registers as kUsecase1, so running either one replaces the other
// completely.
constexpr RegWrite kUsecase2[] = {
    {INC + 0x21C4, 0x800021A6}, {INC + 0x21C8, 0x7C000800}, {INC + 0x0A04, 0x8000210F},
    {INC + 0x0A08, 0x3C000000}, {INC + 0x0A84, 0x8000210F}, {INC + 0x0A88, 0x3C000000},
    {INC + 0x0E04, 0x8000210F}, {INC + 0x0E08, 0x3C000000}, {INC + 0x0E84, 0x8000210F},
    {INC + 0x0E88, 0x3C000000},
};
constexpr RegWrite kUsecase4[] = {
    {INC + 0x2204, 0x800001CD}, {INC + 0x2208, 0x3C000000}, {INC + 0x0204, 0x80000073},
    {INC + 0x0208, 0x3C000000}, {INC + 0x0024, 0x800000AD}, {INC + 0x0028, 0x3C000000},
};

// Use case 3: bandwidth (+8) and priority (+4) words of 131 initiator
// ports. A stand-in for the chip maker's tuning, with its first and last
// writes and the shape of its words.
constexpr auto kUsecase3 = [] {
    SeqBuf<262> s;
    std::uint32_t bases[131]{};
    std::size_t n = 0;
    bases[n++] = 0xD20;
    // Takes k = 0 and 12 to 140, without 0xE80, which is added last. With 0xD20 in front that
    // makes 1 + 129 + 1 = 131 ports.
    for (std::uint32_t k = 0; k <= 140; ++k)
        if ((k == 0 || k > 11) && k * 0x40 != 0xE80) bases[n++] = k * 0x40 == 0x2100 ? 0x2120 : k * 0x40;
    bases[n++] = 0xE80;
    if (n != 131) throw "use case 3 ports";
    for (std::uint32_t j = 0; j < 131; ++j) {
        // Port 1 gets 1 * 37 + 1 = 38, so 0x7C000026; ports 10, 20 and so on to 90 get the fixed
        // word.
        std::uint32_t bw = (j % 10 == 0 && j >= 10 && j <= 90) ? 0x3C000000 : 0x7C000000 | ((j * 37 + 1) & 0xFFFF);
        // Port 1 gets 0x00002011, port 2 gets 0x00002001 and port 104 gets 0x80002168.
        std::uint32_t prio = j == 130 ? 0x80002171
                           : j >= 104  ? 0x80002100 + j
                           : j % 2 == 0 ? 0x00002001
                                        : 0x00002000 | ((j + 0x10) & 0xFF);
        s.put(INC + bases[j] + 8, bw);
        s.put(INC + bases[j] + 4, prio);
    }
    return s;
}();
static_assert(kUsecase3.n == 262 && kUsecase3.w[0].addr == INC + 0xD28 && kUsecase3.w[0].value == 0x7C000001 &&
              kUsecase3.w[261].addr == INC + 0xE84 && kUsecase3.w[261].value == 0x80002171);

const IncRow* perf_row(std::uint32_t addr) {
    for (const IncRow& r : kPerf)
        if (INC + r.offset == addr) return &r;
    return nullptr;
}

constexpr int F_CONFIG = inc("inc_config");
constexpr int F_TSC = inc("target_sec_classification");
constexpr int F_MISMATCH_ADD = inc("mismatch_add");
constexpr int F_MISMATCH_VAL = inc("mismatch_valu");

}  // namespace

// Clears 32 words at offsets 0x8100 to 0x817C. They lie outside the reset table, so inc_reset does
// not touch them.
int mcl_inc_init() {
    for (std::uint32_t a = 0xBE488100; a <= 0xBE48817C; a += 4) wr(a, 0);
    return mcl_inc_mbus_perf_init();
}

// The clock call comes before the register writes. The rows replace the 0x443 that inc_reset
// leaves in the same registers.
int mcl_inc_mbus_perf_init() {
    cgu_enable_mbus_ip_clocks();
    for (const IncRow& r : kPerf) wr(INC + r.offset, r.value);
    return MCL_OK;
}

// Also puts 3 back into the target-security words, undoing an earlier clearing of them.
int inc_reset() {
    for (std::size_t i = 0; i < kResetUsed; ++i) wr(INC + kReset[i].offset, kReset[i].value);
    return MCL_OK;
}

int mcl_inc_perf_usecase1_init() { run(kUsecase1); return MCL_OK; }
int mcl_inc_perf_usecase2_init() { run(kUsecase2); return MCL_OK; }
int mcl_inc_perf_usecase3_init() { run(kUsecase3.seq()); return MCL_OK; }
int mcl_inc_perf_usecase4_init() { run(kUsecase4); return MCL_OK; }

int mcl_inc_target_sec_reg_init() {
    for (std::uint16_t o : kTargetSec) wr(INC + o, 0);
    return MCL_OK;
}

int mcl_inc_venc_target_sec_reg_init() {
    for (std::uint16_t o : kVencSec) wr(INC + o, 0);
    return MCL_OK;
}

// A null record is accepted and does nothing. The configuration has to come before the security
// step, since inc_reset would write 3 over the cleared words.
int inc_set_config(std::uint32_t* rec) {
    if (!rec) return MCL_OK;
    switch (rec[F_CONFIG]) {
        case 1: inc_reset(); break;
        case 2: mcl_inc_mbus_perf_init(); break;
        case 3: mcl_inc_perf_usecase1_init(); break;
        case 4: mcl_inc_perf_usecase2_init(); break;
        case 5: mcl_inc_perf_usecase3_init(); break;
        case 6: mcl_inc_perf_usecase4_init(); break;
        default: return MCL_ERR_UNSUPPORTED;
    }
    // An unsupported value here is reported after the configuration writes above have already gone
    // out.
    switch (rec[F_TSC]) {
        case 0: return MCL_OK;
        case 1:
            mcl_inc_target_sec_reg_init();
            mcl_inc_venc_target_sec_reg_init();
            return MCL_OK;
        case 2: mcl_inc_target_sec_reg_init(); return MCL_OK;
        default: return MCL_ERR_UNSUPPORTED;
    }
}

// Values 3 and 4 return MCL_OK without reading a register; 1 and 2 share one check, which accepts
// the reset value or the performance value.
int inc_check_config(std::uint32_t* rec) {
    if (!rec) return MCL_OK;
    switch (rec[F_CONFIG]) {
        case 1: case 2: return inc_reset_check(rec);
        case 3: case 4: return MCL_OK;
        default: return MCL_ERR_UNSUPPORTED;
    }
}

// Returns 1 when the address is a performance register and 0 otherwise, in which case value is
// left alone. value may be null.
int search_mbus_niu(std::uint32_t addr, std::uint32_t* value) {
    const IncRow* r = perf_row(addr);
    if (!r) return 0;
    if (value) *value = r->value;
    return 1;
}

int inc_reset_check(std::uint32_t* rec) {
    if (!rec) return MCL_ERR_BAD_PARAM;
    for (std::size_t i = 0; i < kResetUsed; ++i) {
        const IncRow& row = kReset[i];
        if (row.check && rd(row.check) != 0) continue;
        const std::uint32_t addr = INC + row.offset;
        const std::uint32_t v = rd(addr);
        // An exact match passes at once, and so does a differing word whose address is not a
        // multiple of 16; the words at 0x624 to 0x62C, for example, are never reported.
        if (v == row.value || addr % 16 != 0) continue;
        std::uint32_t perf = 0;
        // A performance register may hold 0x443 or its kPerf value, so 0x630 passes with 0x2A.
        // Elsewhere the upper 16 bits decide: at 0x620 any 0x4000xxxx passes.
        bool bad = search_mbus_niu(addr, &perf) ? v != perf : (v >> 16) != (row.value >> 16);
        if (bad) {
            rec[F_MISMATCH_ADD] = addr;
            rec[F_MISMATCH_VAL] = v;
            return MCL_ERR_PARSE;
        }
    }
    // Clears the report of an earlier failed run in the same record.
    rec[F_MISMATCH_ADD] = 0;
    rec[F_MISMATCH_VAL] = 0;
    return MCL_OK;
}

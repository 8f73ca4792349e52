// Pin multiplexing: per field (and value) a fixed list of bank writes.
#include "app_r582/bringup/mcl.h"
#include "app_r582/bringup/mcl_fields.h"
#include "app_r582/bringup/mcl_io.h"

using namespace r582::mcl;

namespace {

// Every offset in kRoc and in the reset lists is added to this base, so field 0 writes to
// 0xBE7300B4.
constexpr std::uint32_t ROC = 0xBE730000;
constexpr std::uint32_t PMM = 0xBE820000;

// Both halves fit in 16 bits because the offsets end at 0x108 and the values at 0xD001. wr widens
// the value, so the upper half of the 32-bit register is written as zero.
struct W {
    std::uint16_t off;
    std::uint16_t value;
};
// Up to three writes, of which the first n count. The unused slots are zero and must stay out of
// the loop in iomux_set, since a zero entry would write 0 to the ROC base itself.
struct Variant {
    W w[3];
    int n;
};
// A field either runs variant 0 for any nonzero value, or, with `variants`,
// the variant of values 1 to 3 (value 4 means 1 where `four` is set).
struct RocField {
    Variant v[3];
    bool variants;
    bool four;
};

// The overload picks n from the number of writes given, so the count cannot drift from the list.
constexpr Variant V(W a) { return {{a}, 1}; }
constexpr Variant V(W a, W b) { return {{a, b}, 2}; }
constexpr Variant V(W a, W b, W c) { return {{a, b, c}, 3}; }
constexpr RocField one(Variant v) { return {{v}, false, false}; }
// The argument order is the value order: a is for value 1, b for 2 and c for 3, because iomux_set
// indexes with the value less one.
constexpr RocField three(Variant a, Variant b, Variant c, bool four = false) { return {{a, b, c}, true, four}; }

// The row position is the field number, so a row may not be moved or left out. A short list would
// still compile, and the missing rows at the end would be zero-filled with n = 0, writing nothing.
// Example: field 14 with value 2 takes the second variant and writes 0xC301 to offsets 0x0C8 and
// 0x0CC.
constexpr RocField kRoc[76] = {
    /* 0 */ one(V({0x0B4, 0xC000})),
    one(V({0x0B4, 0xC001})),
    one(V({0x0B4, 0xC002}, {0x0B8, 0xC002}, {0x0BC, 0xC002})),
    one(V({0x0B8, 0xC000})),
    one(V({0x0B8, 0xC001})),
    /* 5 */ one(V({0x0BC, 0xC000})),
    one(V({0x0BC, 0xC001})),
    one(V({0x0C0, 0xC000})),
    one(V({0x0C0, 0xC001})),
    one(V({0x0A4, 0xC002}, {0x0C0, 0xC001})),
    /* 10 */ one(V({0x0C4, 0xC000})),
    one(V({0x0C4, 0xC001})),
    one(V({0x0C4, 0xC002})),
    one(V({0x0C8, 0xC000}, {0x0CC, 0xC000})),
    three(V({0x0C8, 0xC201}, {0x0CC, 0xC201}), V({0x0C8, 0xC301}, {0x0CC, 0xC301}), V({0x0C8, 0xC401}, {0x0CC, 0xC401})),
    /* 15 */ three(V({0x0C8, 0xC202}, {0x0CC, 0xC202}), V({0x0C8, 0xC302}, {0x0CC, 0xC302}), V({0x0C8, 0xC402}, {0x0CC, 0xC402})),
    one(V({0x0C8, 0xC203}, {0x0CC, 0xC203})),
    one(V({0x0D0, 0xC000})),
    three(V({0x0A8, 0xC000}, {0x0D0, 0xC201}), V({0x0A8, 0xC000}, {0x0D0, 0xC301}), V({0x0A8, 0xC000}, {0x0D0, 0xC401})),
    three(V({0x0A8, 0xC002}, {0x0D0, 0xC201}), V({0x0A8, 0xC002}, {0x0D0, 0xC301}), V({0x0A8, 0xC002}, {0x0D0, 0xC401})),
    /* 20 */ one(V({0x0D0, 0xC202})),
    one(V({0x0A8, 0xC003}, {0x0D0, 0xC202})),
    one(V({0x0A0, 0xC000})),
    one(V({0x0A0, 0xC201})),
    one(V({0x0A0, 0xC202})),
    /* 25 */ one(V({0x0A0, 0xC203})),
    one(V({0x0A4, 0xC000})),
    one(V({0x0A4, 0xC001})),
    one(V({0x0A4, 0xC002})),
    one(V({0x0A8, 0xC000})),
    /* 30 */ one(V({0x0A8, 0xC001})),
    one(V({0x0A8, 0xC002})),
    one(V({0x0A8, 0xC003})),
    one(V({0x0EC, 0xC000})),
    one(V({0x0EC, 0xC101})),
    /* 35 */ one(V({0x0F0, 0xC000})),
    one(V({0x0F0, 0xD001})),
    one(V({0x100, 0xC000})),
    three(V({0x100, 0xC201}), V({0x100, 0xC301}), V({0x100, 0xC401})),
    one(V({0x104, 0xC000})),
    /* 40 */ one(V({0x104, 0xC101})),
    one(V({0x100, 0xC102}, {0x104, 0xC101})),
    one(V({0x108, 0xC000})),
    one(V({0x108, 0xC101})),
    one(V({0x108, 0xC102})),
    /* 45 */ one(V({0x108, 0xC103})),
    one(V({0x108, 0xC104})),
    one(V({0x0FC, 0xC000})),
    one(V({0x0FC, 0xC101})),
    one(V({0x0DC, 0xC000})),
    /* 50 */ one(V({0x0DC, 0xC001})),
    one(V({0x0E0, 0xC000})),
    one(V({0x0E0, 0xC001})),
    one(V({0x0E0, 0xC001}, {0x0D8, 0xC005})),
    one(V({0x0F4, 0xC000})),
    /* 55 */ three(V({0x0F4, 0xC001}), V({0x0F4, 0xC301}), V({0x0F4, 0xC401}), true),
    three(V({0x0F4, 0xC001}, {0x100, 0xC203}), V({0x0F4, 0xC301}, {0x100, 0xC303}), V({0x0F4, 0xC401}, {0x100, 0xC403}), true),
    three(V({0x0F4, 0xC002}), V({0x0F4, 0xC302}), V({0x0F4, 0xC402}), true),
    three(V({0x0F4, 0xC002}, {0x100, 0xC204}), V({0x0F4, 0xC302}, {0x100, 0xC304}), V({0x0F4, 0xC402}, {0x100, 0xC404}), true),
    one(V({0x0F8, 0xC000})),
    /* 60 */ three(V({0x0F8, 0xC001}), V({0x0F8, 0xC301}), V({0x0F8, 0xC401}), true),
    one(V({0x0AC, 0xC000}, {0x0B0, 0xC000})),
    one(V({0x0AC, 0xC101}, {0x0B0, 0xC101})),
    three(V({0x0AC, 0xC202}, {0x0B0, 0xC202}), V({0x0AC, 0xC302}, {0x0B0, 0xC302}), V({0x0AC, 0xC402}, {0x0B0, 0xC402})),
    three(V({0x0AC, 0xC203}, {0x0B0, 0xC203}), V({0x0AC, 0xC303}, {0x0B0, 0xC303}), V({0x0AC, 0xC403}, {0x0B0, 0xC403})),
    /* 65 */ three(V({0x0AC, 0xC204}, {0x0B0, 0xC204}), V({0x0AC, 0xC304}, {0x0B0, 0xC304}), V({0x0AC, 0xC404}, {0x0B0, 0xC404})),
    one(V({0x0E8, 0xC000})),
    one(V({0x0E8, 0xC001})),
    one(V({0x0E8, 0xC000})),
    one(V({0x0E8, 0xC001})),
    /* 70 */ three(V({0x0E8, 0xC202}, {0x0D8, 0xC202}), V({0x0E8, 0xC302}, {0x0D8, 0xC302}), V({0x0E8, 0xC402}, {0x0D8, 0xC402})),
    three(V({0x0E8, 0xC203}, {0x0D8, 0xC203}), V({0x0E8, 0xC303}, {0x0D8, 0xC303}), V({0x0E8, 0xC403}, {0x0D8, 0xC403})),
    three(V({0x0E8, 0xC204}), V({0x0E8, 0xC304}), V({0x0E8, 0xC404})),
    one(V({0x0D4, 0xC000}, {0x0D8, 0xC000})),
    one(V({0x0D4, 0xC101}, {0x0D8, 0xC101})),
    /* 75 */ one(V({0x0D4, 0xC102})),
};

// Fields 76 to 80 put every register of their group back to 0xC000.
constexpr std::uint16_t kAllReset[] = {0x0E8, 0x0E0, 0x0A0, 0x0A4, 0x0A8, 0x0AC, 0x0B0, 0x0B4, 0x0B8,
                                       0x0BC, 0x0C0, 0x0C4, 0x0C8, 0x0CC, 0x0D0, 0x0D4, 0x0D8, 0x0DC,
                                       0x0EC, 0x0F0, 0x0F4, 0x0F8, 0x0FC, 0x100, 0x104, 0x108};
// This list and the next three split kAllReset without overlap: 5 + 5 + 10 + 6 = 26 registers. A
// register added to one of them belongs in kAllReset too.
constexpr std::uint16_t kVideoReset[] = {0x0E8, 0x0AC, 0x0B0, 0x0D4, 0x0D8};
constexpr std::uint16_t kAudioReset[] = {0x0E0, 0x0DC, 0x0F4, 0x0F8, 0x0FC};
constexpr std::uint16_t kTransportReset[] = {0x0A4, 0x0A8, 0x0B4, 0x0B8, 0x0BC, 0x0C0, 0x0C4, 0x0C8, 0x0CC, 0x0D0};
constexpr std::uint16_t kMiscReset[] = {0x0A0, 0x0EC, 0x0F0, 0x100, 0x104, 0x108};

struct GroupReset {
    const std::uint16_t* regs;
    std::size_t n;
};
// Indexed by field - 76, so the order is fixed: 76 all, 77 video, 78 audio, 79 transport, 80 misc.
constexpr GroupReset kResets[5] = {
    {kAllReset, std::size(kAllReset)}, {kVideoReset, std::size(kVideoReset)},
    {kAudioReset, std::size(kAudioReset)}, {kTransportReset, std::size(kTransportReset)},
    {kMiscReset, std::size(kMiscReset)},
};

constexpr RegWrite kPmmReset[] = {{PMM + 0x0, 0x15555550}, {PMM + 0x4, 0}, {PMM + 0x8, 0}};
// Covers the same three registers as kPmmReset. When a record selects both, field 1025 runs second
// and its values are the ones that remain.
constexpr RegWrite kPmmCalisto0[] = {{PMM + 0x0, 0x00022000}, {PMM + 0x4, 0xFFFFFFFF}, {PMM + 0x8, 0}};

}  // namespace

// Applies one field at once. Unsupported fields and values are turned down before the first write,
// so an error leaves the registers as they were. wr reports nothing, so MCL_OK means the writes
// were issued.
int iomux_set(std::uint32_t field, std::uint32_t value) {
    if (field >= 1024) {
        if (value != 1) return MCL_ERR_UNSUPPORTED;
        if (field == 1024) return run(kPmmReset), MCL_OK;
        if (field == 1025) return run(kPmmCalisto0), MCL_OK;
        return MCL_ERR_UNSUPPORTED;
    }
    // The group resets must be caught before the table lookup, because kRoc ends at field 75. Any
    // nonzero value triggers them.
    if (field >= 76 && field <= 80) {
        if (value == 0) return MCL_ERR_UNSUPPORTED;
        const GroupReset& g = kResets[field - 76];
        for (std::size_t i = 0; i < g.n; ++i) wr(ROC + g.regs[i], 0xC000);
        return MCL_OK;
    }
    // Fields 81 to 1023 end here, which keeps the index into kRoc below 76.
    if (field >= 76 || value == 0) return MCL_ERR_UNSUPPORTED;
    const RocField& f = kRoc[field];
    const Variant* v = &f.v[0];
    if (f.variants) {
        // Field 55 with value 4 becomes 1 and writes 0xC001 to 0x0F4. Field 14 lacks the flag, so
        // its 4 stays 4 and is refused by the range check.
        std::uint32_t sel = (value == 4 && f.four) ? 1 : value;
        if (sel < 1 || sel > 3) return MCL_ERR_UNSUPPORTED;
        v = &f.v[sel - 1];
    }
    for (int i = 0; i < v->n; ++i) wr(ROC + v->w[i].off, v->w[i].value);
    return MCL_OK;
}

// The byte index is the field number and the byte is the value. Fields are applied in rising
// order, so where two share a register the higher one wins: with fields 0 and 1 both set, 0x0B4
// ends as 0xC001. An unsupported value is passed over and the walk goes on.
int iomux_set_config(const std::uint8_t* rec) {
    if (!rec) return MCL_ERR_BAD_PARAM;
    for (std::uint32_t i = 0; i < MCL_IOMUX_ROC_PARSED; ++i)
        if (rec[i]) iomux_set(i, rec[i]);
    return MCL_OK;
}

int iomux_pmm_set_config(const std::uint8_t* rec) {
    if (!rec) return MCL_ERR_BAD_PARAM;
    // Index 0 stands for field 1024. Only a byte of exactly 1 counts, and indices above 1 have no
    // sequence in iomux_set, so they write nothing.
    for (std::uint32_t i = 0; i < MCL_IOMUX_PMM_WALKED; ++i)
        if (rec[i] == 1) iomux_set(1024 + i, 1);
    return MCL_OK;
}

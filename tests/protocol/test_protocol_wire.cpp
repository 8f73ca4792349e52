/*
 * Checks that the protocol's structures, their encoding and their checksums mean the same on two
 * sides that may differ in word order. Two visitors do the generic part: one compares a
 * structure's field list with its real layout, the other fills the fields before a round trip. The
 * round trip relies on the layout test, because comparing whole structures with memcmp needs a
 * layout without padding. The remaining tests pin single rules to literal numbers: short buffers,
 * block offsets, the words a checksum covers, reversed text and the halves of a word.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "protocol/r582_blocks.h"
#include "protocol/r582_link_settings.h"

using namespace r582;

namespace {

// Walks a structure's field list and records where each field lies, so a
// missing, doubled or misordered field shows up as a gap or overlap.
struct LayoutProbe {
    const char* base;
    std::size_t next = 0;
    bool contiguous = true;
    // A field at offset 8 while next is 4 clears contiguous for good, and next goes on from that
    // field's end. A field missing at the very end leaves no gap; it shows up as next differing
    // from the structure's size.
    void at(const void* p, std::size_t n) {
        std::size_t off = std::size_t(static_cast<const char*>(p) - base);
        if (off != next) contiguous = false;
        next = off + n;
    }
    void operator()(const std::uint32_t& x) { at(&x, 4); }
    void operator()(const std::int32_t& x) { at(&x, 4); }
    // Text counts as one run of N bytes. For a char array this overload is more specialised than
    // the general array one below, which visits element by element.
    template <std::size_t N> void operator()(const char (&t)[N]) { at(t, N); }
    template <class T, std::size_t N> void operator()(const T (&a)[N]) {
        for (const T& e : a) (*this)(e);
    }
    template <r582_wire_struct S> void operator()(const S& s) { r582_visit(s, *this); }
};

// Gives every word a distinct value and texts distinct bytes.
struct Filler {
    std::uint32_t n = 0x01020304;
    // The first word becomes 0x02030405; its four bytes differ, so a swapped byte or half cannot
    // go unnoticed.
    void operator()(std::uint32_t& x) { x = n += 0x01010101; }
    void operator()(std::int32_t& x) { x = std::int32_t(n += 0x01010101); }
    template <std::size_t N> void operator()(char (&t)[N]) {
        for (std::size_t i = 0; i < N; ++i) t[i] = char('A' + (n++ % 26));
    }
    template <class T, std::size_t N> void operator()(T (&a)[N]) {
        for (T& e : a) (*this)(e);
    }
    template <r582_wire_struct S> void operator()(S& s) { r582_visit(s, *this); }
};

// The fixture is empty and exists to carry the type list; a new wire structure is covered once it
// is added to AllStructs.
template <class S> class WireStruct : public ::testing::Test {};
using AllStructs = ::testing::Types<
    r582_param_head_t, r582_ctl_param_t, r582_vid_param_t, r582_aud_param_t,
    r582_ts_snd_param_t, r582_ts_rcv_param_t, r582_logo_param_t, r582_multi_screen_param_t,
    r582_statmux_param_t, r582_sys_param_config_t, r582_port_param_t, r582_sys_container_t,
    r582_sys_stat_port_extend_t, r582_sys_stat_t, r582_bypass_espass_t, r582_bypass_stat_t,
    r582_sys_param_t, r582UpdataCmd, r582UpdataCmdAck, r582RebootCmd>;
TYPED_TEST_SUITE(WireStruct, AllStructs);

TYPED_TEST(WireStruct, FieldListCoversEveryByteInOrder) {
    auto s = std::make_unique<TypeParam>();
    LayoutProbe p{reinterpret_cast<const char*>(s.get())};
    p(*s);
    EXPECT_TRUE(p.contiguous);
    EXPECT_EQ(p.next, sizeof(TypeParam));
}

// Encoding on one side and decoding on the same side restores every field;
// the cells in between carry the same word values from either side.
TYPED_TEST(WireStruct, RoundTripsAndCarriesSameCellsOnBothSides) {
    auto in = std::make_unique<TypeParam>();
    auto out = std::make_unique<TypeParam>();
    Filler f;
    f(*in);
    std::vector<std::uint8_t> big(sizeof(TypeParam)), little(sizeof(TypeParam));
    ASSERT_TRUE(r582_encode(*in, big, WordOrder::big));
    ASSERT_TRUE(r582_encode(*in, little, WordOrder::little));
    for (auto [buf, o] : {std::pair{&big, WordOrder::big}, std::pair{&little, WordOrder::little}}) {
        // Clearing the target first makes a field that decode leaves out differ from the filled
        // input, instead of keeping the value of the previous round.
        std::memset(out.get(), 0, sizeof(TypeParam));
        ASSERT_TRUE(r582_decode(std::span<const std::uint8_t>(*buf), o, *out));
        EXPECT_EQ(0, std::memcmp(in.get(), out.get(), sizeof(TypeParam)));
    }
    // Words (not texts) are values: same cell numbers from either order.
    if constexpr (!std::is_same_v<TypeParam, r582_sys_stat_t> &&
                  !std::is_same_v<TypeParam, r582_bypass_espass_t> &&
                  !std::is_same_v<TypeParam, r582_bypass_stat_t> &&
                  !std::is_same_v<TypeParam, r582_sys_param_t>) {
        // A cell is two bytes. The word 0x02030405 lies as 02 03 04 05 in big order and 05 04 03
        // 02 in little order, yet gives the cells 0x0405 and 0x0203 from both. Text keeps its byte
        // order in memory, so its cells would differ.
        for (std::size_t k = 0; k < sizeof(TypeParam) / 2; ++k)
            ASSERT_EQ(get_cell(big, WordOrder::big, k), get_cell(little, WordOrder::little, k))
                << "cell " << k;
    }
}

TEST(Wire, ShortBufferFailsWithoutWritingPastItsEnd) {
    r582_vid_param_t v{};
    std::vector<std::uint8_t> buf(220, 0xEE);
    // The span ends at 200 inside a larger buffer, so a write past the span would hit the 0xEE at
    // index 200 and be seen.
    EXPECT_FALSE(r582_encode(v, std::span(buf).first(200), kCardOrder));
    EXPECT_EQ(buf[200], 0xEE);
    r582_vid_param_t back{};
    EXPECT_FALSE(r582_decode(std::span<const std::uint8_t>(buf).first(100), kCardOrder, back));

    WireReader r(std::span<const std::uint8_t>(buf).first(6), kCardOrder);
    r.get_u32();
    EXPECT_TRUE(r.ok());
    // Two of the six bytes are left, too few for a word: the reader returns 0 and its state turns
    // to failed.
    EXPECT_EQ(r.get_u32(), 0u);
    EXPECT_FALSE(r.ok());
    r.skip(0);
    EXPECT_FALSE(r.ok());  // sticky
}

TEST(Wire, PortContainerPlacesBlocksWhereThePeerExpectsThem) {
    auto pc = std::make_unique<r582_port_param_t>();
    std::memset(pc.get(), 0, sizeof *pc);
    r582_stamp(pc->AudParams[3], R582_AUD_CMD, R582_DIR_SET, 5u | 1u << 16);
    r582_stamp(pc->StatmuxParams, R582_STATMUX_CMD, R582_DIR_SET, 5);
    std::vector<std::uint8_t> buf(sizeof *pc);
    ASSERT_TRUE(r582_encode(*pc, buf, kCardOrder));
    // The offsets are literals, so a change to any block in front moves the id away and fails
    // here. Inside the block the head words follow: id at 0, 5 | 1 << 16 at 8 and the length at
    // 12.
    EXPECT_EQ(load_u32(&buf[652], kCardOrder), 0x0A040001u);
    EXPECT_EQ(load_u32(&buf[652 + 8], kCardOrder), 0x00010005u);
    EXPECT_EQ(load_u32(&buf[652 + 12], kCardOrder), 128u);
    EXPECT_EQ(load_u32(&buf[1864], kCardOrder), 0x0A0E0001u);
}

TEST(Checksum, SumsWordsWithWrapAndSkipsTheChecksumWord) {
    std::vector<std::uint8_t> w(12);
    store_u32(&w[0], kChassisOrder, 1);
    store_u32(&w[4], kChassisOrder, 2);
    store_u32(&w[8], kChassisOrder, 0xFFFFFFFFu);
    // This plain sum includes word 1: 1 + 2 + 0xFFFFFFFF wraps to 2. Leaving out the checksum word
    // is the job of the block functions used below.
    EXPECT_EQ(check_sum_bytes(w, kChassisOrder, 3), 2u);
    EXPECT_EQ(check_sum_bytes(w, kChassisOrder, 0), 0u);
    EXPECT_EQ(check_sum_bytes(w, kChassisOrder, 4), 2u);  // no word past the buffer

    r582_statmux_param_t s{};
    r582_stamp(s, R582_STATMUX_CMD, R582_DIR_SET, 3);
    s.statmuxWeight = 12;
    r582_seal(s, kCardOrder);
    std::vector<std::uint8_t> buf(sizeof s);
    r582_encode(s, buf, kCardOrder);
    EXPECT_TRUE(block_check(buf, kCardOrder));
    std::uint32_t manual = 0;
    for (std::size_t k = 0; k < 17; ++k) manual += k == 1 ? 0 : load_u32(&buf[4 * k], kCardOrder);
    EXPECT_EQ(s.head.checkSum, manual);
    // Word 3 is the length and the others are summed as they are. One flipped bit changes a sum by
    // a power of two, which cannot wrap back to the old value.
    for (std::size_t k : {0u, 2u, 3u, 9u, 16u}) {
        auto bad = buf;
        bad[4 * k + 3] ^= 1;
        EXPECT_FALSE(block_check(bad, kCardOrder)) << "word " << k;
    }
}

TEST(Checksum, CoversWholeWordsOnlyAndRefusesLengthsPastTheBuffer) {
    std::vector<std::uint8_t> buf(24, 0);
    store_u32(&buf[12], kCardOrder, 22);  // 5 whole words
    store_u32(&buf[16], kCardOrder, 7);
    store_u32(&buf[20], kCardOrder, 0x01000000);  // bytes 20..21 in, 22..23 out
    ASSERT_TRUE(block_seal(buf, kCardOrder));
    // Length 22 gives 22 / 4 = 5 words. Words 0 and 2 are zero and word 1 is the checksum itself,
    // which leaves 22 + 7 = 29; the word at byte 20 is not counted.
    EXPECT_EQ(head_word(buf, kCardOrder, 1), 22u + 7u);
    buf[23] = 0x55;  // outside the summed words
    EXPECT_TRUE(block_check(buf, kCardOrder));

    // A length of 28 exceeds the 24 bytes present, so sum, seal and check must refuse it. The
    // 12-byte span further down ends just before the length word.
    store_u32(&buf[12], kCardOrder, 28);
    std::uint32_t sum = 0;
    EXPECT_FALSE(block_sum(buf, kCardOrder, &sum));
    EXPECT_FALSE(block_seal(buf, kCardOrder));
    EXPECT_FALSE(block_check(std::span<const std::uint8_t>(buf).first(12), kCardOrder));
}

TEST(Text, CardTextArrivesReversedUnlessTurnedWithT32) {
    std::uint8_t t[8] = {'a', 'b', 'c', 'd', 'e', 'f', 0, 0};
    // The length is rounded up to whole words, so 6 bytes of text change 8 bytes of memory and the
    // buffer must have room for them.
    EXPECT_EQ(r582_T32(t, 6), 6u);  // two whole words
    const std::uint8_t want[8] = {'d', 'c', 'b', 'a', 0, 0, 'f', 'e'};
    EXPECT_EQ(0, std::memcmp(t, want, 8));

    // A card text crosses as word values: read in chassis memory it is
    // reversed per word, and reversing it on the card first puts it in order.
    r582_bypass_espass_t e{};
    std::memcpy(e.bypass_server_name, "CCTV1", 5);
    std::vector<std::uint8_t> card(sizeof e), chassis(sizeof e);
    r582_encode(e, card, kCardOrder);
    for (std::size_t k = 0; k < card.size() / 2; ++k)
        put_cell(chassis, kChassisOrder, k, get_cell(card, kCardOrder, k));
    r582_bypass_espass_t seen{};
    r582_decode(std::span<const std::uint8_t>(chassis), kChassisOrder, seen);
    // The literal is split because \0 followed by 1 would be read as the single octal escape \01.
    // The last word, 1 and three zeros, arrives with its zeros in front.
    EXPECT_EQ(0, std::memcmp(seen.bypass_server_name, "VTCC\0\0\0" "1", 8));
    r582_T32(e.bypass_server_name, 5);
    r582_encode(e, card, kCardOrder);
    for (std::size_t k = 0; k < card.size() / 2; ++k)
        put_cell(chassis, kChassisOrder, k, get_cell(card, kCardOrder, k));
    r582_decode(std::span<const std::uint8_t>(chassis), kChassisOrder, seen);
    EXPECT_STREQ(seen.bypass_server_name, "CCTV1");
}

TEST(Cells, WordLowHalfInEvenCell) {
    std::uint8_t b[8];
    store_u32(b, kCardOrder, 0x11112222);
    store_u32(b + 4, kCardOrder, 0x33334444);
    EXPECT_EQ(get_cell(b, kCardOrder, 0), 0x2222);
    EXPECT_EQ(get_cell(b, kCardOrder, 1), 0x1111);
    EXPECT_EQ(get_cell(b, kCardOrder, 2), 0x4444);
    EXPECT_EQ(get_cell(b, kCardOrder, 3), 0x3333);
    // Eight bytes hold the cells 0 to 3, so index 4 is the first one outside and reads as 0.
    EXPECT_EQ(get_cell(b, kCardOrder, 4), 0);  // beyond the buffer
}

TEST(Settings, StartCodesShareOneNibbleInTheirOwnBits) {
    EXPECT_EQ(link::kStartCode1 & ~link::kStartCode1Mask, 0);
    EXPECT_EQ(link::kStartCode2 & ~link::kStartCode2Mask, 0);
    // The nibble sits at bit 12 in the first code and at bit 8 in the second; shifted down, both
    // must give the same value.
    EXPECT_EQ(link::kStartCode1 >> 12, link::kStartCode2 >> 8);
    EXPECT_NE(link::kStartNibble, 0);
}

}  // namespace

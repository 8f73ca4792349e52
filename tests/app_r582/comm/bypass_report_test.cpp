#include <gtest/gtest.h>

#include <string>

#include "app_r582/bypass/bypass.h"
#include "tests/app_r582/comm/status_fixture.h"

namespace {

using namespace status_test;

// Four text bytes as the bypass module keeps them: one word, first byte
// most significant.
std::int32_t text_word(const char* t) {
    return std::int32_t(std::uint32_t(std::uint8_t(t[0])) << 24 | std::uint32_t(std::uint8_t(t[1])) << 16 |
                        std::uint32_t(std::uint8_t(t[2])) << 8 | std::uint8_t(t[3]));
}

// What the chassis holds after the words crossed the mailbox as values: its
// little-endian copy of each card word.
Bytes on_chassis(const Bytes& card) {
    Bytes c(card.size());
    for (std::size_t k = 0; k + 4 <= card.size(); k += 4)
        r582::store_u32(&c[k], r582::kChassisOrder, r582::load_u32(&card[k], r582::kCardOrder));
    return c;
}

struct BypassReport : OnCard {
    void SetUp() override {
        OnCard::SetUp();
        model->install_card_behaviour();
    }
    std::uint32_t v(int id) const { return std::uint32_t(reg.value("bypass", id)); }
};

TEST_F(BypassReport, WithoutPassThroughPortsOnlyTheHeader) {
    Bytes b = bypass(3);
    ASSERT_TRUE(r582::block_check(b, r582::kCardOrder));
    EXPECT_EQ(word(b, 0), 0x0A100002u);
    EXPECT_EQ(word(b, 8), 3u);
    EXPECT_EQ(word(b, 12), 3952u);
    for (std::size_t off = 16; off < b.size(); off += 4) ASSERT_EQ(word(b, off), 0u) << off;
}

TEST_F(BypassReport, EveryFieldOfAPassThroughPort) {
    bypass_flag = 1u << 9 | 1u << 23;
    // A five-byte service name, a three-stream programme; every other
    // parameter reads as a number of its own.
    for (int p : {9, 23}) {
        reg.put("bypass", BYPASS_SERVER0_LEN + p, 5);
        reg.put("bypass", BYPASS_SERVER0_0_NAME + p, text_word("ABCD"));
        reg.put("bypass", BYPASS_SERVER1_0_NAME + p, text_word("E\0\0\0"));
        reg.put("bypass", BYPASS_PROVER0_LEN + p, 12);
        reg.put("bypass", BYPASS_PROVER0_0_NAME + p, text_word("Prov"));
        reg.put("bypass", BYPASS_PROVER1_0_NAME + p, text_word("ider"));
        reg.put("bypass", BYPASS_PROVER2_0_NAME + p, text_word(" One"));
        reg.put("bypass", BYPASS_ES0_COUNT + p, 3);
    }
    Bytes b = bypass();
    ASSERT_TRUE(r582::block_check(b, r582::kCardOrder));
    for (int p = 0; p < 24; ++p) {
        const std::size_t e = 16 + 160 * std::size_t(p);
        if (p != 9 && p != 23) {
            for (std::size_t off = e; off < e + 160; off += 4) ASSERT_EQ(word(b, off), 0u) << p << " " << off;
            continue;
        }
        const struct {
            std::size_t off;
            int id;
        } rows[] = {
            {0, BYPASS_PROG0_NUMBER}, {4, BYPASS_PMT0_PID}, {8, BYPASS_PCR0_PID}, {12, BYPASS_SERVER0_LEN},
            {48, BYPASS_PROVER0_LEN}, {84, BYPASS_V0_PID}, {88, BYPASS_A0_0_PID}, {92, BYPASS_A1_0_PID},
            {96, BYPASS_TS0_0_PID}, {100, BYPASS_TS1_0_PID}, {104, BYPASS_TS2_0_PID}, {108, BYPASS_TS3_0_PID},
            {112, BYPASS_TS4_0_PID}, {116, BYPASS_TS0_0_STREAM}, {120, BYPASS_TS1_0_STREAM},
            {124, BYPASS_TS2_0_STREAM}, {128, BYPASS_TS3_0_STREAM}, {132, BYPASS_TS4_0_STREAM},
            {136, BYPASS_ES0_COUNT}, {140, BYPASS_ES_INFO0_0}, {144, BYPASS_ES_INFO1_0},
            {148, BYPASS_ES_INFO2_0}, {152, BYPASS_ES_INFO3_0}, {156, BYPASS_ES_INFO4_0},
        };
        for (const auto& r : rows) EXPECT_EQ(word(b, e + r.off), v(r.id + p)) << p << " " << r.off;
        // The first (length + 3) / 4 name words are byte-reversed; the
        // others go as read.
        EXPECT_EQ(word(b, e + 16), 0x44434241u);  // "ABCD"
        EXPECT_EQ(word(b, e + 20), 0x00000045u);  // "E"
        for (int k = 2; k < 8; ++k) EXPECT_EQ(word(b, e + 16 + 4 * k), v(BYPASS_SERVER0_0_NAME + 24 * k + p)) << k;
        for (int k = 3; k < 8; ++k) EXPECT_EQ(word(b, e + 52 + 4 * k), v(BYPASS_PROVER0_0_NAME + 24 * k + p)) << k;
        // On the chassis both texts read in order.
        Bytes c = on_chassis(b);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&c[e + 16]), 5), "ABCDE");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&c[e + 52]), 12), "Provider One");
    }
}

TEST_F(BypassReport, NameLengthsBeyondTheTextsStayInsideThem) {
    // Lengths from the registry: the provider's row takes up to 268,435,455
    // and the name's row stores -1 for any positive value.
    bypass_flag = 1u << 2;
    reg.put("bypass", BYPASS_SERVER0_LEN + 2, -1);
    reg.put("bypass", BYPASS_PROVER0_LEN + 2, 268435455);
    for (int k = 0; k < 8; ++k) {
        reg.put("bypass", BYPASS_SERVER0_0_NAME + 24 * k + 2, text_word("nnnn") + k);
        reg.put("bypass", BYPASS_PROVER0_0_NAME + 24 * k + 2, text_word("pppp") + k);
    }
    Bytes b = bypass();
    const std::size_t e = 16 + 160 * 2;
    EXPECT_EQ(word(b, e + 12), 0xFFFFFFFFu);
    EXPECT_EQ(word(b, e + 48), 268435455u);
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(word(b, e + 16 + 4 * k), 0x6E6E6E6Eu + (std::uint32_t(k) << 24)) << k;
        EXPECT_EQ(word(b, e + 52 + 4 * k), 0x70707070u + (std::uint32_t(k) << 24)) << k;
    }
    // The fields behind the texts are not touched by the reversal.
    EXPECT_EQ(word(b, e + 48), v(BYPASS_PROVER0_LEN + 2) & 0xFFFFFFFFu);
    EXPECT_EQ(word(b, e + 84), v(BYPASS_V0_PID + 2));
    EXPECT_EQ(word(b, 16 + 160 * 3), 0u);
}

}  // namespace

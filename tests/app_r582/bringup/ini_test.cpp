/*
 * Feeds short ini texts to the boot ini parsers and compares the status and the filled record with
 * what is expected. A text has module sections in single brackets, then a block in four brackets
 * that names the section each module takes; a parse needs that choice and stores the pairs of the
 * chosen section. Records are filled with a marker beforehand where a test must tell an untouched
 * field from a stored 0. The tests share no state, and the last one runs the parsers on the sample
 * file.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "app_r582/bringup/mcl.h"
#include "app_r582/bringup/mcl_fields.h"
#include "platform/bringup/reg_model.h"

namespace {

using namespace r582::mcl;

constexpr std::uint32_t S = 0xDEADBEEF;  // sentinel: field not written

template <int N>
std::array<std::uint32_t, N> filled() {
    std::array<std::uint32_t, N> a;
    a.fill(S);
    return a;
}

int cgu_parse(const std::string& t, std::uint32_t* rec) { return parse_ini_lite_cgu(rec, t.c_str(), t.c_str()); }

// The value 0x1C arrives as 28. Field tRP ends as 6, so neither TRP in other case nor the longer
// tRP_typo is taken for it, while the blank before the key does no harm.
TEST(BootIni, StoresOnlyTheGivenKeysOfTheSelectedSection) {
    const std::string t =
        "[MEMCTRL_A]\nddr_freq = 0x1C\n tRP=6\nTRP = 9\ntRP_typo = 4\n"
        "[[[[SEL]]]]\nMEMCTRL=MEMCTRL_A\n";
    auto rec = filled<MCL_MEMCTRL_FIELDS>();
    ASSERT_EQ(parse_ini_lite_memctrl(rec.data(), t.c_str(), t.c_str()), 0);
    for (int i = 0; i < MCL_MEMCTRL_FIELDS; ++i) {
        if (i == mem("ddr_freq")) {
            EXPECT_EQ(rec[i], 28u);
        } else if (i == mem("tRP")) {
            EXPECT_EQ(rec[i], 6u);
        } else {
            EXPECT_EQ(rec[i], S) << i;
        }
    }
}

// Digits are read until the first other character, so 12abc gives 12, and values wrap to 32 bits:
// 4294967297 is 2^32 + 1 and gives 1. A bad character after 0x is an error only when a hex digit
// came before it: 0x1G fails, 0xG gives 0.
TEST(BootIni, NumberFormats) {
    struct Case {
        const char* word;
        int result;
        std::uint32_t value;
    } cases[] = {
        {"-1", 0, 0xFFFFFFFF}, {"12abc", 0, 12}, {"abc", 0, 0}, {"0x1C", 0, 28},
        {"0XfF", 0, 255}, {"4294967297", 0, 1}, {"0x123456789", 0, 0x23456789},
        {"0x1G", -252, 0}, {"0x", 0, 0}, {"0xG", 0, 0}, {"0X-1", 0, 0}, {"-", 0, 0},
    };
    for (const Case& c : cases) {
        std::uint32_t v = 0;
        EXPECT_EQ(ml_atoi_len(c.word, int(std::strlen(c.word)), &v), c.result) << c.word;
        if (c.result == 0) {
            EXPECT_EQ(v, c.value) << c.word;
        }
    }
}

// The 4 is stored before 0x1G stops the pairs, and the later CGU_cipher_clk is not reached. The
// parse still returns 0, so only the marker values show where it stopped.
TEST(BootIni, BadHexEndsThePairsButKeepsTheEarlierOnes) {
    const std::string t = "[CGU]\r\ncgu_config = 4\r\nCGU_pmm_clk = 0x1G\r\nCGU_cipher_clk = 1\r\n[[[[S]]]]\nCGU=CGU\n";
    auto rec = filled<MCL_CGU_FIELDS>();
    EXPECT_EQ(cgu_parse(t, rec.data()), 0);
    EXPECT_EQ(rec[cgu("cgu_config")], 4u);
    EXPECT_EQ(rec[cgu("CGU_pmm_clk")], S);
    EXPECT_EQ(rec[cgu("CGU_cipher_clk")], S);
}

TEST(BootIni, SectionChoice) {
    struct Case {
        const char* text;
        int result;
        std::uint32_t config;
    } cases[] = {
        // a name that begins the selection value wins when it comes first
        {"[CGU]\ncgu_config=1\n[CGU_FMAX_400]\ncgu_config=3\n[[[[S]]]]\nCGU=CGU_FMAX_400\n", 0, 1},
        {"[CGU_FMAX_400]\ncgu_config=3\n[CGU]\ncgu_config=1\n[[[[S]]]]\nCGU=CGU_FMAX_400\n", 0, 3},
        // levels 2 and 3 are skipped with their bodies
        {"[[Head]]\ncgu_config=7\n[[[Sub]]]\n[CGU_A]\ncgu_config=5\n[[[[S]]]]\nCGU=CGU_A\n", 0, 5},
        // the last of two equal keys counts
        {"[CGU_A]\ncgu_config = 4 cgu_config = 6\n[[[[S]]]]\nCGU=CGU_A\n", 0, 6},
        // a section behind the selection block is never seen
        {"[[[[S]]]]\nCGU=CGU_A\n[CGU_A]\ncgu_config=5\n", -252, S},
        {"[CGU_A]\ncgu_config=5\n", -252, S},                          // no selection block
        {"[CGU_A]\ncgu_config=5\n[[[[[S]]]]]\nCGU=CGU_A\n", -252, S},  // level 5
        {" \t\r\n \n", -252, S},                                       // blank
        {"[CGU_A]\n\n[[[[S]]]]\nCGU=CGU_A\n", -252, S},                // no pair
        {"[CGU_A]\ncgu_config=5\n[[[[S]]]]\nMEMCTRL=M\n", -252, S},    // no CGU selection
        {"[CGU_A]\ncgu_config=5\n[[[[S]]]]\nCGU=CGU_B\n", -252, S},    // no such section
        {"[]\ncgu_config=5\n[[[[S]]]]\nCGU=CGU_B\n", -252, S},         // an empty name begins nothing
    };
    for (const Case& c : cases) {
        auto rec = filled<MCL_CGU_FIELDS>();
        EXPECT_EQ(cgu_parse(c.text, rec.data()), c.result) << c.text;
        // cgu_config is field 0, so a failing row also proves that the field kept its marker.
        EXPECT_EQ(rec[0], c.config) << c.text;
    }
}

// Each tail is appended after an INC selection, so CGU is never the first one. The CGU line with
// CR LF is found once another selection follows it, and in the last row the blank after MEMCTRL=
// also hides the CGU line behind it.
TEST(BootIni, SelectionBlockEnds) {
    const std::string body = "[CGU_X]\ncgu_config=5\n[[[[S]]]]\nINC=INC_A\n";
    struct Case {
        std::string tail;
        int result;
    } cases[] = {
        {"CGU=CGU_X\n", 0},
        {"CGU=CGU_X\r\nINC=INC_B\r\n", 0},
        {"CGU=CGU_X\r\n", -252},  // the CR LF behind the last selection hides it
        {"CGU=CGU_X", -252},
        {"CGU = CGU_X\n", -252},  // a blank behind '=' ends the block
        {"MEMCTRL= M\nCGU=CGU_X\n", -252},
    };
    for (const Case& c : cases) {
        std::uint32_t rec[MCL_CGU_FIELDS] = {};
        EXPECT_EQ(cgu_parse(body + c.tail, rec), c.result) << c.tail;
    }
}

// The first text passes both limits, with 41 sections and 41 selections. The second has a single
// selection, so its failure comes from CGU_LATE being section 41. Both parses use the same record,
// whose first field must still be 0 at the end.
TEST(BootIni, MoreThan32SectionsOrSelectionsStayInBounds) {
    std::string t;
    for (int i = 0; i < 40; ++i) t += "[S" + std::to_string(i) + "]\nx=1\n";
    t += "[CGU_LATE]\ncgu_config=3\n[[[[S]]]]\n";
    for (int i = 0; i < 40; ++i) t += "M" + std::to_string(i) + "=V" + std::to_string(i) + "\n";
    std::uint32_t rec[MCL_CGU_FIELDS] = {};
    EXPECT_EQ(cgu_parse(t + "CGU=CGU_LATE\n", rec), -252);  // beyond the 32 kept selections

    std::string u;
    for (int i = 0; i < 40; ++i) u += "[S" + std::to_string(i) + "]\nx=1\n";
    u += "[CGU_LATE]\ncgu_config=3\n[[[[S]]]]\nCGU=CGU_LATE\n";
    EXPECT_EQ(cgu_parse(u, rec), -252);  // beyond the 32 kept sections
    EXPECT_EQ(rec[0], 0u);
}

TEST(BootIni, ByteRecordsKeepTheLowByteAndTheirSize) {
    const std::string t =
        "[IOMUX_PMM_A]\niomux_pmm_reset = 0x102\ndummy1 = 7\n"
        "[IOMUX_ROC_A]\niomux_tsin0_gpio = 3\ndummy0 = 9\n"
        "[[[[S]]]]\nIOMUX_ROC=IOMUX_ROC_A\nIOMUX_PMM=IOMUX_PMM_A\n";
    std::array<std::uint8_t, MCL_IOMUX_PMM_BYTES + 4> pmm{};
    // The four guard bytes behind the record keep 0xEE as long as the parse stays within its 36
    // bytes. The value 0x102 is cut to its low byte 0x02.
    pmm.fill(0xEE);
    ASSERT_EQ(parse_ini_lite_iomux_pmm(pmm.data(), t.c_str(), t.c_str()), 0);
    EXPECT_EQ(pmm[0], 0x02);
    EXPECT_EQ(pmm[35], 7);
    for (int i = 36; i < 40; ++i) EXPECT_EQ(pmm[i], 0xEE);
    std::array<std::uint8_t, MCL_IOMUX_ROC_BYTES> roc{};
    ASSERT_EQ(parse_ini_lite_iomux(roc.data(), t.c_str(), t.c_str()), 0);
    EXPECT_EQ(roc[0], 3);
    EXPECT_EQ(roc[81], 0);  // the ROC parse knows fields 0 to 80 only
}

// The shipped boot ini gives every key each parse knows.
TEST(BootIni, SampleFileGivesEveryKey) {
    std::ifstream in(r582::plat::bringup::sample_boot_ini());
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string t = ss.str();
    ASSERT_LT(t.size(), std::size_t(MCL_BOOT_INI_MAX));

    // The ASSERT leaves only the lambda, so a failed parse of one module does not stop the checks
    // of the others. A key missing from the sample leaves S in its field and is reported by index.
    auto check32 = [&](auto parse, int n, const char* what) {
        std::vector<std::uint32_t> rec(n, S);
        ASSERT_EQ(parse(rec.data(), t.c_str(), t.c_str()), 0) << what;
        for (int i = 0; i < n; ++i) EXPECT_NE(rec[i], S) << what << " field " << i;
    };
    check32(parse_ini_lite_cgu, MCL_CGU_FIELDS, "CGU");
    check32(parse_ini_lite_memctrl, MCL_MEMCTRL_FIELDS, "MEMCTRL");
    check32(parse_ini_lite_memctrl_phy, MCL_MEMPHY_FIELDS, "MEMPHY");
    check32(parse_ini_lite_inc, MCL_INC_FIELDS, "INC");
    // Both byte records fit into a buffer of the ROC size; n limits the check to the fields the
    // parse stores.
    auto check8 = [&](auto parse, int n, const char* what) {
        std::vector<std::uint8_t> rec(MCL_IOMUX_ROC_BYTES, 0xA5);
        ASSERT_EQ(parse(rec.data(), t.c_str(), t.c_str()), 0) << what;
        for (int i = 0; i < n; ++i) EXPECT_NE(rec[i], 0xA5) << what << " field " << i;
    };
    check8(parse_ini_lite_iomux, MCL_IOMUX_ROC_PARSED, "IOMUX_ROC");
    check8(parse_ini_lite_iomux_pmm, MCL_IOMUX_PMM_BYTES, "IOMUX_PMM");
}

}  // namespace

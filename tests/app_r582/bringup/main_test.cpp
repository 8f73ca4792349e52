// The whole bring-up from a boot ini, on the model.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gmock/gmock.h>

#include "app_r582/bringup/mcl_fields.h"
#include "model_fixture.h"
#include "platform/common/fileroot.h"
#include "tests/test_tmp.h"

namespace r582::mcl::test {
namespace {

// Taken at static initialization, before a SetUp replaces the hook, so that TearDown and the exit
// test can put the real one back.
const mcl_fatal_fn g_default_hook = mcl_fatal_hook;
int g_fatal_calls = 0;
int g_fatal_status = 0;
// Returns, unlike the default hook, so mcl_main goes on to hand its error code to the test.
void record_fatal(int status) {
    ++g_fatal_calls;
    g_fatal_status = status;
}

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string box(int line, const char* msg) {
    return std::string("\n##########MCL ERRORS##########\n") + msg + " \nFilename=osal/src/mcl_main,Line=" +
           std::to_string(line) + "\n##########MCL ERRORS##########\n\n";
}

struct MainTest : ModelTest {
    MCL_HAL saved{};
    std::string sample = read_file(plat::bringup::sample_boot_ini());
    // The base fixture runs first because it installs the model. The hooks in my_hal are then
    // saved and replaced, since mcl_main takes them from there and a test may set one to null.
    void SetUp() override {
        ModelTest::SetUp();
        saved = my_hal;
        my_hal = model_hal();
        mcl_fatal_hook = record_fatal;
        g_fatal_calls = 0;
    }
    void TearDown() override {
        my_hal = saved;
        mcl_fatal_hook = g_default_hook;
        ModelTest::TearDown();
    }
    std::string write_ini(const std::string& name, const std::string& text) {
        std::string d = r582::test::test_tmp();
        plat::make_dirs(d);
        std::string p = d + "/" + name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    // The sample with one key's value replaced in the selected section of `section`.
    std::string with_value(const std::string& section, const std::string& key, const std::string& value) {
        // The search starts at the section header and needs the exact form "key = " at a line
        // start. With no match k is npos and replace throws std::out_of_range; a key present only
        // in a later section would be changed there. The cut runs up to the next newline, so the
        // whole rest of the line is replaced.
        std::string t = sample;
        std::size_t s = t.find("[" + section + "]");
        std::size_t k = t.find("\n" + key + " = ", s);
        std::size_t e = t.find('\n', k + 1);
        return t.replace(k, e - k, "\n" + key + " = " + value);
    }
    // Image bytes from the words stored in chip memory, as the chip holds them.
    std::vector<std::uint8_t> image() const {
        std::vector<std::uint8_t> b;
        for (std::uint32_t i = 0; i < MCL_SHARED_CFG_SIZE; i += 4) {
            std::uint32_t w = model.peek(MCL_SHARED_CFG_ADDR + i);
            // Takes the top byte first: the word 0x4000201A gives 40 00 20 1A, which le() reads
            // back as 0x1A200040.
            for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(w >> s));
        }
        return b;
    }
    static std::uint32_t le(const std::vector<std::uint8_t>& b, std::uint32_t off) {
        return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | std::uint32_t(b[off + 3]) << 24;
    }
};

TEST_F(MainTest, FullBringUpFromTheSampleIni) {
    ASSERT_EQ(mcl_main(plat::bringup::sample_boot_ini()), 0);
    EXPECT_EQ(g_fatal_calls, 0);

    const auto img = image();
    // The words from 0x28 on hold the chip address of each module's record, with the image offset
    // in the low part: 0x1A2002A0 leads to 0x2A0, where ddr_freq is read below. All ones means
    // that no record was applied.
    EXPECT_EQ(le(img, 0x28), 0x1A2002A0u);  // MEMCTRL
    EXPECT_EQ(le(img, 0x2C), 0xFFFFFFFFu);  // MEMPHY never applied
    EXPECT_EQ(le(img, 0x30), 0x1A200228u);  // IOMUX_ROC
    EXPECT_EQ(le(img, 0x34), 0x1A20027Cu);  // IOMUX_PMM
    EXPECT_EQ(le(img, 0x38), 0x1A200040u);  // CGU: the clock-gate record of the first step
    EXPECT_EQ(le(img, 0x3C), 0x1A200394u);  // INC
    for (int i = 0; i < MCL_CGU_FIELDS; ++i) {
        std::uint32_t want = i == cgu("cgu_config") ? 9 : i == cgu("CGU_pmm_clk") ? 1 : 0;
        EXPECT_EQ(le(img, 0x40 + 4 * i), want) << i;
    }
    EXPECT_EQ(le(img, 0x2A0 + 4 * mem("ddr_freq")), 9u);
    EXPECT_EQ(le(img, 0x2A0 + 4 * mem("write_levelization_steps")), 4u);
    EXPECT_EQ(le(img, 0x394 + 4 * inc("inc_config")), 1u);  // as applied, before the later changes
    EXPECT_EQ(le(img, 0x394 + 4 * inc("target_sec_classification")), 1u);
    EXPECT_EQ(img[0x228 + 1], 1);   // iomux_tsin0_tsin0_serial
    EXPECT_EQ(img[0x228 + 14], 2);  // iomux_tsout0_parallel
    EXPECT_EQ(img[0x27C + 0], 1);   // iomux_pmm_reset

    // 524 words once each, ascending, before use case 3 starts.
    std::vector<std::uint32_t> stored;
    std::size_t last_store = 0, first_uc3 = 0;
    const auto trace = model.trace();
    // Walks the trace by index to compare positions. first_uc3 stays 0 if 0xBE480D28 is never
    // written, and then the order check below fails as well.
    for (std::size_t i = 0; i < trace.size(); ++i) {
        const Access& a = trace[i];
        if (a.kind != Access::Write) continue;
        if (a.addr >= MCL_SHARED_CFG_ADDR && a.addr < MCL_SHARED_CFG_ADDR + MCL_SHARED_CFG_SIZE) {
            stored.push_back(a.addr);
            last_store = i;
        }
        if (a.addr == 0xBE480D28 && !first_uc3) first_uc3 = i;
    }
    ASSERT_EQ(stored.size(), 524u);
    for (std::size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(stored[i], MCL_SHARED_CFG_ADDR + 4 * i);
    EXPECT_LT(last_store, first_uc3);

    // Waits: DDR3 bring-up (reset 2, pads 102, ready 1, gate training 2,
    // levelling 1), the 450 plan (4), PLL5 source (1), PLL6 pair (1), STC
    // pair (1), PLL7 and PLL9 retuning (1 each, plus 1 after each setting).
    EXPECT_EQ(model.virtual_ms(), std::uint64_t(108 + 4 + 1 + 1 + 1 + 2 + 2));

    std::uint32_t lo = 0, hi = 0;
    MclGetDdfsParams(&lo, &hi);
    EXPECT_EQ(lo, 0x152EF040u);
    EXPECT_EQ(hi, 0x3FFFFFFFu);
    MclGetPll3Params(&lo, &hi);
    EXPECT_EQ(lo, 0x11950F00u);
    EXPECT_EQ(hi, 0x12u);

    // The two interconnect registers use case 3 rewrites read as before.
    std::uint32_t before24 = 0, before28 = 0;
    for (const Access& a : trace)
        if (a.kind == Access::Read && a.addr == 0xBE482124) before24 = a.value;
        else if (a.kind == Access::Read && a.addr == 0xBE482128) before28 = a.value;
    EXPECT_EQ(model.peek(0xBE482124), before24);
    EXPECT_EQ(model.peek(0xBE482128), before28);

    // The last bring-up writes leave the 450 plan's final word in place.
    EXPECT_EQ(model.peek(0xBE700800), 0x1010021u);
    EXPECT_EQ(model.peek(0xBE400000) & 1u << 5, 1u << 5);
}

// Both checks come before any register access: the missing file gives -2 with all hooks set, and a
// null delay hook gives -1 with a readable file. TearDown puts the hook back.
TEST_F(MainTest, MissingFileOrHooks) {
    EXPECT_EQ(mcl_main("/nonexistent/boot.ini"), -2);
    EXPECT_TRUE(model.trace().empty());
    my_hal.delay = nullptr;
    EXPECT_EQ(mcl_main(plat::bringup::sample_boot_ini()), -1);
    EXPECT_TRUE(model.trace().empty());
}

// Each row breaks one step, through a fault in the model or a changed ini, and expects the line
// and message of that step. Here -251 and -253 come from applying a record, -252 from the
// read-back check or from getting the record out of the ini.
TEST_F(MainTest, FailedStepsEndInTheErrorBox) {
    struct Case {
        const char* what;
        std::string ini;
        void (*knob)(RegModel&);
        int line;
        const char* msg;
        int result;
    } cases[] = {
        {"ddr not ready", sample, [](RegModel& m) { m.ddr_never_ready = true; }, 316,
         "mcl_set_config(MEMCTRL) failed", -251},
        {"levelling never rises", sample, [](RegModel& m) { m.wl_never_rises = true; }, 316,
         "mcl_set_config(MEMCTRL) failed", -251},
        {"read-back corrupted", sample, [](RegModel& m) { m.corrupt_addr = 0xBE400034; }, 462,
         "mcl_check_config(MEMCTRL) failed", -252},
        {"levelling step 0", with_value("MEMCTRL_DDR3_667", "write_levelization_steps", "0"), nullptr, 316,
         "mcl_set_config(MEMCTRL) failed", -251},
        {"memory clock refused", with_value("MEMCTRL_DDR3_667", "ddr_freq", "40"), nullptr, 316,
         "mcl_set_config(MEMCTRL) failed", -253},
        {"tWCL 0", with_value("MEMCTRL_DDR3_667", "tWCL", "0"), nullptr, 316, "mcl_set_config(MEMCTRL) failed", -253},
        {"reference input too wide", with_value("CGU_450", "cgu_pll0_ref_input", "0x12"), nullptr, 352,
         "mcl_set_config(CGU) failed", -253},
        {"low-power plan", with_value("CGU_450", "cgu_config", "7"), nullptr, 352, "mcl_set_config(CGU) failed", -253},
        {"bad target security", with_value("INC_DEFAULT", "target_sec_classification", "3"), nullptr, 373,
         "mcl_set_config(INC) failed", -253},
        {"no ROC selection", std::regex_replace(sample, std::regex("IOMUX_ROC=IOMUX_ROC_CARD\n"), ""), nullptr, 282,
         "mcl_get_config_boot(IOMUX_ROC) failed", -252},
        {"no INC section", std::regex_replace(sample, std::regex("INC=INC_DEFAULT"), "INC=INC_OTHER"), nullptr, 382,
         "mcl_get_config_boot(INC) failed", -252},
    };
    // A new model for each row keeps the faults and register values of one row out of the next.
    for (const Case& c : cases) {
        RegModel fresh;
        RegModel::install(&fresh);
        if (c.knob) c.knob(fresh);
        g_fatal_calls = 0;
        const std::string path = write_ini("fault.ini", c.ini);
        // The capture covers mcl_main alone, so messages of the EXPECT lines do not get into the
        // compared text.
        testing::internal::CaptureStdout();
        int r = mcl_main(path.c_str());
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, c.result) << c.what;
        EXPECT_EQ(g_fatal_calls, 1) << c.what;
        EXPECT_EQ(g_fatal_status, 1) << c.what;
        EXPECT_EQ(out, box(c.line, c.msg)) << c.what;
        // nothing reaches chip memory after a failed step
        EXPECT_FALSE(fresh.written(MCL_SHARED_CFG_ADDR)) << c.what;
    }
    // The last fresh model is gone with the loop, so the fixture's own is installed again.
    RegModel::install(&model);
}

TEST_F(MainTest, CguParseFailureStillKeepsThePairs) {
    // Nonzero values go in first, and 9 into both outputs, so the zeros read at the end can only
    // come from the bring-up.
    MclSetDdfsParams(1, 2);
    MclSetPll3Params(3, 4);
    const std::string ini = std::regex_replace(sample, std::regex("CGU=CGU_450\n"), "");
    testing::internal::CaptureStdout();
    EXPECT_EQ(mcl_main(write_ini("nocgu.ini", ini).c_str()), -252);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), box(361, "mcl_get_config_boot(CGU) failed"));
    std::uint32_t a = 9, b = 9;
    MclGetDdfsParams(&a, &b);
    EXPECT_EQ(a | b, 0u);  // from the reset record, which leaves them 0
    MclGetPll3Params(&a, &b);
    EXPECT_EQ(a | b, 0u);
}

// The box reaches its reader and the process ends there, without the exit
// handlers and static destructors a module thread's exit would run, but a
// file root of the process's own goes with it.
TEST_F(MainTest, FailedStepEndsTheProcessWithStatus1) {
    mcl_fatal_hook = g_default_hook;
    const std::string path = write_ini("death.ini", with_value("CGU_450", "cgu_config", "7"));
    // A directory of this test's own becomes TMPDIR, so whatever the child leaves behind can be
    // seen at the end. It is removed first because an earlier run may have left files.
    const std::string tmp = path + ".tmp";
    std::filesystem::remove_all(tmp);
    ASSERT_EQ(plat::make_dirs(tmp), 0);
    const char* was = std::getenv("TMPDIR");
    // A copy, since setenv may make the pointer from getenv invalid; afterwards was only tells set
    // from unset.
    const std::string saved_tmpdir = was ? was : "";
    setenv("TMPDIR", tmp.c_str(), 1);
    // Runs in the child process of the death test, so the redirected output and the exit handler
    // do not touch this process. The last exit(0) is reached only if mcl_main returns, and then
    // neither the status nor the output fits.
    auto run = [&] {
        dup2(2, 1);  // the box goes to standard output; the death test reads standard error
        std::atexit([] { std::fputs("exit handler ran\n", stderr); });
        std::fprintf(stderr, "own root %s\n", plat::make_own_file_root("bringup-root").c_str());
        mcl_main(path.c_str());
        std::exit(0);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(1),
                testing::AllOf(testing::HasSubstr("Filename=osal/src/mcl_main,Line=352"),
                               testing::HasSubstr("own root " + tmp + "/bringup-root-"),
                               testing::Not(testing::HasSubstr("exit handler ran"))));
    if (was) setenv("TMPDIR", saved_tmpdir.c_str(), 1);
    else unsetenv("TMPDIR");
    // The child's file root is made under tmp, so an empty directory shows that it was removed
    // without the help of exit handlers.
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

TEST_F(MainTest, DispatchAndImage) {
    std::uint32_t caps[3] = {};
    EXPECT_EQ(mcl_get_capabilities(caps), 0);
    EXPECT_EQ(caps[0], 152u);
    EXPECT_EQ(caps[1], 1u);
    EXPECT_EQ(caps[2], 31u);
    EXPECT_EQ(mcl_get_capabilities(nullptr), -255);

    // Starts the image, in which the address words from 0x28 to 0x3F are all ones until a record
    // is applied; the two refused calls leave them so.
    init_shared_cfg();
    std::uint32_t rec[MCL_MEMPHY_FIELDS] = {};
    rec[0] = 0x11223344;
    EXPECT_EQ(mcl_set_config(99, rec), -253);
    EXPECT_EQ(mcl_set_config(MCL_MOD_MEMPHY, nullptr), -255);
    const std::uint8_t* img = mcl_shared_cfg_bytes();
    ASSERT_NE(img, nullptr);
    for (std::uint32_t off = 0x28; off < 0x40; ++off) EXPECT_EQ(img[off], 0xFF);
    EXPECT_EQ(mcl_set_config(MCL_MOD_MEMPHY, rec), 0);
    EXPECT_TRUE(model.trace().empty());  // a PHY record only reaches the image
    // LE bytes by value, on every host
    EXPECT_EQ(img[0x2C], 0x40);
    EXPECT_EQ(img[0x2D], 0x00);
    EXPECT_EQ(img[0x2E], 0x20);
    EXPECT_EQ(img[0x2F], 0x1A);
    // The first record applied lands at offset 0x40, here the PHY one, with the low byte first:
    // 0x11223344 starts with 0x44.
    EXPECT_EQ(img[0x40], 0x44);
    EXPECT_EQ(img[0x43], 0x11);
    rec[0] = 5;
    EXPECT_EQ(mcl_set_config(MCL_MOD_MEMPHY, rec), 0);
    EXPECT_EQ(img[0x40], 0x44);  // the first record stays

    // Writes the image to chip memory and ends it, so img must not be read from here on. Bytes go
    // out in order with the first on top: 40 00 20 1A becomes 0x4000201A.
    mcl_store_cfg();
    EXPECT_EQ(mcl_shared_cfg_bytes(), nullptr);
    EXPECT_EQ(model.peek(MCL_SHARED_CFG_ADDR + 0x2C), 0x4000201Au);
    EXPECT_EQ(model.peek(MCL_SHARED_CFG_ADDR + 0x40), 0x44332211u);
    model.clear_trace();
    std::uint8_t pmm[MCL_IOMUX_PMM_BYTES] = {};
    EXPECT_EQ(mcl_set_config(MCL_MOD_IOMUX_PMM, pmm), 0);
    EXPECT_TRUE(model.trace().empty());  // after the store nothing reaches the image

    std::uint32_t n = 0;
    EXPECT_EQ(mcl_get_num_config(MCL_MOD_CGU, &n), -253);
    // A null output is refused before the module is judged: the same call gives -253 with a place
    // for the number and -255 without.
    EXPECT_EQ(mcl_get_num_config(MCL_MOD_CGU, nullptr), -255);
    EXPECT_EQ(mcl_get_config(MCL_MOD_CGU, 0, nullptr), -255);
    EXPECT_EQ(mcl_get_config_boot(MCL_MOD_CGU, rec, nullptr, nullptr), -255);
    EXPECT_EQ(mcl_get_config_boot(7, rec, "x", "x"), -253);
    EXPECT_EQ(mcl_check_config(MCL_MOD_IOMUX_ROC, rec), -253);
}

}  // namespace
}  // namespace r582::mcl::test

// Program loading: product ini, image files, loads and processor starts on
// the simulated chip (its processors included).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "app_r582/chip/dx_loader.h"
#include "app_r582/chip/dx_memory.h"
#include "chip_fixture.h"
#include "platform/chip/sim/sim_images.h"
#include "platform/common/fileroot.h"
#include "protocol/r582_wire.h"
#include "tests/test_tmp.h"

using namespace r582::plat::sim;

namespace {

struct Row {
    std::string key, value;
    bool operator==(const Row&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Row& r) { return o << "{" << r.key << "=" << r.value << "}"; }

std::vector<Row> parse(const std::string& text, int len = -1) {
    product_ini_row rows[DX_PRODUCT_INI_ROWS];
    int n = DxParserProductIni(text.data(), rows, len < 0 ? int(text.size()) : len);
    std::vector<Row> out;
    for (int i = 0; i < n; ++i) out.push_back({rows[i].key, rows[i].value});
    return out;
}

TEST(ProductIni, Tokenizer) {
    std::string many;
    for (int i = 0; i < 17; ++i) many += "K" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    const std::string long_key(70, 'k');
    struct Case {
        const char* what;
        std::string text;
        std::vector<Row> want;
    } cases[] = {
        {"key, blank, =, blank, value", "Product = Z12U", {{"Product", "Z12U"}}},
        {"without blanks: one key token, no row", "Product=Z12U", {}},
        {"= right before the value", "Product =Z12U\r\nBootIni = b.ini", {{"Product", "Z12U"}, {"BootIni", "b.ini"}}},
        {"blanks of every kind", "A = 1\tB\t=\t2\r\n\r\nC = 3 ", {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
        {"second key token written over the first", "LongKey Short = v", {{"Shortey", "v"}}},
        {"no value", "K =", {}},
        {"no key", "= V", {{"", "V"}}},
        {"ends at a NUL", std::string("K = V\0X = Y", 11), {{"K", "V"}}},
        {"at most 16 rows", many, {}},
        {"tokens cut to 63 characters", long_key + " = x", {{long_key.substr(0, 63), "x"}}},
    };
    for (const Case& c : cases) {
        auto got = parse(c.text);
        if (c.text == many) {
            ASSERT_EQ(got.size(), 16u) << c.what;
            EXPECT_EQ(got[15], (Row{"K15", "15"}));
            continue;
        }
        EXPECT_EQ(got, c.want) << c.what;
    }
    EXPECT_EQ(parse("A = 1 B = 2", 5), (std::vector<Row>{{"A", "1"}}));  // the length bounds the text
}

TEST(NumberParser, BasesAndWidths) {
    struct Case {
        const char* text;
        int n;
        std::uint32_t k;
        std::int64_t kl;
    } cases[] = {
        {"010", 1, 8, 8},
        {"0x1A", 1, 26, 26},
        {"0X1f", 1, 31, 31},
        {"1A", 0, 0, 0},  // hex letters without the prefix
        {"089", 1, 89, 89},
        {"0", 1, 0, 0},
        {"32M", 1, 32, 32},
        {"4294967296", 1, 0, 4294967296},  // 32 bits of it, or 64
        {"-1", 1, 0xFFFFFFFF, -1},
        {"", 0, 0, 0},
        {"0x", 0, 0, 0},
    };
    for (const Case& c : cases) {
        std::uint32_t k = 0;
        std::int64_t kl = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(sscanfK(c.text, &k), c.n) << c.text;
        EXPECT_EQ(sscanfKL(c.text, &kl), c.n) << c.text;
        std::string err = testing::internal::GetCapturedStderr();
        if (c.n) {
            EXPECT_EQ(k, c.k) << c.text;
            EXPECT_EQ(kl, c.kl) << c.text;
        }
        EXPECT_EQ(err.find("What the heck is this number????") != std::string::npos, std::string(c.text) == "1A")
            << c.text;
    }
}

class LoaderTest : public chiptest::ChipTest {
protected:
    void SetUp() override {
        ChipTest::SetUp();
        root = r582::test::test_tmp() + "/loader";
        ASSERT_EQ(install_chip_files(root), 0);
        r582::plat::set_file_root(root);
        ASSERT_EQ(DxOpen(0, &h), DX_SUCCESS);
    }
    void TearDown() override {
        if (h) DxClose(&h);
        r582::plat::set_file_root("");
        ChipTest::TearDown();
    }
    SimChip& chip() { return sim->chip(0); }
    // A file at a card path below the root.
    void put_file(const std::string& card_path, const std::vector<std::uint8_t>& b) {
        std::string p = root + card_path;
        r582::plat::make_dirs(p.substr(0, p.rfind('/')));
        std::FILE* f = std::fopen(p.c_str(), "wb");
        if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f);
        std::fclose(f);
    }
    std::vector<std::uint8_t> mem(std::uint32_t addr, std::size_t n) {
        std::vector<std::uint8_t> b(n);
        chip().mem_read(addr, b.data(), n);
        return b;
    }
    static std::string bin(const char* file) { return std::string(kChipBinDir) + file; }
    std::string root;
    DX_HANDLE h = nullptr;
};

TEST_F(LoaderTest, ProductIniWordsInChipMemory) {
    std::uint32_t at = 0;
    ASSERT_EQ(DxGetProductIniLoadAddr(&at), DX_SUCCESS);
    ASSERT_EQ(at, 0x9A2FF000u);
    ASSERT_EQ(DxLoadProductIni(h, at, DX_PRODUCT_INI), DX_SUCCESS);
    // "Product" as its four bytes; other values as hexadecimal numbers; each
    // word most significant byte first, as the swap mode on makes it.
    EXPECT_EQ(mem(0x1A2FF000, 4), (std::vector<std::uint8_t>{'U', '2', '1', 'Z'}));
    EXPECT_EQ(chip().mem_be32(0x1A2FF004), 0xBu);  // "boot_r12..." reads as hex b
    EXPECT_EQ(chip().mem_be32(0x1A2FF008), 0x20130801u);
    EXPECT_EQ(DxGetEndianSwap(h), 0);
    DxSetEndianSwap(h, 1);
    ASSERT_EQ(DxLoadProductIni(h, at, DX_PRODUCT_INI), DX_SUCCESS);
    EXPECT_EQ(DxGetEndianSwap(h), 1);  // left as the caller had it

    // Above 0x7FFFFFFF the value is not cut at the card's 32-bit long.
    put_file("/big.ini", {'V', ' ', '=', ' ', 'F', 'F', 'F', 'F', 'F', 'F', 'F', 'E'});
    ASSERT_EQ(DxLoadProductIni(h, at, "/big.ini"), DX_SUCCESS);
    EXPECT_EQ(chip().mem_be32(0x1A2FF000), 0xFFFFFFFEu);

    // A failed write is the result even when later rows succeed.
    DxSetEndianSwap(h, 0);
    sim->fail_buffer_write_at(0, 0x9A2FF000, true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(DxLoadProductIni(h, at, DX_PRODUCT_INI), dxErrCode(WD_INVALID_IOCTL));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(DxGetEndianSwap(h), 0);
    sim->fail_buffer_write_at(0, 0x9A2FF000, false);

    testing::internal::CaptureStderr();
    EXPECT_EQ(DxLoadProductIni(h, at, "/missing.ini"), DX_ERR_BAD_PARAMETER);
    put_file("/empty.ini", {});
    EXPECT_EQ(DxLoadProductIni(h, at, "/empty.ini"), DX_ERR_UNKNOWN);
    EXPECT_EQ(DxIsR12Product(h, "/missing.ini"), -2);
    EXPECT_EQ(DxIsR12Product(h, "/empty.ini"), -1);
    EXPECT_EQ(DxIsR12Product(h, DX_PRODUCT_INI), 1);
    EXPECT_EQ(DxIsR12Product(h, "/big.ini"), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unable to open file: \"/missing.ini\"\n"), std::string::npos);
    EXPECT_NE(err.find("Fail to read the ini file: \"/empty.ini\"\n"), std::string::npos);
    EXPECT_NE(err.find("This is Z12U\n"), std::string::npos);
    char boot[64] = "x";
    ASSERT_EQ(DxGetProductBootIni(h, boot, DX_PRODUCT_INI), DX_SUCCESS);
    EXPECT_STREQ(boot, "boot_r12_xcode_1733.ini");
}

TEST_F(LoaderTest, ImageHeadersAndShortFiles) {
    std::uint32_t a = 0;
    testing::internal::CaptureStderr();
    ASSERT_EQ(DxGetImgLoadAddr(&a, bin("SP1.bin").c_str()), DX_SUCCESS);
    EXPECT_EQ(a, 0x92B00000u);
    ASSERT_EQ(DxGetDllLoadAddr(&a, bin("SP0.bin").c_str()), DX_SUCCESS);
    EXPECT_EQ(a, kDllStart);
    EXPECT_EQ(DxCommSysConf().srl_heap_start, 0x97000000u);
    EXPECT_EQ(DxCommSysConf().dll_end, kDllStart + 0x10000);
    // A header read short must not give an address.
    std::vector<std::uint8_t> img = chip_image_bytes(kChipImages[0]);
    put_file("/short23.bin", std::vector<std::uint8_t>(img.begin(), img.begin() + 23));
    put_file("/short59.bin", std::vector<std::uint8_t>(img.begin(), img.begin() + 59));
    a = 7;
    EXPECT_EQ(DxGetImgLoadAddr(&a, "/short23.bin"), DX_ERR_BAD_PARAMETER);
    EXPECT_EQ(DxGetDllLoadAddr(&a, "/short59.bin"), DX_ERR_BAD_PARAMETER);
    EXPECT_EQ(DxInitCommSysConf("/short59.bin"), DX_ERR_BAD_PARAMETER);
    EXPECT_EQ(DxGetImgLoadAddr(&a, "/nothing.bin"), DX_ERR_BAD_PARAMETER);
    EXPECT_EQ(a, 7u);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("DxGetImgLoadAddr: image name =/opt/autorun/dud/do7753/bin/SP1.bin\n"), std::string::npos);
    EXPECT_NE(err.find("Image file too short: \"/short23.bin\"\n"), std::string::npos);
    EXPECT_NE(err.find("Unable to open file: \"/nothing.bin\"\n"), std::string::npos);
}

TEST_F(LoaderTest, LoadsWriteThePayloadOrTheWholeLibrary) {
    testing::internal::CaptureStderr();
    // A codec library of 257 bytes: all of it, the last word zero-padded.
    std::vector<std::uint8_t> lib(257);
    for (std::size_t i = 0; i < lib.size(); ++i) lib[i] = std::uint8_t(0xA0 + i);
    put_file("/lib.so", lib);
    chip().mem_set_be32(0x16780300, 0xFFFFFFFF);
    DxSetEndianSwap(h, 1);
    ASSERT_EQ(DxLoadEx(h, 0, 0x96780200, "/lib.so"), DX_SUCCESS);
    EXPECT_EQ(mem(0x16780200, 257), lib);
    EXPECT_EQ(mem(0x16780301, 3), (std::vector<std::uint8_t>{0, 0, 0}));
    EXPECT_EQ(DxGetEndianSwap(h), 0);
    _cfg_* cfg = nullptr;
    ASSERT_EQ(D7_get_cfg(h, &cfg), DX_SUCCESS);
    EXPECT_STREQ(cfg->cpup->name, "SP0");
    EXPECT_EQ(cfg->cpup->type, CPU_TYPE_SPARC);
    EXPECT_EQ(cfg->parmp->addr, 0x96780200u);
    EXPECT_EQ(sim->cpus(0).status(1).starts, 0);  // no start stub for a library

    // A processor image: its payload, without the header.
    const ChipImage& sp1 = kChipImages[4];
    ASSERT_EQ(DxLoadEx(h, sp1.cpu, sp1.load, bin(sp1.file).c_str()), DX_SUCCESS);
    std::vector<std::uint8_t> img = chip_image_bytes(sp1);
    EXPECT_EQ(mem(sp1.load & 0x3FFFFFFF, sp1.payload), std::vector<std::uint8_t>(img.begin() + 60, img.end()));

    // Refused: an image shorter than its header, loads outside chip memory.
    std::vector<std::uint8_t> head(img.begin(), img.begin() + 40);
    put_file("/head.bin", head);
    EXPECT_EQ(DxLoadEx(h, 7, 0x92B00000, "/head.bin"), DX_ERR_BAD_PARAMETER);
    EXPECT_EQ(DxLoadEx(h, 7, 0x80000000, bin(sp1.file).c_str()), DX_ERR_INVALID_ADDRESS);
    EXPECT_EQ(DxLoadEx(h, 7, 0x9FFFF000, bin(sp1.file).c_str()), DX_ERR_INVALID_ADDRESS);
    EXPECT_EQ(DxLoadEx(h, 7, 0x92B00000, "/none.bin"), DX_ERR_BAD_PARAMETER);
    EXPECT_EQ(chip().mem_be32(0x1FFFF000), 0u);
    EXPECT_EQ(DxLoadEx(h, 5, 0x9AC00000, "/none.bin"), DX_ERR_BAD_PARAMETER);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Image file too short: \"/head.bin\"\n"), std::string::npos);
    EXPECT_NE(err.find("Unkonw cpu\n"), std::string::npos);
}

TEST_F(LoaderTest, MipsImageRunsTheStartStubFirst) {
    testing::internal::CaptureStderr();
    const ChipImage& app = kChipImages[0];
    ASSERT_EQ(DxLoadEx(h, app.cpu, app.load, bin(app.file).c_str()), DX_SUCCESS);
    // The stub ran at its own address and wrote its 0 there; then the image.
    EXPECT_EQ(sim->cpus(0).status(1).state, CpuState::stub);
    EXPECT_EQ(sim->cpus(0).status(1).start, kMipsInitStart & 0x3FFFFFFF);
    EXPECT_EQ(chip().mem_be32(kMipsInitStart & 0x3FFFFFFF), 0u);
    EXPECT_EQ(chip().mem_be32((kMipsInitStart & 0x3FFFFFFF) + 8), kMipsInitStart);
    std::vector<std::uint8_t> img = chip_image_bytes(app);
    EXPECT_EQ(mem(app.load & 0x3FFFFFFF, app.payload), std::vector<std::uint8_t>(img.begin() + 60, img.end()));
    ASSERT_EQ(D7Run(h), DX_SUCCESS);
    EXPECT_EQ(sim->cpus(0).status(1).state, CpuState::running);
    EXPECT_EQ(sim->cpus(0).status(1).start, app.load & 0x3FFFFFFF);

    // A start stub too short to hold its address is refused.
    put_file("/opt/autorun/dud/dx/pcie.mips_init.bin", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    const ChipImage& aud = kChipImages[1];
    EXPECT_EQ(DxLoadEx(h, aud.cpu, aud.load, bin(aud.file).c_str()), DX_ERR_BAD_PARAMETER);
    EXPECT_EQ(chip().mem_be32(aud.load & 0x3FFFFFFF), 0u);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Image file too short: \"/opt/autorun/dud/dx/pcie.mips_init.bin\"\n"), std::string::npos);
}

// The stub's own word at byte 8 places it. It may sit at a boot vector
// outside the DRAM window, but not over the chip's registers or past the
// end of the address space.
TEST_F(LoaderTest, StartStubStaysOutOfTheRegisters) {
    cpu_s app = cpu_tbl[0];
    DxSetEndianSwap(h, 1);  // as a load runs it
    struct Case {
        const char* what;
        std::uint32_t at;
        dxErrCode want;
        std::size_t size = 64;  // the project's stub's own
    } cases[] = {
        {"over the reset registers", 0xBE730F00, DX_ERR_INVALID_ADDRESS},
        {"from below the register window into it", 0xBDFFFFE0, DX_ERR_INVALID_ADDRESS},
        {"past the address space", 0xBFFFFFE0, DX_ERR_INVALID_ADDRESS},
        // 13 bytes end before the registers; the whole words written reach into them
        {"a last word that reaches into the register window", 0x3DFFFFF1, DX_ERR_INVALID_ADDRESS, 13},
        {"at the boot vector", 0xBFC00000, DX_SUCCESS},
        // A stub of a whole 4 KiB page (a boot vector's alignment) that ends
        // where the registers start or at the last byte, one just past them.
        {"up to the register window", 0xBDFFF000, DX_SUCCESS, 4096},
        {"just past the register window", 0xBF000000, DX_SUCCESS},
        {"up to the end of the address space", 0xBFFFF000, DX_SUCCESS, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> stub = mips_init_bytes();
        stub.resize(c.size);
        r582::store_u32(stub.data() + 8, r582::WordOrder::big, c.at);
        put_file(DX_MIPS_INIT_IMAGE, stub);
        chip().clear_write_log();
        const int starts = sim->cpus(0).status(1).starts;
        testing::internal::CaptureStderr();
        EXPECT_EQ(D7mips(h, DX_MIPS_INIT_IMAGE, &app, 0), c.want);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.want == DX_SUCCESS) {
            EXPECT_EQ(sim->cpus(0).status(1).state, CpuState::stub);
            EXPECT_EQ(chip().mem_be32(c.at & 0x3FFFFFFF), 0u);  // the stub's own 0
            continue;
        }
        EXPECT_TRUE(chip().write_log().empty());
        EXPECT_EQ(chip().mem_be32((c.at & 0x3FFFFFFF) + 8), 0u);
        EXPECT_EQ(sim->cpus(0).status(1).starts, starts);
        EXPECT_NE(err.find("Start stub at 0x"), std::string::npos) << err;
    }
}

// A refused load takes the run configuration it recorded with it: no start
// stays armed for the processor it named.
TEST_F(LoaderTest, FailedLoadArmsNoStart) {
    const ChipImage& sp1 = kChipImages[4];
    const std::string image = bin(sp1.file);
    // Small enough to go as one buffer write, which the chip can refuse.
    std::vector<std::uint8_t> small = chip_image_bytes(sp1);
    small.resize(DX_IMAGE_PAYLOAD + 16);
    put_file("/small.bin", small);
    struct Case {
        const char* what;
        std::uint32_t at;
        const char* path;
        dxErrCode want;
    } cases[] = {
        {"outside chip memory", 0x80000000, image.c_str(), DX_ERR_INVALID_ADDRESS},
        {"no image file", sp1.load, "/none.bin", DX_ERR_BAD_PARAMETER},
        {"the chip refuses the write", sp1.load, "/small.bin", dxErrCode(WD_INVALID_IOCTL)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStderr();
        ASSERT_EQ(DxSetCpuRunCfg(h, "SP1", 7, sp1.load, CPU_TYPE_SPARC), DX_SUCCESS);  // an earlier start
        const bool refuse = c.want == dxErrCode(WD_INVALID_IOCTL);
        if (refuse) sim->fail_buffer_write_at(0, sp1.load, true);
        EXPECT_EQ(DxLoadEx(h, 7, c.at, c.path), c.want);
        if (refuse) sim->fail_buffer_write_at(0, sp1.load, false);
        testing::internal::GetCapturedStderr();
        _cfg_* cfg = nullptr;
        EXPECT_EQ(D7_get_cfg(h, &cfg), DX_ERR_BAD_PARAMETER);
        const std::vector<std::uint8_t> low = mem(0, 16);
        chip().clear_write_log();
        EXPECT_EQ(D7Run(h), DX_ERR_BAD_PARAMETER);
        EXPECT_TRUE(chip().write_log().empty());
        EXPECT_EQ(mem(0, 16), low);
        EXPECT_EQ(sim->cpus(0).status(7).starts, 0);
    }
}

// A stub that never writes its 0 (a halted processor): the image is not
// written and the load ends with 3.
TEST_F(LoaderTest, HaltedStartStubStopsTheLoad) {
    SimCpusSettings s;
    s.stub_never_finishes = true;
    sim->cpus(0).set_settings(s);
    const ChipImage& app = kChipImages[0];
    testing::internal::CaptureStderr();
    EXPECT_EQ(DxLoadEx(h, app.cpu, app.load, bin(app.file).c_str()), DX_ERR_TIMEOUT);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("CPU halted by JTAG ???\n"), std::string::npos);
    EXPECT_EQ(chip().mem_be32(app.load & 0x3FFFFFFF), 0u);
}

TEST_F(LoaderTest, StartingProcessors) {
    // The start sequence on code of any kind (which images run: the boot tests).
    SimCpusSettings any_code = sim->cpus(0).settings();
    any_code.own_images_only = false;
    sim->cpus(0).set_settings(any_code);
    auto writes = [&] {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> w;
        for (auto& r : chip().write_log()) w.emplace_back(r.offset, r.value);
        return w;
    };
    using W = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    cpu_s app = cpu_tbl[0], aud0 = cpu_tbl[1], pmm = cpu_tbl[4], sp1 = cpu_tbl[5];
    testing::internal::CaptureStderr();
    chip().clear_write_log();
    EXPECT_EQ(_D7run(h, &app, 0x90F00800, 1), DX_ERR_BAD_PARAMETER);
    EXPECT_EQ(_D7run(h, &pmm, 0x9AB01000, 1), DX_ERR_BAD_PARAMETER);
    EXPECT_TRUE(writes().empty());  // nothing started
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("_D7run() APPMIPS start address must be 4Kb aligned, you have start address=90f00800, "
                       "will NOT RUN...\n"),
              std::string::npos);
    EXPECT_NE(err.find("_D7run() PMM start address must be 1024Kb aligned"), std::string::npos);

    // Boot vector, then the reset pulse around the value read, then release.
    chip().mem_set_be32(0x14500000, 0xC0DE);
    testing::internal::CaptureStderr();
    ASSERT_EQ(_D7run(h, &aud0, 0x94500000, 1), DX_SUCCESS);
    EXPECT_EQ(writes(), (W{{0x6200C0, 0x94500000}, {0x730F20, 1}, {0x730F20, 0}, {0x488328, 0}}));
    EXPECT_EQ(sim->cpus(0).status(2).state, CpuState::running);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("\tReset@AUD0... BootV@be6200c0 Reset@be730f20\n\tStart loaded App@AUD0... @94500000\n"),
              std::string::npos);

    // A SPARC start: the jump stub at chip address 0, most significant byte
    // first. Its fetch is put off beyond the test, so that the state seen is
    // the release's, however late the test looks.
    auto cs = sim->cpus(0).settings();
    cs.sparc_fetch_ns = std::int64_t(86400) * 1000000000;  // a day
    sim->cpus(0).set_settings(cs);
    chip().clear_write_log();
    ASSERT_EQ(_D7run(h, &sp1, 0x92B00000, 0), DX_SUCCESS);
    EXPECT_EQ(mem(0, 16), (std::vector<std::uint8_t>{0x23, 0x04, 0xAC, 0x00, 0xA2, 0x14, 0x60, 0x00, 0x81, 0xC4,
                                                     0x40, 0x00, 0x01, 0x00, 0x00, 0x00}));
    EXPECT_EQ(writes(), (W{{0x730F60, 1}, {0x730F60, 0}, {0x488250, 0}}));
    EXPECT_EQ(sim->cpus(0).status(7).state, CpuState::fetching);
    // A start with low bits: sethi takes bits 10 and up (0x4AC01), the or
    // the low ten (0x3FC).
    ASSERT_EQ(_D7run(h, &sp1, 0x92B007FC, 0), DX_SUCCESS);
    EXPECT_EQ(mem(0, 16), (std::vector<std::uint8_t>{0x23, 0x04, 0xAC, 0x01, 0xA2, 0x14, 0x63, 0xFC, 0x81, 0xC4,
                                                     0x40, 0x00, 0x01, 0x00, 0x00, 0x00}));

    // The first refused register ends the start: no release follows.
    chip().clear_write_log();
    sim->fail_register(0, 0x730F20, true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(_D7run(h, &aud0, 0x94500000, 0), dxErrCode(WD_INVALID_IOCTL));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(writes(), (W{{0x6200C0, 0x94500000}}));
    sim->fail_register(0, 0x730F20, false);
    // A refused stub write is the result, though its read-back succeeds.
    sim->fail_buffer_write_at(0, 0, true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(sparc_jump_code(h, 1, 0, 0x12B00000), dxErrCode(WD_INVALID_IOCTL));
    testing::internal::GetCapturedStderr();
    sim->fail_buffer_write_at(0, 0, false);

    cpu_s odd{"VPX", 6, 2};
    testing::internal::CaptureStderr();
    EXPECT_EQ(_D7run(h, &odd, 0, 1), DX_SUCCESS);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\tWhat do you want to run... VPX?\n");
}

TEST_F(LoaderTest, RunConfigurationAndSmallQueries) {
    DX_HANDLE other = nullptr;
    ASSERT_EQ(DxOpen(1, &other), DX_SUCCESS);
    _cfg_* cfg = nullptr;
    EXPECT_EQ(D7_get_cfg(other, &cfg), DX_ERR_BAD_PARAMETER);
    EXPECT_EQ(D7Run(other), DX_ERR_BAD_PARAMETER);
    testing::internal::CaptureStderr();
    ASSERT_EQ(DxSetCpuRunCfg(other, "SMIPS", 4, 0x93100000, 0), DX_SUCCESS);
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("cpup = 0x", 0), 0u);
    ASSERT_EQ(D7_get_cfg(other, &cfg), DX_SUCCESS);
    EXPECT_EQ(cfg->cpup->num, 4);
    EXPECT_EQ(cfg->parmp->addr, 0x93100000u);
    EXPECT_EQ(cfg->disp, 1u);
    DxClose(&other);

    // The first row found is kept, whatever is asked later.
    cpu_s* c = nullptr;
    EXPECT_EQ(get_cpu("NONE", &c), DX_ERR_BAD_PARAMETER);
    ASSERT_EQ(get_cpu("SP1", &c), DX_SUCCESS);
    EXPECT_EQ(c->num, 7);
    ASSERT_EQ(get_cpu("AUD0", &c), DX_SUCCESS);
    EXPECT_EQ(c->num, 7);

    testing::internal::CaptureStderr();
    EXPECT_EQ(testID(h), DX_SUCCESS);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\tVID:DID 1b03:7000\n");
    EXPECT_EQ(get_parm()->addr, 0xFFFFFFFFu);
    EXPECT_EQ(get_parm()->mode, 0u);
    EXPECT_EQ(std::uint8_t(get_parm()->word[0]), 0xFF);
    EXPECT_EQ(get_parm()->debug[0], 0);

    // Memory back to a file, as the card holds it.
    std::vector<std::uint8_t> bytes(300);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(i * 3);
    chip().mem_write(0x11000000, bytes.data(), bytes.size());
    std::string path = root + "/dump.bin";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    DxSetEndianSwap(h, 1);
    ASSERT_EQ(DxReadToFile(h, 0x11000000, 0x11000000 + 299, f), DX_SUCCESS);
    std::fclose(f);
    f = std::fopen(path.c_str(), "rb");
    std::vector<std::uint8_t> back(400);
    back.resize(std::fread(back.data(), 1, back.size(), f));
    std::fclose(f);
    EXPECT_EQ(back, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 299));
}

TEST_F(LoaderTest, MemoryMonitor) {
    _parm_ p = *get_parm();
    auto run = [&](const char* word, std::uint32_t edit = 0) {
        std::snprintf(p.word, sizeof p.word, "%s", word);
        p.edit = edit;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        dxErrCode r = do_word(h, &p);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        return std::make_tuple(r, out, err);
    };
    // Values into a range: whole 4 KiB pages at once with the first value,
    // the other words with the values in turn; each stored reversed once.
    auto [r1, o1, e1] = run("0x11000000+0x1008 0x41424344 0x45464748");
    ASSERT_EQ(r1, DX_SUCCESS);
    EXPECT_EQ(chip().mem_be32(0x11000000), 0x41424344u);
    EXPECT_EQ(chip().mem_be32(0x11000FFC), 0x41424344u);
    EXPECT_EQ(chip().mem_be32(0x11001000), 0x41424344u);
    EXPECT_EQ(chip().mem_be32(0x11001004), 0x45464748u);
    // A dump: four words a line with their characters, words reversed back.
    auto [r2, o2, e2] = run("0x11001000.0x11001008");
    ASSERT_EQ(r2, DX_SUCCESS);
    EXPECT_EQ(o2, "  \n0x11001000\t0x41424344 0x45464748 " + std::string(22, ' ') + "  ABCDEFGH\n");
    auto [r3, o3, e3] = run("0x11001004-4", 1);
    EXPECT_EQ(o3, "@11001000\n44434241\n");
    auto [r4, o4, e4] = run("0x11001004");
    EXPECT_EQ(o4, "0x48474645\n");
    // A reversed range is reported, the process goes on.
    auto [r5, o5, e5] = run("0x11001004.0x11001000");
    EXPECT_EQ(r5, DX_ERR_BAD_PARAMETER);
    EXPECT_EQ(e5, "Bad range: End address=11001000 less than start address=11001004\n");
    auto [r6, o6, e6] = run("0x11001000 zz");
    EXPECT_EQ(r6, DX_ERR_BAD_PARAMETER);
}

}  // namespace

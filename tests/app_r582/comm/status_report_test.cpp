/*
 * Checks the card's 3276-byte system status block against a map from byte offset to expected word,
 * worked out from the registry, the PID tables and the count words of the measuring points. The
 * fixture gives ports and banks different keys and values, so a field taken from the wrong source
 * shows up as a wrong number. Further tests build several reports in a row, because muting a video
 * PID and reading the version files depend on the reports that came before; the reset in the
 * fixture starts that history anew. The version readers are also called directly, with odd and
 * absent files, and both builders must refuse a buffer that is too short.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "app_r582/bypass/bypass.h"
#include "app_r582/sysrun/sysrun.h"
#include "app_r582/d7/d7ctrl.h"
#include "app_r582/d7/logoctrl.h"
#include "app_r582/d7/multiscreen.h"
#include "app_r582/d7/sysconfig.h"
#include "app_r582/fpga/esparse/esparse.h"
#include "app_r582/fpga/fpgaconfig/fpgaconfig.h"
#include "app_r582/fpga/pcr_rebuild/pcr_rebuild.h"
#include "app_r582/smc/esget/esget.h"
#include "tests/app_r582/comm/status_fixture.h"

namespace {

using namespace status_test;
using r582::plat::kFromBoard;
using r582::plat::kFromChip;
using r582::plat::kToBoard;
using r582::plat::kToChip;

std::string d7(int p) { return "D7ctrl" + std::to_string(p); }
std::string ms(int p) { return "Multiscreen" + std::to_string(p); }
std::string logo(int p) { return "Logoctrl" + std::to_string(p); }

// Channel states of the ports the lock rules single out; every other
// port runs its channel alone with input-loss state p % 6.
struct port_case {
    int port;
    // ch and ms are the control values of the port's channel and multi-screen, loss and ms_loss
    // their input-loss states. The multi-screen values reach the registry only for ports divisible
    // by 4.
    int ch, ms, loss, ms_loss;
    // The word expected in the lock table at offset 608 + 4 * port, which is 640 for port 8.
    std::uint32_t lock;
};
constexpr port_case kPortCases[] = {
    {0, 1, 0, 0, 3, 1},   // channel alone, locked
    {1, 1, 0, 1, 0, 0},   // channel alone, input lost
    {2, 0, 0, 2, 0, 4},   // nothing runs
    {3, 1, 0, 9, 0, 4},   // a state outside the table reads as no lock
    {4, 0, 1, 0, 2, 2},   // multi-screen alone: its own state
    {8, 1, 1, 0, 0, 4},   // both run: no lock and a configuration error
    {9, 1, 0, -1, 0, 4},
};
constexpr int kErrPort = 13;  // D7CTRL_SETTING_ERROR set
// Bits 5 and 17. make_points and expected both test this mask to form the input key, so the two
// must stay in step.
constexpr std::uint32_t kBypassPorts = 1u << 5 | 1u << 17;

struct StatusReport : OnCard {
    pid_br_ctl *fmb, *td7, *td7x[3], *fd7, *fd7x[3], *tmb;

    void SetUp() override {
        // Creates the model and the owner of the points used below, so it comes first.
        OnCard::SetUp();
        model->install_card_behaviour();
        model->set_version(0x1234);
        for (int g = 0; g < 3; ++g) {
            // Registers 0x510, 0x518 and 0x520 hold one run of values, 0x514, 0x51C and 0x524 the
            // other; the report gathers them at offsets 1900 and 1912.
            model->poke(0x510 + 8 * g, std::uint16_t(0x5100 + g));
            model->poke(0x514 + 8 * g, std::uint16_t(0x5140 + g));
        }
        bypass_flag = kBypassPorts;
        // Bypass port numbers with low bits set: the input routing keys
        // them as number * 8192 + PID.
        bypass_port_number[5] = 0x13;
        bypass_port_number[17] = 0x20;
        pcr_rebuild_onoff = 1;
        for (int p = 0; p < 24; ++p) {
            const std::uint32_t q = 4 * std::uint32_t(p);
            // Four PIDs in a row for each port, so no two ports share one: port 5 gets 0x114 to
            // 0x117 on the input, 0x814 to 0x817 towards the chip and 0x1014 to 0x1017 on the
            // output.
            sys_video_pid[p] = 0x100 + q, sys_audio0_pid[p] = 0x101 + q, sys_audio1_pid[p] = 0x102 + q;
            sys_pcr_pid[p] = 0x103 + q;
            dst_video_pid[p] = 0x800 + q, dst_audio0_pid[p] = 0x801 + q, dst_audio1_pid[p] = 0x802 + q;
            dst_pcr_pid[p] = 0x803 + q;
            out_video_pid[p] = 0x1000 + q, out_audio0_pid[p] = 0x1001 + q, out_audio1_pid[p] = 0x1002 + q;
            out_pcr_pid[p] = 0x1003 + q;
        }
        make_points();
        set_registry();
    }

    void make_points() {
        fmb = point(FPGA_REG_PIDBR_FROM_BOARD, FPGA_PID_STANDARD);
        td7 = point(FPGA_REG_PIDBR_TO_D7, FPGA_PID_STANDARD);
        fd7 = point(FPGA_REG_PIDBR_FROM_D7, FPGA_PID_STANDARD);
        tmb = point(FPGA_REG_PIDBR_TO_BOARD, FPGA_PID_STANDARD);
        for (int g = 0; g < 3; ++g) {
            td7x[g] = point(FPGA_REG_PIDBR_TO_D7, FPGA_D7A_STANDARD + g);
            fd7x[g] = point(FPGA_REG_PIDBR_FROM_D7, FPGA_D7A_STANDARD + g);
        }
        for (int p = 0; p < 24; ++p) {
            // Zero for a port without bypass. Port 5 has number 0x13, so its video key is 19 *
            // 8192 + 0x114 = 155924.
            const std::uint32_t in = kBypassPorts >> p & 1 ? bypass_port_number[p].load() : 0;
            for (auto* t : {&sys_video_pid, &sys_audio0_pid, &sys_audio1_pid, &sys_pcr_pid})
                key(fmb, kFromBoard, 0, in * 8192 + (*t)[p]);
            for (auto* t : {&dst_video_pid, &dst_audio0_pid, &dst_audio1_pid}) {
                key(td7, kToChip, 0, (*t)[p]);
                // The same PID goes into banks 1 to 3 too, with a different count word in each.
                // expected takes bank p / 8 + 1, so port 9 read from any bank but 2 gives a wrong
                // number.
                for (std::uint32_t g = 0; g < 3; ++g) key(td7x[g], kToChip, g + 1, (*t)[p]);
            }
            for (std::uint32_t s = 0; s < 4; ++s) {
                // What the chip sends is keyed by port + 1 in the second byte and a stream number
                // below it: port 0, stream 2 is 0x102. expected uses stream 0 for video and 2 and
                // 3 for the audios.
                key(fd7, kFromChip, 0, std::uint32_t(p + 1) << 8 | s);
                for (std::uint32_t g = 0; g < 3; ++g) key(fd7x[g], kFromChip, g + 1, std::uint32_t(p + 1) << 8 | s);
            }
            // Output keys carry the port above the PID: video of port 3 is 3 * 8192 + 0x100C =
            // 28684.
            for (auto* t : {&out_video_pid, &out_audio0_pid, &out_audio1_pid, &out_pcr_pid})
                key(tmb, kToBoard, 0, std::uint32_t(p) * 8192 + (*t)[p]);
        }
        // The report reads its points through this global. Each point is entered with its keys
        // already set and before its enable goes to 1.
        br_info& br = glb_pid_get_br;
        br.from_board = fmb;
        br.from_board_enable = 1;
        br.to_d7 = td7, br.to_d7a = td7x[0], br.to_d7b = td7x[1], br.to_d7c = td7x[2];
        br.from_d7 = fd7, br.from_d7a = fd7x[0], br.from_d7b = fd7x[1], br.from_d7c = fd7x[2];
        br.to_board = tmb;
        br.to_d7_enable = br.from_d7_enable = br.to_board_enable = 1;
    }

    void set_registry() {
        // Defaults for all 24 ports come first; the loop over kPortCases then overwrites the
        // singled-out ones, so the two loops cannot change places.
        for (int p = 0; p < 24; ++p) {
            reg.put(d7(p), D7CTRL_CTRL, 1);
            reg.put(d7(p), D7CTRL_INPUT_LOSS, p % 6);
            reg.put(d7(p), D7CTRL_SETTING_ERROR, p == kErrPort ? 0x40 : 0);
            reg.put(d7(p), D7CTRL_I_O_STATUS, 0x300 + 7 * p);
            reg.put("bypass", BYPASS_VIDEO0_STREAM_TYPE + p, 0x10 + p);
            reg.put("bypass", BYPASS_AUDIO0_STREAM_TYPE + p, 0x40 + p);
            reg.put("bypass", BYPASS_AUDIO1_STREAM_TYPE + p, 0x80 + p);
            if (p % 4 == 0) {
                reg.put(ms(p), MSCTRL_CTRL, 0);
                reg.put(ms(p), MSCTRL_SETTTING_ERR, 0);
            }
        }
        for (const port_case& c : kPortCases) {
            reg.put(d7(c.port), D7CTRL_CTRL, c.ch);
            reg.put(d7(c.port), D7CTRL_INPUT_LOSS, c.loss);
            if (c.port % 4 == 0) {
                reg.put(ms(c.port), MSCTRL_CTRL, c.ms);
                reg.put(ms(c.port), MSCTRL_INPUT_LOSS, c.ms_loss);
            }
        }
        reg.put("sysrun", SYSRUN_ERR_SETTING, 0);
        // A negative value must keep its sign bits on the way into the report: -5 is 0xFFFFFFFB at
        // offset 812.
        reg.put("sysrun", SYSRUN_T0, -5);
        // The values 2, 3 and 4 come out packed, one byte per module, as 0x00040302 at offset
        // 1412.
        for (int g = 0; g < 3; ++g) reg.put("sysconfig" + std::to_string(g), SYSCONFIG_ERR_TYPE, g + 2);
        reg.put("pcrRebuild", PCR_REBUILD_ABNORMAL, 0);
    }

    // The block as the table of fields gives it, offset by offset; every
    // other word is 0.
    std::map<std::size_t, std::uint32_t> expected(std::uint32_t index, std::uint32_t fw,
                                                  const char (&kernel)[17]) const {
        std::map<std::size_t, std::uint32_t> e;
        // Reads the registry at the time of the call, so a put between the report and this call
        // would change the expectation.
        auto v = [&](const std::string& m, int id) { return std::uint32_t(reg.value(m, id)); };
        auto at = [&](std::size_t base, int i, std::uint32_t x) { e[base + 4 * std::size_t(i)] = x; };
        // A count word holds the rate in its low 17 bits and a count above them: 0x60005 is rate 5
        // and count 3.
        const std::uint32_t rate = 0x1FFFF;
        e[0] = 0x0A070002, e[8] = index, e[12] = 3276, e[20] = 16, e[24] = 0x1234, e[28] = fw;
        for (int g = 0; g < 3; ++g) {
            at(224, g, v("esget", ES_GET_SMC0_SYS_BITRATE + g));
            at(1900, g, 0x5100u + g);
            at(1912, g, 0x5140u + g);
        }
        e[236] = v("sysrun", SYSRUN_FPGA_DDR_ERR);
        e[812] = std::uint32_t(-5);
        e[816] = v("sysrun", SYSRUN_T1);
        for (int k = 0; k < 4; ++k)
            e[1396 + 4 * k] = r582::load_u32(reinterpret_cast<const std::uint8_t*>(kernel) + 4 * k, r582::kCardOrder);
        e[1412] = 2 | 3 << 8 | 4 << 16;
        e[1416] = 1;
        e[1924] = v("pcrRebuild", PCR_REBUILD_ABNORMAL_FLG);
        e[1928] = v("bypass", BYPASS_PSI_CHANGE);
        for (int p = 0; p < 24; ++p) {
            const std::uint32_t in = kBypassPorts >> p & 1 ? bypass_port_number[p].load() * 8192 : 0;
            // Eight ports share a chip bank: 0 to 7 use bank 1, 8 to 15 bank 2 and 16 to 23 bank
            // 3.
            const std::uint32_t g = std::uint32_t(p) / 8 + 1, chip = std::uint32_t(p + 1) << 8;
            auto fb = [&](const r582_port_table& t) { return word_of(kFromBoard, 0, in + t[p]); };
            auto tc = [&](const r582_port_table& t) { return word_of(kToChip, g, t[p]); };
            auto fc = [&](std::uint32_t s) { return word_of(kFromChip, g, chip | s); };
            auto tb = [&](const r582_port_table& t) { return word_of(kToBoard, 0, std::uint32_t(p) * 8192 + t[p]); };
            // Two counts share a word, the first in the low half: 0x60005 and 0x20001 give
            // 0x00010003.
            auto cc = [](std::uint32_t a, std::uint32_t b) { return a >> 17 | (b >> 17) << 16; };
            at(32, p, v("esparse", ES_PARSE_VID0_W_H + p));
            at(128, p, v("esparse", ES_PARSE_VID0_FORMAT_FR + p));
            at(416, p, tb(out_video_pid) & rate);
            at(512, p, tb(out_audio0_pid) & rate);
            at(820, p, tb(out_audio1_pid) & rate);
            // The halves come from two points on the way of one stream: here from the board in the
            // low half and to the chip in the high one, in the next line from the chip and to the
            // board.
            at(1108, p, cc(fb(sys_video_pid), tc(dst_video_pid)));
            at(1204, p, cc(fc(2), tb(out_audio0_pid)));
            at(1300, p, cc(fb(sys_audio0_pid), tc(dst_audio0_pid)));
            at(1420, p, fb(sys_video_pid) & rate);
            at(1516, p, v(d7(p), D7CTRL_V_ENC_DELAY));
            at(1612, p, fb(sys_audio0_pid) & rate);
            at(1708, p, fb(sys_audio1_pid) & rate);
            at(1804, p, fb(sys_pcr_pid) & rate);
            at(2988, p, v(d7(p), D7CTRL_SKIPPED_BYTES));
            at(3084, p, v(d7(p), D7CTRL_INPUT_UNDERFLOW_COUNTER));
            // Lock and status: the channel alone reports its own.
            std::uint32_t lock = std::uint32_t("102345"[p % 6] - '0'), io = v(d7(p), D7CTRL_I_O_STATUS) & 0xFF;
            // The string above turns input loss p % 6 into the lock word: 0 gives 1, 1 gives 0,
            // and 2 to 5 stay, so port 14 reads 2. The singled-out ports replace that and keep
            // their status byte only when the channel runs alone; port 4, on multi-screen, gets 0.
            for (const port_case& c : kPortCases)
                if (c.port == p) lock = c.lock, io = c.ch && !c.ms ? io : 0;
            at(608, p, lock);
            // One record of 44 bytes per port: the last ends at 1932 + 24 * 44 = 2988, where the
            // table of skipped bytes begins.
            const std::size_t x = 1932 + 44 * std::size_t(p);
            for (int i = 0; i < 6; ++i) at(x, i, v(logo(p), LOGOCTRL_LOGO_INFO0 + i));
            e[x + 24] = cc(fc(0), tb(out_video_pid));
            e[x + 28] = cc(fb(sys_audio1_pid), tc(dst_audio1_pid));
            e[x + 32] = cc(fc(3), tb(out_audio1_pid));
            e[x + 36] = io;
            // Stream types of the video and both audios, a byte each: port 2 gives 0x00824212.
            e[x + 40] = (0x10u + p) | (0x40u + p) << 8 | (0x80u + p) << 16;
        }
        return e;
    }

    void expect_fields(const Bytes& b, const std::map<std::size_t, std::uint32_t>& e) {
        // A failed ASSERT leaves just this helper; the calling test goes on.
        ASSERT_TRUE(r582::block_check(b, r582::kCardOrder));
        for (std::size_t off = 0; off < 3276; off += 4) {
            if (off == 4) continue;  // the checksum, checked above
            auto it = e.find(off);
            // A word missing from the map must be 0, so a field the builder forgot, still holding
            // the 0xEE fill, fails here.
            std::uint32_t want = it == e.end() ? 0 : it->second;
            EXPECT_EQ(word(b, off), want) << "offset " << off;
        }
    }
};

TEST_F(StatusReport, EveryFieldFromItsOwnSource) {
    write_file("/opt/autorun/dud/version.txt", "1733-12\n");
    write_file("/opt/autorun/kernel_ver.txt", "3.8.13\n");
    // The first report reads the versions after copying the kept ones: it
    // carries the firmware word it read, but the kernel text of the start.
    Bytes first = status(7);
    // The firmware word holds 1733 (0x6C5) in its low half and 12 in its high half. The zeros are
    // written out because the parameter takes an array of exactly 17 characters.
    expect_fields(first, expected(7, 0x000C06C5, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"));
    EXPECT_EQ(reg.writes().size(), 24u);  // every format word is new: the chip video PIDs muted
    Bytes second = status(0);
    // Now the text the first report read appears: the part of 3.8.13 behind the last point, filled
    // up with zeros.
    expect_fields(second, expected(0, 0x000C06C5, "13\0\0\0\0\0\0\0\0\0\0\0\0\0\0"));
}

// While the input routing reprograms the from-board point, its rates and
// counts read as 0.
TEST_F(StatusReport, FromBoardReadingsWaitForTheirEnable) {
    glb_pid_get_br.from_board_enable = 0;
    Bytes b = status(0);
    for (std::size_t p = 0; p < 24; ++p) {
        for (std::size_t base : {1420u, 1612u, 1708u, 1804u}) EXPECT_EQ(word(b, base + 4 * p), 0u) << base << " " << p;
        // These words pair two counts, with the from-board one in the low half. The high half
        // comes from the to-chip point, which stays enabled, so it is masked off.
        EXPECT_EQ(word(b, 1108 + 4 * p) & 0xFFFF, 0u) << p;
        EXPECT_EQ(word(b, 1300 + 4 * p) & 0xFFFF, 0u) << p;
        EXPECT_EQ(word(b, 1932 + 44 * p + 28) & 0xFFFF, 0u) << p;
    }
}

TEST_F(StatusReport, AChangedInputFormatMutesTheChipVideoPidForNineReports) {
    // Port 6: the format changes; port 0 keeps its start value 3; port 7
    // was left muted with an unchanged format; port 10's PID is no PID.
    reg.put("esparse", ES_PARSE_VID0_FORMAT_FR + 6, 0x10003);
    reg.put("esparse", ES_PARSE_VID0_FORMAT_FR + 0, 3);
    for (int p : {7, 10}) reg.put("esparse", ES_PARSE_VID0_FORMAT_FR + p, 0);
    dst_video_pid[10] = 20;  // not a PID the chip takes: never restored
    for (int p : {6, 7, 10}) reg.put("esparse", ES_PARSE_DST0_V_PID + p, 8191);
    reg.put("esparse", ES_PARSE_DST0_V_PID + 0, 0x800);
    auto pid = [&](int p) { return reg.value("esparse", ES_PARSE_DST0_V_PID + p); };
    for (int n = 1; n <= 20; ++n) {
        // Emptied for each report, so that the write count below is that of the tenth alone.
        reg.clear_records();
        Bytes b = status();
        // The report carries the word it read, accepted or not.
        EXPECT_EQ(word(b, 128 + 4 * 6), 0x10003u);
        // 8191 stands for muted. Port 6 stays so for nine reports, and the tenth puts back its
        // table PID, 0x800 + 4 * 6 = 0x818.
        EXPECT_EQ(pid(6), n < 10 ? 8191 : 0x818) << "report " << n;
        // With no format change to count from, port 7 stays muted until the twentieth report
        // restores 0x81C.
        EXPECT_EQ(pid(7), n < 20 ? 8191 : 0x81C) << "report " << n;
        EXPECT_EQ(pid(0), 0x800) << "report " << n;
        EXPECT_EQ(pid(10), 8191);
        if (n == 10) {
            // The tenth mutes once more, accepts the word and restores.
            int writes6 = 0;
            for (const auto& w : reg.writes()) writes6 += w.module == "esparse" && w.id == ES_PARSE_DST0_V_PID + 6;
            EXPECT_EQ(writes6, 2);
        }
        if (n == 1) {
            EXPECT_GT(reg.apps("esparse"), 0);
        }
    }
    // A second change starts the count again.
    reg.put("esparse", ES_PARSE_VID0_FORMAT_FR + 6, 0x20005);
    status();
    // The tenth report accepted 0x10003, so 0x20005 differs from the kept word and mutes at once.
    EXPECT_EQ(pid(6), 8191);
}

TEST_F(StatusReport, PcrTroubleSwitchesTheFpgaRestampingOff) {
    const struct {
        int onoff, abnormal, ena;
        bool err_reported;
        int ena_after;
    } cases[] = {
        {1, 1, 1, true, 0},
        {1, 0, 1, true, 1},
        {1, 1, 0, true, 0},
        {0, 1, 1, false, 1},  // re-stamping not in use: nothing reported, nothing switched
    };
    for (const auto& c : cases) {
        pcr_rebuild_onoff = c.onoff;
        reg.put("pcrRebuild", PCR_REBUILD_ABNORMAL, c.abnormal);
        reg.put("pcrRebuild", PCR_REBUILD_ABNORMAL_FLG, 0x77);
        reg.put("fpgaconfig", FPGACONFIG_PCR_REBUILD_ENA, c.ena);
        reg.clear_records();
        Bytes b = status();
        // Re-stamping being in use lets the flag word through, not the trouble itself: the second
        // case has abnormal 0 and still reports 0x77.
        EXPECT_EQ(word(b, 1924), c.err_reported ? 0x77u : 0u) << c.onoff << c.abnormal << c.ena;
        EXPECT_EQ(reg.value("fpgaconfig", FPGACONFIG_PCR_REBUILD_ENA), c.ena_after);
        // The third case finds the enable at 0 already, so nothing may be applied again; the count
        // is 1 only where the enable went from 1 to 0.
        EXPECT_EQ(reg.apps("fpgaconfig"), c.ena != c.ena_after ? 1 : 0);
    }
}

TEST_F(StatusReport, VersionsAreReadByTheFirstTwoReportsOnly) {
    // No files: nothing read, nothing kept.
    for (int i = 0; i < 2; ++i) {
        Bytes b = status();
        EXPECT_EQ(word(b, 28), 0u);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(word(b, 1396 + 4 * k), 0u);
    }
    write_file("/opt/autorun/dud/version.txt", "1733-12\n");
    write_file("/opt/autorun/kernel_ver.txt", "3.8.13\n");
    Bytes third = status();
    // The two reports above used up both reads although they found no file, so files that appear
    // later go unseen.
    EXPECT_EQ(word(third, 28), 0u);
    EXPECT_EQ(word(third, 1396), 0u);

    // Starts the count of reads again, so the next two reports look at the files.
    r582_status_reset();
    status();
    write_file("/opt/autorun/dud/version.txt", "1800-1\n");
    write_file("/opt/autorun/kernel_ver.txt", "4.1.7\n");
    Bytes b = status();  // the second read: the new files
    EXPECT_EQ(word(b, 28), 0x00010708u);
    EXPECT_EQ(word(b, 1396), 0x31330000u);  // "13": the text the first report read
    write_file("/opt/autorun/dud/version.txt", "1900-2\n");
    b = status();
    // The third report since the reset reads nothing: 1900-2 is ignored, while the kernel text
    // from the second read shows for the first time.
    EXPECT_EQ(word(b, 28), 0x00010708u);
    EXPECT_EQ(word(b, 1396), 0x37000000u);  // "7", first character most significant
}

TEST(VersionReaders, DudVersionWord) {
    r582::plat::set_file_root(test_root("dud_version"));
    // The number before the dash fills the low 16 bits, the one behind it the high 16. 70000 does
    // not fit and leaves 4464, and in 5--2 the second number is -2, hence 0xFFFE. A line that does
    // not start with a number gives 0.
    const struct {
        const char* line;
        std::int32_t word;
    } cases[] = {
        {"1733-12\n", 0x000C06C5}, {"1733", 1733}, {"", 0}, {"x1733-12", 0},
        {"70000-3", 3 << 16 | (70000 & 0xFFFF)}, {"5--2", std::int32_t(0xFFFE0005)},
    };
    for (const auto& c : cases) {
        write_file("/opt/autorun/dud/version.txt", c.line);
        // None of the cases expects -1, so a reader that writes nothing fails even where the
        // answer is 0.
        std::int32_t v = -1;
        getDudVersion(&v);
        EXPECT_EQ(v, c.word) << c.line;
    }
    std::filesystem::remove(r582::plat::host_path("/opt/autorun/dud/version.txt"));
    // Without the file the caller's value must survive, unlike an empty file, which gives 0.
    std::int32_t v = 0x55;
    getDudVersion(&v);
    EXPECT_EQ(v, 0x55);
    r582::plat::set_file_root("");
}

TEST(VersionReaders, KernelTextBehindTheLastPoint) {
    r582::plat::set_file_root(test_root("kernel_version"));
    // Without a point the whole line counts. An empty file gives the character 0, but a bare line
    // end gives an empty text.
    const struct {
        const char* line;
        const char* text;
    } cases[] = {
        {"3.8.13\n", "13"},
        {"3.8.13-rt9\r\n", "13-rt9"},
        {"nopoint\n", "nopoint"},
        {"", "0"},
        {"\n", ""},
        {"3.8.", ""},
        // A last section beyond 15 characters is cut to 15.
        {"3.8.0123456789abcdefghij\n", "0123456789abcde"},
        {"0123456789abcdefghij\n", "0123456789abcde"},
        // A carriage return before the line end hides nothing behind it.
        {"3.8\r.77\n", "77"},
    };
    for (const auto& c : cases) {
        write_file("/opt/autorun/kernel_ver.txt", c.line);
        // Starts with all bits set, so a word the reader skips turns into 0xFF bytes and spoils
        // the comparison.
        std::int32_t w[4] = {-1, -1, -1, -1};
        getkernelVersionLastSection(w);
        char text[17] = {};
        // Storing the words in the card's order gives the characters back in sequence. The
        // seventeenth byte stays zero and ends the string even if the reader filled all 16.
        for (int k = 0; k < 4; ++k) r582::store_u32(reinterpret_cast<std::uint8_t*>(text) + 4 * k, r582::kCardOrder, std::uint32_t(w[k]));
        EXPECT_STREQ(text, c.text) << c.line;
        EXPECT_EQ(text[15], '\0');
    }
    std::filesystem::remove(r582::plat::host_path("/opt/autorun/kernel_ver.txt"));
    // Four different values, so that a reader touching the first or last word without a file is
    // noticed.
    std::int32_t w[4] = {1, 2, 3, 4};
    getkernelVersionLastSection(w);
    EXPECT_EQ(w[0], 1);
    EXPECT_EQ(w[3], 4);
    r582::plat::set_file_root("");
}

TEST_F(StatusReport, NullBufferBuildsNothing) {
    EXPECT_EQ(sysStatusParamUpdate({}, 0, h), -1);
    // One byte short of the 3276-byte block.
    Bytes small(3275);
    EXPECT_EQ(sysStatusParamUpdate(small, 0, h), -1);
    // The refusal must come before any muting: a report that was not built may not write to the
    // modules.
    EXPECT_TRUE(reg.writes().empty());
    EXPECT_EQ(bypassStatusParamUpdate({}, 0, h), -1);
    // The bypass block takes 3952 bytes, so this too is one byte short.
    Bytes short_room(3951);
    EXPECT_EQ(bypassStatusParamUpdate(short_room, 0, h), -1);
}

}  // namespace

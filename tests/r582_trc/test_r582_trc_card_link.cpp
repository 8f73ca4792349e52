// The chassis module, loaded by this process (the firmware stand-in), and
// the card application as a second process, on one card FPGA model file:
// handshake, start notice, the full resend, a changed variable reaching the
// card's channel module and coming back in the reply, and the link lost and
// regained as the card process stops and starts again.
#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/fpga/fpga_model.h"
#include "platform/fpga/mailbox/mailbox_model.h"
#include "protocol/r582_blocks.h"
#include "protocol/r582_link_settings.h"
#include "protocol/r582_wire.h"
#include "r582_trc/r582_card.h"
#include "tests/r582_trc/two_processes.h"

using namespace r582;
using namespace r582::test;

namespace {

// What the chassis module did on slot 2's mailbox, from its window
// accesses: the frames it wrote, the frames it read, and whether the card's
// start notice stood in the card's RAM at one of its accesses.
struct Head {
    std::uint32_t id, index, len;
};
class MailboxLog {
public:
    explicit MailboxLog(plat::FpgaModel& m) : m_(m) {
        chassis::set_bus_observer([this](int slot, std::uint32_t off, std::uint16_t v, bool write) {
            if (slot != kSlot) return;
            std::lock_guard lk(mu_);
            if (!notice_)
                notice_ = plat::mailbox_to_chassis_cell(m_, 1) == R582_CONFIG_DSP && plat::mailbox_to_chassis_cell(m_, 0) == 0;
            if (write && off == plat::kWinWrAddr) wr_addr_ = v;
            if (write && off == plat::kWinWrData && wr_addr_ < plat::kMbxCells) {
                out_[wr_addr_] = v;
                dirty_ = true;
            }
            if (write && off == plat::kWinChassisFlag && dirty_) {  // not a handshake echo
                dirty_ = false;
                sent_.push_back(head(out_));
            }
            if (write && off == plat::kWinRdAddr) rd_addr_ = v;
            if (!write && off == plat::kWinRdData && rd_addr_ < plat::kMbxCells) {
                in_[rd_addr_] = v;
                if (rd_addr_ == plat::kMbxCells - 1) read_.push_back(in_);
            }
        });
    }
    ~MailboxLog() { chassis::set_bus_observer(nullptr); }
    std::vector<Head> sent() {
        std::lock_guard lk(mu_);
        return sent_;
    }
    bool notice_seen() {
        std::lock_guard lk(mu_);
        return notice_;
    }
    // The frames the chassis read, as bytes in the card's order.
    std::vector<std::vector<std::uint8_t>> read() {
        std::lock_guard lk(mu_);
        std::vector<std::vector<std::uint8_t>> out;
        for (const auto& cells : read_) {
            std::vector<std::uint8_t> b(4096);
            for (std::size_t k = 0; k < cells.size(); ++k) put_cell(b, kCardOrder, k, cells[k]);
            out.push_back(std::move(b));
        }
        return out;
    }

private:
    static Head head(const std::array<std::uint16_t, plat::kMbxCells>& c) {
        auto w = [&](int k) { return std::uint32_t(c[std::size_t(2 * k)]) | std::uint32_t(c[std::size_t(2 * k + 1)]) << 16; };
        return {w(0), w(2), w(3)};
    }
    plat::FpgaModel& m_;
    std::mutex mu_;
    std::uint16_t wr_addr_ = 0, rd_addr_ = 0;
    bool dirty_ = false, notice_ = false;
    std::array<std::uint16_t, plat::kMbxCells> out_{}, in_{};
    std::vector<Head> sent_;
    std::vector<std::array<std::uint16_t, plat::kMbxCells>> read_;
};

// The bit rates of the video reply blocks for `port` in a card frame.
void reply_rates(std::span<const std::uint8_t> b, std::uint32_t port, std::vector<std::uint32_t>* out) {
    std::uint32_t len = std::min<std::uint32_t>(head_word(b, kCardOrder, 3), std::uint32_t(b.size()));
    for (std::size_t pos = kHeadBytes; pos + sizeof(r582_vid_param_t) <= len;) {
        auto blk = b.subspan(pos);
        std::uint32_t bl = head_word(blk, kCardOrder, 3);
        if (bl < kHeadBytes) break;
        if (head_word(blk, kCardOrder, 0) == r582_param_id(R582_VID_CMD, R582_DIR_REPLY) &&
            head_word(blk, kCardOrder, 2) == port && block_check(blk, kCardOrder)) {
            r582_vid_param_t v{};
            r582_decode(blk.first(sizeof v), kCardOrder, v);
            out->push_back(v.vidEncBitRate);
        }
        pos += bl;
    }
}

// The same in the frames the card wrote, put back together from the
// model's trace of the card's accesses, and in the frames the chassis read:
// a reply the next card frame overwrote before the chassis polled shows in
// the trace, while the trace keeps only its most recent accesses.
std::vector<std::uint32_t> card_reply_rates(plat::FpgaModel& m, MailboxLog& mbx, std::uint32_t port) {
    std::vector<std::uint8_t> b(4096);
    std::uint16_t addr = 0;
    std::vector<std::uint32_t> out;
    for (const plat::FpgaTraceEntry& e : m.trace()) {
        if (e.kind != plat::FpgaAccess::write) continue;
        if (e.off == plat::kMbxWrAddr) addr = e.value;
        if (e.off == plat::kMbxWrData && addr < plat::kMbxCells) put_cell(b, kCardOrder, addr, e.value);
        if (e.off == plat::kMbxCardFlag) reply_rates(b, port, &out);
    }
    for (const auto& f : mbx.read()) reply_rates(f, port, &out);
    return out;
}

// The last lines of the chassis console, for a failure message.
std::string console_tail() {
    std::string c = chassis::console_text();
    return "\n--- chassis console ---\n" + (c.size() > 6000 ? c.substr(c.size() - 6000) : c);
}

using CardLink = TwoProcesses;

TEST_F(CardLink, ChassisModuleAndCardApplicationShareOneFpga) {
    MailboxLog mbx(*chassis::card_fpga(kSlot));
    CardProcess card;
    card.start(model_, tmp("card-1.log"));

    // Handshake both ways, the card's start notice, the full resend.
    ASSERT_TRUE(eventually([&] { return handshakes() == 1; }, kLong)) << card.log() << console_tail();
    EXPECT_NE(chassis::console_text().find("\xBC\xEC\xB2\xE2\xB5\xBD\xD7\xD3\xBF\xA8\xC6\xF4\xB6\xAF"), std::string::npos);
    // The card saw the echo of its second code: it sends its start notice
    // (which its answer to the first container may overwrite unread).
    EXPECT_TRUE(eventually([&] { return mbx.notice_seen(); }, kLong))
        << "no CONFIG_DSP frame from the card" << card.log() << console_tail();
    // The first PSI parse pass marks everything too, so another system
    // container may come before the ports: the resend is a system
    // container followed by the 24 port containers in order (one sent again
    // right after itself, for a reply the card wrote over, counts once).
    auto full_resend = [&] {
        std::vector<Head> sent;
        for (const auto& h : mbx.sent())
            if (sent.empty() || sent.back().id != h.id || sent.back().index != h.index || sent.back().len != h.len)
                sent.push_back(h);
        for (std::size_t k = 0; k + 25 <= sent.size(); ++k) {
            if (sent[k].id != 0x0A010001u || sent[k].len != 232u) continue;
            bool ports = true;
            for (std::uint32_t p = 0; p < 24 && ports; ++p)
                ports = sent[k + 1 + p].index == p && sent[k + 1 + p].len == 1932u;
            if (ports) return true;
        }
        return false;
    };
    ASSERT_TRUE(eventually([&] { return full_resend() && link_state() == 0; }, kLong)) << card.log() << console_tail();

    // The card's console is saved on the chassis from now on.
    ASSERT_EQ(chassis::set_var(kSlot, 0, 0, 2152, 1), 0);

    // One port's video bit rate through the variable layer: the card's
    // channel module takes it, and the reply container carries it back.
    ASSERT_EQ(chassis::set_var(kSlot, 5, 0, 1816, 5000000), 0);
    const std::string rate_line = "card: D7ctrl5 video bit rate now 5000000";
    ASSERT_TRUE(eventually([&] { return card.log().find(rate_line) != std::string::npos; }, kLong))
        << card.log() << console_tail();
    ASSERT_TRUE(eventually([&] {
        auto r = card_reply_rates(*chassis::card_fpga(kSlot), mbx, 5);
        return std::find(r.begin(), r.end(), 5000000u) != r.end();
    }, kLong)) << card.log() << console_tail();
    EXPECT_EQ(chassis::get_var(kSlot, 5, 0, 1816, nullptr), 5000000u);
    // What the card printed reaches the slot's trace file through the
    // FPGA's UART once the card has been quiet for a while.
    std::string trace = plat::host_path("/yaffs/root/r582_card_trace_slot3_log.txt");
    EXPECT_TRUE(eventually([&] { return read_file(trace).find(rate_line) != std::string::npos; }, kLong))
        << read_file(trace);

    // The card process stops: the link is lost, and the status poll raises
    // the card-lost alarm; it starts again: regained, the alarm clears.
    chassis::start_status_poll(100);
    auto card_lost = [] {  // 0 never raised, 1 raised, 2 cleared
        const std::vector<std::pair<std::uint32_t, std::int32_t>> path{
            {0x1, kSlot + 1}, {0x801, -1}, {0x160, -1}, {0x106, -1}};
        int state = 0;
        for (const auto& a : chassis::alarms())
            if (a.path == path) state = a.active ? 1 : 2;
        return state;
    };
    card.kill_now();
    ASSERT_TRUE(eventually([&] { return link_state() == 3; }, kLong)) << console_tail();
    EXPECT_TRUE(eventually([&] { return card_lost() == 1; }, kLong)) << console_tail();
    card.start(model_, tmp("card-2.log"));
    ASSERT_TRUE(eventually([&] { return handshakes() == 2 && link_state() == 0; }, kLong)) << card.log() << console_tail();
    EXPECT_TRUE(eventually([&] { return card_lost() == 2; }, kLong)) << console_tail();
    chassis::stop_status_poll();

    // Again, with the chassis's sequence standing at the start nibble and a
    // change sent while the card is away.
    card.kill_now();
    ASSERT_TRUE(eventually([&] { return link_state() == 3; }, kLong)) << console_tail();
    semTake(set_sem_, WAIT_FOREVER);
    obj_->send_seq = link::kStartCode1;
    semGive(set_sem_);
    std::size_t before = mbx.sent().size();
    ASSERT_EQ(chassis::set_var(kSlot, 6, 0, 1816, 6000000), 0);
    ASSERT_TRUE(eventually([&] { return mbx.sent().size() > before; }, kLong)) << console_tail();
    card.start(model_, tmp("card-3.log"));
    ASSERT_TRUE(eventually([&] { return handshakes() == 3 && link_state() == 0; }, kLong)) << card.log() << console_tail();
    ASSERT_TRUE(eventually([&] { return card.log().find("card: D7ctrl6 video bit rate now 6000000") != std::string::npos; },
                           kLong))
        << card.log() << console_tail();
    std::uint16_t flag = plat::ChassisWindow(*chassis::card_fpga(kSlot)).read16(plat::kWinChassisFlag);
    EXPECT_NE(flag & link::kStartCode1Mask, link::kStartCode1);
}

}  // namespace

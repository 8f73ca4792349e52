/*
 * Walks a received frame of nested blocks and answers it with one container of reply blocks.
 * paraSet steps through the frame, reading each block's command and length from its header, and
 * dispatch hands the block to the handler for its type. A handler that accepts a block returns an
 * index, which the matching reply builder uses to append its answer. The container header is
 * written once before the walk and again after it, because its length and checksum depend on what
 * was appended.
 */
#include "app_r582/comm/r582ParaSet.h"

#include <algorithm>

#include "app_r582/comm/r582_block_io.h"
#include "app_r582/core/card_globals.h"
#include "platform/common/log.h"
#include "protocol/r582_blocks.h"
#include "protocol/r582_link_settings.h"

R582_REPORT_LEVEL(1);

using namespace r582;

// An id below 0x10000 has a zero type half and is no block. The 64-bit result keeps every 32-bit
// length positive, so -1 cannot be mistaken for one.
std::int64_t getCommParaLen(r582_block_view blk) {
    if (blk.size() < kHeadBytes) return -1;
    if (head_word(blk, kCardOrder, 0) < 0x10000) return -1;
    return head_word(blk, kCardOrder, 3);
}

// More than a getter: success also runs the registry's apply step. On a bad checksum paraSet still
// steps over the block by its own length, so the blocks after it are still reached.
std::uint32_t getCommParaCmd(r582_block_view blk) {
    std::uint32_t id = head_word(blk, kCardOrder, 0);
    if (blk.size() < kHeadBytes || id < 0x10000) return 0xFFFFFFFF;
    std::uint32_t sum = 0;
    if (!block_sum(blk, kCardOrder, &sum) || sum != head_word(blk, kCardOrder, 1)) {
        LOG_DBG("getCommParaCmd:check sum error,sum %x, check %x\n", sum,
                head_word(blk, kCardOrder, 1));
        return 0xFFFFFFFF;
    }
    pthread_link_app(glb_link_layer);
    return id;
}

// Clears only the header, so reply blocks already behind it survive the second call. The checksum
// goes in last because it covers the other header words and the body; a len of 48 sums 12 words.
int makeSystemParaHeader(r582_reply_room sendData, int len) {
    if (sendData.size() < kHeadBytes) return -1;
    std::fill_n(sendData.begin(), kHeadBytes, std::uint8_t(0));
    set_head_word(sendData, kCardOrder, 0, r582_param_id(R582_SET_CMD, R582_DIR_REPLY));
    set_head_word(sendData, kCardOrder, 2, 0);
    set_head_word(sendData, kCardOrder, 3, std::uint32_t(len));
    std::uint32_t words = std::uint32_t(len) / 4;
    set_head_word(sendData, kCardOrder, 1, check_sum_bytes(sendData, kCardOrder, words));
    return len;
}

namespace {

using SetFn = int (*)(r582_block_view);
using ReplyFn = int (*)(r582_reply_room, int);

// A negative result from set means refused, and then reply is not called.
struct Route {
    std::uint16_t type;
    SetFn set;
    ReplyFn reply;  // null: no reply block
    const char* note;  // dbg line before the handler, or null
};

constexpr Route kRoutes[] = {
    {R582_CTL_CMD, ctlParamSet, ctlParamUpdate, nullptr},
    {R582_VID_CMD, vidParamSet, vidParamUpdate, nullptr},
    {R582_AUD_CMD, audParamSet, audParamUpdate, nullptr},
    {R582_TS_SND_CMD, tssndParamSet, tssndParamUpdate, nullptr},
    {R582_TS_RCV_CMD, tsrcvParamSet, tsrcvParamUpdate, nullptr},
    {R582_SYS_PARAM_CMD, sysParamSet, nullptr, "card system para set ...\n"},
    {R582_LOGO_CMD, logoParamSet, nullptr, nullptr},
    {R582_STATMUX_CMD, statMuxParamSet, statMuxParamUpdate, nullptr},
    {R582_MULTI_SCREEN_CMD, multiScreenParamSet, nullptr, nullptr},
};

// Runs the block at blk; returns the length of the reply block it added.
int dispatch(fpga_handle h, std::uint32_t cmd, r582_block_view blk, r582_reply_room room) {
    std::uint16_t type = std::uint16_t(cmd >> 16);
    switch (type) {
    case R582_UPDATA_CMD:
        LOG_DBG("begining to update dsp application\n");
        r582ApplicationUpdataRev(h, blk);
        return 0;
    case R582_SHELL_CMD:
        LOG_DBG("begining to set dsp shell commond\n");
        r582RebootDspRev(h, blk);
        return 0;
    // Recognised but needs no work; returning here keeps it out of the log line for unknown types.
    case R582_CONFIG_DSP:
        return 0;
    default:
        break;
    }
    for (const Route& r : kRoutes) {
        if (r.type != type) continue;
        if (r.note) LOG_DBG("%s", r.note);
        int index = r.set(blk);
        if (index < 0 || !r.reply) return 0;
        return r.reply(room, index);
    }
    // A container header has no case or row of its own, so it ends up here too and adds nothing to
    // the reply.
    LOG_DBG("default ...%08x%08x%08x%08x\n", head_word(blk, kCardOrder, 0),
            head_word(blk, kCardOrder, 1), head_word(blk, kCardOrder, 2),
            head_word(blk, kCardOrder, 3));
    return 0;
}

}  // namespace

int paraSet(fpga_handle h, r582_block_view frame, r582_reply_room sendData) {
    std::int64_t len = getCommParaLen(frame);
    if (len < 0) return -1;
    // Done before any handler runs, so a reply buffer too small for a header stops the frame
    // before it changes anything.
    if (makeSystemParaHeader(sendData, int(kHeadBytes)) < 0) return -1;
    // Never past the received bytes, whatever the outer length claims.
    std::size_t end = std::size_t(std::min<std::int64_t>(len, std::int64_t(frame.size())));
    // A reply never exceeds the mailbox.
    std::size_t reply_cap = std::min<std::size_t>(sendData.size(), link::kMailboxBytes);
    std::size_t reply_len = kHeadBytes;
    std::size_t pos = 0;
    while (end > pos) {
        if (end - pos < kHeadBytes) {
            LOG_DBG("paraSet: %u trailing bytes are no block\n", unsigned(end - pos));
            break;
        }
        r582_block_view blk = frame.subspan(pos, end - pos);
        std::uint32_t cmd = getCommParaCmd(blk);
        std::uint64_t step;
        if (cmd >> 16 == R582_SET_CMD) {
            // Stepping over the header alone makes the blocks inside the container next in line.
            // With a container of 80 bytes holding blocks of 40 and 24, pos goes 0, 16, 56, 80.
            step = kHeadBytes;  // enter the container
        } else {
            std::int64_t bl = getCommParaLen(blk);
            // A length that cannot be a block would stall or loop the walk.
            if (bl < std::int64_t(kHeadBytes)) {
                LOG_ERR("paraSet: block at %u has length %lld, walk ends\n", unsigned(pos),
                        static_cast<long long>(bl));
                break;
            }
            step = std::uint64_t(bl);
        }
        // Each builder gets just the room still free. The subtraction relies on builders never
        // returning more than the room they were given.
        int added = dispatch(h, cmd, blk,
                             r582_reply_room(sendData).subspan(reply_len, reply_cap - reply_len));
        if (added > 0) reply_len += std::size_t(added);
        // Capped at end, so a block that claims more than is left finishes the walk.
        pos = std::size_t(std::min<std::uint64_t>(pos + step, end));
    }
    makeSystemParaHeader(sendData, int(reply_len));
    return int(reply_len);
}

void r582_task_start(int /*i*/) {
    static constexpr struct {
        const char* name;
        int ctl;
    } kOrder[] = {{"fpgaconfig", 1}, {"sysconfig0", 1}, {"sysconfig1", 1},
                  {"sysconfig2", 1}, {"esparse", 1},    {"pcrRebuild", 0},
                  {"sysrun", 1},     {"esget", 0},      {"bypass", 1}};
    // The apply step sits inside the loop, so each module's setting is applied before the next one
    // is made; the table order is the activation order.
    for (const auto& m : kOrder) {
        set2register_task(glb_link_layer, m.name, m.ctl, 0);
        pthread_link_app(glb_link_layer);
    }
}

#include "app_r582/comm/r582_block_io.h"

#include "app_r582/comm/blocks/block_state.h"
#include "platform/common/log.h"

R582_REPORT_LEVEL(1);

namespace r582::comm {

bool block_accept_raw(r582_block_view blk, std::uint16_t type, std::uint32_t size, PortRule rule,
                      const char* sum_err) {
    std::uint32_t id = head_word(blk, kCardOrder, 0);
    if (blk.size() < kHeadBytes || id >> 16 != type) return false;
    if (!(id & 1)) return false;
    std::uint32_t sum = 0;
    if (!block_sum(blk, kCardOrder, &sum)) return false;
    if (sum != head_word(blk, kCardOrder, 1)) {
        if (sum_err) LOG_ERR(sum_err, head_word(blk, kCardOrder, 1), sum);
        return false;
    }
    std::uint32_t len = head_word(blk, kCardOrder, 3);
    if (len < size || blk.size() < size) {
        LOG_ERR("block %04x of %u bytes is shorter than its %u, refused\n", unsigned(type),
                unsigned(len), unsigned(size));
        return false;
    }
    // The high half is the track of an audio block and 0 elsewhere. The
    // handlers hand the index back as an int, so a stray high bit would
    // read as a refusal of a block that was applied.
    std::uint32_t index = head_word(blk, kCardOrder, 2);
    std::uint32_t high = index >> 16;
    bool bad = rule == PortRule::audio ? high > 3 : high != 0;
    if (rule != PortRule::none && (index & 0xFFFF) >= std::uint32_t(kR582Ports)) bad = true;
    if (bad) {
        LOG_ERR("block %04x with index 0x%x names no port of the card, refused\n",
                unsigned(type), index);
        return false;
    }
    return true;
}

bool reply_fits(r582_reply_room out, std::uint32_t size, std::uint16_t type) {
    if (out.size() >= size) return true;
    LOG_ERR("reply block %04x (%u bytes) does not fit the mailbox, dropped\n", unsigned(type),
            unsigned(size));
    return false;
}

}  // namespace r582::comm

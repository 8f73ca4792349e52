/*
 * Moves 32-bit words between byte buffers and values by shifts alone, so the host's own byte order
 * has no effect. The writer and reader step through a buffer behind one bounds test each, and the
 * block functions build on head_word and check_sum_bytes to seal or verify a frame. A block's
 * length word must be filled in before it is sealed, because it sets how many words are summed.
 * The cell functions map 16-bit mailbox cells onto the same words.
 */
#include "protocol/r582_wire.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace r582 {

std::uint32_t load_u32(const std::uint8_t* p, WordOrder o) {
    if (o == WordOrder::big)
        return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
               p[3];
    return std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

void store_u32(std::uint8_t* p, WordOrder o, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        int shift = o == WordOrder::big ? 24 - 8 * i : 8 * i;
        p[i] = std::uint8_t(v >> shift);
    }
}

std::uint16_t load_u16(const std::uint8_t* p, WordOrder o) {
    return o == WordOrder::big ? std::uint16_t(p[0] << 8 | p[1]) : std::uint16_t(p[1] << 8 | p[0]);
}

void store_u16(std::uint8_t* p, WordOrder o, std::uint16_t v) {
    p[o == WordOrder::big ? 0 : 1] = std::uint8_t(v >> 8);
    p[o == WordOrder::big ? 1 : 0] = std::uint8_t(v);
}

bool WireWriter::room(std::size_t n) {
    // The order of the test matters: a start position past the end clears ok_ at construction, so
    // the unsigned subtraction runs only while pos_ is within the buffer. Comparing against the
    // remainder also avoids an overflow of pos_ + n.
    if (ok_ && n <= buf_.size() - pos_) return true;
    ok_ = false;
    return false;
}

void WireWriter::put_u32(std::uint32_t v) {
    if (!room(4)) return;
    store_u32(buf_.data() + pos_, order_, v);
    pos_ += 4;
}

void WireWriter::put_bytes(const void* src, std::size_t n) {
    if (!room(n)) return;
    // A zero length may come with a null src, which memcpy does not allow even for no bytes.
    if (n) std::memcpy(buf_.data() + pos_, src, n);
    pos_ += n;
}

void WireWriter::put_zero(std::size_t n) {
    if (!room(n)) return;
    if (n) std::memset(buf_.data() + pos_, 0, n);
    pos_ += n;
}

bool WireReader::room(std::size_t n) {
    if (ok_ && n <= buf_.size() - pos_) return true;
    ok_ = false;
    return false;
}

std::uint32_t WireReader::get_u32() {
    if (!room(4)) return 0;
    std::uint32_t v = load_u32(buf_.data() + pos_, order_);
    pos_ += 4;
    return v;
}

void WireReader::get_bytes(void* dst, std::size_t n) {
    if (!room(n)) {
        // The caller's buffer is cleared on failure, so it never keeps stale bytes that look like
        // data.
        if (n) std::memset(dst, 0, n);
        return;
    }
    if (n) std::memcpy(dst, buf_.data() + pos_, n);
    pos_ += n;
}

void WireReader::skip(std::size_t n) {
    if (room(n)) pos_ += n;
}

std::uint32_t check_sum_bytes(std::span<const std::uint8_t> buf, WordOrder o, std::uint32_t count) {
    std::size_t n = std::min<std::size_t>(count, buf.size() / 4);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += load_u32(buf.data() + 4 * i, o);
    return sum;
}

std::uint32_t r582_T32(void* data, std::uint32_t len) {
    auto* p = static_cast<std::uint8_t*>(data);
    // A partial last word counts as whole: len 5 gives 2 words, so 8 bytes are touched.
    std::uint32_t words = len / 4 + (len % 4 ? 1 : 0);
    for (std::uint32_t k = 0; k < words; ++k, p += 4) {
        std::swap(p[0], p[3]);
        std::swap(p[1], p[2]);
    }
    return len;
}

std::uint32_t head_word(std::span<const std::uint8_t> blk, WordOrder o, int word) {
    std::size_t off = std::size_t(word) * 4;
    if (word < 0 || off + 4 > blk.size()) return 0;
    return load_u32(blk.data() + off, o);
}

void set_head_word(std::span<std::uint8_t> blk, WordOrder o, int word, std::uint32_t v) {
    std::size_t off = std::size_t(word) * 4;
    if (word < 0 || off + 4 > blk.size()) return;
    store_u32(blk.data() + off, o, v);
}

bool block_sum(std::span<const std::uint8_t> blk, WordOrder o, std::uint32_t* sum) {
    if (blk.size() < kHeadBytes) return false;
    // Word 3 is the block length in bytes; 16 gives 4 words. The checkSum is word 1, so it is
    // taken back out of the sum only if more than one word was summed.
    std::uint32_t words = head_word(blk, o, 3) / 4;
    if (words > blk.size() / 4) return false;
    // The checkSum word counts as 0 whatever it holds.
    *sum = check_sum_bytes(blk, o, words) - (words > 1 ? head_word(blk, o, 1) : 0);
    return true;
}

bool block_check(std::span<const std::uint8_t> blk, WordOrder o) {
    std::uint32_t sum = 0;
    return block_sum(blk, o, &sum) && sum == head_word(blk, o, 1);
}

// The old checkSum does not enter the sum, so sealing a block twice stores the same value.
bool block_seal(std::span<std::uint8_t> blk, WordOrder o) {
    std::uint32_t sum = 0;
    if (!block_sum(blk, o, &sum)) return false;
    set_head_word(blk, o, 1, sum);
    return true;
}

std::uint16_t get_cell(std::span<const std::uint8_t> buf, WordOrder o, std::size_t k) {
    std::size_t word = k / 2;
    if (4 * word + 4 > buf.size()) return 0;
    std::uint32_t v = load_u32(buf.data() + 4 * word, o);
    return std::uint16_t(k % 2 ? v >> 16 : v);
}

void put_cell(std::span<std::uint8_t> buf, WordOrder o, std::size_t k, std::uint16_t v) {
    std::size_t word = k / 2;
    if (4 * word + 4 > buf.size()) return;
    std::uint32_t w = load_u32(buf.data() + 4 * word, o);
    // The other half of the word is kept: cell 5 replaces the high half of word 2 and leaves cell
    // 4 alone.
    w = k % 2 ? (w & 0xFFFFu) | std::uint32_t(v) << 16 : (w & 0xFFFF0000u) | v;
    store_u32(buf.data() + 4 * word, o, w);
}

}  // namespace r582

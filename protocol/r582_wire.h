// Byte-level access to mailbox frames. A frame is a run of 32-bit words that
// crosses the mailbox as values (word k = cell 2k low half, cell 2k+1 high
// half); each side keeps the words in its own memory order. Everything here
// works on bytes with an explicit order, so results never depend on the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace r582 {

// How a side stores the words of a frame in its buffers: the card in
// big-endian order, the chassis module in little-endian order.
enum class WordOrder { big, little };
inline constexpr WordOrder kCardOrder = WordOrder::big;
inline constexpr WordOrder kChassisOrder = WordOrder::little;

std::uint32_t load_u32(const std::uint8_t* p, WordOrder o);
void store_u32(std::uint8_t* p, WordOrder o, std::uint32_t v);
std::uint16_t load_u16(const std::uint8_t* p, WordOrder o);
void store_u16(std::uint8_t* p, WordOrder o, std::uint16_t v);

// Sequential writer; any write past the end sets a sticky error and writes
// nothing more.
class WireWriter {
public:
    WireWriter(std::span<std::uint8_t> buf, WordOrder o, std::size_t pos = 0)
        : buf_(buf), order_(o), pos_(pos), ok_(pos <= buf.size()) {}
    void put_u32(std::uint32_t v);
    void put_i32(std::int32_t v) { put_u32(std::uint32_t(v)); }
    // Bytes exactly as they lie in the side's memory (texts, file data).
    void put_bytes(const void* src, std::size_t n);
    void put_zero(std::size_t n);
    std::size_t pos() const { return pos_; }
    bool ok() const { return ok_; }
    WordOrder order() const { return order_; }

private:
    bool room(std::size_t n);
    std::span<std::uint8_t> buf_;
    WordOrder order_;
    std::size_t pos_;
    bool ok_;
};

// Sequential reader; reading past the end sets a sticky error and yields 0.
class WireReader {
public:
    WireReader(std::span<const std::uint8_t> buf, WordOrder o, std::size_t pos = 0)
        : buf_(buf), order_(o), pos_(pos), ok_(pos <= buf.size()) {}
    std::uint32_t get_u32();
    std::int32_t get_i32() { return std::int32_t(get_u32()); }
    void get_bytes(void* dst, std::size_t n);
    void skip(std::size_t n);
    std::size_t pos() const { return pos_; }
    std::size_t remaining() const { return ok_ ? buf_.size() - pos_ : 0; }
    bool ok() const { return ok_; }
    WordOrder order() const { return order_; }

private:
    bool room(std::size_t n);
    std::span<const std::uint8_t> buf_;
    WordOrder order_;
    std::size_t pos_;
    bool ok_;
};

// The link's checksum: wrapping 32-bit sum of the first `count` words of a
// frame buffer; words beyond the buffer are not summed.
std::uint32_t check_sum_bytes(std::span<const std::uint8_t> buf, WordOrder o, std::uint32_t count);

// Reverses the bytes of each of the first (len + 3) / 4 words in place; the
// buffer must hold that last whole word. Returns len.
std::uint32_t r582_T32(void* data, std::uint32_t len);

// Header words of a block at the start of `blk` (0 when the buffer is short).
inline constexpr std::size_t kHeadBytes = 16;
std::uint32_t head_word(std::span<const std::uint8_t> blk, WordOrder o, int word);
void set_head_word(std::span<std::uint8_t> blk, WordOrder o, int word, std::uint32_t v);

// Checksum of a block: paramLen / 4 words with the checkSum word taken as 0.
// Returns false when those words do not lie inside `blk`.
bool block_sum(std::span<const std::uint8_t> blk, WordOrder o, std::uint32_t* sum);
bool block_check(std::span<const std::uint8_t> blk, WordOrder o);
// Stores the block's checksum; false (nothing written) when paramLen reaches
// past `blk`.
bool block_seal(std::span<std::uint8_t> blk, WordOrder o);

// Mailbox cell k of a frame buffer, so that cells carry word values whichever
// order the side keeps.
std::uint16_t get_cell(std::span<const std::uint8_t> buf, WordOrder o, std::size_t k);
void put_cell(std::span<std::uint8_t> buf, WordOrder o, std::size_t k, std::uint16_t v);

}  // namespace r582

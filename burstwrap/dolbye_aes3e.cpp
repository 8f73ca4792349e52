/*
 * Packs pairs of 32-bit samples into AES3-style subframes with V, U, C and F bits behind a
 * four-byte data header. The state must go through DolbyEAES3E_Init once, then
 * DolbyEAES3E_CheckEncode hands over the addresses and pair count that DolbyEAES3E_Encode works
 * on. The channel-status fields are turned into 192 single bits per channel, and each pair carries
 * one of them per subframe. The position in that 192-frame block is kept in the state, so a block
 * can run across several calls.
 */
#include "burstwrap/dolbye_aes3e.h"

#include <cstring>

#include "burstwrap/bw_framework.h"

namespace {


// Mirrors a byte by swapping nibbles, then bit pairs, then single bits: 0x01 becomes 0x10, 0x40
// and finally 0x80.
constexpr std::uint8_t rev8(std::uint8_t b) {
    b = static_cast<std::uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<std::uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return static_cast<std::uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// Channel-status bits are numbered as AES3 does: bit 0 of a byte is sent
// first. A field of n bits starting at bit s is written with its most
// significant bit at s, the order the standard lists the bits in.
void put_field(std::uint8_t* block, unsigned s, unsigned n, std::uint32_t v) {
    // Example: value 1 in the two bits from 6 clears bit 6 and sets bit 7, so it adds 0x80 to byte
    // 0.
    for (unsigned i = 0; i < n; ++i) {
        unsigned bit = s + i;
        std::uint8_t m = static_cast<std::uint8_t>(1u << (bit % 8));
        if ((v >> (n - 1 - i)) & 1) block[bit / 8] |= m;
        else block[bit / 8] &= static_cast<std::uint8_t>(~m);
    }
}

// One sample pair: subframe a then b, each audio LSB first followed by its
// V, U, C, F bits, packed into bytes most significant bit first.
void pack_pair(std::uint8_t* out, unsigned width, std::uint32_t a, std::uint32_t b,
               std::uint8_t vucf_a, std::uint8_t vucf_b) {
    // 64 bits are enough: the widest pair, at 24 bits, takes 2 * (24 + 4) = 56.
    std::uint64_t acc = 0;
    auto push_audio = [&](std::uint32_t s) {
        for (unsigned i = 0; i < width; ++i) acc = acc << 1 | ((s >> i) & 1);
    };
    push_audio(a);
    acc = acc << 4 | (vucf_a & 0xF);
    push_audio(b);
    acc = acc << 4 | (vucf_b & 0xF);
    // Widths 16, 20 and 24 give exactly 5, 6 and 7 bytes. bytes_per_pair must return the same
    // numbers, since the encoder advances its output by them.
    unsigned bytes = (2 * (width + 4)) / 8;
    for (unsigned i = 0; i < bytes; ++i)
        out[i] = static_cast<std::uint8_t>(acc >> (8 * (bytes - 1 - i)));
}

std::uint32_t bytes_per_pair(std::uint32_t word_mode) { return 5 + word_mode; }

}  // namespace

extern "C" {


std::uint32_t DolbyEAES3E_GetASSize() { return DOLBYE_AES3E_STATE_SIZE; }

// Only marks the set-up as pending, because the word width is not known until the first
// DolbyEAES3E_CheckEncode.
void DolbyEAES3E_Init(DolbyEAES3E_struct* s) {
    std::memset(s, 0, sizeof *s);
    s->encode = DolbyEAES3E_Encode;
    s->check_encode = DolbyEAES3E_CheckEncode;
    s->need_init = 1;
    s->frames = 0;
}

// Sets fields only; DolbyEAES3E_Encode turns them into bits. With these defaults byte 0 of the
// block becomes 0x83: bits 0 and 1 from the two flags, bit 7 from the sample rate.
void DolbyEAES3E_Initilize_cbytes(DolbyEAES3E_struct* s) {
    for (auto& c : s->ch) {
        c.fields = DolbyEAES3E_cs_fields{};
        c.fields.professional = 1;
        c.fields.non_audio = 1;
        c.fields.sample_freq = 1;  // 48 kHz
    }
}

// header_len must match the four bytes that DolbyEAES3E_Pack_DataHeader writes.
void DolbyEAES3E_Initilize(DolbyEAES3E_struct* s, std::uint32_t word_mode) {
    s->word_mode = word_mode;
    s->bytes_per_pair = bytes_per_pair(word_mode);
    s->groups = 1;
    s->cs_blocks = 2;
    s->num_channels_code = 0;
    s->channel_id = 0;
    s->header_len = 4;
    s->compensatedNum = 0;
    DolbyEAES3E_Initilize_cbytes(s);
    s->need_init = 0;
}

// A word mode above 2 is refused before the state is touched. After the first accepted call a new
// width changes just the packing, so the block position and channel status carry on.
std::int32_t DolbyEAES3E_CheckEncode(DolbyEAES3E_struct* s, const DolbyEAES3E_params* p) {
    if (p->word_mode > 2) return -1;
    if (s->need_init) {
        DolbyEAES3E_Initilize(s, p->word_mode);
    } else if (p->word_mode != s->word_mode) {
        // The input's word width changed: the packing follows it.
        s->word_mode = p->word_mode;
        s->bytes_per_pair = bytes_per_pair(p->word_mode);
    }
    s->pairs = p->pairs;
    s->in_addr = p->in_addr;
    s->out_addr = p->out_addr;
    return 0;
}

// cbytes hold the first-sent bit in bit 0, so each byte is mirrored on its way into the table and
// the result is mirrored back. With n = 0 the result is 0xFF.
std::uint8_t DolbyEAES3E_crc8_count(const std::uint8_t* bytes, std::uint32_t n) {
    std::uint8_t crc = 0xFF;
    for (std::uint32_t i = 0; i < n; ++i) crc = DolbyEAES3E_crc8_table[crc ^ rev8(bytes[i])];
    return rev8(crc);
}

void DolbyEAES3E_Pack_cbytes(DolbyEAES3E_channel* c) {
    std::uint8_t* b = c->cbytes;
    const DolbyEAES3E_cs_fields& f = c->fields;
    // Bits that no field covers, such as bit 34, stay zero through this clear.
    std::memset(b, 0, 24);
    put_field(b, 0, 1, f.professional);
    put_field(b, 1, 1, f.non_audio);
    put_field(b, 2, 3, f.emphasis);
    put_field(b, 5, 1, f.lock);
    put_field(b, 6, 2, f.sample_freq);
    put_field(b, 8, 4, f.channel_mode);
    put_field(b, 12, 4, f.user_mgmt);
    put_field(b, 16, 3, f.aux_use);
    put_field(b, 19, 3, f.word_length);
    put_field(b, 22, 2, f.alignment);
    put_field(b, 24, 8, f.multichannel);
    put_field(b, 32, 2, f.reference);
    put_field(b, 35, 4, f.sampling_frequency);
    put_field(b, 39, 1, f.scaling);
    std::memcpy(b + 6, f.origin, 4);
    std::memcpy(b + 10, f.destination, 4);
    put_field(b, 112, 32, f.local_address);
    put_field(b, 144, 32, f.time_of_day);
    b[22] = f.reliability;
    // Must come last, as the checksum covers bytes 0 to 22.
    b[23] = DolbyEAES3E_crc8_count(b, 23);
    // One array entry per frame of the block: entry 10 is bit 2 of byte 1.
    for (unsigned n = 0; n < 192; ++n) c->cbits[n] = (b[n / 8] >> (n % 8)) & 1;
}

// V lands in bit 3 and F in bit 0, so pack_pair sends V first. C and F set together give 3, C
// alone gives 2.
std::uint8_t DolbyEAES3E_Pack_vucf(std::uint8_t v, std::uint8_t u, std::uint8_t c, std::uint8_t f) {
    return static_cast<std::uint8_t>((v & 1) << 3 | (u & 1) << 2 | (c & 1) << 1 | (f & 1));
}

void DolbyEAES3E_Pack_16bit(std::uint8_t* out, std::uint32_t a, std::uint32_t b, std::uint8_t va,
                            std::uint8_t vb) {
    pack_pair(out, 16, a, b, va, vb);
}
void DolbyEAES3E_Pack_20bit(std::uint8_t* out, std::uint32_t a, std::uint32_t b, std::uint8_t va,
                            std::uint8_t vb) {
    pack_pair(out, 20, a, b, va, vb);
}
void DolbyEAES3E_Pack_24bit(std::uint8_t* out, std::uint32_t a, std::uint32_t b, std::uint8_t va,
                            std::uint8_t vb) {
    pack_pair(out, 24, a, b, va, vb);
}

// Size sits in bits 31 to 16, channel code in 15 and 14, id in 13 to 6, word mode in 5 and 4. A
// payload of 13440 bytes in word mode 2, with the other fields zero, gives 34 80 00 20 in hex.
void DolbyEAES3E_Pack_DataHeader(std::uint8_t* out, std::uint32_t packet_size, std::uint32_t nch,
                                 std::uint32_t channel_id, std::uint32_t word_mode) {
    std::uint32_t h = (packet_size & 0xFFFF) << 16 | (nch & 3) << 14 | (channel_id & 0xFF) << 6 |
                      (word_mode & 3) << 4;
    out[0] = static_cast<std::uint8_t>(h >> 24);
    out[1] = static_cast<std::uint8_t>(h >> 16);
    out[2] = static_cast<std::uint8_t>(h >> 8);
    out[3] = static_cast<std::uint8_t>(h);
}

// Keeps the tail of the input for the start of the next call: with compensatedNum 2 and 5 pairs,
// pairs 3 and 4 go to slots 0 and 1.
void DolbyEAES3E_save_compensated_sample(DolbyEAES3E_struct* s, const std::uint8_t* words,
                                         std::uint32_t pairs) {
    std::uint32_t keep = s->compensatedNum < pairs ? s->compensatedNum : pairs;
    for (std::uint32_t i = 0; i < keep; ++i)
        std::memcpy(s->compensated[i], words + 8 * (pairs - keep + i), 8);
}

std::int32_t DolbyEAES3E_Encode(DolbyEAES3E_struct* s) {
    BW_ASSERT(s->groups <= (DOBLYE_AES3E_MAX_CHANNELS >> 1),
              " p_aes3e_struct->groups <= (DOBLYE_AES3E_MAX_CHANNELS>>1) ");
    BW_ASSERT(s->compensatedNum <= AUDIO_DOLBYE_SAMPLE_COMPENSATE,
              " p_aes3e_struct->compensatedNum <= AUDIO_DOLBYE_SAMPLE_COMPENSATE ");
    auto* in = static_cast<const std::uint8_t*>(bw::chip_ptr(s->in_addr));
    auto* out = static_cast<std::uint8_t*>(bw::chip_ptr(s->out_addr));
    // On this return the sizes and counters still hold the values of the previous call.
    if (!in || !out) return -1;

    for (std::uint32_t g = 0; g < s->cs_blocks && g < DOBLYE_AES3E_MAX_CHANNELS; ++g)
        DolbyEAES3E_Pack_cbytes(&s->ch[g]);

    const unsigned width = 16 + 4 * s->word_mode;
    // Saved pairs from the last call go out ahead of the new input and count towards the payload.
    const std::uint32_t total = s->compensatedNum + s->pairs;
    s->payload_size = total * s->bytes_per_pair * s->groups;
    DolbyEAES3E_Pack_DataHeader(out, s->payload_size, s->num_channels_code, s->channel_id,
                                s->word_mode);
    std::uint8_t* o = out + s->header_len;
    std::uint32_t f = s->frame_pos;
    for (std::uint32_t i = 0; i < total; ++i) {
        std::uint32_t wa, wb;
        if (i < s->compensatedNum) {
            wa = s->compensated[i][0];
            wb = s->compensated[i][1];
        } else {
            std::uint32_t k = i - s->compensatedNum;
            std::memcpy(&wa, in + 8 * k, 4);
            std::memcpy(&wb, in + 8 * k + 4, 4);
        }
        // F is set only in subframe a of frame 0, which marks the start of a block. f must stay
        // below 192, as it indexes both cbits and vucf.
        s->vucf[f][0] = DolbyEAES3E_Pack_vucf(0, 0, s->ch[0].cbits[f], f == 0);
        s->vucf[f][1] = DolbyEAES3E_Pack_vucf(0, 0, s->ch[1].cbits[f], 0);
        // Samples sit in the top bits of their words: at width 20 the shift by 12 turns 0xABCDE000
        // into 0xABCDE.
        pack_pair(o, width, wa >> (32 - width), wb >> (32 - width), s->vucf[f][0], s->vucf[f][1]);
        o += s->bytes_per_pair;
        // From position 0, 200 pairs complete one block and leave position 8 for the next call.
        if (++f == 192) {
            f = 0;
            for (auto& c : s->ch) {
                std::memcpy(c.last_cbytes, c.cbytes, 24);
                std::memcpy(c.last_cbits, c.cbits, 192);
            }
            ++s->block_count;
        }
    }
    s->frame_pos = f;
    // Must follow the loop, which still reads the previously saved pairs.
    DolbyEAES3E_save_compensated_sample(s, in, s->pairs);
    ++s->frames;
    // Counts new input only, at two 4-byte words a pair; the saved pairs were counted in the call
    // that read them.
    s->in_consumed = s->pairs * 8;
    s->out_size = s->payload_size + s->header_len;
    return static_cast<std::int32_t>(s->out_size);
}

}  // extern "C"

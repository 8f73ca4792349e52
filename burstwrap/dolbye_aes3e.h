// Dolby E carried as AES3 sample pairs in a SMPTE 302M payload: 4-byte data
// header, then per sample pair both subframes' audio bits with their V, U, C
// and F bits.
#pragma once

#include <array>
#include <cstdint>

inline constexpr std::uint32_t DOBLYE_AES3E_MAX_CHANNELS = 2;
inline constexpr std::uint32_t AUDIO_DOLBYE_SAMPLE_COMPENSATE = 35;
inline constexpr std::uint32_t DOLBYE_AES3E_STATE_SIZE = 7412;

// Professional channel-status fields of one channel.
struct DolbyEAES3E_cs_fields {
    std::uint8_t professional, non_audio, emphasis, lock, sample_freq;  // byte 0
    std::uint8_t channel_mode, user_mgmt;                               // byte 1
    std::uint8_t aux_use, word_length, alignment;                       // byte 2
    std::uint8_t multichannel;                                          // byte 3
    std::uint8_t reference, sampling_frequency, scaling;                // byte 4
    std::uint8_t origin[4], destination[4];                             // bytes 6-13
    std::uint32_t local_address, time_of_day;                           // bytes 14-21
    std::uint8_t reliability;                                           // byte 22
};

struct DolbyEAES3E_channel {
    DolbyEAES3E_cs_fields fields;
    std::uint8_t cbytes[24];       // packed block, byte 23 the CRCC
    std::uint8_t cbits[192];       // bit n is bit n%8 of byte n/8 (first sent first)
    std::uint8_t last_cbytes[24];  // the last complete block
    std::uint8_t last_cbits[192];
};

struct DolbyEAES3E_params {
    std::uint32_t word_mode;  // 0: 16, 1: 20, 2: 24 bits
    std::uint32_t pairs;      // sample pairs of the burst period
    std::uint32_t in_addr;    // chip address of the burst's sample words
    std::uint32_t out_addr;   // chip address of the payload
};

struct DolbyEAES3E_struct;
using DolbyEAES3E_encode_fn = std::int32_t (*)(DolbyEAES3E_struct*);
using DolbyEAES3E_check_fn = std::int32_t (*)(DolbyEAES3E_struct*, const DolbyEAES3E_params*);

struct DolbyEAES3E_struct {
    DolbyEAES3E_encode_fn encode;
    DolbyEAES3E_check_fn check_encode;
    std::uint32_t need_init;
    std::uint32_t frames;
    std::uint32_t word_mode;
    std::uint32_t bytes_per_pair;  // per group
    std::uint32_t groups;          // channel pairs
    std::uint32_t cs_blocks;
    std::uint32_t num_channels_code;
    std::uint32_t channel_id;
    std::uint32_t frame_pos;  // within the 192-frame block
    std::uint32_t block_count;
    DolbyEAES3E_channel ch[DOBLYE_AES3E_MAX_CHANNELS];
    std::uint8_t vucf[192][DOBLYE_AES3E_MAX_CHANNELS];
    std::uint32_t compensated[AUDIO_DOLBYE_SAMPLE_COMPENSATE][2];
    std::uint32_t compensatedNum;
    std::uint32_t pairs;
    std::uint32_t in_addr, out_addr;
    std::uint32_t header_len;
    std::uint32_t payload_size;
    std::uint32_t out_size;
    std::uint32_t in_consumed;
};
static_assert(sizeof(DolbyEAES3E_struct) <= DOLBYE_AES3E_STATE_SIZE);

// AES3 CRCC generator x^8 + x^4 + x^3 + x^2 + 1, most significant bit first.
constexpr std::array<std::uint8_t, 256> DolbyEAES3E_make_crc8_table() {
    std::array<std::uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i;
        for (int b = 0; b < 8; ++b) c = (c & 0x80) ? ((c << 1) ^ 0x1D) : (c << 1);
        t[i] = static_cast<std::uint8_t>(c);
    }
    return t;
}
inline constexpr std::array<std::uint8_t, 256> DolbyEAES3E_crc8_table =
    DolbyEAES3E_make_crc8_table();

extern "C" {

std::uint32_t DolbyEAES3E_GetASSize();
void DolbyEAES3E_Init(DolbyEAES3E_struct* s);
std::int32_t DolbyEAES3E_CheckEncode(DolbyEAES3E_struct* s, const DolbyEAES3E_params* p);
void DolbyEAES3E_Initilize(DolbyEAES3E_struct* s, std::uint32_t word_mode);
void DolbyEAES3E_Initilize_cbytes(DolbyEAES3E_struct* s);
std::int32_t DolbyEAES3E_Encode(DolbyEAES3E_struct* s);

// Steps of one burst.
std::uint8_t DolbyEAES3E_crc8_count(const std::uint8_t* bytes, std::uint32_t n);
void DolbyEAES3E_Pack_cbytes(DolbyEAES3E_channel* c);
std::uint8_t DolbyEAES3E_Pack_vucf(std::uint8_t v, std::uint8_t u, std::uint8_t c, std::uint8_t f);
void DolbyEAES3E_Pack_16bit(std::uint8_t* out, std::uint32_t a, std::uint32_t b, std::uint8_t vucf_a,
                            std::uint8_t vucf_b);
void DolbyEAES3E_Pack_20bit(std::uint8_t* out, std::uint32_t a, std::uint32_t b, std::uint8_t vucf_a,
                            std::uint8_t vucf_b);
void DolbyEAES3E_Pack_24bit(std::uint8_t* out, std::uint32_t a, std::uint32_t b, std::uint8_t vucf_a,
                            std::uint8_t vucf_b);
void DolbyEAES3E_Pack_DataHeader(std::uint8_t* out, std::uint32_t packet_size, std::uint32_t nch,
                                 std::uint32_t channel_id, std::uint32_t word_mode);
void DolbyEAES3E_save_compensated_sample(DolbyEAES3E_struct* s, const std::uint8_t* words,
                                         std::uint32_t pairs);
}

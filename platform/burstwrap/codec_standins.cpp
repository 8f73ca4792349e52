/*
 * Fills a symbol table with codec entry points that do just enough for the plug-in to run. The
 * header functions read real sync headers into a FrameInfo, the init functions overwrite their
 * work area, and the mute encoders copy out a frame stored beforehand. The entries are plain
 * functions without an instance, so sizes, silent frames and fault knobs live in globals without a
 * lock. install_codecs() sets the sizes and registers the names, set_silent_frame() and
 * mute_knobs() steer the encoders, and reset_codecs() returns the globals to their defaults.
 */
#include "platform/burstwrap/codec_standins.h"

#include <cstring>
#include <string>

#include "burstwrap/codec_abi.h"

namespace plat::audio {
namespace {

using bw::FrameInfo;
using bw::MuteParams;

CodecSizes g_sizes;
std::vector<std::uint8_t> g_silence[3];
MuteKnobs g_knobs[3];

// The enumerator order is the index into g_silence, g_knobs and the size table in enc_init, so the
// three must change together.
int idx(Mute m) { return static_cast<int>(m); }

// An acmod without its own case goes into the low bits: 3 gives 0x3003.
std::uint32_t mode_of_acmod(unsigned acmod) {
    switch (acmod) {
        case 0: return 0x2403;
        case 1: return 0x1001;
        case 2: return 0x2003;
        case 7: return 0x501F;
        default: return 0x3000 | acmod;
    }
}

constexpr std::uint32_t kAc3Kbps[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                        192, 224, 256, 320, 384, 448, 512, 576, 640};
constexpr std::uint32_t kAc3Rates[3] = {48000, 44100, 32000};

// AC-3 and E-AC-3 sync frames.
int ac3_header(void*, const std::uint8_t* f, std::uint32_t n, FrameInfo* info) {
    // The highest byte read is f[6], so eight bytes cover both header layouts.
    if (n < 8 || f[0] != 0x0B || f[1] != 0x77) return -1;
    unsigned bsid = f[5] >> 3;
    // A bsid up to 10 means AC-3 syntax; 11 to 16 is read as E-AC-3 below, whose fields lie
    // elsewhere.
    if (bsid <= 10) {
        unsigned fscod = f[4] >> 6, frmsizecod = f[4] & 0x3F;
        // Codes come in pairs per bit rate, so 0 to 37 cover the 19 table entries and a higher one
        // would index past the table.
        if (fscod == 3 || frmsizecod > 37) return -1;
        std::uint32_t kbps = kAc3Kbps[frmsizecod / 2];
        // Frame length in 16-bit words. At 192 kbit/s (code 20) it is 384 words at 48 kHz and 576
        // at 32 kHz. At 44.1 kHz the division gives 417, and the odd code 21 adds one word to make
        // 418.
        std::uint32_t words = fscod == 0   ? kbps * 2
                              : fscod == 2 ? kbps * 3
                                           : kbps * 320 / 147 + (frmsizecod & 1);
        // The whole frame must be present, not just its header; the E-AC-3, MPEG and AAC paths ask
        // the same.
        if (n < 2 * words) return -1;
        *info = FrameInfo{kAc3Rates[fscod], mode_of_acmod(f[6] >> 5), kbps * 1000, fscod};
        return 0;
    }
    if (bsid > 16) return -1;
    // The 11-bit field holds the length in words less one: 383 means 768 bytes.
    std::uint32_t bytes = ((((f[2] & 7u) << 8) | f[3]) + 1) * 2;
    unsigned fscod = f[4] >> 6, blk = (f[4] >> 4) & 3, acmod = (f[4] >> 1) & 7;
    std::uint32_t rate = fscod == 3 ? kAc3Rates[blk] / 2 : kAc3Rates[fscod];
    // Codes 0 to 2 mean one to three blocks and 3 means six, each of 256 samples. The bit rate
    // follows from this: 768 bytes in six blocks at 48 kHz give 768 * 8 * 48000 / 1536 = 192000.
    unsigned blocks = fscod == 3 ? 6 : (blk == 3 ? 6 : blk + 1);
    if (n < bytes) return -1;
    *info = FrameInfo{rate, mode_of_acmod(acmod), bytes * 8 * rate / (blocks * 256), fscod};
    return 0;
}

// MPEG audio layer II.
int mpeg_header(void*, const std::uint8_t* f, std::uint32_t n, FrameInfo* info) {
    static constexpr std::uint32_t kV1[15] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
    static constexpr std::uint32_t kV2[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    static constexpr std::uint32_t kRates[3] = {44100, 48000, 32000};
    if (n < 4 || f[0] != 0xFF || (f[1] & 0xE0) != 0xE0) return -1;
    unsigned version = (f[1] >> 3) & 3, layer = (f[1] >> 1) & 3;
    unsigned bri = f[2] >> 4, sfi = (f[2] >> 2) & 3, mode = f[3] >> 6, pad = (f[2] >> 1) & 1;
    // Layer code 2 is layer II and version code 1 is reserved. Bit rate index 0 (free format) has
    // no length to compute, and 15 and rate index 3 would index past the tables.
    if (layer != 2 || version == 1 || bri == 0 || bri == 15 || sfi == 3) return -1;
    // Version code 3 is MPEG-1 at the full rate; code 2 halves it and code 0 quarters it.
    std::uint32_t rate = kRates[sfi] >> (version == 3 ? 0 : (version == 2 ? 1 : 2));
    std::uint32_t kbps = version == 3 ? kV1[bri] : kV2[bri];
    // A frame holds 1152 samples, hence 144 bytes per bit/s over the rate: 192 kbit/s at 48 kHz
    // gives 576 bytes, plus one if padded.
    std::uint32_t bytes = 144 * kbps * 1000 / rate + pad;
    if (n < bytes) return -1;
    static constexpr std::uint32_t kModes[4] = {0x2003, 0x2003, 0x2403, 0x1001};
    *info = FrameInfo{rate, kModes[mode], kbps * 1000, sfi};
    return 0;
}

// AAC in ADTS frames.
int aac_header(void*, const std::uint8_t* f, std::uint32_t n, FrameInfo* info) {
    static constexpr std::uint32_t kRates[12] = {96000, 88200, 64000, 48000, 44100, 32000,
                                                 24000, 22050, 16000, 12000, 11025, 8000};
    // The mask lets the MPEG version and CRC bits take either value but demands the sync bits and
    // a zero layer.
    if (n < 7 || f[0] != 0xFF || (f[1] & 0xF6) != 0xF0) return -1;
    unsigned sfi = (f[2] >> 2) & 0xF, ch = ((f[2] & 1u) << 2) | (f[3] >> 6);
    // The 13-bit frame length is spread over three bytes and includes the header, so a value under
    // 7 cannot be right.
    std::uint32_t len = ((f[3] & 3u) << 11) | (f[4] << 3) | (f[5] >> 5);
    if (sfi >= 12 || len < 7 || len > n) return -1;
    // Channel configurations 1, 2 and 6 give the same mode words as AC-3 acmods 1, 2 and 7.
    std::uint32_t mode = ch == 1 ? 0x1001 : ch == 2 ? 0x2003 : ch == 6 ? 0x501F : 0x3000 | ch;
    *info = FrameInfo{kRates[sfi], mode, len * 8 * kRates[sfi] / 1024, sfi};
    return 0;
}

// A parser's init claims its whole work area, so a short area shows.
template <std::uint32_t CodecSizes::*... Parts>
int touch_init(void* work) {
    // The listed parts are filled as one run. With the default sizes AACD_AAC_Init writes 4000 +
    // 6000 bytes, so the SBR area has to follow the AAC one directly.
    std::memset(work, 0xA5, (0 + ... + (g_sizes.*Parts)));
    return 0;
}

// The call is counted and its parameters are kept before any failure is decided, so a test can see
// what a refused init was given. A sample rate of 0 is refused.
template <Mute M>
int enc_init(void* work, const MuteParams* p) {
    static constexpr std::uint32_t CodecSizes::*kSize[3] = {&CodecSizes::aac_mute, &CodecSizes::ac3_mute,
                                                            &CodecSizes::mpeg_mute};
    ++g_knobs[idx(M)].inits;
    g_knobs[idx(M)].params = *p;
    if (g_knobs[idx(M)].fail_init || !p->sample_rate) return -1;
    std::memset(work, 0x5A, g_sizes.*kSize[idx(M)]);
    return 0;
}

template <Mute M>
int enc_check(void*, const std::uint8_t* pcm, std::uint32_t bytes) {
    if (g_knobs[idx(M)].fail_check) return -1;
    for (std::uint32_t i = 0; i < bytes; ++i)
        if (pcm[i]) return -1;  // a mute encoder is given silence
    return 0;
}

// Fails when no silent frame was set or it exceeds the room; then neither *n nor the encodes count
// changes.
template <Mute M>
int enc_encode(void*, const std::uint8_t*, std::uint8_t* out, std::uint32_t room, std::uint32_t* n) {
    const auto& s = g_silence[idx(M)];
    if (g_knobs[idx(M)].fail_encode || s.empty() || s.size() > room) return -1;
    std::memcpy(out, s.data(), s.size());
    *n = static_cast<std::uint32_t>(s.size());
    ++g_knobs[idx(M)].encodes;
    return 0;
}

// Stands behind names that only have to be found in the table.
int unused_entry() { return 0; }

// Reads g_sizes when called, so a later install_codecs() changes what functions already bound
// report.
template <std::uint32_t CodecSizes::*Size>
std::uint32_t get_size() {
    return g_sizes.*Size;
}

// The signature is lost here, so whoever looks the name up must cast back to the exact type.
template <typename Fn>
void* as_entry(Fn f) {
    return reinterpret_cast<void*>(f);
}

void add_all(SymbolTable& t, std::initializer_list<const char*> names) {
    for (const char* n : names) t.add(n, as_entry(&unused_entry));
}

}  // namespace

// Only adds or replaces names. A library installed earlier stays in the table even if its size is
// now 0.
void install_codecs(SymbolTable& t, const CodecSizes& sizes) {
    g_sizes = sizes;
    if (sizes.aac_lc) {
        add_all(t, {"AACD_AAC_Parser", "AACD_GetInfo"});
        t.add("AACD_AAC_Init", as_entry(&touch_init<&CodecSizes::aac_lc, &CodecSizes::sbr>));
        t.add("AACD_AAC_DecodeHead", as_entry(&aac_header));
        t.add("AACD_GetAsSize", as_entry(&get_size<&CodecSizes::aac_lc>));
    }
    if (sizes.sbr) {
        add_all(t, {"AACD_SBR_Init", "AACD_SBR_Parser"});
        t.add("AACD_SBR_GetAsSize", as_entry(&get_size<&CodecSizes::sbr>));
    }
    if (sizes.ac3) {
        add_all(t, {"mips_sai_ddplus_parser", "mips_sai_ddplus_getInfo", "mips_sai_ddplus_process",
                    "mips_sai_ddplus_bypass_update", "mips_sai_ddplus_close"});
        t.add("mips_sai_ddplus_init", as_entry(&touch_init<&CodecSizes::ac3>));
        t.add("mips_sai_ddplus_decodeheader", as_entry(&ac3_header));
        t.add("mips_sai_ddplus_getAsSize", as_entry(&get_size<&CodecSizes::ac3>));
    }
    if (sizes.mpeg) {
        add_all(t, {"mips_sai_mpeg2l2_Parser", "mips_sai_mpeg2l2_GetInfo", "mips_sai_mpeg2l2_Decode",
                    "mips_sai_mpeg2l2_UpdateInputParams", "mips_sai_mpeg2l2_UpdateOutputParams",
                    "mips_sai_mpeg2l2_close"});
        t.add("mips_sai_mpeg2l2_init", as_entry(&touch_init<&CodecSizes::mpeg>));
        t.add("mips_sai_mpeg2l2_decoderheader", as_entry(&mpeg_header));
        t.add("mips_sai_mpeg2l2_GetASSize", as_entry(&get_size<&CodecSizes::mpeg>));
    }
    struct Enc {
        const char* prefix;
        // Kept apart from the prefix because the spelling differs: GetAsSize for two encoders,
        // GetASSize for the MPEG one.
        const char* size_name;
        std::uint32_t size;
        void *init, *check, *encode, *get_size;
    };
    const Enc encs[] = {
        {"AACE_", "AACE_GetAsSize", sizes.aac_mute, as_entry(&enc_init<Mute::kAac>),
         as_entry(&enc_check<Mute::kAac>), as_entry(&enc_encode<Mute::kAac>),
         as_entry(&get_size<&CodecSizes::aac_mute>)},
        {"DDPE_", "DDPE_GetAsSize", sizes.ac3_mute, as_entry(&enc_init<Mute::kAc3>),
         as_entry(&enc_check<Mute::kAc3>), as_entry(&enc_encode<Mute::kAc3>),
         as_entry(&get_size<&CodecSizes::ac3_mute>)},
        {"MPG2_Enc_", "MPG2_Enc_GetASSize", sizes.mpeg_mute, as_entry(&enc_init<Mute::kMpeg>),
         as_entry(&enc_check<Mute::kMpeg>), as_entry(&enc_encode<Mute::kMpeg>),
         as_entry(&get_size<&CodecSizes::mpeg_mute>)},
    };
    for (const Enc& e : encs) {
        if (!e.size) continue;
        std::string p = e.prefix;
        t.add(p + "Init", e.init);
        t.add(p + "CheckEncode", e.check);
        t.add(p + "Encode", e.encode);
        t.add(p + "GetInfo", as_entry(&unused_entry));
        t.add(p + "UpdateOutputParams", as_entry(&unused_entry));
        t.add(p + "Close", as_entry(&unused_entry));
        t.add(e.size_name, e.get_size);
    }
}

void set_silent_frame(Mute m, std::vector<std::uint8_t> frame) { g_silence[idx(m)] = std::move(frame); }

// The reference stays valid across reset_codecs(), which assigns the knobs in place.
MuteKnobs& mute_knobs(Mute m) { return g_knobs[idx(m)]; }

// Sizes return to their defaults, not to 0, and names already in a symbol table stay there.
void reset_codecs() {
    g_sizes = CodecSizes{};
    for (auto& k : g_knobs) k = MuteKnobs{};
    for (auto& s : g_silence) s.clear();
}

}  // namespace plat::audio

// Test side of the plug-in: fixtures, burst streams built word by word, and
// a framework rig with the codec stand-ins installed.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "burstwrap/bw_record.h"
#include "burstwrap/iec_enc.h"
#include "platform/burstwrap/audio_framework.h"
#include "platform/burstwrap/codec_standins.h"

namespace bwtest {

using Bytes = std::vector<std::uint8_t>;
using Words = std::vector<std::uint32_t>;

inline Bytes read_fixture(const std::string& name) {
    std::ifstream in(std::string(R582_BW_VECTORS) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// 16-bit little-endian words of a fixture as the framework's 32-bit words.
inline Words words_of_s16le(const Bytes& b) {
    Words w(b.size() / 2);
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = std::uint32_t(b[2 * i] | b[2 * i + 1] << 8) << 16;
    return w;
}

// One burst as the harness knows it, independent of the plug-in.
struct Burst {
    std::uint32_t pc;      // 16-bit burst info
    std::uint32_t length;  // Pd as written (bits, or bytes for IEC E-AC-3)
    Bytes payload;
    std::uint32_t frames;  // sample frames to the next burst
};

// Bursts of a 16-bit stream (32-bit words holding value << 16).
inline std::vector<Burst> split_bursts(const Words& w) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i + 3 < w.size(); ++i)
        if (w[i] == 0xF8720000 && w[i + 1] == 0x4E1F0000) at.push_back(i);
    std::vector<Burst> out;
    for (std::size_t k = 0; k < at.size(); ++k) {
        std::size_t i = at[k], end = k + 1 < at.size() ? at[k + 1] : w.size();
        Burst b{w[i + 2] >> 16, w[i + 3] >> 16, {}, std::uint32_t((end - i) / 2)};
        std::uint32_t bytes = (b.pc & 0x1F) == 21 ? b.length : b.length / 8;
        for (std::uint32_t n = 0; n < bytes; ++n) {
            std::uint32_t v = w[i + 4 + n / 2] >> 16;
            b.payload.push_back(std::uint8_t(n % 2 ? v : v >> 8));
        }
        out.push_back(std::move(b));
    }
    return out;
}

inline std::uint32_t pa_of(unsigned width) {
    return width == 16 ? 0xF8720000 : width == 20 ? 0x6F872000 : 0x96F87200;
}
inline std::uint32_t pb_of(unsigned width) {
    return width == 16 ? 0x4E1F0000 : width == 20 ? 0x54E1F000 : 0xA54E1F00;
}

// Appends one burst of `frames` sample frames in the given word width: the
// payload's bits most significant first in width-bit samples.
inline void put_burst(Words& w, unsigned width, std::uint32_t pc, std::uint32_t length,
                      const Bytes& payload, std::uint32_t frames) {
    std::size_t start = w.size();
    w.push_back(pa_of(width));
    w.push_back(pb_of(width));
    w.push_back(pc << 16);
    w.push_back(length << (32 - width));
    std::uint64_t acc = 0;
    unsigned n = 0;
    for (std::uint8_t byte : payload) {
        acc = acc << 8 | byte;
        n += 8;
        while (n >= width) {
            n -= width;
            w.push_back(std::uint32_t(acc >> n) << (32 - width));
            acc &= (1ull << n) - 1;
        }
    }
    if (n) w.push_back(std::uint32_t(acc << (width - n)) << (32 - width));
    w.resize(start + 2 * frames, 0);
}

// A null burst header with length 0 (skipped as 16 bytes): closes a stream
// so that its last burst is confirmed.
inline void put_terminator(Words& w, unsigned width = 16) {
    w.push_back(pa_of(width));
    w.push_back(pb_of(width));
    w.push_back(0);
    w.push_back(0);
}

inline Words repack(const std::vector<Burst>& bursts, unsigned width) {
    Words w;
    for (const Burst& b : bursts) put_burst(w, width, b.pc, b.length, b.payload, b.frames);
    put_terminator(w, width);
    return w;
}

// Frames of an ADTS stream.
inline std::vector<Bytes> adts_frames(const Bytes& es) {
    std::vector<Bytes> out;
    for (std::size_t i = 0; i + 7 <= es.size();) {
        std::size_t n = ((es[i + 3] & 3u) << 11) | (es[i + 4] << 3) | (es[i + 5] >> 5);
        out.emplace_back(es.begin() + i, es.begin() + i + n);
        i += n;
    }
    return out;
}

// The framework with the codec stand-ins and ffmpeg's silent frames.
struct Rig {
    explicit Rig(plat::audio::CodecSizes sizes = {}) {
        using plat::audio::Mute;
        plat::audio::reset_codecs();
        plat::audio::install_codecs(fw.symbols(), sizes);
        plat::audio::set_silent_frame(Mute::kAc3, read_fixture("silence.ac3"));
        plat::audio::set_silent_frame(Mute::kMpeg, read_fixture("silence.mp2"));
        plat::audio::set_silent_frame(Mute::kAac, read_fixture("silence.aac"));
    }
    std::uint32_t f(std::uint32_t off) const { return fw.field(off); }
    std::vector<plat::audio::EncodeCall> run(const Words& w) {
        fw.feed_words(w);
        return fw.run();
    }
    plat::audio::AudioFramework fw;
};

// Output of the calls that produced bytes, frame by frame.
inline std::vector<Bytes> outputs(const std::vector<plat::audio::EncodeCall>& calls) {
    std::vector<Bytes> out;
    for (const auto& c : calls)
        if (c.produced) out.push_back(c.out);
    return out;
}

inline Bytes concat(const std::vector<Bytes>& v) {
    Bytes out;
    for (const auto& b : v) out.insert(out.end(), b.begin(), b.end());
    return out;
}

}  // namespace bwtest

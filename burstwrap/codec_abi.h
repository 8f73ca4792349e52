// Calling convention the plug-in expects of the chip maker's codec libraries
// it binds by name: frame-header parsers and the encoders of mute frames.
#pragma once

#include <cstdint>

namespace bw {

// What a parser reads from one frame header.
struct FrameInfo {
    std::uint32_t sample_rate;       // Hz
    std::uint32_t channel_mode;      // 0x1001 mono, 0x2003 stereo, 0x2403 dual mono, 0x501F 3/2 ...
    std::uint32_t bit_rate;          // bit/s as measured from the frame
    std::uint32_t sample_rate_code;  // the stream's own code
};

// What a mute encoder is set up with.
struct MuteParams {
    std::uint32_t sample_rate;
    std::uint32_t channels;
    std::uint32_t bit_rate;
};

using GetSizeFn = std::uint32_t (*)();
using InitFn = int (*)(void* work);
using HeaderFn = int (*)(void* work, const std::uint8_t* frame, std::uint32_t bytes, FrameInfo* info);
using EncInitFn = int (*)(void* work, const MuteParams* params);
using EncCheckFn = int (*)(void* work, const std::uint8_t* pcm, std::uint32_t bytes);
using EncEncodeFn = int (*)(void* work, const std::uint8_t* pcm, std::uint8_t* out, std::uint32_t room,
                            std::uint32_t* produced);

}  // namespace bw

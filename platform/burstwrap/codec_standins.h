// Stand-ins of the chip maker's codec libraries the plug-in binds by name:
// frame-header parsers for AC-3/E-AC-3, MPEG audio and ADTS AAC, and mute
// encoders that emit a silent frame made beforehand by a real encoder.
#pragma once

#include <cstdint>
#include <vector>

#include "burstwrap/codec_abi.h"
#include "platform/burstwrap/audio_framework.h"

namespace plat::audio {

// Work sizes the libraries report; 0 leaves a library out of the table.
struct CodecSizes {
    std::uint32_t aac_lc = 4000, sbr = 6000, ac3 = 9000, mpeg = 7000;
    std::uint32_t aac_mute = 20000, ac3_mute = 12000, mpeg_mute = 8000;
};

enum class Mute { kAac, kAc3, kMpeg };

// Fault knobs of a mute encoder stand-in, and what it was given.
struct MuteKnobs {
    bool fail_init = false, fail_check = false, fail_encode = false;
    int encodes = 0;  // silent frames made
    int inits = 0;
    bw::MuteParams params{};  // the settings of the last init
};

// Registers every entry name of the libraries whose size is not 0.
void install_codecs(SymbolTable& t, const CodecSizes& sizes = {});
void set_silent_frame(Mute m, std::vector<std::uint8_t> frame);
MuteKnobs& mute_knobs(Mute m);
void reset_codecs();

}  // namespace plat::audio

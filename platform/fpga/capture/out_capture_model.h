// Output picture capture of the card FPGA on the FPGA model: per output
// port, arming (0x310 + 2p: codec + 2, then codec) captures the first bytes
// of the next coded picture of the port's output stream; status (0x370),
// byte index and data (0x340, 0x3A0) and the picture's packet count (0x3D0)
// read it back. The H.264 capture keeps only the NAL unit types written to
// 0xA30-0xA38.
//
// The captured bytes begin right after the picture's first start code: an
// MPEG-2 capture with the start-code value (B3 sequence header, B8 GOP or
// 00 picture), an H.264 capture with the first kept unit's NAL header; later
// units keep their 00 00 01.
//
// Register state sits in the model's extension area; the pictures each port
// sends, and the log of completed captures, belong to the installing
// process (like the hooks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/fpga/fpga_model.h"

namespace r582::plat {

inline constexpr std::uint32_t kOutCapMode = 0x310;
inline constexpr std::uint32_t kOutCapIndex = 0x340;
inline constexpr std::uint32_t kOutCapStatus = 0x370;
inline constexpr std::uint32_t kOutCapData = 0x3A0;
inline constexpr std::uint32_t kOutFramePkts = 0x3D0;
inline constexpr std::uint32_t kOutNalTypes = 0xA30;  // five registers
inline constexpr int kOutCapPorts = 24;
inline constexpr std::size_t kOutCapBytes = 1024;  // most one capture holds

struct OutCapPortState {
    std::uint8_t codec;         // 0 MPEG-2, 1 H.264, as last armed
    std::uint8_t cleared;       // codec + 2 seen since the last arm
    std::uint8_t ready;
    std::uint8_t hold;          // fault: arming completes no capture
    std::uint16_t len;          // captured bytes
    std::uint16_t index;
    std::uint16_t packets;
    std::uint16_t len_override; // fault: the status reports this length (0: off)
    std::uint32_t arms;
    std::uint32_t captures;
    std::uint32_t reads_past_end;  // data reads at an index >= len
    std::uint32_t next_picture;
    std::uint8_t bytes[kOutCapBytes];
};

struct OutCaptureState {
    std::uint32_t magic;
    std::uint16_t limit;  // bytes one capture takes (at most kOutCapBytes)
    OutCapPortState port[kOutCapPorts];
};
// Its room: the first half of the pictures-and-PCR region.
inline constexpr ext::Region kOutCaptureRegion{ext::kPicturesAndPcr.offset, ext::kPicturesAndPcr.bytes / 2};
static_assert(sizeof(OutCaptureState) <= kOutCaptureRegion.bytes);

// What the FPGA captures of one coded picture (an access unit with its
// start codes) when armed for `codec`, at most `limit` bytes.
std::vector<std::uint8_t> out_capture_bytes(int codec, std::span<const std::uint8_t> picture,
                                            std::span<const std::uint16_t> nal_types, std::size_t limit);
// Transport packets a coded picture of `bytes` occupies (PES header included).
constexpr std::uint16_t out_picture_packets(std::size_t bytes) {
    std::size_t n = (bytes + 14 + 183) / 184;
    return n > 0xFFFF ? 0xFFFF : std::uint16_t(n);
}

// One completed capture, as the card can read it.
struct OutCapture {
    std::vector<std::uint8_t> bytes;
    std::uint16_t packets;
};

class OutCaptureModel {
public:
    // Installs the capture registers on this process's model object.
    static std::shared_ptr<OutCaptureModel> install(FpgaModel& m);

    // The coded pictures (access units) port p sends, in a loop.
    void set_pictures(int port, std::vector<std::vector<std::uint8_t>> pictures);
    void set_limit(std::uint16_t bytes);
    void set_hold(int port, bool on);
    void set_len_override(int port, std::uint16_t len);
    OutCapPortState port(int p);
    // Captures completed on port p since install, oldest first.
    std::vector<OutCapture> captures(int port);

private:
    explicit OutCaptureModel(FpgaModel& m) : m_(m) {}
    OutCaptureState& st();
    void arm(int port, int codec);

    FpgaModel& m_;
    std::vector<std::vector<std::uint8_t>> pictures_[kOutCapPorts];
    std::vector<OutCapture> log_[kOutCapPorts];
};

// Splits an elementary stream into coded pictures: MPEG-2 (codec 0) at each
// sequence header, GOP or picture start code that follows a picture; H.264
// (codec 1) at each access unit delimiter, SPS or PPS that follows a slice,
// and at each slice whose first_mb_in_slice is 0 after a slice.
std::vector<std::vector<std::uint8_t>> split_pictures(int codec, std::span<const std::uint8_t> es);

}  // namespace r582::plat

/*
 * Acts as the chip's firmware for board functions: it reads configurations as words and answers by
 * writing big-endian words into the status part that follows them. accept only judges a
 * configuration and changes nothing; applied acts on it, either computing a loudness or collecting
 * bit-file chunks until the file is complete and program can check it. booted puts the status
 * words, FPGA versions and upload back to their starting values. The free functions build bit
 * files that program takes and install them on disk. The model's own fields have no lock, so calls
 * into it must not overlap.
 */
#include "platform/chip/sim/sim_board.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/common/fileroot.h"
#include "protocol/chip/cw_structs.h"
#include "protocol/r582_wire.h"

namespace r582::plat::sim {
namespace {

constexpr std::uint32_t kSYS = cw_tag("SYS"), kAPP = cw_tag("APP"), kFUD = cw_tag("FUD"), kI2C = cw_tag("I2C");
// Also the floor of measure, so a very small gain cannot report less than this.
constexpr float kSilence = -70.0f;  // what a measurement of no signal gives

// off is a byte offset, as the cw_ constants give it. A configuration shorter than the field reads
// as 0 instead of running past the end.
std::uint32_t word(const std::vector<std::uint32_t>& w, std::size_t off) {
    return off / 4 < w.size() ? w[off / 4] : 0;
}

}  // namespace

// A smaller size is raised to 16, the length of the header that program insists on. Bytes 9 to 11
// stay 0.
std::vector<std::uint8_t> fpga_bit_file(char which, std::uint32_t version, std::size_t size) {
    std::vector<std::uint8_t> b(std::max<std::size_t>(size, 16), 0);
    std::memcpy(b.data(), kFpgaBitMagic, 8);
    b[8] = std::uint8_t(which);
    r582::store_u32(b.data() + 12, r582::WordOrder::big, version);
    // The payload depends on which, so the two files differ beyond their headers: for 'I' (73)
    // byte 16 is 16 * 13 + 73 = 281, stored as 25.
    for (std::size_t i = 16; i < b.size(); ++i) b[i] = std::uint8_t(i * 13 + std::uint8_t(which));
    return b;
}

// Stops at the first failure and leaves the files already written in place.
int install_fpga_files(const std::string& root, std::uint32_t in_version, std::uint32_t out_version) {
    auto write = [&](const std::string& path, const void* data, std::size_t n) {
        if (make_dirs(path.substr(0, path.rfind('/'))) != 0) return -1;
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) return -1;
        bool ok = std::fwrite(data, 1, n, f) == n;
        // fclose comes first in the condition so that the file is closed even after a short write;
        // its own failure, such as a late flush error, counts too.
        return std::fclose(f) == 0 && ok ? 0 : -1;
    };
    char ver[64];
    int n = std::snprintf(ver, sizeof ver, "0x%04X\n0x%04X\n", in_version, out_version);
    auto in = fpga_bit_file('I', in_version, 9000), out = fpga_bit_file('O', out_version, 7000);
    if (write(root + "/opt/autorun/dud/do7753/bin/fpga_ver/fpga_ver.ini", ver, std::size_t(n))) return -1;
    if (write(root + "/opt/autorun/dud/do7753/fpga_in.bin", in.data(), in.size())) return -1;
    return write(root + "/opt/autorun/dud/do7753/fpga_out.bin", out.data(), out.size());
}

// The status part starts config_size bytes after the instance's address. An address of 0 means
// there is no such instance, and the write is dropped.
void SimBoardModel::set_status(std::uint32_t tag, std::uint32_t index, std::size_t off, std::uint32_t v) {
    if (std::uint32_t a = layout_.addr(tag, index)) chip_.mem_set_be32(a + layout_.config_size(tag) + std::uint32_t(off), v);
}

void SimBoardModel::force_loudness(std::uint32_t app, std::optional<std::uint32_t> w) {
    if (w) {
        forced_[app] = *w;
        set_status(kAPP, app, cw_app::s_u32Loudness, *w);
    } else {
        // The forced word stays in the status until the next applied configuration or boot
        // measures again.
        forced_.erase(app);
    }
}

// Needed after each chip reset, which clears the memory and registers written here. The loudness
// is the base at 0 dB unless forced. The count of programmings and the last programmed files are
// kept.
void SimBoardModel::booted() {
    set_status(kSYS, 0, cw_sys::s_u32LogoAssetBase, set_.logo_base);
    set_status(kSYS, 0, cw_sys::s_u32LogoAssetSize, set_.logo_size);
    for (std::uint32_t i = 0; i < layout_.count(kAPP); ++i) {
        auto f = forced_.find(i);
        auto b = base_.find(i);
        float l = b != base_.end() ? b->second : set_.base_loudness;
        set_status(kAPP, i, cw_app::s_u32Loudness, f != forced_.end() ? f->second : sim_float_bits(l));
    }
    version_[0] = set_.fpga_version[0];
    version_[1] = set_.fpga_version[1];
    upload_ = {};
    chip_.reg_poke(kRegDriveStrength, kDriveStrengthReset);
}

// Updates and version queries go over the board's bus, which must be
// enabled; chunks must fit.
bool SimBoardModel::accept(std::uint32_t tag, std::uint32_t, const std::vector<std::uint32_t>& cfg) {
    // Only FUD configurations can be refused; so can none of its commands outside the program and
    // query range.
    if (tag != kFUD) return true;
    std::uint32_t cmd = word(cfg, cw_fud::c_u32Command);
    if (cmd < cw_fud::kProgramInput || cmd > cw_fud::kQueryOutput) return true;
    std::uint32_t i2c = layout_.addr(kI2C, 0);
    if (!i2c || chip_.mem_be32(i2c + std::uint32_t(cw_i2c::c_u32Enable)) != 1) return false;
    if (cmd == cw_fud::kProgramInput || cmd == cw_fud::kProgramOutput) {
        std::uint32_t n = word(cfg, cw_fud::c_u32ChunkSize), total = word(cfg, cw_fud::c_u32FileSize);
        // A chunk counting more bytes than the file has left is refused.
        const int which = cmd == cw_fud::kProgramInput ? 0 : 1;
        // The same test as in chunk, negated: an upload goes on only for the same FPGA and total
        // while bytes are missing. Otherwise this chunk starts a new file and may count up to the
        // whole total. With 9000 bytes in total and 8900 received, a chunk of 100 passes and one
        // of 101 is refused.
        const bool going_on = upload_.which == which && upload_.total == total && upload_.bytes.size() < total;
        const std::size_t left = total - (going_on ? upload_.bytes.size() : 0);
        return n > 0 && n <= cw_fud::kChunkBytes && total > 0 && n <= left;
    }
    return true;
}

// Loudness the instance measures: its base plus the gain it was given.
void SimBoardModel::measure(std::uint32_t app, std::uint32_t mantissa, std::uint32_t exponent) {
    if (forced_.count(app)) return;
    auto b = base_.find(app);
    double base = b != base_.end() ? b->second : set_.base_loudness;
    // A post-processor never given a volume works at unity.
    double v = mantissa ? std::ldexp(double(mantissa) / double(1u << 30), int(exponent) - 127) : 1.0;
    float l = v > 0 ? float(base + 20.0 * std::log10(v)) : kSilence;
    set_status(kAPP, app, cw_app::s_u32Loudness, sim_float_bits(std::max(l, kSilence)));
}

// Checks the complete upload, header first and then the letter of the target FPGA. A forced result
// replaces the outcome of both checks. Each attempt is counted, but only a success changes the
// version and the kept file.
std::uint32_t SimBoardModel::program(int which) {
    const std::vector<std::uint8_t>& b = upload_.bytes;
    std::uint32_t result = cw_fud::kResultSuccess;
    if (b.size() < 16 || std::memcmp(b.data(), kFpgaBitMagic, 8) != 0) result = cw_fud::kResultInvalid;
    else if (b[8] != (which == 0 ? 'I' : 'O')) result = cw_fud::kResultFailed;
    if (set_.force_result >= 0) result = std::uint32_t(set_.force_result);
    ++programmings_;
    if (result == cw_fud::kResultSuccess) {
        version_[which] = r582::load_u32(b.data() + 12, r582::WordOrder::big);
        programmed_[which] = b;
    }
    return result;
}

void SimBoardModel::chunk(int which, const std::vector<std::uint32_t>& cfg) {
    std::uint32_t total = word(cfg, cw_fud::c_u32FileSize);
    // A finished upload stays in place until the next chunk, which starts afresh here even for the
    // same FPGA and size. This also keeps the subtraction below from going under 0.
    if (upload_.which != which || upload_.total != total || upload_.bytes.size() >= upload_.total)
        upload_ = {which, total, {}};
    std::size_t n = std::min<std::size_t>(word(cfg, cw_fud::c_u32ChunkSize), total - upload_.bytes.size());
    // The host byte-reversed each word of the file: its bytes come back
    // least significant first.
    for (std::size_t k = 0; k < n; ++k) {
        // k & ~3 picks the word that holds byte k, and k % 4 the byte within it: the word
        // 0x44434241 yields 0x41, 0x42, 0x43, 0x44.
        std::uint32_t w = word(cfg, cw_fud::c_u32Data + (k & ~std::size_t(3)));
        upload_.bytes.push_back(std::uint8_t(w >> (8 * (k % 4))));
    }
    // Result and version are written only once the last byte is in; earlier chunks leave both as
    // they were. program must run before version_ is read, so a success reports the new version
    // and a failure the old one.
    if (upload_.bytes.size() >= upload_.total) {
        set_status(kFUD, 0, cw_fud::s_u32Result, program(which));
        set_status(kFUD, 0, cw_fud::s_u32Version, version_[which]);
    }
}

void SimBoardModel::applied(std::uint32_t tag, std::uint32_t index, const std::vector<std::uint32_t>& cfg) {
    if (tag == kAPP) {
        measure(index, word(cfg, cw_app::c_u32VolumeAdjustMantissa), word(cfg, cw_app::c_u32VolumeAdjustExponent));
    } else if (tag == kFUD) {
        switch (word(cfg, cw_fud::c_u32Command)) {
        case cw_fud::kQueryInput:
        case cw_fud::kQueryOutput: {
            // Indexes version_ directly, so kQueryOutput must be kQueryInput + 1.
            int which = int(word(cfg, cw_fud::c_u32Command) - cw_fud::kQueryInput);
            set_status(kFUD, 0, cw_fud::s_u32Result, cw_fud::kResultSuccess);
            set_status(kFUD, 0, cw_fud::s_u32Version, version_[which]);
            break;
        }
        case cw_fud::kProgramInput: chunk(0, cfg); break;
        case cw_fud::kProgramOutput: chunk(1, cfg); break;
        default: break;
        }
    }
}

}  // namespace r582::plat::sim

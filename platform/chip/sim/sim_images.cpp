/*
 * Builds the image files and the start stub byte by byte in memory, then writes them and the
 * product ini below a root directory. Each image is built whole from its table entry, and
 * install_chip_files damages the copies its options name just before writing them. The output is
 * the same on every call, which lets the table hold fixed checksums.
 */
#include "platform/chip/sim/sim_images.h"

#include <cstdio>
#include <cstring>

#include "platform/common/fileroot.h"
#include "protocol/r582_wire.h"

namespace r582::plat::sim {
namespace {

void put(std::vector<std::uint8_t>& b, std::size_t off, std::uint32_t v) {
    r582::store_u32(b.data() + off, r582::WordOrder::big, v);
}

int write_file(const std::string& path, const void* data, std::size_t n) {
    // The parent directory is taken up to the last slash, so `path` must contain one.
    if (make_dirs(path.substr(0, path.rfind('/'))) != 0) return -1;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return -1;
    bool ok = std::fwrite(data, 1, n, f) == n;
    // fclose comes first in the condition so that the file is closed even after a short write, and
    // a failed flush also gives -1.
    return std::fclose(f) == 0 && ok ? 0 : -1;
}

}  // namespace

std::vector<std::uint8_t> chip_image_bytes(const ChipImage& im) {
    std::vector<std::uint8_t> b(60 + im.payload, 0);
    std::memcpy(b.data(), "R582IMG1", 8);
    put(b, 8, im.payload);
    put(b, 12, std::uint32_t(im.cpu));
    put(b, 16, im.load);
    // System configuration: heaps and windows of our own choosing.
    const std::uint32_t conf[9] = {0x97000000, 0x97800000, 0x98000000, 0x99000000, 0x3FFFFFFF,
                                   0x00000000, 0x3EFFFFFF, kDllStart,  kDllStart + 0x10000};
    // The words fill bytes 24 to 59; kDllStart is conf[7], so it lands at 24 + 4 * 7 = 52.
    for (int i = 0; i < 9; ++i) put(b, 24 + 4 * std::size_t(i), conf[i]);
    // The table's CRC-32 values depend on this pattern, so a change here needs new ones. For cpu 1
    // the payload starts 8, 39, 70.
    for (std::uint32_t i = 0; i < im.payload; ++i) b[60 + i] = std::uint8_t(i * 31 + std::uint32_t(im.cpu) * 7 + 1);
    return b;
}

std::vector<std::uint8_t> mips_init_bytes() {
    std::vector<std::uint8_t> b(64, 0);
    put(b, 0, 0x3C1A9FF0);  // code of its own, a non-zero first word
    put(b, 4, 0x375A0000);
    put(b, 8, kMipsInitStart);
    for (std::size_t off = 12; off < b.size(); off += 4) put(b, off, 0x24000000u | std::uint32_t(off));
    return b;
}

const ChipImage* chip_image_of(int cpu) {
    for (const ChipImage& im : kChipImages)
        if (im.cpu == cpu) return &im;
    return nullptr;
}

int install_chip_files(const std::string& root, const ChipFilesOptions& o) {
    auto is = [](const char* which, const char* file) { return which && std::strcmp(which, file) == 0; };
    if (write_file(root + "/opt/autorun/dud/do7753/product.ini", kSampleProductIni, std::strlen(kSampleProductIni)))
        return -1;
    for (const ChipImage& im : kChipImages) {
        // The header is filled in before any damage, so a shortened image still states its full
        // payload length at byte 8.
        std::vector<std::uint8_t> b = chip_image_bytes(im);
        if (is(o.empty_payload, im.file)) b.resize(60);
        if (is(o.cut_payload, im.file)) b.resize(65);
        if (is(o.flipped_byte, im.file)) b[60 + im.payload / 2] ^= 0x01;
        // Only the header changes; the payload still matches its checksum, unlike with
        // flipped_byte.
        if (is(o.moved_load, im.file)) put(b, 16, im.load + 0x100000);
        if (write_file(root + kChipBinDir + im.file, b.data(), b.size())) return -1;
    }
    std::vector<std::uint8_t> stub = mips_init_bytes();
    return write_file(root + "/opt/autorun/dud/dx/pcie.mips_init.bin", stub.data(), stub.size());
}

}  // namespace r582::plat::sim

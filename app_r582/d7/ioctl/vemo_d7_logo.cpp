// Logo asset download (command 35): still, animated and crawl images from
// their files into the chip's logo buffer, whose place the chip's SYS
// status gives.
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "app_r582/chip/dx_memory.h"
#include "app_r582/d7/ioctl/vemo_d7_state.h"
#include "platform/common/clock.h"
#include "platform/common/fileroot.h"
#include "protocol/r582_wire.h"
#include "platform/common/file_ptr.h"

namespace vemo_d7_detail {
namespace {

constexpr std::int64_t kMaxFrames = 999;
constexpr std::int64_t kMaxFactor = std::int64_t(1) << 20;  // no file holds more

using r582::plat::file_ptr;

// The chip's SYS structure, read once per open chip for its logo buffer.
dxErrCode logo_buffer(int chip, const cw_system_st** out) {
    layer_state& s = state();
    if (!s.sys_copy[chip]) {
        std::unique_ptr<cw_system_st> sys(new (std::nothrow) cw_system_st{});
        if (!sys) {
            say("Error occured while querying SYS. malloc err");
            return dxErrCode(-1);
        }
        if (dxErrCode r = DxHostIFStructureGet(s.host[chip], cw_tag("SYS"), 0, int(sys->size), sys->words())) {
            say("Error occured while querying SYS.");
            return r;
        }
        s.sys_copy[chip] = std::move(sys);
    }
    *out = s.sys_copy[chip].get();
    return DX_SUCCESS;
}

// Words whose bytes in chip memory are those of the file (big-endian
// values with the swap on).
void file_words(const std::uint8_t* bytes, std::size_t n, std::uint32_t* words) {
    for (std::size_t i = 0; i < n / 4; ++i) words[i] = r582::load_u32(bytes + 4 * i, r582::WordOrder::big);
}

int download(int chip, DX_HANDLE dx, const vemo_d7_arg& arg) {
    auto val = [&](std::size_t k, std::int32_t dflt) {
        return arg.para && k < arg.count ? arg.para[k].value : dflt;
    };
    // The offset is the chip's unsigned word: a negative value is far beyond
    // the buffer, never a place before it.
    std::int64_t offset = std::uint32_t(val(0, 0));
    std::int64_t w = val(1, 192), h = val(2, 128), n = val(3, 1), type = val(4, 0);

    // Structures and pixels travel as big-endian words: swap on for the
    // download, the chip's setting back on every way out.
    int swap = DxGetEndianSwap(dx);
    DxSetEndianSwap(dx, 1);
    struct restore {
        DX_HANDLE dx;
        int swap;
        ~restore() { DxSetEndianSwap(dx, swap); }
    } restore_swap{dx, swap};

    const cw_system_st* sys = nullptr;
    if (dxErrCode r = logo_buffer(chip, &sys)) return int(r);
    if (offset % 4 != 0) {
        say("ERROR: AssetOffset must be 4 bytes alignment !!! ");
        return 1;
    }
    file_ptr f(
        arg.path ? std::fopen(r582::plat::host_path(arg.path).c_str(), "rb") : nullptr);
    if (!f) {
        say("\n can't open logo file %s \n", arg.path ? arg.path : "(none)");
        return 2;
    }
    // Sizes in 64 bits: W x H x N x 4 passes 32 bits long before N reaches
    // 999. Each factor is bounded first, so the product cannot overflow.
    auto fits = [](std::int64_t v) { return v > 0 && v <= kMaxFactor; };
    std::int64_t frame = fits(w) && fits(h) ? w * h * 4 : 0;
    std::int64_t total = fits(n) ? frame * n : 0;
    struct stat st {};
    std::int64_t file_size = fstat(fileno(f.get()), &st) == 0 ? std::int64_t(st.st_size) : -1;
    if (total == 0 || file_size != total) {
        say("ERROR: The actual logo file size is not equal to the size you set!");
        say("Please check the following parameters: File size: %lld, set logo size %lld\n", (long long)file_size,
            (long long)total);
        return 8;
    }
    std::uint32_t base = sys->sts(cw_sys::s_u32LogoAssetBase);
    std::int64_t room = sys->sts(cw_sys::s_u32LogoAssetSize);
    if (offset + total + n * 4 > room) {
        say("Logo asset is beyond buffer");
        return 16;
    }
    std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[std::size_t(frame + 4096)]);
    std::unique_ptr<std::uint32_t[]> words(new (std::nothrow) std::uint32_t[std::size_t(frame / 4)]);
    if (!buf || !words) {
        say("\n can't malloc buffer");
        return 4;
    }
    std::uint32_t start = base + std::uint32_t(offset);
    std::uint32_t addr = start;
    bool animated = type == 1 || type == 2;
    if (animated) {
        if (n < 1 || n > kMaxFrames) {
            say("Wrong NFrames, should be 1~999");
            return 32;
        }
        std::vector<std::uint32_t> table(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) table[std::size_t(i)] = start + std::uint32_t(4 * n + i * frame);
        if (DxWrite(dx, start, std::uint32_t(4 * n), table.data()) != DX_SUCCESS) {
            say("error wirte memory");
            return 64;
        }
        addr = start + std::uint32_t(4 * n);
    } else if (type != 0 && type != 3) {
        say("Wrong logo type");
        return -1;
    }
    for (std::int64_t i = 0; i < n; ++i) {
        if (std::fread(buf.get(), 1, std::size_t(frame), f.get()) != std::size_t(frame)) {
            say("ERROR: Error happens while reading logo file! ");
            return -2;
        }
        file_words(buf.get(), std::size_t(frame), words.get());
        if (DxWrite(dx, addr, std::uint32_t(frame), words.get()) != DX_SUCCESS) {
            say("Error while write D7 memory! ");
            return -4;
        }
        if (animated) {
            std::uint32_t entry = addr;
            if (DxWrite(dx, start + std::uint32_t(4 * i), 4, &entry) != DX_SUCCESS) {
                say("ERROR: Error happens while write D7 memory! ");
                return -8;
            }
        }
        addr += std::uint32_t(frame);
    }
    r582::plat::sleep_ms(1000);
    return 0;
}

}  // namespace

int download_logo(int chip, const vemo_d7_arg& arg) {
    DX_HANDLE dx = state().DX[chip];
    if (!dx) {
        say("vemo_d7_ioctl: chip %d is not open", chip);
        return -1;
    }
    return download(chip, dx, arg);
}

}  // namespace vemo_d7_detail

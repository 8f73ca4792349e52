/*
 * Picks the folder for an image type, finds a file there by prefix, reads its dimensions from the
 * name and checks them against display limits. For wide crawls, logo_split chooses a frame count
 * and padding, and logo_get_split_eas_number then rearranges the pixels to match. The split is
 * computed first because the padded width passed to the regrouping is the image width plus that
 * padding. Nothing is kept between calls; file names and pixels live in the caller's buffers.
 */
#include "app_r582/d7/logo/extreme_logo_proc.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/common/fileroot.h"
#include "platform/common/log.h"

namespace {

using r582::plat::log_print;

// One conversion of the name pattern: a literal, or an integer as %d reads
// it (leading blanks, an optional sign, at least one digit). Values beyond
// int are held at its ends; the range checks refuse them anyway.
class Scanner {
public:
    // Keeps the pointer without copying, so the text must outlive the scanner. A failed literal or
    // integer leaves the position where it was.
    explicit Scanner(const char* s) : p_(s) {}
    bool literal(const char* lit) {
        std::size_t n = std::strlen(lit);
        if (std::strncmp(p_, lit, n) != 0) return false;
        p_ += n;
        return true;
    }
    bool integer(int* out) {
        const char* q = p_;
        while (*q == ' ' || (*q >= '\t' && *q <= '\r')) ++q;
        const char* digits = q + (*q == '+' || *q == '-');
        // Checked by hand because strtoll reports a lone sign or plain text as 0, which would look
        // like a converted number.
        if (*digits < '0' || *digits > '9') return false;
        errno = 0;
        char* end = nullptr;
        long long v = std::strtoll(q, &end, 10);
        // On overflow strtoll returns the end of its range with the matching sign, so the sign of
        // v tells which int limit to use.
        if (errno == ERANGE || v > INT_MAX) v = v < 0 ? INT_MIN : INT_MAX;
        if (v < INT_MIN) v = INT_MIN;
        *out = int(v);
        p_ = end;
        return true;
    }

private:
    const char* p_;
};

}  // namespace

const char* logo_dir_of_type(int type) { return type == kLogoTypeCrawl ? kLogoCrawlDir : kLogoFlashDir; }

int vemo_search_osd_file(const char* dir, const char* prefix, char* name, std::size_t size) {
    if (!dir || !prefix || !name || size == 0) return -1;
    // The directory iterator reads large-file entries on every host, which a
    // 32-bit readdir does not.
    std::error_code ec;
    std::filesystem::directory_iterator it(r582::plat::host_path(dir), ec);
    if (ec) {
        log_print("Couldn't open the directory:%s\r\n", dir);
        return -1;
    }
    std::size_t plen = std::strlen(prefix);
    int found = -1;
    // Does not stop at the first match: each later one overwrites name. An iteration error ends
    // the search but keeps a match already found.
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::string entry = it->path().filename().string();
        if (entry.compare(0, plen, prefix) != 0) continue;
        if (entry.size() >= size) continue;  // would not fit the caller's room
        std::memcpy(name, entry.c_str(), entry.size() + 1);
        log_print("%s\n", name);
        found = 0;
    }
    return found;
}

int vemo_phase_osd_file_name(const char* file_name, osd_file_name* out, int is_r582) {
    osd_file_name f{};
    int converted = 0;
    if (file_name) {
        Scanner s(file_name);
        // The type comes third in the name, ahead of the size, unlike the order of the struct:
        // "r582_channel1_index0_2_9000x60_1" is type 2, 9000 wide, 60 high, 1 frame.
        int* fields[] = {&f.channel, &f.index, &f.type, &f.width, &f.height, &f.frames};
        const char* before[] = {is_r582 ? "r582_channel" : "r581_channel", "_index", "_", "_", "x", "_"};
        for (int i = 0; i < 6; ++i) {
            if (!s.literal(before[i]) || !s.integer(fields[i])) break;
            ++converted;
        }
    }
    log_print("file_name:%s channel:%d,index:%d, width:%d, Height:%d,alpha = %d, logo_type:%d\n",
              file_name ? file_name : "", f.channel, f.index, f.width, f.height, converted, f.type);
    // Reading stops at the first mismatch and leaves later fields 0, so a name cut before its
    // height is refused here, while one lacking just the frame count passes with frames 0.
    if (f.width < 1 || f.width > kLogoNameMaxWidth || f.height < 1 || f.height > kLogoNameMaxHeight) {
        log_print("Wide:%d, Height:%d Error! \r\n", f.width, f.height);
        return -1;
    }
    // Written only on success, so a refused name leaves the caller's struct unchanged.
    if (out) *out = f;
    log_print("OSD channel:%d,index:%d , width:%d, Height:%d, logo_type:%d\n", f.channel, f.index, f.width,
              f.height, f.type);
    return 0;
}

int logo_limit_size(int hd, int width, int height) {
    return hd ? width <= 480 && height <= 270 : width <= 192 && height <= 128;
}

int eas_limit_size(int hd, int width, int height) {
    return hd ? width <= 90000 && height <= 90 : width <= 50000 && height <= 40;
}

logo_split_result logo_split(int width) {
    if (width < 1) return {0, 0};
    // Tries frame widths downward and ends at 1 at the latest, which divides anything. A width up
    // to 8192 comes out as one frame of its own size.
    for (int f = kLogoMaxFrameWidth;; --f) {
        if (width % f == 0) return {width / f, 0};
        int q = width / f, r = width % f;
        // Width 20000 at f = 6667 has q = 2 and r = 6666, so the last frame lacks one pixel; 1 >=
        // 1 holds and the result is 3 frames with padding 1.
        if (q - 1 >= f - r) return {q + 1, f - r};
    }
}

void logo_get_split_eas_number(const std::uint8_t* src, std::uint8_t* dst, int padded_width, int height,
                               int frames, int padding) {
    // The 4LL makes the product 64-bit before it can overflow int.
    long long file_size = 4LL * padded_width * height;
    log_print("\r\n multiFrameWidth %d multiFrameHeight %d divideNum %d logoFileSize %lld\r\n",
              frames > 0 ? padded_width / frames : 0, height, frames, file_size);
    if (src && dst && frames > 0 && height > 0 && padding >= 0 && padding < padded_width) {
        // Source rows hold w pixels without padding. frames should divide padded_width, as the
        // quotient is rounded down and leftover columns would not be copied.
        const std::size_t w = std::size_t(padded_width - padding), f = std::size_t(padded_width / frames);
        std::uint8_t* out = dst;
        for (std::size_t k = 0; k < std::size_t(frames); ++k)
            for (std::size_t y = 0; y < std::size_t(height); ++y, out += 4 * f) {
                std::size_t first = k * f;
                // For w = 20000 and f = 6667, frame 2 starts at column 13334, copies 6666 pixels
                // and zeroes one. A frame starting past the source is zeroed whole.
                std::size_t take = first >= w ? 0 : std::min(f, w - first);
                std::memcpy(out, src + 4 * (y * w + first), 4 * take);
                std::memset(out + 4 * take, 0, 4 * (f - take));
            }
    }
    log_print("\r\nreturn multiFrameWidth %d multiFrameHeight %d divideNum %d logoFileSize %lld\r\n",
              frames > 0 ? padded_width / frames : 0, height, frames, file_size);
}

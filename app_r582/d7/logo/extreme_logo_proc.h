// Logo and crawl image files: their names, size limits, and the regrouping
// of a wide crawl into frames the chip can take (at most 8,192 pixels wide).
// Files are headerless 32-bit pixels (alpha, red, green, blue), row after
// row, frames one after the other.
#pragma once

#include <cstddef>
#include <cstdint>

// Crawls (type 2) lie in the volatile folder, every other type in flash.
inline constexpr const char* kLogoCrawlDir = "/media/ram/logo/";
inline constexpr const char* kLogoFlashDir = "/mnt/flash/logo/";
inline constexpr int kLogoTypeStill = 0;
inline constexpr int kLogoTypeFrames = 1;
inline constexpr int kLogoTypeCrawl = 2;
inline constexpr int kLogoTypeStill3 = 3;  // the download takes it as a still logo
inline constexpr int kLogoMaxFrameWidth = 8192;
inline constexpr int kLogoNameMaxWidth = 90000;
inline constexpr int kLogoNameMaxHeight = 270;
// Longest file name an entry may have to be taken.
inline constexpr std::size_t kLogoNameSize = 256;

// The folder of an image type.
const char* logo_dir_of_type(int type);

// Finds the last entry of `dir` (in directory order) whose name starts with
// `prefix` and copies it with its NUL into `name` (room `size`); names that
// do not fit are passed over. 0 when found, -1 otherwise.
int vemo_search_osd_file(const char* dir, const char* prefix, char* name, std::size_t size);

// What a file name says, in the order the name has it.
struct osd_file_name {
    int channel;  // output port + 1 (r582_ names) or the port (r581_ names)
    int index;    // overlay slot
    int width;
    int height;
    int type;
    int frames;
};

// Reads "r582_channel%d_index%d_%d_%dx%d_%d" (or the r581_ form when
// is_r582 is 0); the ending is not checked. 0 when 1 <= width <= 90,000 and
// 1 <= height <= 270 (fields not converted count as 0), -1 otherwise.
int vemo_phase_osd_file_name(const char* file_name, osd_file_name* out, int is_r582);

// 1 when a still logo of that size may be shown (hd: the chip runs the
// high-definition configuration), else 0.
int logo_limit_size(int hd, int width, int height);
// 1 when a crawl image of that size may be shown, else 0.
int eas_limit_size(int hd, int width, int height);

// Frame count and right-hand padding (pixels) for a crawl of `width`
// pixels: the widest frame width up to 8,192 that divides the width, or
// leaves a last frame short by no more than one pixel per frame. 0 frames
// for a width below 1.
struct logo_split_result {
    int frames;
    int padding;
};
logo_split_result logo_split(int width);

// Regroups `src` (height rows of padded_width - padding pixels) into
// `frames` frames of padded_width / frames pixels, one after the other in
// `dst` (padded_width x height pixels); columns past the source are 0.
void logo_get_split_eas_number(const std::uint8_t* src, std::uint8_t* dst, int padded_width, int height,
                               int frames, int padding);

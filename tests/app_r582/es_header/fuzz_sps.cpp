// Fuzz target: sequence and picture parameter sets of an Annex B stream
// (or the whole input as one set) through the input header parsers.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "app_r582/es_header/es_header.h"

namespace {

void parse(const std::uint8_t* p, int n, int type) {
    get_bit_context bc{p, n, 0, n * 8, 0};
    if (type == 8) {
        PPS pps;
        h264dec_picture_parameter_set(&bc, &pps);
        return;
    }
    SPS sps;
    h264dec_seq_parameter_set(&bc, &sps);
    h264_get_width(&sps);
    h264_get_height(&sps);
    h264_get_format(&sps);
    h264_get_framerate(&sps);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 16) return 0;
    int n = int(size);
    bool any = false;
    for (int i = 0; i + 3 < n; i++) {
        if (data[i] || data[i + 1] || data[i + 2] != 1) continue;
        int end = i + 3;
        while (end + 2 < n && !(data[end] == 0 && data[end + 1] == 0 && data[end + 2] == 1)) end++;
        if (end + 2 >= n) end = n;
        int type = data[i + 3] & 0x1F;
        if (type == 7 || type == 8) {
            parse(data + i + 4, end - i - 4, type);
            any = true;
        }
        i = end - 1;
    }
    if (!any) {
        parse(data, n, 7);
        parse(data, n, 8);
    }
    std::fflush(stdout);
    return 0;
}

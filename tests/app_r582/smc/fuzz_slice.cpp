// Fuzz target: captured H.264 access units through the picture parser of
// the statistical multiplex (parameter sets, slice header).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "app_r582/smc/lib.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static sm_struct* sm = sm_open(nullptr);  // no registration: no thread
    if (size == 0 || size > 1 << 16) return 0;
    sm->channel[0] = sm_channel_struct{};
    std::vector<std::uint8_t> buf(data, data + size);  // parsed in place
    picture_t pic{};
    pic.p_bitstream = buf.data();
    pic.i_byte = int(size);
    pic.i_packet_count = 3;
    get_pic_info_h264(sm, &pic, 0);
    // The same bytes once more, now with the sets of the first pass.
    std::memcpy(buf.data(), data, size);
    pic.i_byte = int(size);
    get_pic_info_h264(sm, &pic, 0);
    return 0;
}

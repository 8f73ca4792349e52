// Fuzz target: MPEG-2 picture captures and sequence header records.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "app_r582/es_header/es_header.h"
#include "app_r582/smc/lib.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Inputs above 65536 bytes are skipped to keep runs fast.
    if (size > 1 << 16) return 0;
    std::vector<std::uint8_t> buf(data, data + size);
    picture_t pic{};
    pic.p_bitstream = buf.data();
    pic.i_byte = int(size);
    get_pic_info_mpeg2(&pic, 0);
    // Both records together read bytes 0 to 11, hence the minimum of 12.
    if (size >= 12) {
        sequence_header sh;
        memcpy_sps_data(&sh, data, 12);
        // The volatile sink keeps the compiler from dropping the getter calls.
        volatile int sink = sh.horizontal_size_value() + sh.vertical_size_value() + sh.frame_rate_code();
        sequence_extension se;
        memcpy_sps_data(&se, data + 4, 8);
        sink = sink + se.progressive_sequence();
        (void)sink;
    }
    return 0;
}

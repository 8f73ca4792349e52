// Fuzz target: a tar stream through the archive member check, whole and in
// two pieces as a decompressor may hand it over; both must come to the
// same verdict and reason. scripts/fuzz gives it inputs of up to 256 KiB,
// long enough for names far past their bounds, and a short time limit:
// work that grows faster than the name bytes shows as a slow input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app_r582/comm/update/tar_members.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using r582::update::TarMemberCheck;
    TarMemberCheck whole;
    whole.feed(data, size);
    const auto v = whole.finish();

    const std::size_t cut = size == 0 ? 0 : (std::size_t(data[0]) * 131 + 7) % (size + 1);
    TarMemberCheck pieces;
    pieces.feed(data, cut);
    pieces.feed(data + cut, size - cut);
    if (pieces.finish() != v || pieces.reason() != whole.reason()) std::abort();
    return 0;
}

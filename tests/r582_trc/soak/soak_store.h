// The soak's store check: a block loaded from the slot's file into the
// module's defaults, held field by field against the live block, and the
// fields named through the module's own tag tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "r582_trc/r582_param.h"

namespace r582::soak {

// The block as the module makes it for `obj` before any file is read; false
// when the loaded module does not give its defaults.
bool module_defaults(const R582CardObj* obj, R582CardParamT* block);

// The first fields (at most `max`, in block order) where `loaded` differs
// from `live`, past the members the store is not meant to keep; `total`
// counts the differing bytes.
std::vector<std::string> store_differences(const R582CardParamT& live, const R582CardParamT& loaded, std::size_t max,
                                           std::size_t* total);

// "params.port_param[3].VidParams.vidEncBitRate" for a byte of the block,
// or the struct and offset where no tag row covers it.
std::string block_field_name(std::uint32_t offset);

// The members left out of the comparison, by why, for the summary.
std::vector<std::string> store_skipped();

// Points one row of the loaded module's video tag table at the next row's
// field: the first 32-bit field for which `differs` (its offset in the
// video block) says a live value is not its default, so that the lost
// field shows. What it did, or empty when it could not.
std::string misplace_tag_row(const std::function<bool(std::uint32_t)>& differs);

}  // namespace r582::soak

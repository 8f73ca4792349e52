// A C stream that closes itself when it goes out of scope.
#pragma once

#include <cstdio>
#include <memory>

namespace r582::plat {

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

}  // namespace r582::plat

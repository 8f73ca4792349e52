// What the overlay and multi-screen threads share around their chip
// commands: their own writes into the parameter block, the configuration
// lock, and commands whose results collect in the module's error word.
#pragma once

#include <mutex>

#include "app_r582/d7/ioctl/vemo_d7_ioctl.h"

namespace r582::d7 {

// The thread's own writes (state, error word, asset descriptions) go in
// under the module mutex and mark no change.
template <class Obj, class F>
void own(Obj* m, F write) {
    std::lock_guard lk(m->head.mux);
    write(m->params);
}

// The chip configuration lock, when the module was given one.
inline std::unique_lock<std::mutex> config_lock(std::mutex* mu) {
    return mu ? std::unique_lock<std::mutex>(*mu) : std::unique_lock<std::mutex>();
}

// One command on the module's chip; its result is ORed into settting_err.
template <class Obj>
int chip_command(Obj* m, int code, vemo_d7_arg arg) {
    int r = vemo_d7_ioctl(m->chip_index, code, arg);
    own(m, [&](auto& p) { p.settting_err |= r; });
    return r;
}

}  // namespace r582::d7

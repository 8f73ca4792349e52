/*
 * Resets a br_info field by field, enables before pointers; each store is atomic, the reset as a
 * whole is not.
 */
#include "app_r582/core/br_info.h"

void br_info_clear(br_info* br) {
    if (!br) return;
    for (auto* f : {&br->from_board_enable, &br->to_d7_enable, &br->from_d7_enable, &br->to_board_enable})
        f->store(0);
    for (auto* f : {&br->from_board, &br->to_d7, &br->to_d7a, &br->to_d7b, &br->to_d7c, &br->from_d7,
                    &br->from_d7a, &br->from_d7b, &br->from_d7c, &br->to_board})
        f->store(nullptr);
}

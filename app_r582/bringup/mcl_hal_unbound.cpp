// No chip binding in this build: `mcl_main` finds no hooks and returns -1
// unless the caller installs its own into `my_hal` first.
#include "app_r582/bringup/mcl.h"

MCL_HAL my_hal = {nullptr, nullptr, nullptr};

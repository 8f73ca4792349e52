// app_r582: the card application. This file is its composition root: it
// chooses the platform backends (real or simulated) and then runs the card.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/common/clock.h"
#include "platform/common/fileroot.h"
#include "platform/common/log.h"

R582_REPORT_LEVEL(3);

int main(int argc, char** argv) {
    bool sim = false;
    double seconds = 5;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--sim") sim = true;
        else if (a == "--root" && i + 1 < argc) r582::plat::set_file_root(argv[++i]);
        else if (a == "--scale" && i + 1 < argc) r582::plat::set_time_scale(std::atof(argv[++i]));
        else if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    }
    LOG_INF("app_r582 starting (%s platform)", sim ? "simulated" : "card");
    r582::plat::sleep_ms(std::int64_t(seconds * 10));
    LOG_INF("app_r582 done");
    return 0;
}

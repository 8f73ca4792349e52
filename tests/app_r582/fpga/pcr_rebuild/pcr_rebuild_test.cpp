#include <gtest/gtest.h>

#include "app_r582/fpga/pcr_rebuild/pcr_rebuild.h"
#include "tests/app_r582/d7/shell_harness.h"

namespace {

TEST(PcrRebuildShell, DefaultsClampsAndLevels) {
    static pcr_rebuild_attrs a{};
    shell_test::Harness<pcr_rebuild_obj> h("pcrRebuild", pcr_rebuild_create(&a), pcr_rebuild_set_params,
                                           pcr_rebuild_get_params, pcr_rebuild_app, tskPcrRebuild_start);
    h.expect_defaults({{PCR_REBUILD_PRINT, 1}, {PCR_REBUILD_PCR_PID + 23, 8191}, {PCR_REBUILD_VIDEO_PID, 8191},
                       {PCR_REBUILD_OTREH_PID, 8191}, {PCR_REBUILD_OTREH_PID + 14 * 23 + 13, 8191},
                       {PCR_REBUILD_SRC_PORT_INFO0 + 14 * 23 + 13, 0}, {PCR_REBUILD_ABNORMAL_FLG, 0}});
    // entry k of port p is base + 14p + k, laid out as element_pid[p][k]
    EXPECT_EQ(pcr_rebuild_params_def[PCR_REBUILD_OTREH_PID + 14 * 3 + 5].offset,
              int(offsetof(pcr_rebuild_params, element_pid[3][5])));
    h.expect_writes({
        {PCR_REBUILD_OTREH_PID + 14 * 2 + 1, 9000, 8191},
        {PCR_REBUILD_SRC_PORT_INFO0 + 1, 70000, 65535},
        {PCR_REBUILD_ABNORMAL_FLG, 4, -1},  // max 0xFFFFFFFF compares as -1
        {PCR_REBUILD_ABNORMAL, 2, 1},
    });
    h.expect_out_of_range(PCR_REBUILD_PARAMS_NUMS);
    h.expect_thread_levels(PCR_REBUILD_VIDEO_PID + 1, 100);
}

}  // namespace

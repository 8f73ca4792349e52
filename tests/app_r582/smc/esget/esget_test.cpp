#include <gtest/gtest.h>

#include "app_r582/smc/esget/esget.h"
#include "tests/app_r582/d7/shell_harness.h"

namespace {

TEST(EsgetShell, DefaultsClampsAndLevels) {
    static esget_attrs a{};
    shell_test::Harness<esget_obj> h("esget", esget_create(&a), esget_set_params, esget_get_params, esget_app,
                                     tskEsGet_start);
    h.expect_defaults({{ES_GET_PRINT, 1}, {ES_GET_SMC2_MIN_BITRATE, 1000000}, {ES_GET_SMC0_MAX_BITRATE, 5000000},
                       {ES_GET_SMC1_SYS_BITRATE, 20000000}, {ES_GET_VID_ONOFF0 + 23, 1},
                       {ES_GET_SMC_MAX_BITRATE0 + 23, 3000000}, {ES_GET_SMC_BITRATE0, 2000000},
                       {ES_GET_SMC_WEIGHT0 + 9, 10}, {ES_GET_CONFIGA2, 7}, {ES_GET_CONFIGB_USED2, 15}});
    h.expect_writes({
        {ES_GET_SMC_WEIGHT0 + 3, 40, 35},
        {ES_GET_SMC_MODE0 + 23, 5, 4},
        {ES_GET_CONFIGB1, 9, 8},
        {ES_GET_SMC0_MIN_BITRATE, 1, 300000},
    });
    h.expect_out_of_range(ES_GET_PARAMS_NUMS);
    h.expect_thread_levels(ES_GET_SMC_MODE0, 2);
}

}  // namespace

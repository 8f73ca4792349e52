#include <gtest/gtest.h>

#include "app_r582/fpga/esparse/esparse.h"
#include "tests/app_r582/d7/shell_harness.h"

namespace {

TEST(EsparseShell, DefaultsClampsAndLevels) {
    static esparse_attrs a{};
    shell_test::Harness<esparse_obj> h("esparse", esparse_create(&a), esparse_set_params, esparse_get_params,
                                       esparse_app, tskEsParse_start);
    h.expect_defaults({{ES_PARSE_PRINT, 4}, {ES_PARSE_VID0_TYPE + 23, 2}, {ES_PARSE_VID0_W_H, 0x02D00240},
                       {ES_PARSE_VID0_W_H + 23, 0x02D00240}, {ES_PARSE_VID0_FORMAT_FR + 7, 3},
                       {ES_PARSE_DST0_A1_PID + 23, 8191}, {ES_PARSE_PORT_BYPASS, 0},
                       {ES_PARSE_BYPASS_PORT0_NUMBER + 23, 65535}});
    h.expect_writes({
        {ES_PARSE_VID0_W_H + 1, 0x05000400, -1},  // max 0xFFFFFFFF compares as -1
        {ES_PARSE_VID0_W_H + 2, -7, 0},
        {ES_PARSE_PCR0_PID + 4, 3, 16},
        {ES_PARSE_VID0_FORMAT_FR, 0x10003, 255},
        {ES_PARSE_PORT_BYPASS, 0x1000000, 16777215},
    });
    h.expect_out_of_range(ES_PARSE_PARAMS_NUMS);
    h.expect_thread_levels(ES_PARSE_DST0_V_PID, 100);
}

}  // namespace

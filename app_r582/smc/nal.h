// NAL unit split and payload extraction, in place in the captured bytes.
#pragma once

#include <cstdint>

constexpr int SM_MAX_NAL = 20;

// Start and length of each unit (from its start code); at most 19 units.
int get_each_nal(std::uint8_t* buf, int len, std::uint8_t* start[SM_MAX_NAL], int length[SM_MAX_NAL]);
// Moves the bytes after the NAL header to the start of the unit and returns
// their number; -1 when the unit has no header byte.
int get_ebsp(std::uint8_t* unit, int len, int* nal_unit_type, int* nal_ref_idc);
// Removes emulation-prevention bytes in place; returns the new length.
int ebsp_2_rbsp(std::uint8_t* buf, int len);

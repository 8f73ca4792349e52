// Video limit rules the delivery and the variable layer need now; the
// other rules of the video, audio, multi-screen and statistical-multiplex
// groups join this family later.
#pragma once

#include <cstdint>

struct R582CardObj;

// value when min <= value <= max, else current when that lies in the range,
// else the default (all signed).
std::uint32_t r582_set_para_limit(std::int32_t min, std::int32_t max, std::uint32_t value, std::uint32_t current,
                                  std::uint32_t def);
// The port's video bit rate held to what its encoder and work type allow.
std::uint32_t r582_video_bitrate_limit(R582CardObj* obj, std::uint32_t value, int port, std::uint32_t encoder_type,
                                       std::uint32_t res);
// The FPGA aspect-ratio setting of a port, and its output frame rate noted.
void r582_fpga_aspect_ratio_limit(R582CardObj* obj, int port, std::uint32_t encoder_type, std::uint32_t res,
                                  std::uint32_t* aspect);
// The last output frame rate seen per slot and port.
std::uint32_t r582_output_framerate_old(int slot, int port);

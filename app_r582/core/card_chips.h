// Which transcoder chip serves which ports: eight ports a chip, in the
// groups port >> 3.
#pragma once

// Transcoder chip of port group g = port >> 3, and of sysconfig module k.
inline constexpr int glb_chip_table[3] = {1, 0, 2};

// Transcoder chip of a port.
constexpr int chip_of_port(int port) { return glb_chip_table[(port >> 3) % 3]; }

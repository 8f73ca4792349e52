// Process-wide helpers of the card application: the sleep every thread
// uses, the link checksum, and small parsing and socket helpers.
#pragma once

#include <sys/select.h>

#include <cstdint>

void vemo_mssleep(int ms);
std::uint32_t vemo_check_sum(const std::uint32_t* data, int n);
void vemo_inexact_sleep(unsigned ms);
int vemo_aton(const char* text);
int vemo_set_fl(int fd, int flags);
void vemo_initial_random(char* state);  // state: at least 16 bytes, kept by the caller
long vemo_random();
int vemo_parse_net();
int vemo_do_select(const int* fds, fd_set* set, int n, int secs);
// kind: 0 host address, 1 netmask, 2 receiving interface, 3 multicast group
int vemo_ip_check(const char* text, int kind);

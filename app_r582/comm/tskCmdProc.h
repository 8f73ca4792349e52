// The command link module: start handshake with the chassis, activation of
// the modules, then the mailbox poll, frame checks, dispatch and answers,
// and the status reports while the link is idle.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <memory>

#include "app_r582/core/module_pattern.h"
#include "app_r582/fpga/fpga_common.h"

struct hard_info;

inline constexpr int kCmdprocBufBytes = 32768;

struct cmdproc_attrs {
    hard_info* h_hard;
    void (*task_start)(int);
};

struct cmdproc_obj {
    module_head head;
    std::unique_ptr<std::uint8_t[]> rcv_data;   // card memory order
    int rcv_len = 0;
    std::unique_ptr<std::uint8_t[]> send_data;  // card memory order
    int send_len = 0;
    hard_info* h_hard = nullptr;
    void (*task_start)(int) = nullptr;
    // Taken from h_hard at creation.
    fpga_handle h_fpga = nullptr;
    pthread_t tid{};
};

cmdproc_obj* cmdproc_create(const cmdproc_attrs* attrs);
// The same with the FPGA handle given directly.
cmdproc_obj* cmdproc_create_on(fpga_handle h, void (*task_start)(int));
void cmdproc_destroy(cmdproc_obj* m);
pthread_t cmdproc_pthread_start(void* handle, int priority);

// Thread body; returns only when asked to quit (host).
void tskCmdProc(cmdproc_obj* m);
// Returns when the handshake is complete (or on quit).
void DM8168Ready(cmdproc_obj* m);
int devRcvCmd(cmdproc_obj* m);
// Sends an idle report (devAckCmd code) unless a chassis frame waits to be
// read; false when it was held back.
bool cmdproc_idle_report(cmdproc_obj* m, std::uint32_t code);
void devAckCmd(cmdproc_obj* m, std::uint32_t code);

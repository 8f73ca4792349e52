// Result codes of the transcoder chip host library and its thread,
// semaphore and sleep wrappers.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <cstdint>

enum dxErrCode : int {
    DX_SUCCESS = 0,
    DX_ERR_RECOVERABLE = 1,
    DX_ERR_UNSUPPORTED_ACCESS_MODE = 2,
    DX_ERR_TIMEOUT = 3,
    DX_ERR_BAD_PARAMETER = 4,
    DX_ERR_RESOURCE_ALLOCATION_FAILED = 5,
    DX_ERR_READ_FAILED = 6,
    DX_ERR_WRITE_FAILED = 7,
    DX_ERR_PCI_SCAN_FAILED = 8,
    DX_ERR_DEVICE_OPEN_FAILED = 9,
    DX_ERR_DEVICE_CLOSE_FAILED = 10,
    DX_ERR_DEVICE_MISSING_RESOURCES = 11,
    DX_ERR_INSUFFICIENT_BUFFERS = 12,
    DX_ERR_SYNC_FAILED = 13,
    DX_ERR_ARRAY_TOO_SMALL = 14,
    DX_ERR_DRIVER_NAME_SET_FAILED = 15,
    DX_ERR_DEBUG_SET_FAILED = 16,
    DX_ERR_LIB_INIT_FAILED = 17,
    DX_ERR_LIB_UNINIT_FAILED = 18,
    DX_ERR_OPERATION_ALREADY_DONE = 19,
    DX_ERR_INTERRUPT_SET_FAILED = 20,
    DX_ERR_NOT_IMPLEMENTED = 21,
    DX_ERR_UNKNOWN = 22,
    DX_ERR_DONE = 23,
    DX_ERR_NOT_FOUND = 24,
    DX_ERR_WRONG_CHIP_TYPE = 25,
    DX_ERR_NOT_SUPPORTED = 26,
    DX_ERR_MEMORY_ALLOCATION_FAILED = 27,
    DX_ERR_INVALID_ADDRESS = 28,
    DX_ERR_INVALID_ID = 29,
    DX_ERR_SDRAM_NOT_INITIALIZED = 30,
    DX_ERR_RESET_DUD = 31,
    DX_ERR_DISC_FULL = 32,
    DX_ERR_MAX = 33,
};

struct dx_semaphore {
    sem_t sem;
};
using DX_SEM_HANDLE = dx_semaphore*;

using DX_THREAD_FUNC = void (*)(void*);
struct dx_thread_record {
    pthread_t* tid;
    DX_THREAD_FUNC func;
    void* arg;
};
using DX_THREAD_HANDLE = dx_thread_record*;

// Copies the code's text, at most n bytes, NUL at byte n - 1; nothing is
// written for n 0. Returns buf.
char* DxUtildxErrCodeToString(int code, int n, char* buf);

dxErrCode DxUtilSemCreate(DX_SEM_HANDLE* sem);
dxErrCode DxUtilSemInit(DX_SEM_HANDLE sem);
dxErrCode DxUtilSemGive(DX_SEM_HANDLE sem);
// 0 taken, DX_ERR_TIMEOUT when the time passed, DX_ERR_UNKNOWN otherwise.
dxErrCode DxUtilSemTake(DX_SEM_HANDLE sem, std::uint32_t ms);
dxErrCode DxUtilSemDestroy(DX_SEM_HANDLE* sem);
dxErrCode DxUtilSemDelete(DX_SEM_HANDLE* sem);

dxErrCode DxUtilThreadStart(DX_THREAD_HANDLE* th, DX_THREAD_FUNC func, void* arg);
dxErrCode DxUtilThreadWait(DX_THREAD_HANDLE* th);
dxErrCode DxUtilThreadStop(DX_THREAD_HANDLE* th);
dxErrCode DxUtilThreadSetPriority();
void DxUtilSleep(std::uint32_t us);
void* DxUtilStartUnixThread(void* record);

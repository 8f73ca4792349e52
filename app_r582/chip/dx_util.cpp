/*
 * Puts POSIX semaphores, threads and a sleep behind result codes, and turns those codes into text.
 * Semaphore and thread handles are heap objects: a create or start call allocates one and writes
 * it to the caller's pointer only on success, and the call that ends it frees it and nulls that
 * pointer. Other copies of the handle then dangle. A thread handle is ended by either the wait or
 * the stop call, and a started thread works from a second record of its own.
 */
#include "app_r582/chip/dx_util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/common/clock.h"
#include "platform/common/thread.h"

namespace {

// Indexed directly by the result code, so the order must follow dxErrCode. Codes 31 and 32 share
// the text for unknown codes. An entry missing at the end would be a null pointer, which strncpy
// would then read.
constexpr const char* kTexts[DX_ERR_MAX] = {
    "success",
    "recoverable error",
    "unsupported access mode - only 32-bit access supported",
    "timeout",
    "bad parameter passed to function",
    "system resource allocation failed",
    "PCI read failed",
    "PCI write failed",
    "failed to scan PCI bus or no devices found",
    "failed to open device",
    "failed to close device",
    "device is missing resources - memory or interrupt",
    "insufficient dma buffers",
    "DMA sync failed",
    "semaphore array is too small",
    "failed to set driver name",
    "failed to set debug mode",
    "failed to initialize the library",
    "failed to uninitialize the library",
    "operation requested is already done",
    "failed to set interrupt",
    "function is not yet implemented",
    "unknown error has occurred",
    "input file is done",
    "not found",
    "wrong chip - use E6 functions for DX1, DUD functions for DUD",
    "operation not supported",
    "failed to allocate some memory",
    "the address was invalid",
    "the ID was invalid",
    "SDRAM not initialized",
    "error code not recognized",
    "error code not recognized",
};

}  // namespace

char* DxUtildxErrCodeToString(int code, int n, char* buf) {
    if (!buf || n <= 0) return buf;
    const char* t = code >= 0 && code < DX_ERR_MAX ? kTexts[code] : "error code not recognized";
    // strncpy adds no NUL when the text fills all n bytes, hence the next line: n = 5 turns
    // "timeout" into "time". For shorter texts it zero-fills the rest, so buf must really have n
    // bytes.
    std::strncpy(buf, t, std::size_t(n));
    buf[n - 1] = '\0';
    return buf;
}

// The semaphore starts at count 0 and is private to the process, so the first take blocks until
// someone gives.
dxErrCode DxUtilSemCreate(DX_SEM_HANDLE* sem) {
    if (!sem) return DX_ERR_BAD_PARAMETER;
    auto* s = new (std::nothrow) dx_semaphore{};
    if (!s) return DX_ERR_MEMORY_ALLOCATION_FAILED;
    if (sem_init(&s->sem, 0, 0) != 0) {
        delete s;
        return DX_ERR_UNKNOWN;
    }
    *sem = s;
    return DX_SUCCESS;
}

dxErrCode DxUtilSemInit(DX_SEM_HANDLE sem) {
    if (!sem) {
        std::printf("error: [%s] the semophore for setting complete has not been created yet!\n",
                    "DxUtilSemInit");
        return DX_ERR_INVALID_ADDRESS;
    }
    // Back to count 0 without re-initialising a semaphore others may use.
    while (sem_trywait(&sem->sem) == 0 || errno == EINTR) {
    }
    // The loop ends on the first failure that is not an interruption. EAGAIN means that the count
    // has reached 0, which is the wanted result.
    if (errno != EAGAIN) {
        std::printf("error: [%s] failed with errno %d!\n", "DxUtilSemInit", errno);
        return DX_ERR_UNKNOWN;
    }
    return DX_SUCCESS;
}

dxErrCode DxUtilSemGive(DX_SEM_HANDLE sem) {
    if (!sem) return DX_ERR_BAD_PARAMETER;
    return sem_post(&sem->sem) == 0 ? DX_SUCCESS : DX_ERR_UNKNOWN;
}

// The deadline is fixed once, before the loop, so waits restarted after a signal do not add up to
// more than ms. With ms 0 a semaphore that is already given is still taken, which makes the call a
// poll.
dxErrCode DxUtilSemTake(DX_SEM_HANDLE sem, std::uint32_t ms) {
    if (!sem) return DX_ERR_BAD_PARAMETER;
    // Monotonic deadline: a step of the wall clock must not stretch the wait.
    timespec deadline = r582::plat::real_deadline_after(std::int64_t(ms) * 1000000);
    for (;;) {
        if (sem_clockwait(&sem->sem, CLOCK_MONOTONIC, &deadline) == 0) return DX_SUCCESS;
        if (errno == EINTR) continue;
        return errno == ETIMEDOUT ? DX_ERR_TIMEOUT : DX_ERR_UNKNOWN;
    }
}

// No thread may still be waiting on the semaphore, since destroying it under a waiter is
// undefined. A second call through the same pointer finds null and returns DX_ERR_BAD_PARAMETER.
dxErrCode DxUtilSemDestroy(DX_SEM_HANDLE* sem) {
    if (!sem || !*sem) return DX_ERR_BAD_PARAMETER;
    sem_destroy(&(*sem)->sem);
    delete *sem;
    *sem = nullptr;
    return DX_SUCCESS;
}

// Like DxUtilSemDestroy, but a handle that is already null counts as success, so cleanup code can
// call it repeatedly.
dxErrCode DxUtilSemDelete(DX_SEM_HANDLE* sem) {
    if (!sem || !*sem) return DX_SUCCESS;
    return DxUtilSemDestroy(sem);
}

void* DxUtilStartUnixThread(void* record) {
    // The thread owns its start record: the handle may be freed meanwhile.
    auto* r = static_cast<dx_thread_record*>(record);
    DX_THREAD_FUNC f = r->func;
    void* a = r->arg;
    // Freed before f runs, so a thread cancelled inside f leaves no record behind.
    delete r;
    f(a);
    return nullptr;
}

dxErrCode DxUtilThreadStart(DX_THREAD_HANDLE* th, DX_THREAD_FUNC func, void* arg) {
    if (!th || !func) return DX_ERR_BAD_PARAMETER;
    auto* r = new (std::nothrow) dx_thread_record{new (std::nothrow) pthread_t{}, func, arg};
    if (!r || !r->tid) {
        // Either allocation can fail: r is null, or r exists without its tid.
        if (r) delete r;
        return DX_ERR_UNKNOWN;
    }
    // The thread reads just func and arg from its copy, so tid stays null here.
    auto* start = new (std::nothrow) dx_thread_record{nullptr, func, arg};
    r582::plat::ThreadSpec spec;
    spec.name = "dxutil";
    if (!start || r582::plat::thread_create(r->tid, spec, DxUtilStartUnixThread, start) != 0) {
        // The thread never ran, so its record still belongs to this call. If that allocation was
        // the one that failed, deleting null does nothing.
        delete start;
        delete r->tid;
        delete r;
        return DX_ERR_UNKNOWN;
    }
    *th = r;
    return DX_SUCCESS;
}

// Blocks until the thread's function returns, so the thread must not call it on its own handle.
// The join comes first because it reads the id that is freed next.
dxErrCode DxUtilThreadWait(DX_THREAD_HANDLE* th) {
    if (!th || !*th) return DX_ERR_BAD_PARAMETER;
    pthread_join(*(*th)->tid, nullptr);
    delete (*th)->tid;
    delete *th;
    *th = nullptr;
    return DX_SUCCESS;
}

dxErrCode DxUtilThreadStop(DX_THREAD_HANDLE* th) {
    if (!th || !*th) return DX_ERR_BAD_PARAMETER;
    // Cancelled threads are detached so that their resources go with them;
    // the record is not touched by the thread after its start.
    pthread_cancel(*(*th)->tid);
    // Cancelled first, because a detached thread's id may become invalid once the thread ends.
    // Nothing here waits: the thread can run on to its next cancellation point, so whatever arg
    // points to must outlive it.
    pthread_detach(*(*th)->tid);
    delete (*th)->tid;
    delete *th;
    *th = nullptr;
    return DX_SUCCESS;
}

dxErrCode DxUtilThreadSetPriority() { return DX_ERR_NOT_IMPLEMENTED; }

// Widened before the multiplication: 5,000,000 us are 5,000,000,000 ns, more than 32 bits hold.
void DxUtilSleep(std::uint32_t us) { r582::plat::sleep_ns(std::int64_t(us) * 1000); }

/*
 * Runs a thread that opens the line device once and then repeats a low-high pulse on the watchdog
 * pin, an LED change and a sleep. The stop flag is shared with feeddog_request_stop and tested
 * once a round, and the LED counter lives across rounds.
 */
#include "app_r582/core/pthread_feeddog.h"

#include <atomic>

#include "app_r582/core/hard_info.h"
#include "app_r582/core/module_pattern.h"
#include "app_r582/core/vemo_api.h"
#include "platform/common/log.h"
#include "platform/gpio/gpio_port.h"

R582_REPORT_LEVEL(3);

namespace {

constexpr const char* kLineDevice = "/dev/linegate";
constexpr std::size_t kDogStack = 128608;

std::atomic<unsigned> g_led_counter{0};
std::atomic<bool> g_stop{false};

void gpio(int fd, unsigned long req, int pin, int value) {
    r582::plat::gpio_backend().request(fd, req, r582::plat::gpio_arg(pin, value));
}

}  // namespace

pthread_t pthread_feeddog_start(int priority) {
    // Cleared before the thread is started; a flag left over from an earlier stop would end the
    // loop before its first pulse.
    g_stop = false;
    pthread_t id = r582::core::module_thread_start("pthread_feeddog", priority, kDogStack,
                                                   pthread_feeddog, nullptr);
    LOG_INF("dogs apps start at %d priority\n", priority);
    return id;
}

void* pthread_feeddog(void*) {
    int fd = max706_dog_open();
    glb_hard_info.h_watchdog.store(fd);
    while (!g_stop.load()) {
        feed_watch_dog(fd);
        LOG_DBG("pthread_feeddogmax706_fd=%x", unsigned(fd));
        // Adds to the two 1 ms waits of the pulse, so the feeds are at least about 452 ms apart.
        vemo_mssleep(kFeedPeriodMs);
    }
    return nullptr;
}

int max706_dog_open() {
    int fd = r582::plat::gpio_backend().open_device(kLineDevice);
    if (fd < 0) {
        LOG_ERR("can not open %s", kLineDevice);
        return -1;
    }
    // Both levels are held for 5 ms, and the pin is left high, the same resting level
    // feed_watch_dog leaves.
    gpio(fd, r582::plat::kGpioSetValue, kDogPin, 0);
    vemo_mssleep(5);
    gpio(fd, r582::plat::kGpioSetValue, kDogPin, 1);
    vemo_mssleep(5);
    gpio(fd, r582::plat::kGpioSetInput, kDogInputPin, 0);
    vemo_mssleep(5);
    gpio(fd, r582::plat::kGpioSetInput, kDogInputPin, 0);
    return fd;
}

void feed_watch_dog(int fd) {
    gpio(fd, r582::plat::kGpioSetValue, kDogPin, 0);
    vemo_mssleep(1);
    gpio(fd, r582::plat::kGpioSetValue, kDogPin, 1);
    vemo_mssleep(1);
    // The old count's lowest bit is the level, giving 0, 1, 0, 1 over successive feeds; unsigned
    // wrap-around keeps the alternation.
    unsigned led = g_led_counter.fetch_add(1) & 1u;
    unsigned long arg = r582::plat::gpio_arg(kLedPin, int(led));
    r582::plat::gpio_backend().request(fd, r582::plat::kGpioSetValue, arg);
    LOG_DBG("led  set=%x", unsigned(arg));
}

// Does not wait for the thread, which may still finish its current pulse and sleep.
void feeddog_request_stop() { g_stop = true; }

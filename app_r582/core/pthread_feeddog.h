// Watchdog thread: pulses the MAX706 line and toggles the status LED for
// the life of the process.
#pragma once

#include <pthread.h>

inline constexpr int kDogPin = 58;      // MAX706 watchdog input
inline constexpr int kDogInputPin = 57; // made an input at start
inline constexpr int kLedPin = 78;      // status LED
inline constexpr int kFeedPeriodMs = 450;

pthread_t pthread_feeddog_start(int priority);
void* pthread_feeddog(void* unused);
int max706_dog_open();
void feed_watch_dog(int fd);

// Host addition: the thread leaves its loop (tests, end of a simulated run).
void feeddog_request_stop();

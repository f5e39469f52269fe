/*
 * Keeps one process-wide deadline in an atomic, so any thread can set or test it without a lock,
 * and compares it with the boot-time clock at each test.
 */
#include "Classes/DeviceWriteFence.h"

#include <time.h>

#include <atomic>

namespace quintor {

namespace {
std::atomic<int64_t> sDeadline{DeviceWritesAlways};
}

int64_t FenceClockNow() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void SetDeviceWriteDeadline(int64_t iDeadline) { sDeadline.store(iDeadline, std::memory_order_release); }

int64_t GetDeviceWriteDeadline() { return sDeadline.load(std::memory_order_acquire); }

bool DeviceWritesAllowed() {
  int64_t deadline = sDeadline.load(std::memory_order_acquire);
  // A deadline equal to the current time already refuses.
  return deadline == DeviceWritesAlways || FenceClockNow() < deadline;
}

}  // namespace quintor

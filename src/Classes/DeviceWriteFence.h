#pragma once

// Whether this gateway may drive its devices at this moment. A single gateway always may; with
// redundancy, only until the end of the lease it last confirmed with etcd, so that a gateway
// that was frozen and wakes up after another took over sends nothing before it finds out.

#include <cstdint>

namespace quintor {

// Nanoseconds of the clock that keeps counting while the machine sleeps (CLOCK_BOOTTIME).
int64_t FenceClockNow();

// Threads: any. iDeadline is a FenceClockNow value; DeviceWritesAlways lifts the fence.
inline constexpr int64_t DeviceWritesAlways = INT64_MAX;
void SetDeviceWriteDeadline(int64_t iDeadline);
int64_t GetDeviceWriteDeadline();
// Reads the clock now, not a flag some thread may not have updated yet.
bool DeviceWritesAllowed();

}  // namespace quintor

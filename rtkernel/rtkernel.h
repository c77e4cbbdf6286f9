// Kernel services for the test tool: threads, counting semaphores and a pause,
// in the shape of a small real-time kernel's user library, built over POSIX
// threads.
//
// Handles are 16-bit values taken from fixed tables. A handle carries a
// generation number beside its slot, so a handle that was deleted (stale) or
// never issued is recognised and refused; no call crashes on a bad handle.
//
// Results:
//   CreateRtThread      thread handle, 0 when the thread cannot be created
//   CreateRtSemaphore   semaphore handle, 0 when it cannot be created
//                       (initial > maximum, maximum 0, table full)
//   WaitForRtSemaphore  Units (the units taken) on success, 0 on timeout,
//                       -1 for a bad handle, Units 0 or above the maximum, or a
//                       semaphore deleted while waiting
//   ReleaseRtSemaphore  1 on success, 0 when the count would pass the maximum
//                       (nothing is released), -1 for a bad handle
//   DeleteRtSemaphore   1 on success, -1 for a bad handle; waiters wake with -1
//   RtSleep             nothing; a pause of 0 or a negative time returns at once
#pragma once

#include <cstdint>

typedef uint16_t RtHandle;
typedef void (*RtThreadRoutine)(void *arg);

// Timeout value meaning "no limit".
constexpr int32_t RT_WAIT_FOREVER = -1;

// Flags is reserved and passed as 0. StackSize is the thread's stack in bytes
// (raised to the system minimum when smaller).
RtHandle CreateRtThread(uint32_t Flags, RtThreadRoutine Routine, uint32_t StackSize, void *Arg);

// A counting semaphore holding Initial units, never more than Maximum. Flags is
// reserved and passed as 0.
RtHandle CreateRtSemaphore(uint32_t Initial, uint32_t Maximum, uint32_t Flags);

// Takes Units units at once, waiting up to TimeoutMs milliseconds for them
// (RT_WAIT_FOREVER: no limit; 0: only tries).
int32_t WaitForRtSemaphore(RtHandle Semaphore, uint32_t Units, int32_t TimeoutMs);

int32_t ReleaseRtSemaphore(RtHandle Semaphore, uint32_t Units);

int32_t DeleteRtSemaphore(RtHandle Semaphore);

// Pauses the calling thread for Ms milliseconds.
void RtSleep(int32_t Ms);

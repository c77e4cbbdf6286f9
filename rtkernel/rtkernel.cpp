// Kernel services over POSIX threads: the handle tables, the semaphores and
// the pause. See rtkernel.h for the results of each call.
//
// Semaphore slots live for the whole process, each with its own mutex and
// condition variable, so a waiter woken by a delete still touches valid memory;
// only the slot's generation tells whether a handle is current. A handle is
// (generation << 8) | slot with generation 1..255, so 0 is never a handle.
#include "rtkernel.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>

#ifdef RT_FAULTS
#include "rt_faults.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#endif

namespace {

// The slot number fills the low 8 bits of a handle, so 256 is the most a table can hold without
// changing the handle layout. Threads and semaphores have a table each, so a thread handle and a
// semaphore handle can have the same value.
constexpr int rt_slots = 256;

RtHandle rt_make_handle(int slot, uint8_t generation) {
    // Slot 5 at generation 3 gives 0x0305.
    return static_cast<RtHandle>((generation << 8) | slot);
}

// Steps 254 to 255 and then 255 to 1, skipping 0, because slot 0 at generation 0 would yield the
// failure value 0.
uint8_t rt_next_generation(uint8_t generation) {
    return generation == 255 ? 1 : generation + 1;
}

#ifdef RT_FAULTS
// Refusal settings and call counters, shared by every thread: atomics.
std::atomic<uint32_t> rt_refuse_nth[3];
std::atomic<uint32_t> rt_calls[3];
std::atomic<void (*)(int32_t)> rt_sleep_observer;

// Counts the call even when no refusal is set. The atomic increment gives concurrent callers
// different numbers, so with nth at 2 just the second call fails and the third passes again.
bool rt_refused(RtFaultKind kind) {
    uint32_t call = rt_calls[kind].fetch_add(1) + 1;
    uint32_t nth = rt_refuse_nth[kind].load();
    return nth != 0 && call == nth;
}
#endif

struct RtSemaphore {
    std::mutex lock;
    std::condition_variable changed;
    bool in_use = false;
    uint8_t generation = 0; // of the current or last handle
    uint32_t count = 0;
    uint32_t maximum = 0;
};

RtSemaphore rt_semaphores[rt_slots];
std::mutex rt_semaphore_table_lock; // taken only to find a free slot

// Finds the slot of a current handle and returns it locked, or null.
RtSemaphore *rt_lock_semaphore(RtHandle handle, std::unique_lock<std::mutex> &guard) {
    // The mask keeps the index within 0..255 for any 16-bit value, so a made-up handle needs no
    // range check.
    RtSemaphore &sem = rt_semaphores[handle & 0xFF];
    // The lock comes before the slot's fields are read. It lives in the caller's guard, so on
    // success the slot stays locked after the return.
    guard = std::unique_lock<std::mutex>(sem.lock);
    if (handle == 0 || !sem.in_use || sem.generation != (handle >> 8)) {
        guard.unlock();
        return nullptr;
    }
    return &sem;
}

struct RtThreadSlot {
    bool in_use = false;
    uint8_t generation = 0;
};

RtThreadSlot rt_threads[rt_slots];
std::mutex rt_thread_table_lock;

struct RtThreadStart {
    RtThreadRoutine routine;
    void *arg;
    int slot;
};

void *rt_thread_main(void *raw) {
    // The start block belongs to this thread. It is copied and freed before the routine runs, so a
    // routine that never returns does not keep it allocated.
    RtThreadStart start = *static_cast<RtThreadStart *>(raw);
    delete static_cast<RtThreadStart *>(raw);
    start.routine(start.arg);
    std::lock_guard<std::mutex> guard(rt_thread_table_lock);
    // The slot becomes free only once the routine has returned; until then it counts against the
    // table.
    rt_threads[start.slot].in_use = false;
    return nullptr;
}

} // namespace

RtHandle CreateRtThread(uint32_t /*Flags*/, RtThreadRoutine Routine, uint32_t StackSize,
                        void *Arg) {
    if (Routine == nullptr)
        return 0;
#ifdef RT_FAULTS
    if (rt_refused(RT_FAULT_THREAD))
        return 0;
#endif
    int slot = -1;
    uint8_t generation = 0;
    {
        // The slot is reserved before the thread exists, so no other creator can pick it and a
        // thread that ends at once clears a flag already set. The generation is copied under the
        // lock because the slot may be freed and reused before this call returns.
        std::lock_guard<std::mutex> guard(rt_thread_table_lock);
        for (int i = 0; i < rt_slots; ++i) {
            if (!rt_threads[i].in_use) {
                slot = i;
                rt_threads[i].in_use = true;
                rt_threads[i].generation = rt_next_generation(rt_threads[i].generation);
                generation = rt_threads[i].generation;
                break;
            }
        }
    }
    if (slot < 0)
        return 0;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    size_t stack = StackSize < PTHREAD_STACK_MIN ? PTHREAD_STACK_MIN : StackSize;
    pthread_attr_setstacksize(&attr, stack);
    // Nothing keeps the pthread_t, so the thread could not be joined; detached, it releases its
    // resources by itself.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto *start = new RtThreadStart{Routine, Arg, slot};
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, rt_thread_main, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No thread started, so the block and the reserved slot are still this call's to give
        // back.
        delete start;
        std::lock_guard<std::mutex> guard(rt_thread_table_lock);
        rt_threads[slot].in_use = false;
        return 0;
    }
    return rt_make_handle(slot, generation);
}

RtHandle CreateRtSemaphore(uint32_t Initial, uint32_t Maximum, uint32_t /*Flags*/) {
    // Refused arguments return before the fault counter, so they do not use up a counted call.
    if (Maximum == 0 || Initial > Maximum)
        return 0;
#ifdef RT_FAULTS
    if (rt_refused(RT_FAULT_SEMAPHORE))
        return 0;
#endif
    std::lock_guard<std::mutex> table(rt_semaphore_table_lock);
    for (int i = 0; i < rt_slots; ++i) {
        RtSemaphore &sem = rt_semaphores[i];
        // Waiting, releasing and deleting take only the slot lock, so in_use must be read under it
        // even with the table locked. The order is table first, then slot.
        std::lock_guard<std::mutex> guard(sem.lock);
        if (sem.in_use)
            continue;
        sem.in_use = true;
        sem.generation = rt_next_generation(sem.generation);
        sem.count = Initial;
        sem.maximum = Maximum;
        return rt_make_handle(i, sem.generation);
    }
    return 0;
}

int32_t WaitForRtSemaphore(RtHandle Semaphore, uint32_t Units, int32_t TimeoutMs) {
#ifdef RT_FAULTS
    if (rt_refused(RT_FAULT_WAIT))
        return -1;
#endif
    std::unique_lock<std::mutex> guard;
    RtSemaphore *sem = rt_lock_semaphore(Semaphore, guard);
    // More units than the maximum could never arrive. The INT32_MAX limit keeps the returned count
    // from turning negative and reading as a failure.
    if (sem == nullptr || Units == 0 || Units > sem->maximum || Units > INT32_MAX)
        return -1;
    uint8_t generation = sem->generation;
    // Watching the generation rather than in_use catches a slot that was deleted and already
    // reused when this waiter gets the lock back.
    auto ready = [&] { return sem->generation != generation || sem->count >= Units; };
    if (TimeoutMs < 0) {
        sem->changed.wait(guard, ready);
    } else {
        // The deadline is fixed once, so wakeups that bring too few units do not extend the wait.
        // The condition is tested before sleeping, so a timeout of 0 still takes units that are
        // there.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
        if (!sem->changed.wait_until(guard, deadline, ready))
            return 0;
    }
    // This must come before the subtraction: after a delete and reuse, count belongs to another
    // semaphore.
    if (sem->generation != generation)
        return -1; // deleted while waiting
    sem->count -= Units;
    return static_cast<int32_t>(Units);
}

int32_t ReleaseRtSemaphore(RtHandle Semaphore, uint32_t Units) {
    std::unique_lock<std::mutex> guard;
    RtSemaphore *sem = rt_lock_semaphore(Semaphore, guard);
    if (sem == nullptr)
        return -1;
    // The count never exceeds the maximum, so this difference cannot wrap, while count + Units
    // could. With maximum 5 and count 3, releasing 2 succeeds and releasing 3 returns 0.
    if (Units > sem->maximum - sem->count)
        return 0;
    sem->count += Units;
    // Waiters may want different amounts; waking just one could pick a waiter that needs more than
    // is there and leave a satisfiable one asleep.
    sem->changed.notify_all();
    return 1;
}

int32_t DeleteRtSemaphore(RtHandle Semaphore) {
    std::unique_lock<std::mutex> guard;
    RtSemaphore *sem = rt_lock_semaphore(Semaphore, guard);
    if (sem == nullptr)
        return -1;
    sem->in_use = false;
    // Advancing here makes the old handle stale and tells waiters to give up. The next create
    // advances again, so a handle of generation 1 is followed by one of generation 3.
    sem->generation = rt_next_generation(sem->generation);
    sem->changed.notify_all();
    return 1;
}

void RtSleep(int32_t Ms) {
#ifdef RT_FAULTS
    if (void (*observer)(int32_t) = rt_sleep_observer.load())
        observer(Ms);
#endif
    if (Ms <= 0)
        return;
    // An absolute deadline on the monotonic clock: a signal that interrupts
    // the sleep does not stretch or shorten it.
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += Ms / 1000;
    // For 1500 ms this adds 1 s and 500000000 ns. Starting at 700000000 ns the sum is 1200000000,
    // which the carry below turns into one more second and 200000000 ns, as the call requires less
    // than a full second here.
    deadline.tv_nsec += static_cast<long>(Ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

#ifdef RT_FAULTS
void rt_faults_reset() {
    for (int k = 0; k < 3; ++k) {
        rt_refuse_nth[k] = 0;
        rt_calls[k] = 0;
    }
    rt_sleep_observer = nullptr;
}

void rt_faults_refuse(RtFaultKind Kind, uint32_t Nth) {
    // Counting for this kind starts over, so Nth is relative to this call; the other kinds keep
    // their counters.
    rt_calls[Kind] = 0;
    rt_refuse_nth[Kind] = Nth;
}

int rt_faults_parse(const char *Text) {
    static const char *const names[3] = {"thread", "sem", "wait"};
    // Values are gathered here and applied only after the whole text has parsed. A kind not named
    // gets 0, which drops its earlier refusal, and a repeated name keeps its last value.
    uint32_t nth[3] = {0, 0, 0};
    const char *p = Text;
    while (*p != '\0') {
        int kind = -1;
        for (int k = 0; k < 3; ++k) {
            size_t len = strlen(names[k]);
            if (strncmp(p, names[k], len) == 0 && p[len] == '=') {
                kind = k;
                p += len + 1;
                break;
            }
        }
        // The digit test is needed because strtoul would also take leading spaces or a sign.
        if (kind < 0 || *p < '0' || *p > '9')
            return 0;
        char *end = nullptr;
        unsigned long value = strtoul(p, &end, 10);
        if (value > UINT32_MAX || (*end != ',' && *end != '\0') || (*end == ',' && end[1] == '\0'))
            return 0;
        nth[kind] = static_cast<uint32_t>(value);
        p = *end == ',' ? end + 1 : end;
    }
    for (int k = 0; k < 3; ++k)
        rt_faults_refuse(static_cast<RtFaultKind>(k), nth[k]);
    return 1;
}

void rt_faults_on_sleep(void (*Observer)(int32_t Ms)) {
    rt_sleep_observer.store(Observer);
}
#endif

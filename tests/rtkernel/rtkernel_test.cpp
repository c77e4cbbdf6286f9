// The kernel services: handles, counting semaphores, threads, the pause.
#include "rt_faults.h"
#include "rtkernel.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Exercises the kernel services through their public calls and judges them by return value. A
// create gives a nonzero handle or 0; a semaphore wait gives the units taken, 0 on timeout or -1
// when refused. Semaphores also carry the thread test, where a release tells the test that the new
// thread's result is ready. The fault test resets the injected faults before and after itself.
TEST(RtSemaphore, CountsUpToItsMaximum) {
    RtHandle s = CreateRtSemaphore(0, 2, 0);
    ASSERT_NE(s, 0);
    EXPECT_EQ(ReleaseRtSemaphore(s, 1), 1);
    EXPECT_EQ(ReleaseRtSemaphore(s, 1), 1);
    EXPECT_EQ(ReleaseRtSemaphore(s, 1), 0) << "past the maximum: refused, nothing released";
    // Taking 2 and then finding nothing shows the count stood at exactly 2, so the refused release
    // added no unit.
    EXPECT_EQ(WaitForRtSemaphore(s, 2, 0), 2) << "both units at once";
    EXPECT_EQ(WaitForRtSemaphore(s, 1, 0), 0) << "empty: a try times out";
    EXPECT_EQ(WaitForRtSemaphore(s, 3, 0), -1) << "more units than the maximum can ever hold";
    EXPECT_EQ(WaitForRtSemaphore(s, 0, 0), -1);
    EXPECT_EQ(DeleteRtSemaphore(s), 1);
}

TEST(RtSemaphore, BadArgumentsAndStaleHandlesAreRefused) {
    EXPECT_EQ(CreateRtSemaphore(2, 1, 0), 0) << "initial above maximum";
    EXPECT_EQ(CreateRtSemaphore(0, 0, 0), 0) << "maximum 0";
    RtHandle s = CreateRtSemaphore(1, 1, 0);
    ASSERT_NE(s, 0);
    ASSERT_EQ(DeleteRtSemaphore(s), 1);
    // The slot is reused with a new generation: the old handle stays dead.
    RtHandle t = CreateRtSemaphore(1, 1, 0);
    ASSERT_NE(t, 0);
    EXPECT_NE(t, s);
    // The last value is the live handle with one bit flipped. None of these calls may disturb t,
    // whose single initial unit is taken after the loop.
    for (RtHandle bad : {s, RtHandle(0), RtHandle(0xFFFF), RtHandle(t ^ 0x100)}) {
        EXPECT_EQ(WaitForRtSemaphore(bad, 1, 0), -1) << bad;
        EXPECT_EQ(ReleaseRtSemaphore(bad, 1), -1) << bad;
        EXPECT_EQ(DeleteRtSemaphore(bad), -1) << bad;
    }
    EXPECT_EQ(WaitForRtSemaphore(t, 1, 0), 1) << "the live handle still works";
    EXPECT_EQ(DeleteRtSemaphore(t), 1);
}

TEST(RtSemaphore, TimedWaitEndsAndDeleteWakesAWaiter) {
    RtHandle s = CreateRtSemaphore(0, 1, 0);
    ASSERT_NE(s, 0);
    EXPECT_EQ(WaitForRtSemaphore(s, 1, 20), 0);
    // 99 is no expected return value, so it can't pass for the -1 checked below.
    std::atomic<int32_t> result{99};
    std::thread waiter([&] { result = WaitForRtSemaphore(s, 1, RT_WAIT_FOREVER); });
    // Gives the waiter time to block; with no timeout of its own, it then depends on the delete to
    // let the join finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(DeleteRtSemaphore(s), 1);
    waiter.join();
    EXPECT_EQ(result.load(), -1);
}

struct ThreadProbe {
    RtHandle done;
    size_t stack = 0;
};

void probe_routine(void *arg) {
    auto *p = static_cast<ThreadProbe *>(arg);
    pthread_attr_t attr;
    // Reads the running thread's actual attributes, not the defaults; the filled attr must be
    // destroyed afterwards.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &p->stack);
    pthread_attr_destroy(&attr);
    ReleaseRtSemaphore(p->done, 1); // hands p->stack over to the waiter
}

TEST(RtThread, RunsWithTheStackItAsksForAndHandsBackThroughASemaphore) {
    ThreadProbe p;
    p.done = CreateRtSemaphore(0, 1, 0);
    ASSERT_NE(p.done, 0);
    RtHandle t = CreateRtThread(0, probe_routine, 0x10000, &p);
    ASSERT_NE(t, 0);
    // p.stack may be read only once this wait has returned 1.
    ASSERT_EQ(WaitForRtSemaphore(p.done, 1, 5000), 1);
#ifdef __SANITIZE_THREAD__
    // ThreadSanitizer sizes thread stacks itself; only a floor holds there.
    EXPECT_GE(p.stack, 0x10000u);
#else
    EXPECT_EQ(p.stack, 0x10000u);
#endif
    EXPECT_EQ(CreateRtThread(0, nullptr, 0x10000, nullptr), 0);
    DeleteRtSemaphore(p.done);
}

TEST(RtFaults, RefusesTheNthCallOfAKind) {
    rt_faults_reset();
    ASSERT_EQ(rt_faults_parse("sem=2"), 1);
    RtHandle a = CreateRtSemaphore(0, 1, 0);
    EXPECT_NE(a, 0);
    EXPECT_EQ(CreateRtSemaphore(0, 1, 0), 0) << "the second is refused";
    // The fault hits the second creation alone, so the third succeeds.
    RtHandle c = CreateRtSemaphore(0, 1, 0);
    EXPECT_NE(c, 0);
    DeleteRtSemaphore(a);
    DeleteRtSemaphore(c);
    for (const char *bad : {"sem", "sem=", "sem=x", "thread=1,", "cpu=1", "wait=99999999999"})
        EXPECT_EQ(rt_faults_parse(bad), 0) << bad;
    rt_faults_reset();
}

TEST(RtSleep, NegativeOrZeroReturnsAtOnce) {
    // A negative pause would be some 49 days as unsigned milliseconds.
    auto begin = std::chrono::steady_clock::now();
    RtSleep(-1);
    // As unsigned milliseconds this would be 2147483648, about 25 days.
    RtSleep(INT32_MIN);
    RtSleep(0);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
}

} // namespace

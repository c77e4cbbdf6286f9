// Fault injection for the kernel services, present only in the test build of
// the layer (the library target rtkernel_faulty). The product build has none of
// it.
//
// A refusal makes the Nth call of a kind fail (1 = the first call), as a kernel
// out of threads or semaphores would; 0 refuses nothing. Counting starts at the
// last rt_faults_reset.
#pragma once

#include <cstdint>

enum RtFaultKind { RT_FAULT_THREAD = 0, RT_FAULT_SEMAPHORE = 1, RT_FAULT_WAIT = 2 };

void rt_faults_reset();
void rt_faults_refuse(RtFaultKind Kind, uint32_t Nth);

// Parses "thread=N,sem=N,wait=N" (any subset) into refusals. Returns 1 when the
// text is well formed, 0 otherwise (nothing is changed then).
int rt_faults_parse(const char *Text);

// An observer (null: none) sees every RtSleep as it is called, for tests that
// check a pause was taken.
void rt_faults_on_sleep(void (*Observer)(int32_t Ms));

// Test build only: reads CANTEST_RT_REFUSE before main runs and sets the
// faulty kernel services to refuse the calls it names ("thread=2" refuses the
// second thread creation; see rt_faults.h).
#include "rt_faults.h"

#include <cstdio>
#include <cstdlib>

namespace {

struct RtRefuseFromEnvironment {
    RtRefuseFromEnvironment() {
        const char *text = getenv("CANTEST_RT_REFUSE");
        if (text != nullptr && !rt_faults_parse(text))
            fprintf(stderr, "CANTEST_RT_REFUSE: malformed value \"%s\"\n", text);
    }
} rt_refuse_from_environment;

} // namespace

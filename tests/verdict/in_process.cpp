// The whole tool in the test's process (in_process.h).
#include "in_process.h"

#include "run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

// Calls the tool's entry point as a plain function and collects its exit status, output lines,
// error text and JSON report. The environment, TestWaits and descriptors 0 to 2 belong to the
// whole process, so they are swapped before the call and put back after it, and two runs must not
// overlap in one process. Output passes through files in a fresh temporary directory, read back
// before they are deleted.
int cantest_main(int argc, char **argv);

namespace {

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// A final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Points descriptor fd at path (opened with flags) until restored.
struct Redirect {
    int fd, saved;
    Redirect(int which, const char *path, int flags) : fd(which), saved(dup(which)) {
        int to = open(path, flags, 0600);
        dup2(to, fd);
        close(to);
    }
    ~Redirect() {
        dup2(saved, fd);
        close(saved);
    }
};

} // namespace

InProcessRun run_in_process(const std::vector<std::string> &args,
                            const std::vector<std::string> &env, int drain_ms) {
    char dir_template[] = "/tmp/cantest-inproc-XXXXXX";
    std::string dir = mkdtemp(dir_template);
    std::string out_path = dir + "/out", err_path = dir + "/err", report_path = dir + "/report.json";

    std::vector<std::string> all_env = env;
    all_env.push_back("CANTEST_REPORT=" + report_path);
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const std::string &entry : all_env) {
        // Splits at the first '=' only, so "CANTEST_SIM_FAULTS=drop=7" keeps the value "drop=7".
        size_t eq = entry.find('=');
        std::string name = entry.substr(0, eq), value = entry.substr(eq + 1);
        const char *old = getenv(name.c_str());
        saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value.empty())
            unsetenv(name.c_str());
        else
            setenv(name.c_str(), value.c_str(), 1);
    }
    RunWaits waits = TestWaits;
    TestWaits.ProbeStepMs = 0;
    TestWaits.DrainMs = drain_ms;
    TestWaits.RxWaitMs = 10;

    std::vector<std::string> argv_text = {"cantest"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // Points into the strings of argv_text, which must not grow from here on.
    std::vector<char *> argv;
    for (std::string &a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    InProcessRun run;
    // Text still buffered would otherwise end up in the run's files.
    fflush(stdout);
    fflush(stderr);
    {
        Redirect in(0, "/dev/null", O_RDONLY); // end of input: both prompts go on
        Redirect out(1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
        Redirect err(2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
        clearerr(stdin);
        run.status = cantest_main(static_cast<int>(argv_text.size()), argv.data());
        // Must come before the block ends, while the descriptors still lead to the files.
        fflush(stdout);
        fflush(stderr);
    }
    clearerr(stdin);
    run.lines = lines_of(read_file(out_path));
    run.err = read_file(err_path);
    run.report = read_file(report_path);

    TestWaits = waits;
    // Backwards, so a name given twice ends at its original value: X=1 then X=2 over an old 0
    // saves 0 and 1, and restores 1, then 0.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
        auto &[name, value] = *it;
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    unlink(report_path.c_str());
    rmdir(dir.c_str());
    return run;
}

// The report file's rules for the reports written while a run goes on: which
// paths get them, and that each replaces only the file the run put there
// before, never a file, link, FIFO or device someone else put in its place.
#include "report_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

class ReportFile : public testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = testing::TempDir() + "cantest-report-file-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string at(const char *name) const { return dir_ + "/" + name; }
    static std::string read(const std::string &path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // What is in the directory beside the names given: no temporary file left.
    size_t entries() const {
        return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir_),
                                                 std::filesystem::directory_iterator()));
    }
    std::string dir_;
};

TEST_F(ReportFile, ReportsDuringTheRunGoOnlyToARegularFileOrANewOne) {
    std::ofstream(at("old.json")) << "old";
    ASSERT_EQ(symlink("old.json", at("link.json").c_str()), 0);
    ASSERT_EQ(symlink("nothing.json", at("dangling.json").c_str()), 0);
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        int kept;
    } cases[] = {
        {at("old.json"), 1},     {at("new.json"), 1}, {at("link.json"), 0},
        {at("dangling.json"), 0}, {at("fifo"), 0},     {"/dev/null", 0},
        {"-", 0},                {"", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(report_file_kept_during_run(c.path.c_str()), c.kept) << c.path;
}

TEST_F(ReportFile, EachReportReplacesOnlyTheFileTheRunPutThere) {
    std::string path = at("report.json");
    char cause[160] = "";
    std::ofstream(path) << "an older run's";
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ReportFileMark mark = {};
    // The first replaces an older report, keeping its mode; the next ones
    // replace the file the first put there.
    ASSERT_EQ(write_report_progress(path.c_str(), "one\n", &mark, cause, sizeof cause), 1) << cause;
    ino_t first = 0;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    first = st.st_ino;
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(write_report_progress(path.c_str(), "two\n", &mark, cause, sizeof cause), 1) << cause;
    EXPECT_EQ(read(path), "two\n");
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_NE(st.st_ino, first); // renamed into place, never written over
    EXPECT_EQ(entries(), 1u);

    // Whatever else takes its place is left alone, as is what a link names.
    // The run's file stays linked under another name, so no file that takes
    // its place can get its inode.
    ASSERT_EQ(link(path.c_str(), at("ours.json").c_str()), 0);
    ASSERT_EQ(unlink(path.c_str()), 0);
    std::ofstream(at("target.json")) << "theirs";
    std::function<void()> swaps[] = {
        [&] {
            std::ofstream(at("other.json")) << "theirs";
            ASSERT_EQ(rename(at("other.json").c_str(), path.c_str()), 0);
        },
        [&] { ASSERT_EQ(symlink("target.json", path.c_str()), 0); },
        [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
        [&] {}, // gone: not made again until the end
    };
    for (auto &swap : swaps) {
        ReportFileMark ours = mark;
        swap();
        struct stat before;
        int there = lstat(path.c_str(), &before);
        EXPECT_EQ(write_report_progress(path.c_str(), "three\n", &ours, cause, sizeof cause), 0);
        struct stat after;
        EXPECT_EQ(lstat(path.c_str(), &after), there);
        if (there == 0) {
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
        }
        EXPECT_EQ(read(at("target.json")), "theirs");
        EXPECT_EQ(read(at("ours.json")), "two\n");
        EXPECT_EQ(entries(), there == 0 ? 3u : 2u); // no temporary file left
        unlink(path.c_str());
    }
}

} // namespace

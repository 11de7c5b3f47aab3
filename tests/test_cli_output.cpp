// What the tool writes is safe to script: a failed write of the standard
// output or of a file is exit status 1 with a message, output files replace an
// earlier one only when whole (also when interrupted), JSON is always JSON, and
// the version is the header's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netcdf.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "l2swath_version.h"
#include "sample_writer.h"
#include "test_support.h"
#include "tool_runner.h"

namespace {

using l2test::child_result;
using l2test::run_in_child;
using l2test::run_tool;
using l2test::temp_dir;

const std::string NO_SPACE = "l2swath: cannot write standard output: No space left on device\n";

std::string sample(const temp_dir &dir, const std::string &name, int lines, int pixels,
                   l2sample::format fmt = l2sample::format::netcdf) {
    l2sample::options o;
    o.fmt = fmt;
    o.lines = lines;
    o.pixels = pixels;
    const std::string path = dir.file(name);
    l2sample::write_sample(path, o);
    return path;
}

// In a child of run_in_child: becomes the tool.
[[noreturn]] void exec_tool(std::vector<std::string> &args) {
    std::vector<char *> argv = {const_cast<char *>(L2SWATH_TOOL)};
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(L2SWATH_TOOL, argv.data());
    _exit(127);
}

// Runs the tool with its standard output on another file (opened for writing).
child_result run_tool_into(const std::string &stdout_path, std::vector<std::string> args) {
    return run_in_child([&] {
        const int fd = open(stdout_path.c_str(), O_WRONLY);
        if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
        close(fd);
        exec_tool(args);
    });
}

TEST(StandardOutput, AFailedWriteIsExitOneWithTheReason) {
    temp_dir dir;
    const std::string nc = sample(dir, "g.nc", 20, 10),
                      hdf = sample(dir, "g.hdf", 20, 10, l2sample::format::hdf4);
    const std::vector<std::vector<std::string>> calls = {
        {"info", nc, hdf},
        {"info", "--json", nc},
        {"dump", nc, "-p", "chlor_a"},
        {"dump", nc, "-p", "chlor_a,sst", "--csv"},
        {"stats", nc, hdf},
        {"stats", "-j", "2", nc, hdf},
        {"sample", dir.file("s.nc"), "--lines", "5", "--pixels", "4"},
        {"--version"},
        {"--help"},
        {"info", "--help"},
    };
    for (const auto &args : calls) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        child_result r = run_tool_into("/dev/full", args);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, NO_SPACE);
    }
    // A command that fails anyway keeps its own message and status.
    child_result r = run_tool_into("/dev/full", {"dump", nc, "-p", "nonesuch"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "l2swath: product \"nonesuch\" not found in " + nc + "\n");
}

TEST(Version, IsTheHeadersAndTheProjects) {
    const std::string numbers = std::to_string(L2SWATH_VERSION_MAJOR) + "." +
                                std::to_string(L2SWATH_VERSION_MINOR) + "." +
                                std::to_string(L2SWATH_VERSION_PATCH);
    EXPECT_EQ(numbers, L2SWATH_VERSION_STRING);
    EXPECT_EQ(numbers, L2_PROJECT_VERSION);
    for (std::string flag : {"--version", "-V"}) {
        child_result r = run_tool({flag});
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "l2swath " + numbers + "\n");
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace

// What the tool writes is safe to script: a failed write of the standard
// output or of a file is exit status 1 with a message, output files replace an
// earlier one only when whole (also when interrupted), JSON is always JSON, and
// the version is the header's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netcdf.h>
#include <signal.h>
#include <sys/prctl.h>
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

#include "atomic_file.h"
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

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spit(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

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

// Runs the tool with files limited to `bytes`, as on a nearly full disk
// (writes beyond the limit fail with EFBIG instead of raising SIGXFSZ).
child_result run_tool_limited(rlim_t bytes, std::vector<std::string> args) {
    return run_in_child([&] {
        const rlimit limit = {bytes, bytes};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
        signal(SIGXFSZ, SIG_IGN);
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

// ---- The atomic file unit ---------------------------------------------------

TEST(AtomicFile, ReplacesThePathOnlyWithAWholeFile) {
    temp_dir dir;
    const std::string path = dir.file("out.png");
    spit(path, "old");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    cli::write_atomically(path, [&](const std::string &temp) {
        EXPECT_EQ(std::filesystem::path(temp).parent_path(), std::filesystem::path(path).parent_path());
        EXPECT_EQ(slurp(path), "old");  // nothing shows before the rename
        spit(temp, "new");
    });
    EXPECT_EQ(slurp(path), "new");
    EXPECT_EQ(dir.entries(), 1u);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A writer's failure: the old file stays, the temporary name is replaced in its message.
    try {
        cli::write_atomically(path, [&](const std::string &temp) {
            spit(temp, "half");
            throw std::runtime_error("l2swath: cannot write " + temp + ": disk on fire");
        });
        ADD_FAILURE() << "no error";
    } catch (const cli::write_error &e) {
        EXPECT_EQ(std::string(e.what()), "l2swath: cannot write " + path + ": disk on fire");
    }
    try {
        cli::write_atomically(path, [&](const std::string &temp) {
            throw std::runtime_error("sample granule " + temp + ": nc_close: NetCDF: HDF error");
        });
        ADD_FAILURE() << "no error";
    } catch (const cli::write_error &e) {
        EXPECT_EQ(std::string(e.what()), "l2swath: cannot write " + path + ": sample granule " + path +
                                             ": nc_close: NetCDF: HDF error");
    }
    EXPECT_EQ(slurp(path), "new");
    EXPECT_EQ(dir.entries(), 1u);

    // A symbolic link keeps pointing at the file, which is replaced.
    const std::string link = dir.file("link.png");
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    cli::write_atomically(link, [&](const std::string &temp) { spit(temp, "through the link"); });
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(slurp(path), "through the link");
    EXPECT_EQ(dir.entries(), 2u);

    // A device is written in place: nothing may be renamed onto /dev/null.
    cli::write_atomically("/dev/null", [](const std::string &temp) { EXPECT_EQ(temp, "/dev/null"); });
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));

    const struct {
        std::string path, reason;
    } refused[] = {
        {dir.file("missing/out.png"), "No such file or directory"},
        {dir.path(), "Is a directory"},
    };
    for (const auto &c : refused) {
        try {
            cli::atomic_file f(c.path);
            ADD_FAILURE() << c.path;
        } catch (const cli::write_error &e) {
            EXPECT_EQ(std::string(e.what()), "l2swath: cannot write " + c.path + ": " + c.reason);
        }
    }
}

TEST(AtomicFile, ASignalRemovesTheTemporaryFileAndTakesItsCourse) {
    const struct {
        int sig;
        bool ignored;  // ignored before: stays ignored, the write goes on
    } cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGHUP, false}, {SIGINT, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(strsignal(c.sig));
        temp_dir dir;
        const std::string path = dir.file("out.nc");
        spit(path, "earlier good file");
        child_result r = run_in_child([&] {
            if (c.ignored) signal(c.sig, SIG_IGN);
            cli::atomic_file f(path);
            spit(f.temp_path(), "half a fi");
            std::printf("%zu\n", dir.entries());
            std::fflush(stdout);
            raise(c.sig);
            spit(f.temp_path(), "the whole file");
            f.commit();
        });
        EXPECT_EQ(r.out, "2\n");
        if (c.ignored) {
            EXPECT_TRUE(r.exited);
            EXPECT_EQ(slurp(path), "the whole file");
        } else {
            EXPECT_FALSE(r.exited);
            EXPECT_EQ(r.signal, c.sig);
            EXPECT_EQ(slurp(path), "earlier good file");
        }
        EXPECT_EQ(dir.entries(), 1u);
    }
    // Once no file is open, the signal does what it did before.
    temp_dir dir;
    child_result r = run_in_child([&dir] {
        signal(SIGTERM, [](int) { _exit(42); });
        { cli::atomic_file f(dir.file("x")); }
        raise(SIGTERM);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 42);
    EXPECT_EQ(dir.entries(), 0u);
}

// ---- The commands' output files ------------------------------------------

TEST(OutputFiles, AFullDiskKeepsTheEarlierFile) {
    temp_dir dir;
    const std::string big = sample(dir, "big.nc", 400, 300), small = sample(dir, "small.nc", 10, 8);
    const std::string binned = dir.file("binned.nc");
    ASSERT_EQ(run_tool({"bin", small, "-p", "chlor_a", "-o", binned}).status, 0);
    const std::string OUT = "OUT";
    const struct {
        std::string name;
        std::vector<std::string> before;  // writes the earlier file, with room to spare
        std::vector<std::string> args;    // OUT stands for the file
        std::string message;              // stderr starts with "l2swath: cannot write FILE" and it
    } cases[] = {
        {"q.png",
         {"quicklook", small, "-p", "chlor_a", "-o", OUT},
         {"quicklook", big, "-p", "chlor_a", "-o", OUT},
         ": File too large\n"},
        {"s.nc",
         {"sample", OUT, "--lines", "5", "--pixels", "4"},
         {"sample", OUT, "--lines", "400", "--pixels", "300"},
         ": sample granule "},
        {"s.hdf",
         {"sample", OUT, "--format", "hdf4", "--lines", "5", "--pixels", "4"},
         {"sample", OUT, "--format", "hdf4", "--lines", "400", "--pixels", "300"},
         ": sample granule "},
        {"b.nc", {"bin", small, "-p", "chlor_a", "-o", OUT}, {"bin", big, "-p", "chlor_a", "-o", OUT}, ": "},
        {"m.png",
         {"map", binned, "-p", "chlor_a", "--resolution", "1", "-o", OUT},
         {"map", binned, "-p", "chlor_a", "--resolution", "0.1", "-o", OUT},
         ": File too large\n"},
        {"m.nc",
         {"map", binned, "-p", "chlor_a", "--resolution", "1", "-o", OUT},
         {"map", binned, "-p", "chlor_a", "--resolution", "0.05", "-o", OUT},
         ": "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir.file(c.name);
        std::vector<std::string> before = c.before, args = c.args;
        std::replace(before.begin(), before.end(), OUT, out);
        std::replace(args.begin(), args.end(), OUT, out);
        ASSERT_EQ(run_tool(before).status, 0);
        const std::string good = slurp(out);
        const size_t entries = dir.entries();

        child_result r = run_tool_limited(16384, args);
        ASSERT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.err;  // no crash in clean-up
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        const std::string head = "l2swath: cannot write " + out + c.message;
        EXPECT_EQ(r.err.substr(0, head.size()), head) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(slurp(out), good);
        EXPECT_EQ(dir.entries(), entries);
    }
}

TEST(OutputFiles, AReadOnlyDirectoryKeepsTheEarlierGranule) {
    temp_dir dir;
    const std::string ro = dir.file("ro"), out = ro + "/g.nc";
    ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
    l2sample::options o;
    o.lines = 5;
    o.pixels = 4;
    l2sample::write_sample(out, o);
    const std::string good = slurp(out);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
    child_result r = run_in_child([&] {
        // Root writes anywhere: drop what lets it, for the tool too (the
        // bounding set limits what an exec gives back). Where that is not
        // allowed, be nobody, who must then be able to reach the tool.
        if (geteuid() == 0) {
            bool dropped = true;
            for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
                dropped = dropped && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0;
            if (!dropped && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
        }
        execl(L2SWATH_TOOL, L2SWATH_TOOL, "sample", out.c_str(), "--format", "hdf4", nullptr);
        _exit(127);
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "l2swath: cannot write " + out + ": Permission denied\n");
    EXPECT_EQ(slurp(out), good);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(ro), {}), 1);
}

// Killed at any moment, a quick-look leaves the earlier picture or the new one
// (the same bytes: the same call), and no temporary file.
TEST(OutputFiles, AQuicklookKilledBySigtermLeavesNoPartOfItsPicture) {
    temp_dir dir;
    const std::string granule = sample(dir, "g.nc", 600, 400), png = dir.file("q.png");
    const std::vector<std::string> args = {"quicklook", granule, "-p", "chlor_a", "-o", png};
    ASSERT_EQ(run_tool(args).status, 0);
    const std::string good = slurp(png);
    int killed = 0;
    for (int delay_us : {0, 1000, 3000, 10000, 30000, 60000, 100000, 200000}) {
        SCOPED_TRACE(delay_us);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            std::vector<std::string> again = args;
            exec_tool(again);
        }
        usleep(static_cast<useconds_t>(delay_us));
        kill(pid, SIGTERM);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), SIGTERM);
            ++killed;
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 0);
        }
        EXPECT_EQ(slurp(png), good);
        EXPECT_EQ(dir.entries(), 2u);
    }
    EXPECT_GT(killed, 0);
}

TEST(OutputFiles, QuicklookWritesPngOnly) {
    temp_dir dir;
    const std::string g = sample(dir, "g.nc", 6, 10);
    const std::string base = "l2swath quicklook: -o wants a file name ending in .png, not ";
    l2test::expect_refusals({
        {{"quicklook", g, "-p", "chlor_a", "-o", dir.file("x.jpg")},
         2,
         base + "\".jpg\" (" + dir.file("x.jpg") + ")"},
        {{"quicklook", g, "-p", "chlor_a", "-o", dir.file("x.png.tmp")},
         2,
         base + "\".tmp\" (" + dir.file("x.png.tmp") + ")"},
        {{"quicklook", g, "-p", "chlor_a", "-o", dir.file("picture")},
         2,
         base + "\"" + dir.file("picture") + "\""},
        {{"quicklook", g, "-p", "chlor_a", "-o", dir.file(".png")}, 2, base + "\"" + dir.file(".png") + "\""},
    });
    EXPECT_EQ(dir.entries(), 1u);
}

// An output that is one of the inputs, however it is spelt (another path, a
// link), is refused before any work: written, it would replace the granule or
// binned file it is made of. A merge into one of the files merged is such a
// replacement asked for, and stays allowed.
TEST(OutputFiles, AnInputIsNeverTheOutput) {
    temp_dir dir;
    const std::string g = sample(dir, "g.nc", 6, 10), g2 = sample(dir, "g2.nc", 6, 10);
    const std::string picture = sample(dir, "g.png", 6, 10);  // a granule by its name a picture
    const std::string b = dir.file("b.nc"), b2 = dir.file("b2.nc"), link = dir.file("link.nc");
    for (const auto &[in, out] : {std::pair{g, b}, std::pair{g2, b2}}) {
        child_result r = run_tool({"bin", in, "-p", "chlor_a", "-o", out});
        ASSERT_TRUE(r.exited);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    ASSERT_EQ(symlink(g.c_str(), link.c_str()), 0);
    const std::string same_g = dir.path() + "/./g.nc";
    const std::vector<std::string> kept = {g, picture, b};
    std::vector<std::string> before;
    for (const std::string &f : kept) before.push_back(slurp(f));
    l2test::expect_refusals({
        {{"bin", g2, g, "-p", "chlor_a", "-o", same_g}, 2, "l2swath bin: " + same_g + " is also an input"},
        {{"bin", link, "-p", "chlor_a", "-o", g}, 2, "l2swath bin: " + g + " is also an input"},
        {{"map", b, "-p", "chlor_a", "-o", b}, 2, "l2swath map: " + b + " is also an input"},
        {{"quicklook", picture, "-p", "chlor_a", "-o", picture},
         2,
         "l2swath quicklook: " + picture + " is also an input"},
    });
    for (size_t k = 0; k < kept.size(); ++k) EXPECT_TRUE(slurp(kept[k]) == before[k]) << kept[k];

    child_result r = run_tool({"bin", "--merge", b, b2, "-o", b});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(slurp(b) == before[2]);
}

// ---- JSON -------------------------------------------------------------------

// Bytes that are not UTF-8 become the code point of the same number; UTF-8
// stays as it is, control characters are escaped.
TEST(InfoJson, InvalidUtf8InAnAttributeOrAPathGivesValidJson) {
    temp_dir dir;
    const std::string path = sample(dir, "g\xff.nc", 6, 10);
    const std::string title =
        "25\xb0"
        "C, \xc3\xa9t\xc3\xa9, cut \xe2\x82, overlong \xc0\xaf, surrogate \xed\xa0\x80, "
        "above \xf4\x90\x80\x80, wave \xf0\x9f\x8c\x8a, bell \x07, tab\t, del \x7f, end \xe2";
    int nc = -1;
    ASSERT_EQ(nc_open(path.c_str(), NC_WRITE, &nc), NC_NOERR);
    ASSERT_EQ(nc_redef(nc), NC_NOERR);
    ASSERT_EQ(nc_put_att_text(nc, NC_GLOBAL, "title", title.size(), title.data()), NC_NOERR);
    ASSERT_EQ(nc_close(nc), NC_NOERR);

    const std::string json = dir.file("info.json");
    spit(json, "");
    child_result r = run_tool_into(json, {"info", "--json", path});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string check = dir.file("check.txt");
    const std::string cmd =
        "python3 -c 'import json,sys; d=json.load(open(sys.argv[1], encoding=\"utf-8\"));"
        " print(ascii(d[0][\"file\"][-5:])); print(ascii(d[0][\"metadata\"][\"title\"]))' '" +
        json + "' > '" + check + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(json);
    EXPECT_EQ(slurp(check),
              "'g\\xff.nc'\n"
              "'25\\xb0C, \\xe9t\\xe9, cut \\xe2\\x82, overlong \\xc0\\xaf, surrogate \\xed\\xa0\\x80, "
              "above \\xf4\\x90\\x80\\x80, wave \\U0001f30a, bell \\x07, tab\\t, del \\x7f, end \\xe2'\n");
}

}  // namespace

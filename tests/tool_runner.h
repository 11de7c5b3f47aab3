// Runs the l2swath command as a separate program and captures how it ended.
#ifndef L2SWATH_TEST_TOOL_RUNNER_H
#define L2SWATH_TEST_TOOL_RUNNER_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child.h"

namespace l2test {

inline child_result run_tool(std::vector<std::string> args) {
    return run_in_child([&args] {
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(L2SWATH_TOOL));
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(L2SWATH_TOOL, argv.data());
        _exit(127);
    });
}

// A call that the tool refuses. Status 1: err is the whole of stderr. Status 2:
// err is its first line, and the subcommand's usage follows.
struct tool_refusal {
    std::vector<std::string> args;
    int status;
    std::string err;
};

inline void expect_refusals(const std::vector<tool_refusal> &cases) {
    for (const tool_refusal &c : cases) {
        SCOPED_TRACE(c.err);
        child_result r = run_tool(c.args);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        if (c.status == 1) {
            EXPECT_EQ(r.err, c.err);
        } else {
            EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err);
            EXPECT_NE(r.err.find("\nusage: l2swath " + c.args[0] + " "), std::string::npos) << r.err;
        }
    }
}

}  // namespace l2test

#endif

// Runs the l2swath command as a separate program and captures how it ended.
#ifndef L2SWATH_TEST_TOOL_RUNNER_H
#define L2SWATH_TEST_TOOL_RUNNER_H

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

}  // namespace l2test

#endif

// Runs a function in a forked child and captures how it ended.
#ifndef L2SWATH_TEST_CHILD_H
#define L2SWATH_TEST_CHILD_H

#include <functional>
#include <string>

namespace l2test {

struct child_result {
    bool exited = false;  // ended through exit (not a signal)
    int status = -1;      // exit status (0..255; exit(-1) gives 255)
    int signal = 0;       // terminating signal, if any
    std::string out;      // everything written to stdout
    std::string err;      // everything written to stderr
};

// Forks; the child runs fn and then exit(0). stdout and stderr of the child
// are captured separately.
child_result run_in_child(const std::function<void()> &fn);

}  // namespace l2test

#endif

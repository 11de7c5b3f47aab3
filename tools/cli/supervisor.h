// The supervisor of the multi-file commands: granules are read in worker
// processes, forked once, that read granule after granule in the reader's
// host error mode. The parent opens no granule; a worker that crashes or
// stalls is replaced and only its granule fails. Results come back as
// payloads that the parent renders in input order.
#ifndef L2SWATH_TOOLS_SUPERVISOR_H
#define L2SWATH_TOOLS_SUPERVISOR_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"

namespace cli {

struct supervisor_options {
    int jobs = 1;
    double timeout = 0;     // seconds per granule; 0: none
    size_t recycle = 5000;  // granules a worker reads before it is replaced
    std::string stall;      // test only: a worker stalls on this path
    // The workers print straight to the tool's own output (for one granule,
    // whose output need not wait for its turn).
    bool direct = false;
};

// -j/--jobs, --timeout and the hidden test options, for a command's list.
void add_supervisor_options(std::vector<option_spec> &specs);
supervisor_options supervisor_options_of(const parsed_args &a);

// What a worker's job says of one granule.
struct granule_result {
    enum kind : uint32_t {
        done,    // payload: what the command renders
        failed,  // payload: the line for stderr
        fresh,   // this worker's process state does not fit the granule; payload: why
        usage,   // the arguments do not fit the granule: the run ends as on a usage error
    };
    kind what = done;
    std::string payload;
    // The payload is in result_room's buffer, not in `payload`.
    bool in_room = false;
};

// In a worker's job: a buffer of n bytes for its result (its contents
// undefined), in memory that the parent reads without the kernel copying it
// when the result is large. A job that fills it returns a result marked
// in_room. It is the job's until it returns, and made again by each call.
char *result_room(size_t n);

// Runs in a worker: the granule paths[index], to be opened as open_path
// (a short alias of a long path). A file_error thrown is the granule's
// failure, a fresh_process sends it to a fresh worker, a usage_error ends the run.
using granule_job = std::function<granule_result(size_t index, const std::string &open_path)>;
// The job of the commands that read binned files (bin --merge, map): reads
// and checks one in the worker, and sends it as a partial grid for
// l2bin::merge_payload. Defined with bin.
granule_result send_binned_file(size_t index, const std::string &open_path);
// Runs in the parent, in input order, for every granule whose job is done;
// the payload's bytes are the sink's to read until it returns.
using result_sink = std::function<void(size_t index, std::string_view payload)>;
// Runs in the parent, in input order, for every granule that failed, after
// its line went to stderr; for the outputs that list failures too.
using failure_sink = std::function<void(size_t index, const std::string &line)>;

// Runs job on every path in workers and hands the results to sink in input
// order; failures are one line each on stderr. Returns the number of
// granules that failed.
size_t supervise(const std::vector<std::string> &paths, const supervisor_options &o, const granule_job &job,
                 const result_sink &sink, const failure_sink &on_failure = {});

}  // namespace cli

#endif

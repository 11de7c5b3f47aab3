// Worker processes for the multi-file commands. A worker reads granule after
// granule; the parent hands out granule numbers over a socket, gets back one
// length-prefixed result per granule, and captures whatever the worker
// prints meanwhile (the library's own messages) to print it in order.
// Large results that a job writes into its result room go through a memory
// file each worker shares with the parent instead of the socket: no copies
// through the kernel, no wake-ups while it drains, no fresh pages for every
// result.
#include "supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string_view>

#include "readL2scan.h"

namespace cli {

namespace {

constexpr int MAX_JOBS = 256;

[[noreturn]] void fail(const std::string &what) {
    throw file_error("l2swath: " + what + ": " + std::strerror(errno));
}

double seconds_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool write_all(int fd, const void *data, size_t n) {
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        // A socket to a worker that has died must not end the parent by SIGPIPE.
        ssize_t put = send(fd, p, n, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

bool read_all(int fd, void *data, size_t n) {
    char *p = static_cast<char *>(data);
    while (n > 0) {
        ssize_t got = read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

void replace_all(std::string &text, const std::string &from, const std::string &to) {
    if (from.empty()) return;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// A result on the wire: this header, the alias the worker opened the granule
// through (empty: none), the payload unless it is in the shared memory file.
struct result_head {
    uint64_t index;
    uint64_t what;
    uint64_t alias_size;
    uint64_t payload_size;
    uint64_t shared;  // 1: the payload is at the start of the worker's memory file
};

// Payloads from this size on go through the memory file.
constexpr size_t SHARED_FROM = size_t{64} << 10;

// A worker's memory file, made by the parent before the fork. It cannot
// shrink: whatever a worker does to it, the parent never reads past its end.
int shared_file() {
    const int fd = memfd_create("l2swath-result", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd >= 0 && fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
        close(fd);
        return -1;
    }
    return fd;  // -1: results go by the socket
}

// A mapping of a memory file, remade larger when a payload outgrows it.
struct shared_map {
    char *at = nullptr;
    size_t size = 0;
    void release() {
        if (at) munmap(at, size);
        at = nullptr;
        size = 0;
    }
    bool cover(int fd, size_t n, int prot) {
        if (n <= size) return true;
        release();
        void *p = mmap(nullptr, n, prot, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) return false;
        at = static_cast<char *>(p);
        size = n;
        return true;
    }
};

// A worker's end of its memory file, and the room of a result too small
// for it (or with no memory file).
struct worker_room {
    int fd = -1;
    shared_map map;
    std::string spare;
    size_t size = 0;
    bool shared = false;
};
worker_room room;  // a worker process's own

// Grows the memory file and the worker's mapping to hold n bytes.
bool grow_shared(size_t n) {
    if (n <= room.map.size) return true;
    // Grown by half again at least: a run's payloads creep up, and each growth remaps.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t want = (std::max(n, room.map.size + room.map.size / 2) + page - 1) / page * page;
    struct stat st {};
    if (fstat(room.fd, &st) != 0) return false;
    if (static_cast<size_t>(st.st_size) < want && ftruncate(room.fd, static_cast<off_t>(want)) != 0)
        return false;
    return room.map.cover(room.fd, want, PROT_READ | PROT_WRITE);
}

// Where workers put the short aliases of long paths: a private directory
// whose own path leaves room for the alias name.
std::string alias_dir_for(const std::vector<std::string> &paths) {
    bool long_path = false;
    for (const auto &p : paths) long_path = long_path || p.size() > L2_MAX_FILENAME;
    if (!long_path) return "";
    std::string base = "/tmp";
    if (const char *t = std::getenv("TMPDIR"); t && *t && std::strlen(t) < 64) base = t;
    std::string tmpl = base + "/l2swath-XXXXXX";
    if (!mkdtemp(&tmpl[0])) fail("cannot make a directory in " + base);
    return tmpl;
}

std::string alias_of(const std::string &dir, size_t index, const std::string &path) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    std::string ext;
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash) && path.size() - dot <= 8)
        ext = path.substr(dot);
    return dir + "/" + std::to_string(index) + ext;
}

std::string absolute(const std::string &path) {
    if (!path.empty() && path[0] == '/') return path;
    std::error_code ec;
    return (std::filesystem::current_path(ec) / path).string();
}

// A worker's life: granule numbers in, results out, until the socket closes.
[[noreturn]] void worker_main(int sock, int shm, const std::vector<std::string> &paths,
                              const supervisor_options &o, const std::string &alias_dir,
                              const granule_job &job) {
    l2_set_error_mode(L2_ERRORS_RETURN);
    room.fd = shm;
    for (;;) {
        uint64_t index = 0;
        if (!read_all(sock, &index, sizeof index) || index >= paths.size()) _exit(EXIT_OK);
        const std::string &path = paths[index];
        if (!o.stall.empty() && path == o.stall)
            for (;;) pause();
        std::string alias, open_path = path;
        if (path.size() > L2_MAX_FILENAME) {
            alias = alias_of(alias_dir, index, path);
            if (symlink(absolute(path).c_str(), alias.c_str()) == 0) open_path = alias;
        }
        granule_result r;
        try {
            r = job(index, open_path);
        } catch (const fresh_process &e) {
            r = {granule_result::fresh, e.what()};
        } catch (const usage_error &e) {
            r = {granule_result::usage, e.what()};
        } catch (const file_error &e) {
            r = {granule_result::failed, e.what()};
        } catch (const std::exception &e) {
            r = {granule_result::failed, "l2swath: " + path + ": " + e.what()};
        }
        if (open_path != path) {
            unlink(alias.c_str());
            // Messages name the user's path; a result is the job's to render
            // with it (it may be binary, and a length-prefixed record).
            if (r.what != granule_result::done) replace_all(r.payload, alias, path);
        } else {
            alias.clear();
        }
        // A worker that prints straight to the tool's output reports its
        // failed writes, which the parent's own stream never sees.
        if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && o.direct) {
            r = {granule_result::failed, std::string("l2swath: cannot write standard output: ") +
                                             std::strerror(stdout_errno() ? stdout_errno() : EIO)};
            std::clearerr(stdout);
        }
        std::fflush(stderr);
        const bool from_room = r.in_room && r.what == granule_result::done;
        const bool shared = from_room && room.shared;
        const std::string_view payload = !from_room ? std::string_view(r.payload)
                                         : shared   ? std::string_view(room.map.at, room.size)
                                                    : std::string_view(room.spare.data(), room.size);
        const result_head head = {index, r.what, alias.size(), payload.size(), shared};
        if (!write_all(sock, &head, sizeof head) || !write_all(sock, alias.data(), alias.size()) ||
            (!shared && !write_all(sock, payload.data(), payload.size())))
            _exit(EXIT_FILE);
    }
}

struct worker {
    pid_t pid = -1;
    int sock = -1, out = -1, err = -1;
    int shm = -1;       // its memory file; -1: none
    shared_map shared;  // the parent's view of it
    bool busy = false;
    size_t granule = 0;
    double started = 0;
    size_t served = 0;  // granules handed to it
    std::string out_text, err_text;
};

// One granule's outcome, kept until its turn to be printed.
struct outcome {
    bool ready = false;
    bool ok = false;
    bool usage = false;
    std::string payload, out, err;
    // A payload left in its worker's memory file, which the worker fills
    // again only once it has its next granule, given after the sink ran.
    std::string_view in_file;
};

// Reads what a worker printed so far; false at its end.
bool drain(int fd, std::string &into) {
    char buf[65536];
    for (;;) {
        ssize_t got = read(fd, buf, sizeof buf);
        if (got > 0) {
            into.append(buf, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

class supervisor {
   public:
    supervisor(const std::vector<std::string> &paths, const supervisor_options &o, const granule_job &job,
               const result_sink &sink, const failure_sink &on_failure)
        : paths_(paths),
          o_(o),
          job_(job),
          sink_(sink),
          on_failure_(on_failure),
          results_(paths.size()),
          bar_(paths.size()) {
        for (size_t i = 0; i < paths.size(); ++i) todo_.push_back(i);
        alias_dir_ = alias_dir_for(paths);
    }
    ~supervisor() {
        for (worker &w : workers_) retire(w);
        if (!alias_dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(alias_dir_, ec);
        }
    }

    size_t run() {
        while (printed_ < paths_.size()) {
            assign();
            wait_for_events();
            kill_overdue();
            print_ready();
        }
        return failed_;
    }

   private:
    void spawn() {
        int sv[2], out[2] = {-1, -1}, err[2] = {-1, -1};
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) fail("cannot start a worker");
        if (!o_.direct && (pipe(out) != 0 || pipe(err) != 0)) fail("cannot start a worker");
        const int shm = shared_file();
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t pid = fork();
        if (pid < 0) fail("cannot start a worker");
        if (pid == 0) {
            for (worker &w : workers_) {
                for (int fd : {w.sock, w.out, w.err, w.shm}) close(fd);
                w.shared.release();
            }
            close(sv[0]);
            if (!o_.direct) {
                close(out[0]);
                close(err[0]);
                dup2(out[1], 1);
                dup2(err[1], 2);
                close(out[1]);
                close(err[1]);
            }
            worker_main(sv[1], shm, paths_, o_, alias_dir_, job_);
        }
        close(sv[1]);
        worker w;
        w.pid = pid;
        w.sock = sv[0];
        w.shm = shm;
        if (!o_.direct) {
            close(out[1]);
            close(err[1]);
            for (int fd : {out[0], err[0]}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            w.out = out[0];
            w.err = err[0];
        }
        workers_.push_back(std::move(w));
    }

    // Ends a worker: an idle one leaves when its socket closes, any other is killed.
    void retire(worker &w) {
        if (w.pid < 0) return;
        if (w.busy) kill(w.pid, SIGKILL);
        for (int fd : {w.sock, w.out, w.err})
            if (fd >= 0) close(fd);
        release_shared(w);
        int ws = 0;
        while (waitpid(w.pid, &ws, 0) < 0 && errno == EINTR) {
        }
        w.pid = -1;
    }

    void give(worker &w, size_t granule) {
        w.busy = true;
        w.granule = granule;
        w.started = seconds_now();
        ++w.served;
        const uint64_t index = granule;
        if (!write_all(w.sock, &index, sizeof index)) {
            // Gone already: its end shows on the socket, and the granule fails with it.
        }
    }

    void remove_dead() {
        for (size_t k = workers_.size(); k-- > 0;)
            if (workers_[k].pid < 0) workers_.erase(workers_.begin() + static_cast<long>(k));
    }

    void assign() {
        remove_dead();
        const size_t jobs = static_cast<size_t>(o_.jobs);
        while (!for_fresh_.empty()) {
            if (workers_.size() >= jobs) {
                worker *idle = nullptr;
                for (worker &w : workers_)
                    if (!w.busy) idle = &w;
                if (!idle) break;
                retire(*idle);
                remove_dead();
            }
            spawn();
            give(workers_.back(), for_fresh_.front());
            for_fresh_.pop_front();
        }
        for (worker &w : workers_)
            if (!w.busy && !todo_.empty()) {
                give(w, todo_.front());
                todo_.pop_front();
            }
        while (!todo_.empty() && workers_.size() < jobs) {
            spawn();
            give(workers_.back(), todo_.front());
            todo_.pop_front();
        }
    }

    void wait_for_events() {
        std::vector<pollfd> polls;
        std::vector<size_t> owner;
        double wait_s = -1;
        const double now = seconds_now();
        for (size_t k = 0; k < workers_.size(); ++k) {
            const worker &w = workers_[k];
            for (int fd : {w.sock, w.out, w.err}) {
                if (fd < 0) continue;
                polls.push_back({fd, POLLIN, 0});
                owner.push_back(k);
            }
            if (w.busy && o_.timeout > 0) {
                const double left = std::max(0.0, w.started + o_.timeout - now);
                wait_s = wait_s < 0 ? left : std::min(wait_s, left);
            }
        }
        const int wait_ms = wait_s < 0 ? -1 : static_cast<int>(wait_s * 1000) + 1;
        if (poll(polls.data(), polls.size(), wait_ms) < 0) {
            if (errno == EINTR) return;
            fail("waiting for workers");
        }
        for (size_t k = 0; k < polls.size(); ++k) {
            if (!(polls[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            worker &w = workers_[owner[k]];
            if (w.pid < 0) continue;
            const int fd = polls[k].fd;
            if (fd == w.out && !drain(w.out, w.out_text)) {
                close(w.out);
                w.out = -1;
            } else if (fd == w.err && !drain(w.err, w.err_text)) {
                close(w.err);
                w.err = -1;
            } else if (fd == w.sock) {
                take_result(w);
            }
        }
    }

    // The worker's printed text so far, for its granule.
    void collect(worker &w, outcome &o, const std::string &alias) {
        if (w.out >= 0) drain(w.out, w.out_text);
        if (w.err >= 0) drain(w.err, w.err_text);
        o.out = std::move(w.out_text);
        o.err = std::move(w.err_text);
        w.out_text.clear();
        w.err_text.clear();
        replace_all(o.out, alias, paths_[w.granule]);
        replace_all(o.err, alias, paths_[w.granule]);
    }

    void settle(worker &w, bool ok, std::string payload, const std::string &alias) {
        outcome &o = results_[w.granule];
        collect(w, o, alias);
        o.ok = ok;
        o.payload = std::move(payload);
        o.ready = true;
        w.busy = false;
        bar_.advance();
    }

    void take_result(worker &w) {
        result_head head{};
        std::string alias, payload = spare_payload();
        std::string_view in_file;
        bool whole = read_all(w.sock, &head, sizeof head);
        if (whole) {
            alias.resize(head.alias_size);
            // The next to be sunk is sunk before this worker gets more work,
            // unless it is retired: it is read where it lies.
            const bool next = w.busy && head.index == w.granule && w.granule == printed_ &&
                              head.what == granule_result::done && w.served < o_.recycle;
            whole = read_all(w.sock, &alias[0], alias.size()) &&
                    take_payload(w, head, payload, next ? &in_file : nullptr);
        }
        if (!whole || !w.busy || head.index != w.granule) {
            ended(w);
            return;
        }
        if (head.what == granule_result::fresh && w.served > 1) {
            // Another process reads it from the start; whatever this one printed stays with it.
            outcome scratch;
            collect(w, scratch, alias);
            for_fresh_.push_back(w.granule);
            w.busy = false;
        } else {
            const size_t granule = w.granule;
            settle(w, head.what == granule_result::done, std::move(payload), alias);
            results_[granule].usage = head.what == granule_result::usage;
            results_[granule].in_file = in_file;
        }
        if (w.served >= o_.recycle && !w.busy) retire(w);
    }

    // The payload, from the socket or copied out of the memory file (which
    // the worker fills again with its next granule's), or with `in_file`
    // where it lies there; false when the worker's word does not hold.
    bool take_payload(worker &w, const result_head &head, std::string &payload, std::string_view *in_file) {
        if (head.shared == 0) {
            payload.resize(head.payload_size);
            return read_all(w.sock, &payload[0], payload.size());
        }
        struct stat st {};
        if (head.shared != 1 || w.shm < 0 || fstat(w.shm, &st) != 0 ||
            head.payload_size > static_cast<uint64_t>(st.st_size) ||
            !w.shared.cover(w.shm, static_cast<size_t>(st.st_size), PROT_READ))
            return false;
        if (in_file) {
            *in_file = std::string_view(w.shared.at, static_cast<size_t>(head.payload_size));
            return true;
        }
        payload.resize(head.payload_size);
        std::memcpy(&payload[0], w.shared.at, payload.size());
        return true;
    }

    void release_shared(worker &w) {
        if (w.shm >= 0) close(w.shm);
        w.shm = -1;
        w.shared.release();
    }

    // A worker whose socket closed: it has ended, and its granule with it.
    void ended(worker &w) {
        const bool busy = w.busy;
        w.busy = false;
        close(w.sock);
        w.sock = -1;
        if (w.out >= 0) drain(w.out, w.out_text);
        if (w.err >= 0) drain(w.err, w.err_text);
        int ws = 0;
        while (waitpid(w.pid, &ws, 0) < 0 && errno == EINTR) {
        }
        w.pid = -1;
        for (int fd : {w.out, w.err})
            if (fd >= 0) close(fd);
        w.out = w.err = -1;
        release_shared(w);
        if (!busy) return;
        std::string why = WIFSIGNALED(ws) ? "crashed (signal " + std::to_string(WTERMSIG(ws)) + ")"
                                          : "its worker ended with status " + std::to_string(WEXITSTATUS(ws));
        w.busy = true;  // settle the granule it held
        settle(w, false, "l2swath: " + paths_[w.granule] + ": " + why, "");
    }

    void kill_overdue() {
        if (o_.timeout <= 0) return;
        const double now = seconds_now();
        for (worker &w : workers_) {
            if (w.pid < 0 || !w.busy || now < w.started + o_.timeout) continue;
            kill(w.pid, SIGKILL);
            char after[32];
            std::snprintf(after, sizeof after, "%g", o_.timeout);
            const size_t granule = w.granule;
            ended(w);
            results_[granule].payload = "l2swath: " + paths_[granule] + ": no result after " + after + " s";
        }
    }

    void print_ready() {
        while (printed_ < paths_.size() && results_[printed_].ready) {
            outcome &o = results_[printed_];
            bar_.finish();
            if (!o.out.empty()) std::fputs(o.out.c_str(), stdout);
            if (!o.err.empty()) {
                std::fflush(stdout);
                std::fputs(o.err.c_str(), stderr);
            }
            if (o.usage) throw usage_error(o.payload);
            if (o.ok) {
                sink_(printed_, o.in_file.data() ? o.in_file : std::string_view(o.payload));
                keep_payload(std::move(o.payload));
            } else {
                std::fflush(stdout);
                std::fprintf(stderr, "%s\n", o.payload.c_str());
                ++failed_;
                if (on_failure_) on_failure_(printed_, o.payload);
            }
            std::fflush(stdout);
            o = outcome{true, o.ok, false, "", "", "", {}};
            ++printed_;
        }
    }

    // Payloads of megabytes (partial grids) would fault in fresh pages for
    // every granule: their buffers go round. A kept one keeps its length too,
    // so that sizing it for the next payload zeroes only what it grows by.
    std::string spare_payload() {
        if (spares_.empty()) return std::string();
        std::string s = std::move(spares_.back());
        spares_.pop_back();
        return s;
    }
    void keep_payload(std::string s) {
        if (spares_.size() > workers_.size()) return;
        spares_.push_back(std::move(s));
    }

    const std::vector<std::string> &paths_;
    const supervisor_options &o_;
    const granule_job &job_;
    const result_sink &sink_;
    const failure_sink &on_failure_;
    std::vector<outcome> results_;
    progress bar_;
    std::deque<size_t> todo_, for_fresh_;
    std::vector<worker> workers_;
    std::string alias_dir_;
    std::vector<std::string> spares_;
    size_t printed_ = 0, failed_ = 0;
};

}  // namespace

char *result_room(size_t n) {
    room.size = n;
    room.shared = room.fd >= 0 && n >= SHARED_FROM && grow_shared(n);
    if (room.shared) return room.map.at;
    room.spare.resize(n);
    return &room.spare[0];
}

void add_supervisor_options(std::vector<option_spec> &specs) {
    specs.push_back({"-j", "--jobs", true});
    specs.push_back({nullptr, "--timeout", true});
    // For the tests: recycle workers sooner, and a granule a worker stalls on.
    specs.push_back({nullptr, "--test-recycle", true});
    specs.push_back({nullptr, "--test-stall", true});
}

supervisor_options supervisor_options_of(const parsed_args &a) {
    supervisor_options o;
    if (const std::string *v = a.value("--jobs"))
        o.jobs = static_cast<int>(parse_int("--jobs", *v, 1, MAX_JOBS));
    if (const std::string *v = a.value("--timeout")) o.timeout = parse_number("--timeout", *v, 0.001, 1e7);
    if (const std::string *v = a.value("--test-recycle"))
        o.recycle = static_cast<size_t>(parse_int("--test-recycle", *v, 1, L2_MAX_FILES - 1));
    if (const std::string *v = a.value("--test-stall")) o.stall = *v;
    return o;
}

size_t supervise(const std::vector<std::string> &paths, const supervisor_options &o, const granule_job &job,
                 const result_sink &sink, const failure_sink &on_failure) {
    supervisor s(paths, o, job, sink, on_failure);
    return s.run();
}

}  // namespace cli

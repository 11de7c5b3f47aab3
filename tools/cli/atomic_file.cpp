// Output files written beside their place and renamed into it.
#include "atomic_file.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace cli {

namespace {

constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int N_SIGNALS = sizeof SIGNALS / sizeof SIGNALS[0];
constexpr int SLOTS = 16;

// The temporary files a signal must not leave behind. A handler may neither
// allocate nor follow memory that another thread frees, so the names live in
// fixed buffers, and a slot counts only for the process that filled it (a
// forked worker inherits the table but leaves its parent's files alone).
struct temp_slot {
    std::atomic<pid_t> owner{0};  // 0: free
    char path[PATH_MAX];
};
static_assert(std::atomic<pid_t>::is_always_lock_free, "the signal handler reads the owners");

temp_slot slots[SLOTS];
struct sigaction previous[N_SIGNALS];
bool installed[N_SIGNALS];
std::mutex table_lock;
int open_files = 0;  // our handlers are in place while this is above 0

extern "C" void remove_temporaries(int sig) {
    const int saved = errno;
    const pid_t self = getpid();
    for (temp_slot &s : slots)
        if (s.owner.load() == self) unlink(s.path);
    for (int k = 0; k < N_SIGNALS; ++k)
        if (SIGNALS[k] == sig) sigaction(sig, &previous[k], nullptr);
    errno = saved;
    raise(sig);  // delivered on return, to whatever the signal did before
}

// Blocks the signals in this thread for a scope, so that a file is never
// created without its slot, nor a slot filled halfway when a handler reads it.
class signals_blocked {
   public:
    signals_blocked() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : SIGNALS) sigaddset(&set, sig);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~signals_blocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

   private:
    sigset_t old_;
};

// Takes a slot for path (-1 when all are taken: the file is then only removed
// on the ordinary paths) and puts the handlers in place for the first file.
int claim_slot(const char *path) {
    std::lock_guard<std::mutex> hold(table_lock);
    if (open_files++ == 0)
        for (int k = 0; k < N_SIGNALS; ++k) {
            installed[k] = false;
            if (sigaction(SIGNALS[k], nullptr, &previous[k]) != 0) continue;
            if (!(previous[k].sa_flags & SA_SIGINFO) && previous[k].sa_handler == SIG_IGN)
                continue;  // an ignored signal (nohup) stays ignored
            struct sigaction sa;
            std::memset(&sa, 0, sizeof sa);
            sa.sa_handler = remove_temporaries;
            sigemptyset(&sa.sa_mask);
            sa.sa_flags = SA_RESTART;
            installed[k] = sigaction(SIGNALS[k], &sa, nullptr) == 0;
        }
    const pid_t self = getpid();
    for (int i = 0; i < SLOTS; ++i) {
        // Free, or filled by the process this one was forked from.
        if (slots[i].owner.load() == self) continue;
        std::memcpy(slots[i].path, path, std::strlen(path) + 1);
        slots[i].owner.store(self);
        return i;
    }
    return -1;
}

void release_slot(int slot) {
    std::lock_guard<std::mutex> hold(table_lock);
    if (slot >= 0) slots[slot].owner.store(0);
    if (--open_files == 0)
        for (int k = 0; k < N_SIGNALS; ++k)
            if (installed[k]) sigaction(SIGNALS[k], &previous[k], nullptr);
}

std::string directory_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

atomic_file::atomic_file(const std::string &path) : path_(path), target_(path) {
    struct stat st;
    const bool exists = stat(path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) fail(EISDIR);
    if (exists && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
        in_place_ = true;
        temp_ = path;
        return;
    }
    struct stat link;
    if (exists && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        if (char *real = realpath(path.c_str(), nullptr)) {
            target_ = real;
            std::free(real);
        }
    }
    // The new file gets the mode the old one had, or what creating it would give.
    mode_t mode = st.st_mode & 07777;
    if (!exists) {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    std::string name = target_ + ".partXXXXXX";
    if (name.size() >= PATH_MAX) fail(ENAMETOOLONG);
    int fd;
    {
        signals_blocked quiet;
        fd = mkstemp(&name[0]);
        if (fd < 0) fail(errno);
        temp_ = name;
        slot_ = claim_slot(temp_.c_str());
    }
    if (fchmod(fd, mode) != 0) {
        const int err = errno;
        close(fd);
        unlink(temp_.c_str());
        release_slot(slot_);
        fail(err);
    }
    close(fd);
}

atomic_file::~atomic_file() {
    if (in_place_) return;
    if (!committed_) unlink(temp_.c_str());
    release_slot(slot_);
}

void atomic_file::commit() {
    if (in_place_ || committed_) return;
    const int fd = open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(errno);
    if (fsync(fd) != 0) {
        const int err = errno;
        close(fd);
        fail(err);
    }
    close(fd);
    if (std::rename(temp_.c_str(), target_.c_str()) != 0) fail(errno);
    committed_ = true;
    // The rename lasts through a crash once the directory is on disk too;
    // not every file system syncs a directory, and the file is in place anyway.
    const int dir = open(directory_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
}

void atomic_file::fail(int err) const {
    throw write_error("l2swath: cannot write " + path_ + ": " + std::strerror(err));
}

void write_atomically(const std::string &path, const std::function<void(const std::string &temp)> &write) {
    atomic_file out(path);
    try {
        write(out.temp_path());
    } catch (const std::runtime_error &e) {
        std::string why = e.what();
        const std::string &temp = out.temp_path();
        for (size_t at = why.find(temp); at != std::string::npos; at = why.find(temp, at + path.size()))
            why.replace(at, temp.size(), path);
        const std::string own = "l2swath: cannot write " + path + ": ";
        throw write_error(why.compare(0, own.size(), own) == 0 ? why : own + why);
    }
    out.commit();
}

bool same_file(const std::string &a, const std::string &b) {
    struct stat sa {
    }, sb{};
    return a == b || (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
                      sa.st_ino == sb.st_ino);
}

}  // namespace cli

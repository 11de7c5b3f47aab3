// Output files that appear whole or not at all.
#ifndef L2SWATH_TOOLS_ATOMIC_FILE_H
#define L2SWATH_TOOLS_ATOMIC_FILE_H

#include <functional>
#include <stdexcept>
#include <string>

namespace cli {

// A write of an output file that failed: "l2swath: cannot write PATH: reason".
struct write_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A new file for `path`, written under a temporary name beside it (mkstemp in
// the same directory, so the rename cannot cross file systems) and renamed onto
// it by commit() once it is complete and on disk: whoever opens the path finds
// the earlier file or the whole new one. The temporary file is removed when the
// object goes without a commit, and by SIGINT, SIGTERM or SIGHUP while it
// exists, after which the signal takes its course. A symbolic link is followed,
// so the file it names is replaced. A character device or FIFO (/dev/null) is
// written in place: there is nothing to rename onto.
class atomic_file {
   public:
    // Creates the temporary file; throws write_error.
    explicit atomic_file(const std::string &path);
    ~atomic_file();
    atomic_file(const atomic_file &) = delete;
    atomic_file &operator=(const atomic_file &) = delete;

    const std::string &path() const { return path_; }
    // Where the writer writes; it may open the file by name and truncate it.
    const std::string &temp_path() const { return temp_; }
    // Flushes the temporary file to disk and renames it into place; throws write_error.
    void commit();

   private:
    [[noreturn]] void fail(int err) const;

    std::string path_;    // as the caller named it, for messages
    std::string target_;  // what the rename replaces
    std::string temp_;
    int slot_ = -1;  // in the table the signal handler cleans up
    bool in_place_ = false, committed_ = false;
};

// Has write(temp) fill a new file that then replaces path. When write throws
// (std::runtime_error) or the commit fails, path is left as it was and
// write_error is thrown with the reason; the writer's message is kept with the
// temporary name replaced by path.
void write_atomically(const std::string &path, const std::function<void(const std::string &temp)> &write);

// Whether a and b are one name, or name one existing file (device and inode)
// however each is spelt: another path or a link. Writing one over the other
// would replace what it is made of.
bool same_file(const std::string &a, const std::string &b);

}  // namespace cli

#endif

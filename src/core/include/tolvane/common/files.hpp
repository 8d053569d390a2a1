// Whole-file reads and atomic replacement.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "tolvane/common/errors.hpp"

namespace tolvane {

// What some editors put before the text of a UTF-8 file; readers skip it.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

struct AtomicWriteOptions {
    // Mode for a file that does not exist yet (before the umask). An existing
    // file's permission bits are kept unless `force_mode` is set.
    mode_t create_mode = 0644;
    bool force_mode = false;
    bool apply_umask = true;
    // False leaves the folder's flush to the caller, who replaces a second
    // file in the same folder and then flushes the folder once for both
    // renames (sync_folder); until then a crash may keep the old file.
    bool sync_folder = true;
};

// Writes `data` to a temporary file in the same folder, flushes and fsyncs it,
// renames it over `path` and fsyncs the folder. On any failure the old file is
// left whole, the temporary file removed, and OSError thrown.
void atomic_write_file(const std::string& path, const std::string& data,
                       const AtomicWriteOptions& opts = {});
// The same for content given as pieces, written in order with no join.
void atomic_write_file(const std::string& path, const std::vector<std::string_view>& parts,
                       const AtomicWriteOptions& opts = {});

// What the folder says of a file's current content. Every atomic replace
// brings a new inode, so two equal stamps mean the same content unless the
// file was written in place by someone else (then size or time differ).
struct FileStamp {
    bool exists = false;
    unsigned long long dev = 0, ino = 0;
    long long size = 0, mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

// Takes pieces of a file, in order; they may be dropped once the call returns.
using PieceSink = std::function<void(const std::vector<std::string_view>&)>;
// The same for content made while it is written: `produce` hands every piece
// to the sink it is given, so making the rest overlaps writing what is made.
// `written`, when given, receives the stamp of exactly the content written.
void atomic_write_file(const std::string& path, const std::function<void(const PieceSink&)>& produce,
                       const AtomicWriteOptions& opts = {}, FileStamp* written = nullptr);
// Flushes the folder of `path`, so that a rename there survives a crash.
void sync_folder(const std::string& path);
// The stamp of `path` now; a file that cannot be looked at counts as absent.
FileStamp stamp_of(const std::string& path);

// Reads a whole file; throws OSError (errno kept) when it cannot. With
// `stamp`, also gives the stamp of exactly the content read.
std::string read_file(const std::string& path, FileStamp* stamp = nullptr);
bool file_exists(const std::string& path);

// An exclusive advisory lock on "<path>.lock" (created 0600 and never
// removed, so every process locks the same inode), held for the object's
// life. Waiting blocks the calling thread. A thread that holds the lock of a
// path may take it again (the outer hold keeps it). A lock file that cannot be
// opened or locked (a missing folder, a directory in its place, a link, a
// FIFO, another user's file, no permission) throws OSError naming the lock
// file: a write without the lock would race other processes unseen. The lock
// file is never opened through a symbolic link, so a link in its place cannot
// make the store create or lock a file elsewhere. An existing lock file in a
// read-only folder is opened for reading, which locks as well.
class FileLock {
public:
    explicit FileLock(const std::string& path);
    // With `wait` false, a lock another holder has is not waited for: the
    // object then holds nothing (held() false) and nothing is thrown.
    FileLock(const std::string& path, bool wait);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return fd_ >= 0 || nested_; }
    // The lock file's descriptor; -1 for a nested hold or none.
    int fd() const { return fd_; }

private:
    std::string key_;
    int fd_ = -1;
    bool nested_ = false;
};

// Removes what killed atomic writes of `path` left behind: the files
// "<path>.tmp-<12 hex digits>" beside it. Only safe while the path's
// FileLock is held, since every live writer of the path holds it too.
void remove_stale_temporaries(const std::string& path);

// The message of a write of `path` that failed with `e` (`what` names the
// file: "memory file", "key file"), to follow "[Errno N] " as the host words
// an OSError: the cause and the file it met, then which folder stopped the
// write and what to do about it (create the folder, give this user write
// access, choose a writable file system).
std::string write_failure_text(std::string_view what, const std::string& path, const OSError& e);
// What to do about a file that is there but cannot be read for a reason other
// than its content (a permission, a folder in its place, the disk).
std::string read_failure_hint(int err);
// Why nothing was written over `path`, a file that is there but could not be
// read for a reason other than its content (`e`); to follow "[Errno N] ".
std::string unread_file_text(std::string_view what, const std::string& path, const OSError& e);
// Why nothing was written over `path`, a file that looks encrypted while its
// `owner` ("store", "registry") was given no key; `setting` says where the key goes.
std::string keyless_file_text(std::string_view what, const std::string& path, std::string_view owner,
                              std::string_view setting);

// Renames an unreadable file aside to "<path>.unreadable-<YYYYMMDDHHMMSS>" and
// returns the new name.
std::string move_aside_unreadable(const std::string& path);

}  // namespace tolvane

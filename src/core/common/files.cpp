/*
 * Provides POSIX file helpers for the rest of the program: whole-file replacement through a
 * temporary file that is fsynced and then renamed over the target, file stamps (device, inode,
 * size, nanosecond mtime) read from stat, whole-file reads, an exclusive flock on a sibling
 * ".lock" file that the same thread may take again without deadlock, cleanup of leftover
 * temporaries, and user-facing failure texts. atomic_write_file and remove_stale_temporaries share
 * the temporary naming "<path>.tmp-<random hex>". Failures are raised as OSError through throw_os,
 * whose errno the text builders below turn into advice.
 */
#include "tolvane/common/files.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

#include "tolvane/common/errors.hpp"
#include "tolvane/common/random.hpp"
#include "tolvane/common/time.hpp"

namespace tolvane {

namespace {

// The message follows the "[Errno N] text: 'path'" layout; when no path is known, the operation
// name stands in as the error's filename.
[[noreturn]] void throw_os(int err, const std::string& what, const std::string& path) {
    throw OSError(err, "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'",
                  path.empty() ? what : path);
}

// Examples: "a/b/c" gives "a/b", "c" gives ".", "/c" gives "/".
std::string parent_dir(const std::string& path) {
    auto pos = path.rfind('/');
    if (pos == std::string::npos) return ".";
    if (pos == 0) return "/";
    return path.substr(0, pos);
}

// Only called after a successful stat or fstat, so exists is set unconditionally; e.g. 5 s and 20
// ns give mtime_ns 5000000020.
FileStamp stamp_from(const struct stat& st) {
    FileStamp s;
    s.exists = true;
    s.dev = static_cast<unsigned long long>(st.st_dev);
    s.ino = static_cast<unsigned long long>(st.st_ino);
    s.size = static_cast<long long>(st.st_size);
    s.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return s;
}

// Many small pieces go out in few system calls. The disk is asked to start
// on what was written every few megabytes, so the closing fsync waits only
// for the tail instead of the whole file.
class PieceWriter {
public:
    PieceWriter(int fd, const std::string& path) : fd_(fd), path_(path) {}

    // Up to 512 non-empty pieces go into each writev. After a short write, k skips the fully
    // written pieces and the first unfinished one is trimmed: lengths 4, 4, 4 with n = 6 leave k =
    // 1 and iov[1] starting 2 bytes in with 2 left. EINTR retries the same call.
    void write(const std::vector<std::string_view>& parts) {
        constexpr size_t kBatch = 512;
        struct iovec iov[kBatch];
        size_t i = 0;
        while (i < parts.size()) {
            size_t cnt = 0;
            for (; i < parts.size() && cnt < kBatch; ++i) {
                if (parts[i].empty()) continue;
                iov[cnt].iov_base = const_cast<char*>(parts[i].data());
                iov[cnt].iov_len = parts[i].size();
                ++cnt;
            }
            size_t k = 0;
            while (k < cnt) {
                ssize_t n = ::writev(fd_, iov + k, static_cast<int>(cnt - k));
                if (n < 0) {
                    if (errno == EINTR) continue;
                    throw_os(errno, "write", path_);
                }
                size_t done = static_cast<size_t>(n);
                written_ += done;
                while (k < cnt && done >= iov[k].iov_len) {
                    done -= iov[k].iov_len;
                    ++k;
                }
                if (k < cnt && done > 0) {
                    iov[k].iov_base = static_cast<char*>(iov[k].iov_base) + done;
                    iov[k].iov_len -= done;
                }
            }
        }
#ifdef __linux__
        // written_ doubles as the file offset because the descriptor is fresh and only ever
        // appended to, so kicked_..written_ is exactly the range not yet handed to the disk.
        constexpr size_t kKick = size_t{8} << 20;
        if (written_ - kicked_ >= kKick) {
            // Only a hint: the fsync below is what makes the file durable.
            ::sync_file_range(fd_, static_cast<off_t>(kicked_), static_cast<off_t>(written_ - kicked_),
                              SYNC_FILE_RANGE_WRITE);
            kicked_ = written_;
        }
#endif
    }

private:
    int fd_;
    // A reference: the writer must not outlive the string it was built with.
    const std::string& path_;
    size_t written_ = 0, kicked_ = 0;
};

}  // namespace

// Wraps the whole text as a single piece; no stamp is returned.
void atomic_write_file(const std::string& path, const std::string& data,
                       const AtomicWriteOptions& opts) {
    atomic_write_file(path, std::vector<std::string_view>{std::string_view(data)}, opts);
}

void atomic_write_file(const std::string& path, const std::vector<std::string_view>& parts,
                       const AtomicWriteOptions& opts) {
    atomic_write_file(path, [&parts](const PieceSink& sink) { sink(parts); }, opts);
}

// The target's current permission bits are kept unless force_mode asks for create_mode. Collisions
// on the random name are retried up to 16 times thanks to O_EXCL. Any failure before the rename
// closes and unlinks the temporary and rethrows, leaving the target untouched. A non-null written
// receives the stamp of the new file as it stood before the rename, which the rename does not
// change.
void atomic_write_file(const std::string& path, const std::function<void(const PieceSink&)>& produce,
                       const AtomicWriteOptions& opts, FileStamp* written) {
    mode_t mode = opts.create_mode;
    bool keep_exact = opts.force_mode;
    struct stat st{};
    if (!opts.force_mode && ::stat(path.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
        keep_exact = true;
    }
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = path + ".tmp-" + hex_encode(secure_random_bytes(6));
        // The temporary file is born with its final mode (or stricter), so a
        // secret is never readable by others, not even for a moment.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) throw_os(errno, "open", tmp);
    }
    if (fd < 0) throw_os(EEXIST, "open", tmp);
    try {
        // open applies the umask to its mode; fchmod sets the exact bits when they must match the
        // old file or force_mode.
        if (keep_exact && ::fchmod(fd, mode) != 0) throw_os(errno, "chmod", tmp);
        PieceWriter writer(fd, path);
        produce([&writer](const std::vector<std::string_view>& parts) { writer.write(parts); });
        // Data must be on disk before the rename, or a crash could leave the new name pointing at
        // an empty or partial file.
        if (::fsync(fd) != 0) throw_os(errno, "fsync", path);
        if (written) {
            struct stat wst{};
            if (::fstat(fd, &wst) != 0) throw_os(errno, "stat", tmp);
            *written = stamp_from(wst);
        }
        // fd is cleared before throwing so the catch block does not close it a second time.
        if (::close(fd) != 0) {
            fd = -1;
            throw_os(errno, "close", path);
        }
        fd = -1;
        // Within one folder rename swaps the name in one step: readers see the whole old file or
        // the whole new one.
        if (::rename(tmp.c_str(), path.c_str()) != 0) throw_os(errno, "rename", path);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    // Outside the try: the new file is already in place, and sync_folder ignores its own failures.
    if (opts.sync_folder) sync_folder(path);
}

// Syncing the folder makes a rename in it survive a crash; open or fsync failures are silently
// ignored.
void sync_folder(const std::string& path) {
    int dfd = ::open(parent_dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

// Any stat failure, not only a missing file, gives a default-constructed stamp.
FileStamp stamp_of(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return {};
    return stamp_from(st);
}

// The stamp is taken from the open descriptor before reading, so it describes the file actually
// read even if the path is replaced meanwhile. Reads in 64 KiB pieces until end of file, retrying
// EINTR.
std::string read_file(const std::string& path, FileStamp* stamp) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_os(errno, "open", path);
    std::string out;
    struct stat st{};
    if (::fstat(fd, &st) == 0) {
        if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
        if (stamp) *stamp = stamp_from(st);
    }
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            throw_os(err, "read", path);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

// True for anything stat can reach, folders included; false on every stat error.
bool file_exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

namespace {

// Locks held by this process, by lock path, so that a thread re-entering a
// locked write does not wait for itself (flock locks belong to open files,
// and a second open of the same file would conflict with the first).
struct HeldLock {
    std::thread::id owner;
    int depth;
};
std::mutex g_held_mutex;
std::unordered_map<std::string, HeldLock>& held_locks() {
    // Allocated once and never freed, so the table stays usable while other static objects are
    // destroyed at exit.
    static auto* m = new std::unordered_map<std::string, HeldLock>();
    return *m;
}

}  // namespace

FileLock::FileLock(const std::string& path) : FileLock(path, true) {}

// key_ is the lock file's path. Only the thread that owns the lock nests; another thread of this
// process opens its own descriptor, and since flock locks belong to open files it waits just like
// another process.
FileLock::FileLock(const std::string& path, bool wait) : key_(path + ".lock") {
    {
        std::lock_guard<std::mutex> g(g_held_mutex);
        auto it = held_locks().find(key_);
        if (it != held_locks().end() && it->second.owner == std::this_thread::get_id()) {
            ++it->second.depth;
            nested_ = true;
            return;
        }
    }
    // Never through a link (a dangling one would have its target created
    // wherever it points) and never waiting on a FIFO put in its place.
    constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    // Created owner-only (0600).
    int fd = ::open(key_.c_str(), O_RDWR | O_CREAT | kFlags, 0600);
    // An existing lock file in a folder this process may not write still locks:
    // flock needs no write access. The write that follows fails on its own.
    if (fd < 0 && (errno == EACCES || errno == EROFS)) {
        // With no lock file there, the retry can only say it is missing: the
        // cause to report is why it could not be made.
        const int first = errno;
        fd = ::open(key_.c_str(), O_RDONLY | kFlags);
        if (fd < 0 && errno == ENOENT) errno = first;
    }
    // Without the lock the write would silently race other processes: refuse it.
    if (fd < 0) throw_os(errno, "open", key_);
    struct stat st{};
    // Refuses a folder, anything that is not a regular file, or a file owned by another user,
    // closing the descriptor first.
    int err = ::fstat(fd, &st) != 0 ? errno
              : S_ISDIR(st.st_mode)  ? EISDIR
              : !S_ISREG(st.st_mode) ? EINVAL
              : st.st_uid != ::geteuid() ? EPERM
                                         : 0;
    if (err) {
        ::close(fd);
        throw_os(err, "open", key_);
    }
    // With wait false and the lock busy, the constructor returns holding nothing (no descriptor,
    // not registered), so the destructor does nothing. EINTR retries.
    while (::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK && !wait) {
            ::close(fd);
            return;
        }
        if (errno != EINTR) {
            int err = errno;
            ::close(fd);
            throw_os(err, "lock", key_);
        }
    }
    fd_ = fd;
    std::lock_guard<std::mutex> g(g_held_mutex);
    // Registered only once the flock is held, with depth 1.
    held_locks()[key_] = {std::this_thread::get_id(), 1};
}

// Each nested holder lowers the depth; only the outermost holder, the one with a descriptor,
// erases the entry and closes it.
FileLock::~FileLock() {
    if (!nested_ && fd_ < 0) return;
    {
        std::lock_guard<std::mutex> g(g_held_mutex);
        auto it = held_locks().find(key_);
        if (it != held_locks().end() && --it->second.depth == 0) held_locks().erase(it);
    }
    if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the lock
}

void remove_stale_temporaries(const std::string& path) {
    auto slash = path.rfind('/');
    std::string dir = parent_dir(path);
    std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp-";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (struct dirent* e = ::readdir(d)) {
        std::string_view name(e->d_name);
        if (name.size() != prefix.size() + 12 || name.compare(0, prefix.size(), prefix) != 0) continue;
        bool hex = true;
        for (char c : name.substr(prefix.size())) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        if (!hex || (e->d_type != DT_REG && e->d_type != DT_UNKNOWN)) continue;
        ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
}

// e.g. for "notes.json" the folder is ".", shown as "the working folder"; unlisted errno values
// get only the base sentence.
std::string write_failure_text(std::string_view what, const std::string& path, const OSError& e) {
    const std::string folder = parent_dir(path);
    const std::string where = folder == "." ? "the working folder" : "the folder " + folder;
    std::string text = std::string(std::strerror(e.errno_value)) + ": '" + e.filename + "'. The " + std::string(what) +
                       " " + path + " was not written";
    switch (e.errno_value) {
        case ENOENT:
            return text + ": " + where + " does not exist; create it, or choose a file in a folder that exists.";
        case EACCES:
        case EPERM:
            return text + ": give this user write access to " + where + " (its mode or owner).";
        case EROFS:
            return text + ": " + where + " is on a read-only file system; choose a file on one that can be written.";
        case ENOSPC:
        case EDQUOT:
            return text + ": the disk of " + where + " is full; free some space.";
        default:
            return text + ".";
    }
}

// Advice for the errno of a failed read, worded to follow a colon in unread_file_text.
std::string read_failure_hint(int err) {
    switch (err) {
        case EACCES:
        case EPERM:
            return "give this user read and write access to it (its mode or owner)";
        case EISDIR:
            return "a folder is in its place; move the folder, or choose another file";
        default:
            return "check the file and its disk";
    }
}

std::string unread_file_text(std::string_view what, const std::string& path, const OSError& e) {
    return std::string(std::strerror(e.errno_value)) + ": '" + e.filename + "'. The " + std::string(what) + " " +
           path + " could not be read, so nothing was written over it: " + read_failure_hint(e.errno_value) + ".";
}

// setting names where the key is configured, quoted back to the user in parentheses.
std::string keyless_file_text(std::string_view what, const std::string& path, std::string_view owner,
                              std::string_view setting) {
    return "The " + std::string(what) + " " + path + " looks encrypted and the " + std::string(owner) +
           " has no key, so nothing was written over it: give the " + std::string(owner) +
           " the key it was written with (" + std::string(setting) + ").";
}

// Renames the file to e.g. "<path>.unreadable-20240101120000", adding "-1", "-2" … until the name
// is free. Throws OSError if the rename fails.
std::string move_aside_unreadable(const std::string& path) {
    LocalDateTime t = local_now();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    std::string target = path + ".unreadable-" + stamp;
    // Never clobber an earlier copy set aside in the same second.
    for (int i = 1; file_exists(target); ++i) {
        target = path + ".unreadable-" + stamp + "-" + std::to_string(i);
    }
    if (::rename(path.c_str(), target.c_str()) != 0) throw_os(errno, "rename", path);
    return target;
}

}  // namespace tolvane

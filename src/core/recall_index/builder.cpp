// The detached builder of a store's recall index: its lock and its start.
#include "tolvane/recall_index/builder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace tolvane::recall_index {

namespace {

// The lock file as the store's lock opens it: never through a link, never
// waiting on a FIFO, only a regular file of this user; -1 otherwise.
int open_lock_file(const std::string& lock_file) {
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return -1;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct flock first_byte(short type) {
    struct flock fl{};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    return fl;
}

// Closes every descriptor from `from` on but `keep`, in a child between fork
// and exec (system calls only).
void close_others(int from, int keep) {
#ifdef SYS_close_range
    if (keep > from) (void)::syscall(SYS_close_range, static_cast<unsigned>(from), static_cast<unsigned>(keep - 1), 0u);
    if (::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) == 0) return;
#endif
    const long max = ::sysconf(_SC_OPEN_MAX);
    for (int fd = from; fd < (max > 0 ? max : 1024); ++fd) {
        if (fd != keep) (void)::close(fd);
    }
}

}  // namespace

bool builder_running(const std::string& lock_file) {
    const int fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct flock fl = first_byte(F_WRLCK);
    const bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

bool start_builder(const std::string& lock_file, const std::vector<std::string>& argv) {
    if (argv.empty()) return false;
    int lock = open_lock_file(lock_file);
    if (lock < 0) return false;
    struct flock fl = first_byte(F_WRLCK);
    if (::fcntl(lock, F_OFD_SETLK, &fl) != 0) {
        ::close(lock);
        return false;
    }
    // Everything the child needs is made before the fork: after it, only
    // system calls (this process may have other threads).
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) {
        ::close(lock);
        return false;
    }
    // Above the standard streams, which the child replaces.
    if (lock <= 2) {
        const int moved = ::fcntl(lock, F_DUPFD_CLOEXEC, 3);
        ::close(lock);
        lock = moved;
    }
    const pid_t pid = lock < 0 ? -1 : ::fork();
    if (pid == 0) {
        // The first child only starts a session and the builder in it, then
        // ends: the builder is nobody's child to wait for.
        if (::setsid() < 0) ::_exit(1);
        const pid_t builder = ::fork();
        if (builder != 0) ::_exit(builder < 0 ? 1 : 0);
        if (::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) ::_exit(1);
        if (::fcntl(lock, F_SETFD, 0) != 0) ::_exit(1);
        close_others(3, lock);
        ::execve(args[0], args.data(), environ);
        ::_exit(127);
    }
    bool started = false;
    if (pid > 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        started = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    ::close(null);
    // The builder holds the lock now; this process lets its own hold go.
    if (lock >= 0) ::close(lock);
    return started;
}

}  // namespace tolvane::recall_index

#include "tolvane/common/files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "tolvane/common/errors.hpp"
#include "tolvane/common/random.hpp"
#include "tolvane/common/time.hpp"

namespace tolvane {

namespace {

[[noreturn]] void throw_os(int err, const std::string& what, const std::string& path) {
    throw OSError(err, "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'",
                  path.empty() ? what : path);
}

std::string parent_dir(const std::string& path) {
    auto pos = path.rfind('/');
    if (pos == std::string::npos) return ".";
    if (pos == 0) return "/";
    return path.substr(0, pos);
}

// Many small pieces go out in few system calls.
void write_all(int fd, const std::vector<std::string_view>& parts, const std::string& path) {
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
            ssize_t n = ::writev(fd, iov + k, static_cast<int>(cnt - k));
            if (n < 0) {
                if (errno == EINTR) continue;
                throw_os(errno, "write", path);
            }
            size_t done = static_cast<size_t>(n);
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
}

}  // namespace

void atomic_write_file(const std::string& path, const std::string& data,
                       const AtomicWriteOptions& opts) {
    atomic_write_file(path, std::vector<std::string_view>{std::string_view(data)}, opts);
}

void atomic_write_file(const std::string& path, const std::vector<std::string_view>& parts,
                       const AtomicWriteOptions& opts) {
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
        if (keep_exact && ::fchmod(fd, mode) != 0) throw_os(errno, "chmod", tmp);
        write_all(fd, parts, path);
        if (::fsync(fd) != 0) throw_os(errno, "fsync", path);
        if (::close(fd) != 0) {
            fd = -1;
            throw_os(errno, "close", path);
        }
        fd = -1;
        if (::rename(tmp.c_str(), path.c_str()) != 0) throw_os(errno, "rename", path);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    int dfd = ::open(parent_dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

std::string read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_os(errno, "open", path);
    std::string out;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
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

bool file_exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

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

/*
 * Lexical path handling, percent-encoding, private directory creation, UTF-8 checks and bounded
 * line reading over POSIX calls, with failing calls raised as OSError carrying errno, its message
 * and the path. Paths are split into a root and parts without touching the file system, and the
 * path functions rebuild results from those parts. LineFile reads lines forward from the start
 * with next and then backward from the end with previous; previous never reads below where next
 * stopped, so the two together visit each line at most once. for_each_line reads forward only and
 * passes each valid UTF-8 line to a callback.
 */
#include "tolvane/hooks/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "tolvane/common/errors.hpp"

namespace tolvane::hooks {
namespace {

struct PathParts {
    // Exactly two leading slashes stay a root of their own; three or more collapse to "/".
    std::string root;  // "", "/" or "//"
    std::vector<std::string_view> parts;
};

// Parts are views into path, which must outlive the result. Empty parts and "." are dropped, ".."
// is kept. Example: "//a/./b/" gives root "//" and parts {a, b}.
PathParts split_path(std::string_view path) {
    PathParts p;
    size_t at = 0;
    if (path.size() >= 2 && path[0] == '/' && path[1] == '/' && (path.size() == 2 || path[2] != '/')) {
        p.root = "//";
        at = 2;
    } else if (!path.empty() && path[0] == '/') {
        p.root = "/";
    }
    while (at < path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view part = path.substr(at, slash - at);
        if (!part.empty() && part != ".") p.parts.push_back(part);
        at = slash + 1;
    }
    return p;
}

// Joins the first count parts after root; an empty result becomes ".", so path_parent("a") is "."
// and path_parent("/a") is "/".
std::string join(const std::string& root, const std::vector<std::string_view>& parts, size_t count) {
    std::string out = root;
    for (size_t i = 0; i < count; ++i) {
        if (i) out.push_back('/');
        out.append(parts[i]);
    }
    return out.empty() ? std::string(".") : out;
}

[[noreturn]] void throw_os(int err, const std::string& path) { throw OSError(err, std::strerror(err), path); }

bool continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// Splits a valid UTF-8 line at the str.splitlines boundaries beyond "\n" and "\r".
void split_all_breaks(std::string_view line, const std::function<void(std::string_view)>& fn) {
    // Each break ends one piece, so adjacent breaks give an empty piece but a trailing break adds
    // none; on valid UTF-8, 0xC2 and 0xE2 are lead bytes, never inside another character.
    size_t start = 0;
    for (size_t i = 0; i < line.size();) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        size_t len = 0;
        if (c == 0x0b || c == 0x0c || c == 0x1c || c == 0x1d || c == 0x1e) {
            len = 1;
        } else if (c == 0xc2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) == 0x85) {
            len = 2;
        } else if (c == 0xe2 && i + 2 < line.size() && static_cast<unsigned char>(line[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(line[i + 2]) == 0xa8 || static_cast<unsigned char>(line[i + 2]) == 0xa9)) {
            len = 3;
        }
        if (len) {
            fn(line.substr(start, i - start));
            i += len;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < line.size()) fn(line.substr(start));
}

}  // namespace

std::string normalize_path(std::string_view path) {
    PathParts p = split_path(path);
    return join(p.root, p.parts, p.parts.size());
}

std::string path_name(std::string_view path) {
    PathParts p = split_path(path);
    return p.parts.empty() ? std::string() : std::string(p.parts.back());
}

std::string path_parent(std::string_view path) {
    PathParts p = split_path(path);
    if (p.parts.empty()) return join(p.root, p.parts, 0);
    return join(p.root, p.parts, p.parts.size() - 1);
}

// Letters, digits and "_.-~" pass through; every other byte becomes %XX in upper case, so "a b/é"
// gives "a%20b%2F%C3%A9".
std::string percent_encode(std::string_view utf8) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(utf8.size() * 3);
    for (char ch : utf8) {
        unsigned char c = static_cast<unsigned char>(ch);
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                     c == '.' || c == '-' || c == '~';
        if (plain) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0f]);
        }
    }
    return out;
}

bool session_id_is_safe(std::string_view id) {
    // The explicit length 3 keeps the NUL byte in the set; an empty id passes.
    return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
           id.find("..") == std::string_view::npos;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool path_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Creates each prefix in turn with mode 0700, leaving existing directories as they are; an
// existing non-directory gives EEXIST as the last part and ENOTDIR before it.
void make_private_dirs(const std::string& path) {
    PathParts p = split_path(path);
    for (size_t i = 1; i <= p.parts.size(); ++i) {
        std::string dir = join(p.root, p.parts, i);
        if (::mkdir(dir.c_str(), 0700) == 0) continue;
        int err = errno;
        if (err == EEXIST) {
            if (is_directory(dir)) continue;
            throw_os(i == p.parts.size() ? EEXIST : ENOTDIR, dir);
        }
        throw_os(err, dir);
    }
}

void remove_tree(const std::string& path) noexcept {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// The min table rejects overlong forms, so C0 80 decodes to 0 and fails; lone continuation bytes,
// leads from F8 up, surrogates and values above 10FFFF also fail.
bool valid_utf8(std::string_view s) {
    const size_t n = s.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        char32_t min;
        char32_t cp;
        if ((c & 0xe0) == 0xc0) {
            len = 2, min = 0x80, cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            len = 3, min = 0x800, cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            len = 4, min = 0x10000, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            unsigned char b = static_cast<unsigned char>(s[i + k]);
            if (!continuation(b)) return false;
            cp = (cp << 6) | (b & 0x3f);
        }
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += len;
    }
    return true;
}

LineFile::LineFile(const std::string& path, size_t max_line, uint64_t max_scan)
    : path_(path), max_line_(max_line), max_scan_(max_scan) {
    // Non-blocking, so that opening a FIFO without a writer returns at once and
    // the check below can refuse it.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) throw_os(errno, path);
    struct stat st;
    int err = ::fstat(fd_, &st) == 0 ? 0 : errno;
    if (!err && S_ISDIR(st.st_mode)) err = EISDIR;
    // Anything but a regular file is refused and the descriptor closed, so the destructor never
    // closes it twice.
    if (err || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        if (err) throw_os(err, path);
        throw OSError(0, "not a regular file", path);
    }
    size_ = static_cast<uint64_t>(st.st_size);
    back_end_ = size_;
    buf_.resize(size_t{1} << 16);
}

LineFile::~LineFile() {
    if (fd_ >= 0) ::close(fd_);
}

// Retries on EINTR; consumed_ totals bytes read so far, and false means end of file.
bool LineFile::fill() {
    for (;;) {
        ssize_t got = ::read(fd_, buf_.data(), buf_.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            throw_os(errno, path_);
        }
        buf_at_ = 0;
        buf_end_ = static_cast<size_t>(got);
        consumed_ += buf_end_;
        return got > 0;
    }
}

// "\n" and "\r" each end a line, so "\r\n" yields an empty line, which is skipped like any empty
// line. A line longer than max_line_ is dropped whole and its memory freed. The budget is checked
// only before each 64 KiB read, so reading may pass max_scan_ by up to one buffer.
bool LineFile::next(std::string& line) {
    line.clear();
    bool overlong = false;
    while (!forward_done_) {
        if (buf_at_ == buf_end_) {
            if (consumed_ >= max_scan_ || !fill()) {
                forward_done_ = true;
                // A last line without an ending is a line, unless the budget cut it.
                if (consumed_ < max_scan_ && !overlong && !line.empty()) {
                    line_start_ = consumed_;
                    return true;
                }
                break;
            }
        }
        const char* from = buf_.data() + buf_at_;
        const size_t n = buf_end_ - buf_at_;
        size_t i = 0;
        while (i < n && from[i] != '\n' && from[i] != '\r') ++i;
        if (!overlong) {
            if (line.size() + i > max_line_) {
                overlong = true;
                std::string().swap(line);
            } else {
                line.append(from, i);
            }
        }
        if (i == n) {
            buf_at_ = buf_end_;
            continue;
        }
        buf_at_ += i + 1;
        // File offset just past the terminator: bytes read minus those still unread in the buffer.
        line_start_ = consumed_ - (buf_end_ - buf_at_);
        if (overlong || line.empty()) {
            overlong = false;
            line.clear();
            continue;
        }
        return true;
    }
    line.clear();
    return false;
}

bool LineFile::previous(std::string& line) {
    line.clear();
    // The backward read never goes below where the forward read stopped, nor
    // further from the end than its budget; a line that starts below a floor the
    // budget set is cut and not handed on.
    const uint64_t budget_floor = size_ > max_scan_ ? size_ - max_scan_ : 0;
    // Example with floor 0 on "ab\ncd": the first call finds "\n" at offset 2 and returns "cd"
    // with back_end_ at 2; the second finds no separator, takes the floor as a line start and
    // returns "ab"; the third returns false.
    const uint64_t floor = std::max(line_start_, budget_floor);
    const bool floor_starts_line = floor == line_start_;
    char chunk[1 << 14];
    while (back_end_ > floor) {
        const uint64_t end = back_end_;
        uint64_t pos = end;
        bool found = false;
        uint64_t sep = 0;
        while (pos > floor && !found) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof chunk, pos - floor));
            ssize_t got = ::pread(fd_, chunk, n, static_cast<off_t>(pos - n));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw_os(errno, path_);
            if (static_cast<size_t>(got) != n) return false;  // the file shrank under us
            for (size_t k = n; k-- > 0;) {
                if (chunk[k] == '\n' || chunk[k] == '\r') {
                    found = true;
                    sep = pos - n + k;
                    break;
                }
            }
            if (!found) pos -= n;
        }
        // Below a budget floor the text may be the tail of an earlier line, so it ends reading
        // rather than being returned.
        if (!found && !floor_starts_line) {
            back_end_ = floor;
            return false;
        }
        const uint64_t start = found ? sep + 1 : floor;
        back_end_ = found ? sep : floor;
        const uint64_t len = end - start;
        // back_end_ has already moved past an empty or overlong line, so the loop goes on to the
        // one before it.
        if (len == 0 || len > max_line_) continue;
        line.resize(static_cast<size_t>(len));
        for (size_t done = 0; done < line.size();) {
            ssize_t got = ::pread(fd_, line.data() + done, line.size() - done, static_cast<off_t>(start + done));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw_os(errno, path_);
            if (got == 0) {
                line.clear();
                return false;
            }
            done += static_cast<size_t>(got);
        }
        return true;
    }
    return false;
}

// Lines that are not valid UTF-8 are skipped without notice.
void for_each_line(const std::string& path, bool all_breaks, const std::function<void(std::string_view)>& fn) {
    LineFile file(path);
    std::string line;
    while (file.next(line)) {
        if (!valid_utf8(line)) continue;
        if (all_breaks) {
            split_all_breaks(line, fn);
        } else {
            fn(line);
        }
    }
}

}  // namespace tolvane::hooks

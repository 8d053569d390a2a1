// Paths and files of the assistant hooks: POSIX path forms as the host's pathlib
// gives them, the Grok session folder name, private folders, and the line reader
// for transcripts and session histories.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::hooks {

// str(PurePosixPath(p)): repeated "/" and "." segments dropped, a trailing "/"
// dropped, ".." kept, exactly two leading slashes kept; "." for an empty path.
std::string normalize_path(std::string_view path);
// PurePosixPath(p).name: the last segment, "" for a root or ".".
std::string path_name(std::string_view path);
// str(PurePosixPath(p).parent).
std::string path_parent(std::string_view path);

// urllib.parse.quote(text, safe=""): every byte but ASCII letters, digits and
// "_.-~" as %XX with upper-case hex.
std::string percent_encode(std::string_view utf8);

// Whether a session id may name a folder below the Grok home: no "/", "\", NUL or
// "..", so it can never climb out of it or replace it with an absolute path.
bool session_id_is_safe(std::string_view id);

bool is_directory(const std::string& path);
bool path_exists(const std::string& path);

// mkdir -p where every folder made is 0700 (the memory file's folder holds
// every memory); existing folders are left as they are. Throws OSError.
void make_private_dirs(const std::string& path);

// Removes a file or a folder with all it holds; failures are ignored.
void remove_tree(const std::string& path) noexcept;

// Whether bytes are UTF-8 as the host's strict decoder takes it (no surrogates,
// no overlong forms, nothing past U+10FFFF).
bool valid_utf8(std::string_view bytes);

// Bounds of every read of a transcript or a session history. A line longer than
// MAX_LINE_BYTES (a tool's output of many megabytes in one entry) is skipped as
// unreadable; each direction of a read looks at no more than MAX_SCAN_BYTES.
inline constexpr size_t MAX_LINE_BYTES = size_t{8} << 20;
inline constexpr uint64_t MAX_SCAN_BYTES = uint64_t{256} << 20;

// A JSON-lines file read from its start, and then, when the reader has seen
// enough of the start, from its end back towards where the forward read stopped.
// Lines end at "\n" or "\r" (the host's universal newlines; the empty line that
// "\r\n" leaves is never handed on); lines longer than the cap are skipped, and
// each direction stops at its scan budget. Only a regular file is opened: a FIFO
// would block, and a device or a directory never ends or holds no lines.
// Throws OSError (errno kept, the path as file name; errno 0 and "not a regular
// file" for anything but a regular file or a directory).
class LineFile {
public:
    explicit LineFile(const std::string& path, size_t max_line = MAX_LINE_BYTES,
                      uint64_t max_scan = MAX_SCAN_BYTES);
    ~LineFile();
    LineFile(const LineFile&) = delete;
    LineFile& operator=(const LineFile&) = delete;

    // The next line from the start, without its ending; false at the end or when
    // the forward budget is spent.
    bool next(std::string& line);
    // The line before the previous one handed back from the end, down to where
    // the forward read stopped; false when there is none left.
    bool previous(std::string& line);

private:
    bool fill();
    std::string path_;
    int fd_ = -1;
    size_t max_line_;
    uint64_t max_scan_;
    uint64_t size_ = 0;      // the file's size when opened: the backward read's start
    uint64_t consumed_ = 0;  // bytes the forward read took from the file
    uint64_t line_start_ = 0;  // where the forward read's next line begins
    bool mid_line_ = false;  // the forward read stopped inside a line
    bool forward_done_ = false;
    std::vector<char> buf_;
    size_t buf_at_ = 0, buf_end_ = 0;
    bool after_cr_ = false;
    uint64_t back_end_ = 0;  // end of the next line the backward read hands back
    bool back_started_ = false;
};

// Reads a file forward one line at a time (a LineFile) and hands each line that
// is valid UTF-8 to `fn`; a line that is not is skipped. With `all_breaks`, lines
// are split further at every boundary of the host's str.splitlines (\v, \f,
// \x1c-\x1e, U+0085, U+2028, U+2029). Throws what LineFile throws; lines before
// a read error have been handed on.
void for_each_line(const std::string& path, bool all_breaks, const std::function<void(std::string_view)>& fn);

}  // namespace tolvane::hooks

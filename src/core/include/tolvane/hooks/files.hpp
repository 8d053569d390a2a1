// Paths and files of the assistant hooks: POSIX path forms as the host's pathlib
// gives them, the Grok session folder name, private folders, and the line reader
// for transcripts and session histories.
#pragma once
#include <functional>
#include <string>
#include <string_view>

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

// Reads a file one line at a time, lines ending at "\n", "\r\n" or "\r" (the
// host's universal newlines), and hands each line that is valid UTF-8 to `fn`
// without its ending; a line that is not is skipped. With `all_breaks`, lines are
// split further at every boundary of the host's str.splitlines (\v, \f, \x1c-\x1e,
// U+0085, U+2028, U+2029). Memory is bounded by the longest line. Throws OSError
// (errno kept, the path as file name) when the file cannot be opened or read;
// lines before a read error have been handed on.
void for_each_line(const std::string& path, bool all_breaks, const std::function<void(std::string_view)>& fn);

}  // namespace tolvane::hooks

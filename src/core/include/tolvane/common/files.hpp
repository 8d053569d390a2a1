// Whole-file reads and atomic replacement.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tolvane {

struct AtomicWriteOptions {
    // Mode for a file that does not exist yet (before the umask). An existing
    // file's permission bits are kept unless `force_mode` is set.
    mode_t create_mode = 0644;
    bool force_mode = false;
    bool apply_umask = true;
};

// Writes `data` to a temporary file in the same folder, flushes and fsyncs it,
// renames it over `path` and fsyncs the folder. On any failure the old file is
// left whole, the temporary file removed, and OSError thrown.
void atomic_write_file(const std::string& path, const std::string& data,
                       const AtomicWriteOptions& opts = {});
// The same for content given as pieces, written in order with no join.
void atomic_write_file(const std::string& path, const std::vector<std::string_view>& parts,
                       const AtomicWriteOptions& opts = {});

// Reads a whole file; throws OSError (errno kept) when it cannot.
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

// Renames an unreadable file aside to "<path>.unreadable-<YYYYMMDDHHMMSS>" and
// returns the new name.
std::string move_aside_unreadable(const std::string& path);

}  // namespace tolvane

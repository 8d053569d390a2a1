// Reading the files that lie beside a memory file (the index, its vectors, the
// sealed pair): shared by the plain and the sealed index.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tolvane::recall_index {

// Opens a file beside the memory file: never through a link, never waiting
// on a FIFO or a device, and only a regular file of this user. -1 (errno
// kept for a failed open) otherwise.
int open_beside(const std::string& path, int flags, struct stat& st);

// Reads exactly `n` bytes at `at`; false when the file holds fewer now.
bool read_at(int fd, void* out, size_t n, uint64_t at);

}  // namespace tolvane::recall_index

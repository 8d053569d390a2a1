// One record of an indexed memory file written anew without touching the
// others: the file is streamed into its replacement, the unchanged records'
// bytes copied as they are, and the one record's new text put in place of its
// old text (or after the last record). The records are never parsed; the
// index says where each lies, and the copy checks the file against the
// index's hash and layout as it goes, so a file the index does not describe
// is left as it was and the caller writes it the long way.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/common/files.hpp"
#include "tolvane/recall_index/recall_index.hpp"

namespace tolvane::recall_index {

struct Spliced {
    uint64_t file_hash = 0;  // FileHash of the new file, cut at its records
    uint64_t start = 0, length = 0, text_hash = 0;  // the record's bytes in the new file
    int64_t shift = 0;  // how far the records after it moved
    FileStamp written;  // the new file as it was written
};

// Replaces the memory file of `v` (a trusted view, opened without the file)
// by a copy in which record `at` has `text` (a record as the store writes it
// at the list's first level), or, for `at` == v.size(), `text` is appended
// as the last record. The caller holds the file's lock. Nothing is written,
// and none comes back, when the file is not exactly the one the index
// describes in the store's own layout (its hash, its size, its identity, the
// bytes between the records, each record one object), or, when `text` is
// appended, when a record could already hold `id` (its id, as UTF-8): its
// text as the store writes it as the value of a key "id", or an escape that
// could spell it otherwise, stands in the file. The index's own ids are
// never trusted for that: they are not read from the file. (A record
// replaced is the caller's to vouch for, by its own bytes.) Failures to
// write throw OSError and leave the old file whole.
std::optional<Spliced> splice_record(const std::string& memory_file, const View& v, size_t at, std::string_view text,
                                     std::string_view id, const AtomicWriteOptions& options);

// The same for a memory file's text held in memory (an encrypted file's
// plaintext, which its token vouches for; its hash is not checked): `parts`
// gets the new text's pieces in order, views of `old`, `text` and the
// store's own separators. `written` is left empty.
std::optional<Spliced> splice_text(std::string_view old, const View& v, size_t at, std::string_view text,
                                   std::string_view id, std::vector<std::string_view>& parts);

}  // namespace tolvane::recall_index

// What the prompt's recall reads its index through: one small interface with
// one implementation per backing (a memory file's index, plain or sealed, in
// recall_source_file.cpp; a table's cache in recall_source_table.cpp). The
// recall (recall_index.cpp) never asks which backing it reads, so a new
// backing is a new file here, not new branches there.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hooks.hpp"
#include "tolvane/recall_index/backing.hpp"
#include "tolvane/recall_index/recall_index.hpp"

namespace tolvane::hooks::bind {

// The records a store's vector search may return: one flag per record of the
// index for the scope's (`candidates`) and, of those, the ones valid now
// (`allowed`); `unrestricted` when neither a tenant nor a record not valid
// now narrows the search.
struct VectorScope {
    const std::vector<uint8_t>& candidates;
    const std::vector<uint8_t>& allowed;
    nb::handle tenant;
    bool unrestricted = false;
    double threshold = 0.0;
};

class RecallSource {
public:
    RecallSource() = default;
    RecallSource(const RecallSource&) = delete;
    RecallSource& operator=(const RecallSource&) = delete;
    virtual ~RecallSource() = default;

    // Opens a view of the index as it stands (brought up to date first, where
    // its backing does that cheaply); only a Trusted view is read. Missing or
    // Stale: a build is wanted; Refused: the full load answers.
    virtual recall_index::Verdict open(recall_index::View& view) = 0;
    // The records of entries `at` of a trusted view, in that order; none when
    // one is not there as the index describes it (it changed under the recall).
    virtual std::optional<nb::list> records(const recall_index::View& view, const std::vector<size_t>& at) = 0;
    // Builds the index anew from the store, now; false when it cannot (a
    // busy store, a file that cannot be read). `detached`: in the builder
    // off the prompt path (builder.hpp), which may wait for the store.
    virtual bool rebuild(bool detached) = 0;
    // Whether the store is small enough to build its index on the prompt
    // path: at most `limit` bytes to read.
    virtual bool small(uint64_t limit) = 0;
    // The lock file whose builder's lock one builder of the store holds.
    virtual std::string lock_file() = 0;
    // The store's own vector search for the query vector `query` (a list of
    // floats): the five best records of `scope` at or above its threshold, as
    // the store returns them; none when the index cannot give them.
    virtual std::optional<nb::list> search_vectors(const recall_index::View& view, nb::handle query,
                                                   const VectorScope& scope) = 0;
};

// A memory file's index kept by `backing`; `key` the store's key bytes for
// a sealed one (empty for a plain one), with which a rebuild opens the file.
std::unique_ptr<RecallSource> file_source(std::unique_ptr<recall_index::FileBacking> backing, std::string key);
// The cache of the table `table` on the server of `dsn`.
std::unique_ptr<RecallSource> table_source(const std::string& dsn, const char* table);

}  // namespace tolvane::hooks::bind

// The one builder of a store's recall index, off the prompt path: a detached
// process of its own session that builds the index and ends (never a
// daemon). One per store: it holds the builder's lock, an open-file-
// description lock on the first byte of the store's lock file, apart from
// the lock the store's writers take on the whole file (they never wait for
// a builder). The prompt that starts it takes the lock first and hands it
// to the builder, so no second prompt starts another meanwhile, and the
// kernel lets it go whenever the builder ends, however it ends.
#pragma once
#include <string>
#include <vector>

namespace tolvane::recall_index {

// Whether a builder holds the builder's lock of the lock file `lock_file`.
bool builder_running(const std::string& lock_file);

// Starts `argv` (argv[0] the program's path; the environment is this
// process's) as the builder of the store whose lock file is `lock_file`: in
// a session of its own, its standard streams on /dev/null and none of this
// process's other descriptors but the builder's lock, which it holds until
// it ends. The caller never waits for it. False when a builder runs already
// or none could be started.
bool start_builder(const std::string& lock_file, const std::vector<std::string>& argv);

}  // namespace tolvane::recall_index

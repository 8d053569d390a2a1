// tolvane.auth.key_registry: API keys for the outside server. `Token` records
// keep their fields as the host's own objects; the registry finds a presented
// key through a native digest index and writes the key file natively.
//
// Files of the module:
//   key_registry.hpp  this file: the records, the registry's state, what the files share
//   module.cpp        the module definition
//   token.cpp         Token: fields, expiry and rate limit, copies, repr; the clocks
//   index.cpp         the digest index over the token map, kept current by a dict watcher
//   storage.cpp       the key file: loading, changes under its lock, saving
//   registry.cpp      KeyRegistry: construction and its operations
#pragma once
#include <nanobind/nanobind.h>

#include <array>
#include <utility>
#include <chrono>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json_encode.hpp"
#include "common/mirror.hpp"
#include "common/runtime.hpp"
#include "tolvane/common/errors.hpp"
#include "tolvane/common/files.hpp"
#include "tolvane/common/json_writer.hpp"
#include "tolvane/common/sha.hpp"
#include "tolvane/common/time.hpp"
#include "tolvane/key_registry/digest_index.hpp"
#include "tolvane/key_registry/keys.hpp"
#include "tolvane/key_registry/moments.hpp"
#include "tolvane/key_registry/request_window.hpp"
#include "common/without_gil.hpp"

namespace tolvane::key_registry::bind {
namespace nb = nanobind;
namespace kr = tolvane::key_registry;
using namespace tolvane::py;
using tolvane::py::Param;

inline constexpr const char* kModule = "tolvane.auth.key_registry";

// ---------------------------------------------------------------- module state
extern Logger logger;
// Marks "argument not given" where the default is a fresh container.
extern PyObject* g_unset;
// Tests replace both clocks through _set_clock; otherwise the system's are read.
extern PyObject* g_monotonic_fn;
extern PyObject* g_now_fn;
extern PyTypeObject* g_token_type;
// Any change of a record's digest moves this on, so every registry knows its
// digest index may be stale.
extern uint64_t g_hash_epoch;
// The registry's consumer of the package's dict watcher (index.cpp), -1 when
// none was free.
extern int g_watcher;
extern const char* kTokenDoc;

// ---------------------------------------------------------------- records
enum Field { TOKEN_ID, NAME, HASHED_KEY, CREATED_AT, EXPIRES_AT, LAST_USED, PERMISSIONS, RATE_LIMIT, IS_ACTIVE,
             METADATA, NFIELDS };
inline constexpr const char* kFieldNames[] = {"token_id",    "name",      "hashed_key", "created_at",
                                       "expires_at",  "last_used", "permissions", "rate_limit",
                                       "is_active",   "metadata",  "_request_timestamps"};

struct Token {
    nb::object f[NFIELDS];
    kr::RequestWindow window;

    nb::handle get(Field i) const { return f[i].is_valid() ? nb::handle(f[i]) : nb::handle(Py_None); }

    // Garbage-collector support (common/gc_slots.hpp); a cleared record's
    // digest is gone, so every digest index is stale.
    auto gc_refs() {
        std::array<nb::object*, NFIELDS> refs;
        for (int i = 0; i < NFIELDS; ++i) refs[i] = &f[i];
        return refs;
    }
    void gc_clear() {
        // Each field goes once the record is empty (releasing may run host code).
        std::array<nb::object, NFIELDS> old;
        for (int i = 0; i < NFIELDS; ++i) old[i] = std::move(f[i]);
        ++g_hash_epoch;
    }
};

struct Registry {
    nb::object tokens_file;  // pathlib.Path
    nb::object tokens;       // dict: token id -> Token
    nb::object encryptor;    // FileEncryptor or None
    // The key file existed but its content could not be parsed (damage): it is
    // moved aside before the first save, so the keys it held are never lost.
    bool unreadable_file = false;
    // The key file is there but this registry cannot read it: it looks
    // encrypted and no key was given, or it could not be read for a reason
    // other than its content (a permission). Nothing is written over it: every
    // save fails with `withheld_why` (`withheld_errno`, 0 for the key) until a
    // load reads it. `withheld_said`: the load's warning, said once for as
    // long as its cause stays the same.
    std::string withheld_why, withheld_said;
    int withheld_errno = 0;
    // The key file as this registry last read or wrote it; a change finds it
    // otherwise when another registry, here or in another process, wrote it.
    tolvane::FileStamp stamp;
    // Why the lock of the change under way could not be taken: its save then
    // writes nothing.
    std::optional<tolvane::OSError> lock_failure;
    // When an unknown key last made this registry look whether the file changed.
    std::chrono::steady_clock::time_point unknown_checked{};

    kr::DigestIndex index;
    std::vector<PyObject*> slots;  // borrowed: the map holds them while the index is current
    PyObject* indexed_dict = nullptr;
    uint64_t indexed_changes = 0;
    uint64_t indexed_epoch = 0;
    bool index_current = false;
    bool foreign = false;  // the map holds something the index cannot vouch for: scan instead

    // Garbage-collector support (common/gc_slots.hpp).
    auto gc_refs() { return std::array{&tokens_file, &tokens, &encryptor}; }
    void gc_clear() {
        // What it held goes once the registry is empty (see Token::gc_clear).
        nb::object old[] = {std::move(tokens_file), std::move(tokens), std::move(encryptor)};
        index_current = false;
        slots.clear();
    }
};

// ---------------------------------------------------------------- token.cpp
nb::object new_str(std::string_view s);
double monotonic_now();
tolvane::LocalDateTime to_local(nb::handle dt);
tolvane::LocalDateTime local_now();
nb::object datetime_of(const tolvane::LocalDateTime& t);
Token* as_token(nb::handle o);
nb::list default_permissions();
std::vector<double> doubles_of(nb::handle seq);
bool token_is_expired(Token& t);
bool token_is_rate_limited(Token& t);
void token_record_request(Token& t);
nb::object deep_copy(nb::handle v);
nb::dict token_to_dict(Token& t);
nb::list timestamps_list(const Token& t);
nb::object token_repr(nb::handle self);
nb::object token_eq(nb::handle self, nb::handle other);
nb::object rec_get(nb::handle rec, Field i);
void rec_set(nb::handle rec, Field i, nb::handle value);
void bind_token(nb::module_& m);

// ---------------------------------------------------------------- index.cpp
void on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*);
uint64_t dict_changes(PyObject* dict);
void adopt_tokens(Registry& r, nb::object dict);
bool index_is_current(const Registry& r);
void rebuild_index(Registry& r);
nb::object find_by_digest(Registry& r, const std::string& digest);
void note_appended(Registry& r, PyObject* rec, bool was_current);
std::string fs_path(const Registry& r);
bool is_caught(nb::python_error& e, std::initializer_list<PyObject*> kinds);

// ---------------------------------------------------------------- storage.cpp
// TypeError for a value the key file cannot hold, before it reaches a record.
void check_writable(nb::handle value);
void load_tokens(Registry& r, bool again = false);
bool file_changed(Registry& r, const std::string& path);
// For a key this registry does not know: reads the file again when another
// registry changed it, looking at most every UNKNOWN_KEY_RECHECK; true when it did.
inline constexpr std::chrono::milliseconds UNKNOWN_KEY_RECHECK{250};
bool reload_for_unknown_key(Registry& r);
void save_tokens(Registry& r);
// Saves as save_tokens does, but hands back the failure it would log (the
// exception, not raised), or an invalid object when the file was written.
nb::object try_save_tokens(Registry& r);
// One change of the key file: the exclusive lock beside it for the scope and,
// when `fresh`, the file's newest content in memory, so that the change
// applies to what other registries committed and drops none of it.
// A lock file that cannot be opened makes the change's save fail like any
// other save: logged, the file left as it is, the change kept in memory.
struct KeyFileChange {
    std::optional<tolvane::FileLock> lock;
    Registry& registry;
    std::optional<tolvane::OSError> outer_failure;
    explicit KeyFileChange(Registry& r, bool fresh = true) : registry(r), outer_failure(r.lock_failure) {
        std::string path = fs_path(r);
        try {
            tolvane::py::WithoutGil nogil;
            lock.emplace(path);
        } catch (const tolvane::OSError& e) {
            r.lock_failure = e;
            return;
        }
        if (fresh && file_changed(r, path)) load_tokens(r, true);
    }
    ~KeyFileChange() { registry.lock_failure = outer_failure; }
};

// ---------------------------------------------------------------- registry.cpp
void bind_registry(nb::module_& m);

}  // namespace tolvane::key_registry::bind

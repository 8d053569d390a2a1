// tolvane.assistant_hooks: shared helpers of the binding and the functions one
// topic file calls in another.
//
//   hooks.hpp     this file
//   module.cpp    the module definition
//   payload.cpp   payload readers, the envelope, Grok transcript synthesis
//   recall.cpp    prompt recall
//   recall_index.cpp  prompt recall from the recall index beside the memory file
//   hook_store.cpp    the store the hooks' repository would be built on
//   stop.cpp      transcript reading and the session memory on stop
//   stop_fast.cpp the session memory written without loading the store
//   command.cpp   run_hook, its output forms and the event names
#pragma once
#include <nanobind/nanobind.h>

#include <functional>
#include <optional>
#include <string>

#include "common/declare.hpp"
#include "common/runtime.hpp"
#include "tolvane/hooks/text.hpp"

namespace tolvane::hooks::bind {
namespace nb = nanobind;
using hooks::Text;

inline constexpr const char* kModule = "tolvane.assistant_hooks";
inline constexpr const char* STOP = "stop";
inline constexpr const char* PROMPT = "user-prompt-submit";

// ---------------------------------------------------------------- text
Text to_text(nb::handle str);  // a str's code points, lone surrogates included
nb::str from_text(const Text& text);
bool host_is_word(char32_t c);  // \w of the host's regular expressions
// Path text as the file system's bytes and back (os.fsencode, os.fsdecode).
std::string path_bytes(nb::handle str);
nb::str path_str(const std::string& bytes);

bool is_empty_str(nb::handle value);
// dict.get(key) for a key given as C text; None when absent.
nb::object get(nb::handle dict, const char* key);
// os.environ.get(name): a str or None.
nb::object env_value(const char* name);
// The variable trimmed (and lower-cased), "" when unset.
nb::str env_trimmed(const char* name, bool lower = false);

// One line on standard error, through sys.stderr.
void report(const std::string& line);
void report(nb::handle line);

// An error as one line: its type's name, ": " and its text with every line break
// and the white space around it made one blank.
nb::str error_line(nb::handle error);
// Whether TOLVANE_HOOK_DEBUG or the store's TOLVANE_DEBUG asks for tracebacks.
bool hook_debug();

// The outside server's repository, or an invalid object after one line on
// standard error when it cannot be built (a store that does not connect, a bad
// setting): the assistant's session goes on without its memory.
nb::object open_repository();

// _default_memory_env through the module; false after one line on standard error
// when the memory file's folder cannot be made (a HOME that is missing or that
// cannot be written), so the hook goes on without its memory.
bool memory_folder_ready();

// Inside run_hook: from now on until it returns, the package's log lines are
// written as "tolvane hook: " lines (unless the program set up logging itself).
void prefix_log_lines();

// `from module import name`, with the host's ImportError when the name is missing.
nb::object from_import(const char* module, const char* name);

// ---------------------------------------------------------------- the envelope
// The hook envelope and, when a transcript was synthesised for it, the temporary
// folder that holds it (the stop handling removes it once it has read it).
struct Envelope {
    nb::dict env;
    std::string synthesized_dir;
};
Envelope build_envelope(nb::dict raw, nb::handle event);

// The folder of the transcript run_hook synthesised for the stop it is handling,
// as the file system's bytes; empty otherwise. A stop that finds no question in
// it names the payload, not a temporary file the person never made.
inline std::string synthesized_for_stop;

// Removes a synthesised transcript's folder when the scope ends, however it ends.
struct RemoveOnExit {
    std::string dir;
    ~RemoveOnExit();
};

// Calls through the module, so a test's replacement is seen.
nb::object call_hook(const char* name, nb::handle arg);

// ---------------------------------------------------------------- transcripts
// The text of a message's content: text as it is; for a list, the non-empty
// texts of its "text" blocks joined by line feeds; "" for anything else. A text
// block whose text is neither text nor empty raises the host's join error, or,
// when `lenient`, gives an invalid object so the reader can skip the line.
nb::object block_text(nb::handle content, bool lenient);
// One line of a JSON-lines file as the host's json.loads reads it: the object,
// or an invalid object for a line that is no JSON object.
nb::object parse_entry(std::string_view line);

// ---------------------------------------------------------------- the hooks' store
// getattr(o, name), or an invalid object when there is none.
nb::object optional_attr(nb::handle o, const char* name);
// The module's own value of `name`, unless a caller replaced it.
bool is_own(nb::handle module, const char* name, nb::handle expected);

// What the hooks' repository would be built on (hook_store.cpp).
struct HookStore {
    nb::object server, config;
    nb::object file;          // the memory file as configured
    std::string memory_file;  // validated, as the file system's bytes
    bool search_memory_own = false;
    bool embeddings = false;  // the repository would embed
    nb::object model, dim;    // its generator's, with embeddings on
    std::string key;          // an encrypted file's key bytes; empty for a plain file
    // The PostgreSQL store's connection string, when `table_ok` allowed it.
    std::optional<std::string> dsn;
};
// The store when the recall index can stand in for building the repository:
// the package's own server function, repository helpers and encryptor, the
// flat file, no identifier vectors or debug lines; none otherwise. With
// `table_ok`, the PostgreSQL store too (`dsn` set). Raises what reading the
// configuration (or an encryption key) raises.
std::optional<HookStore> hook_store(bool table_ok = false);
// The embedding generator the hooks' repository builds, on the lean client.
nb::object hooks_generator(const HookStore& s);

// ---------------------------------------------------------------- recall
// The recall's search by `method`, retried once by "graph" (after a line on
// standard error) when another method fails.
nb::object recall_through(nb::handle method, const std::function<nb::object(nb::handle)>& search);
// The recall's records and tenant from the recall index, as (records, tenant);
// an invalid object when the full load must answer (the tenant is then not
// asked for). `tenant_of_payload` gives the tenant once the settings allow
// the index.
nb::object index_recall(nb::handle query, const std::function<nb::object()>& tenant_of_payload);
// The detached builder's work: the index of the store the hooks' settings
// name, built whole; whether it now has one.
bool build_in_background();

// ---------------------------------------------------------------- stop
// The patch of a refresh: the record's new summary, tags, key points and
// time, and its source over the stored one; an author once stored is never
// replaced.
nb::dict refresh_patch(nb::handle stored, nb::handle fresh);
// Writes the session's record as the repository's save or refresh would,
// without loading the store, when the store and the recall index beside it
// allow (stop_fast.cpp); false when the repository must do it.
bool save_in_place(nb::handle record);

// ---------------------------------------------------------------- registration
void bind_payload(nb::module_& m);
void bind_recall(nb::module_& m);
void bind_stop(nb::module_& m);
void bind_command(nb::module_& m);

}  // namespace tolvane::hooks::bind

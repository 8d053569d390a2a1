// Prompt recall: the gate, the project's tenant, the search with its graph
// fallback, and the recall text.
#include <cerrno>
#include <cstring>
#include <vector>

#include "hooks.hpp"
#include "tolvane/common/errors.hpp"
#include "tolvane/common/sha.hpp"
#include "tolvane/hooks/files.hpp"

namespace tolvane::hooks::bind {
using namespace tolvane::py;

// Runs `search` with the given method. If it raises an ordinary Python exception, one line goes to
// standard error and the same search runs once more with "graph". Any error from that second run
// reaches the caller.
nb::object recall_through(nb::handle method, const std::function<nb::object(nb::handle)>& search) {
    try {
        return search(method);
    } catch (nb::python_error& e) {
        // An error outside Exception, such as KeyboardInterrupt or SystemExit, is rethrown
        // untouched. So is a failure of "graph" itself, so the fallback is tried at most once and
        // never loops.
        if (!e.matches(PyExc_Exception) || nb::str(method).equal(nb::str("graph"))) throw;
        report(nb::str("tolvane hook: ") + nb::str(method) + nb::str(" recall failed (") + nb::str(e.value()) +
               nb::str("); using graph"));
    }
    // The retry runs after the handler has finished, so an error it raises leaves this function as
    // it is.
    return search(nb::str("graph"));
}

namespace {

// Length is counted in characters after stripping. "fix the bug" has 11, so it gets no recall;
// "fix the bugs" has 12 and is searched.
constexpr int64_t MIN_PROMPT_CHARS = 12;
constexpr int64_t RECALL_LIMIT = 5;
// This header is added above the memory lines only when at least one line survives the filters.
constexpr const char* RECALL_HEADER = "Memorias Tolvane relevantes de sessoes anteriores (contexto de fundo):";

// Fills in MEMORY_FILE only when it is absent from os.environ. The store's parent folder is then
// made in every case, including when MEMORY_FILE was already set.
nb::object default_memory_env() {
    nb::object environ = module_attr("os", "environ");
    if (PySequence_Contains(environ.ptr(), nb::str("MEMORY_FILE").ptr()) != 1) {
        std::string home = path_bytes(module_attr("os.path", "expanduser")("~"));
        // The variable is set before the home check, so it stays set even when the check below
        // throws.
        environ["MEMORY_FILE"] = path_str(hooks::normalize_path(home + "/.tolvane/memoria.json"));
        // A home folder that is not there is a setting gone wrong, not one to
        // make: only the store's own folder is made inside it.
        if (!hooks::is_directory(home)) {
            // The code is ENOTDIR when something exists at home but is not a directory, and ENOENT
            // when nothing is there. That OSError reaches memory_folder_ready as an OSError.
            int err = hooks::path_exists(home) ? ENOTDIR : ENOENT;
            throw tolvane::OSError(err, std::strerror(err), home);
        }
    }
    // This uses whatever MEMORY_FILE now holds, either the caller's value or the default set
    // above.
    hooks::make_private_dirs(hooks::path_parent(path_bytes(environ["MEMORY_FILE"])));
    return nb::none();
}

nb::object default_memory_env_py() { return default_memory_env(); }

}  // namespace

// The call goes through the module attribute _default_memory_env, so whatever is bound there is
// what runs. An OSError is reported and turns into false; any other error propagates.
bool memory_folder_ready() {
    try {
        module_attr(kModule, "_default_memory_env")();
        return true;
    } catch (nb::python_error& err) {
        if (!err.matches(PyExc_OSError)) throw;
        nb::object file = env_value("MEMORY_FILE");
        // The report names the folder of MEMORY_FILE when it is set. Otherwise it names the
        // literal "~/.tolvane", because the variable may not have been set yet.
        nb::object folder = file.is_none() ? nb::str("~/.tolvane") : module_attr("os.path", "dirname")(file);
        report(nb::str("tolvane hook: cannot make the memory file's folder ") + nb::str(folder) + nb::str(": ") +
               nb::str(err.value()) + nb::str("; set MEMORY_FILE to a file in a folder that can be written"));
    }
    return false;
}

namespace {

// Decides whose memories a recall may see. TOLVANE_TENANT_ID wins; otherwise the tenant comes from
// the last component of cwd. None means no tenant restriction.
nb::object tenant_of(nb::handle cwd) {
    nb::str configured = env_trimmed("TOLVANE_TENANT_ID");
    if (nb::len(configured)) return configured;
    if (cwd.is_none() || is_empty_str(cwd)) return nb::none();
    std::string name = hooks::path_name(path_bytes(cwd));
    if (name.empty()) return nb::none();  // a root directory
    // The name is lower-cased in Python before it is slugged.
    std::string slug = hooks::project_slug(path_bytes(path_str(name).attr("lower")()));
    // A name without a-z or digits still gets a tenant of its own: without one,
    // recall would read every project's memories.
    if (slug.empty()) slug = sha256_hex(path_bytes(cwd)).substr(0, 12);
    // Every derived tenant carries this prefix, so it can be told apart from a configured one.
    return nb::str(("claude-project-" + slug).c_str());
}

nb::object project_tenant(nb::object cwd) { return tenant_of(cwd); }

nb::object sanitize(nb::handle text) { return from_text(hooks::sanitize(to_text(text), host_is_word)); }

nb::object sanitize_py(nb::object text) { return sanitize(text); }

// A non-empty TOLVANE_RECALL_METHOD wins. A repository without enable_embeddings counts as false
// and gets "graph".
nb::object method_for(nb::handle repo) {
    nb::str configured = env_trimmed("TOLVANE_RECALL_METHOD", true);
    if (nb::len(configured)) return configured;
    return nb::str(truthy(nb::getattr(repo, "enable_embeddings", nb::bool_(false))) ? "hybrid" : "graph");
}

nb::object recall_method(nb::object repo) { return method_for(repo); }

// The limit of 5 matches the number of hits the index path returns. This keeps both paths' answers
// the same size.
nb::object search(nb::handle search_memory, nb::handle repo, nb::handle query, nb::handle method, nb::handle tenant) {
    return search_memory(repo, query, nb::arg("method") = method, nb::arg("limit") = RECALL_LIMIT,
                         nb::arg("tenant_id") = tenant);
}

// search_memory is imported on each call. The retry lambda captures it by reference, so both
// attempts use the same function.
nb::object recall(nb::handle repo, nb::handle query, nb::handle tenant) {
    nb::object search_memory = from_import("tolvane.mcp_server", "search_memory");
    return recall_through(method_for(repo),
                          [&](nb::handle method) { return search(search_memory, repo, query, method, tenant); });
}

nb::object recall_py(nb::object repo, nb::object query, nb::object tenant_id) { return recall(repo, query, tenant_id); }

// A command that ends its process with os._exit keeps the repository to the
// end: freeing a large store record by record would come before the output.
void keep_until_exit(nb::handle repo) {
    // The module is only looked up in sys.modules, never imported. When it is absent, nothing is
    // kept.
    nb::object modules = module_attr("sys", "modules");
    nb::object mod = dict_get(modules, interned("tolvane.mcp_server"));
    if (!mod.is_valid()) return;
    if (!truthy(nb::getattr(mod, "_exit_after_hook", nb::bool_(false)))) return;
    nb::object kept = nb::getattr(mod, "_kept", nb::none());
    // The repository is appended only when _kept is exactly a list. That reference keeps it alive
    // until os._exit.
    if (PyList_CheckExact(kept.ptr())) check(PyList_Append(kept.ptr(), repo.ptr()));
}

nb::object session_id_of(nb::handle sid, const char* origin) {
    return module_attr(kModule, "session_memory_id")(sid, origin);
}

// The flow is gate, then folder, then sanitized query. Recall comes from the index, or else from
// the full repository. Finally, memories of the current session are dropped and the rest
// formatted.
nb::object handle_user_prompt_submit(nb::object payload) {
    nb::object prompt = check_arg(get(payload, "prompt"), "prompt", Kind::Str, true);
    hooks::Text trimmed = prompt.is_none() ? hooks::Text() : hooks::strip(to_text(prompt));
    // trimmed[0] is read only after the length check, so the text is never empty here.
    if (static_cast<int64_t>(trimmed.size()) < MIN_PROMPT_CHARS || trimmed[0] == U'/') return nb::str("");

    if (!memory_folder_ready()) return nb::str("");
    nb::object query = sanitize(from_text(trimmed));
    // The tenant is computed lazily. A bad cwd raises only when a tenant is actually needed, and
    // the fallback asks for it only once the repository has opened.
    auto payload_tenant = [&] { return tenant_of(check_arg(get(payload, "cwd"), "cwd", Kind::Str, true)); };
    nb::object hits;
    // An invalid object means the index cannot answer and the full load must. Otherwise this holds
    // a tuple of (hits, tenant).
    nb::object found = index_recall(query, payload_tenant);
    if (found.is_valid()) {
        hits = found[0];
    } else {
        nb::object repo = open_repository();
        if (!repo.is_valid()) return nb::str("");
        nb::object tenant = payload_tenant();
        hits = recall(repo, query, tenant);
        keep_until_exit(repo);
    }

    nb::object sid = get(payload, "session_id");
    std::vector<nb::object> own;
    // Ids for both origins are collected. A record whose id equals one of them is this session's
    // own memory and is skipped.
    for (const char* origin : {"claude-code", "grok"}) {
        nb::object id = session_id_of(sid, origin);
        if (!id.is_none() && truthy(id)) own.push_back(id);
    }
    bool has_session = !sid.is_none() && truthy(sid);
    nb::list lines;
    for (nb::handle hit : hits) {
        nb::object record = check_arg(hit, "hit", Kind::Dict, false);
        nb::object id = get(record, "id");
        bool mine = false;
        for (auto& o : own) mine = mine || id.equal(o);
        if (mine) continue;
        nb::object source = get(record, "source");
        // A record is also skipped when its source dict names this session_id. A source that is
        // truthy but not a dict raises TypeError.
        if (has_session && truthy(source)) {
            nb::object map = check_arg(source, "source", Kind::Dict, false);
            if (get(map, "session_id").equal(sid)) continue;
        }
        nb::object created = get(record, "created_at");
        // The date is the first ten characters of created_at's text, the date part of an ISO
        // timestamp. A missing or empty value gives "".
        nb::object date = truthy(created) ? nb::str(created)[nb::slice(0, 10)] : nb::str("");
        nb::object summary_value = get(record, "summary");
        // A record without a summary key still gets a line, with nothing after the date.
        nb::object summary = PyDict_Contains(record.ptr(), nb::str("summary").ptr()) == 1 ? nb::str(summary_value) : nb::str("");
        lines.append(nb::str("- [") + date + nb::str("] ") + summary);
    }
    // When every hit was filtered out, "" is returned rather than a lone header.
    if (nb::len(lines) == 0) return nb::str("");
    lines.insert(0, nb::str(RECALL_HEADER));
    return nb::str("\n").attr("join")(lines);
}

}  // namespace

void bind_recall(nb::module_& m) {
    m.attr("_MIN_PROMPT_CHARS") = MIN_PROMPT_CHARS;
    m.attr("_RECALL_LIMIT") = RECALL_LIMIT;
    // A store up to this size (bytes to read) has its index built on the
    // prompt path; a larger one by a detached builder.
    m.attr("_FOREGROUND_BUILD_BYTES") = uint64_t{2} << 20;
    m.def("_build_recall_index", &build_in_background,
          "Builds the recall index of the store the hooks' settings name, whole (the detached builder's work).\n\n"
          "Returns: whether the store now has an index the recall can use.");

    // The payload is checked as a dict before handle_user_prompt_submit runs.
    def(m,
        {.name = "handle_user_prompt_submit",
         .params = {req("payload", Kind::Dict).typed("dict[str, typing.Any]")},
         .returns = "str"},
        &handle_user_prompt_submit,
        "Memories of earlier sessions for a submitted prompt.\n\n"
        "Args: payload: dict, the hook envelope (prompt, cwd, session_id are read).\n"
        "Returns: the recall text (a header and one \"- [date] summary\" line per memory), or \"\" for a\n"
        "prompt under 12 characters, a slash command, no memory outside this session, or a store\n"
        "that cannot be opened (reported on one line of standard error).\n"
        "Raises: TypeError for a payload that is not a dict; the outside server's and store's errors.");
    def(m,
        {.name = "_recall",
         .params = {req("repo", Kind::Any).typed("typing.Any"), req("query", Kind::Str),
                    req("tenant_id", Kind::Str, true)},
         .returns = "list[dict[str, typing.Any]]"},
        &recall_py,
        "search_memory(repo, query, method=recall_method(repo), limit=5, tenant_id=tenant_id), retried\n"
        "once with \"graph\" (and a line on standard error) when another method fails.\n\n"
        "Args: repo; query: str; tenant_id: str or None.\nReturns: what search_memory returned.");
    def(m, {.name = "recall_method", .params = {req("repo", Kind::Any).typed("typing.Any")}, .returns = "str"},
        &recall_method,
        "The recall's search method.\n\n"
        "Args: repo: the repository.\n"
        "Returns: TOLVANE_RECALL_METHOD trimmed and lower-cased when set; else \"hybrid\" when the\n"
        "repository can embed, \"graph\" otherwise.");
    def(m, {.name = "project_tenant", .params = {req("cwd", Kind::Str, true)}, .returns = "str | None"},
        &project_tenant,
        "The tenant of every hook read and write.\n\n"
        "Args: cwd: str or None.\n"
        "Returns: TOLVANE_TENANT_ID trimmed when set; else \"claude-project-\" and the slug of the\n"
        "directory's name (or, for a name without a-z or digits, the first 12 hex digits of the\n"
        "SHA-256 of cwd); None for None, \"\" or a root directory.\n"
        "Raises: TypeError when cwd is neither a str nor None.");
    def(m, {.name = "_sanitize", .params = {req("text", Kind::Str)}, .returns = "str"}, &sanitize_py,
        "Each run of punctuation (outside \\w, white space, U+00C0-U+00FF and \"-\") becomes one blank.\n\n"
        "Args: text: str.\nReturns: str.\nRaises: TypeError when text is not a str.");
    // This is exposed so memory_folder_ready can call it through the module attribute.
    def(m, {.name = "_default_memory_env", .params = {}}, &default_memory_env_py,
        "Sets MEMORY_FILE to ~/.tolvane/memoria.json when it is unset, and creates its folder\n"
        "(new folders 0700; a home folder that does not exist is not made).\n\n"
        "Raises: OSError when the folder cannot be made.");
}

}  // namespace tolvane::hooks::bind

// Payload readers, session identity, the hook envelope and the Grok transcript
// synthesis.
#include <vector>

#include "hooks.hpp"
#include "tolvane/common/errors.hpp"
#include "tolvane/common/files.hpp"
#include "tolvane/hooks/files.hpp"
#include "tolvane/hooks/transcript.hpp"

namespace tolvane::hooks::bind {
using namespace tolvane::py;

// ---------------------------------------------------------------- shared helpers
Text to_text(nb::handle str) {
    // The host's four-byte copy is freed with PyMem_Free right after out is built from it. The
    // length comes from the str, not from the copy's closing NUL, so a NUL code point inside the
    // text is kept.
    Py_UCS4* data = checked_ptr(PyUnicode_AsUCS4Copy(str.ptr()));
    Text out(reinterpret_cast<const char32_t*>(data), static_cast<size_t>(PyUnicode_GET_LENGTH(str.ptr())));
    PyMem_Free(data);
    return out;
}

// The text goes in as four-byte code points with no UTF encoding step, so lone surrogates come
// back unchanged; the host stores the new str in the narrowest kind that fits.
nb::str from_text(const Text& text) {
    return checked<nb::str>(
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(), static_cast<Py_ssize_t>(text.size())));
}

bool host_is_word(char32_t c) { return c == U'_' || Py_UNICODE_ISALNUM(static_cast<Py_UCS4>(c)); }

// This is os.fsencode: the file-system encoding with surrogateescape. A name holding undecodable
// bytes therefore survives the trip through path_str and back.
std::string path_bytes(nb::handle str) {
    nb::object b = checked(PyUnicode_EncodeFSDefault(str.ptr()));
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

nb::str path_str(const std::string& bytes) {
    return checked<nb::str>(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

// Only a real str of length 0 counts here; None, b"" or an empty list do not.
bool is_empty_str(nb::handle value) { return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) == 0; }

nb::object get(nb::handle dict, const char* key) { return nb::borrow(dict_item_or_none(dict, key)); }

nb::object env_value(const char* name) { return module_attr("os", "environ").attr("get")(name); }

// The value is trimmed with a bare strip(), so a variable that is set but only white space gives
// "", the same as an unset one.
nb::str env_trimmed(const char* name, bool lower) {
    nb::object v = env_value(name);
    if (v.is_none()) return nb::str("");
    nb::object t = v.attr("strip")();
    if (lower) t = t.attr("lower")();
    return nb::borrow<nb::str>(t);
}

// The line goes through sys.stderr looked up at call time, so a stream a test swaps in receives
// it. Any object is accepted and turned into text with str().
void report(nb::handle line) { module_attr("sys", "stderr").attr("write")(nb::str(line) + nb::str("\n")); }
void report(const std::string& line) { report(nb::str(line.c_str(), line.size())); }

// A bare split() breaks on runs of white space and drops white space at either end. For example,
// ValueError("bad\n   value ") gives "ValueError: bad value".
nb::str error_line(nb::handle error) {
    nb::object words = nb::str(error).attr("split")();
    return nb::borrow<nb::str>(nb::str(Py_TYPE(error.ptr())->tp_name) + nb::str(": ") + nb::str(" ").attr("join")(words));
}

// TOLVANE_HOOK_DEBUG is read first, then TOLVANE_DEBUG. Either one holding 1, true, yes or on
// (trimmed, any case) is enough, and a "0" in one does not cancel the other.
bool hook_debug() {
    for (const char* name : {"TOLVANE_HOOK_DEBUG", "TOLVANE_DEBUG"}) {
        std::string word = str_utf8(env_trimmed(name, true));
        if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
    }
    return false;
}

// The log prefix is set before building, so log lines written while the store connects carry it.
// The import stays outside the try: a missing builder raises instead of being reported. Only
// Exception subclasses are caught, so KeyboardInterrupt and SystemExit still propagate. Failure
// gives an invalid object, not None, so callers must test is_valid().
nb::object open_repository() {
    prefix_log_lines();
    nb::object build = from_import("tolvane.mcp_server", "build_repository");
    try {
        return build();
    } catch (nb::python_error& err) {
        if (!err.matches(PyExc_Exception)) throw;
        report(nb::str("tolvane hook: cannot open the memory store: ") + error_line(err.value()));
        if (hook_debug()) module_attr("traceback", "print_exception")(err.value());
    }
    return nb::object();
}

// Any error other than AttributeError from the lookup propagates as it is. An AttributeError is
// replaced by the ImportError text that `from module import name` itself would raise.
nb::object from_import(const char* module, const char* name) {
    nb::object mod = import(module);
    PyObject* v = PyObject_GetAttrString(mod.ptr(), name);
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
    throw nb::python_error();
}

// An empty dir means no transcript was synthesised, so there is nothing to remove.
RemoveOnExit::~RemoveOnExit() {
    if (!dir.empty()) hooks::remove_tree(dir);
}

// The name is looked up on the module at every call rather than bound once.
nb::object call_hook(const char* name, nb::handle arg) { return module_attr(kModule, name)(arg); }

namespace {

// A payload holding any one of these keys, whatever its value, is taken as Grok's dialect;
// bind_payload also exports them as _GROK_PAYLOAD_KEYS.
constexpr const char* GROK_PAYLOAD_KEYS[] = {"sessionId",    "hookEventName",  "lastAssistantMessage", "userPrompt",
                                             "transcriptPath", "stopHookActive", "workspaceRoot"};

// ---------------------------------------------------------------- readers
// The value under `key` unless it is None or "".
PyObject* present(PyObject* payload, PyObject* key) {
    // A missing key, None and "" all count as absent. Other falsy values such as 0, False or []
    // count as present and are returned.
    PyObject* v = dict_item(payload, key);
    if (!v) {
        return nullptr;
    }
    if (v == Py_None || is_empty_str(v)) return nullptr;
    return v;
}

// Keys are tried in the given order. Each key is tried exactly first, then, if it starts with an
// upper-case letter, in its lower-first spelling, before the next key is looked at. For example,
// "SessionId" tries "SessionId" and then "sessionId". The default may be an invalid handle, which
// the caller reads as nothing found.
nb::object pick_keys(nb::handle payload, std::initializer_list<nb::handle> keys, nb::handle def) {
    for (nb::handle key : keys) {
        if (PyObject* v = present(payload.ptr(), key.ptr())) return nb::borrow(v);
        // A camelCase-looking name also finds the same name with a lower-case
        // first letter.
        if (PyUnicode_Check(key.ptr()) && PyUnicode_GET_LENGTH(key.ptr()) > 0 &&
            Py_UNICODE_ISUPPER(PyUnicode_READ_CHAR(key.ptr(), 0))) {
            nb::object k = nb::borrow(key);
            Py_ssize_t n = PyUnicode_GET_LENGTH(key.ptr());
            // The first code point is lowered and the rest appended unchanged; for a one-letter
            // key such as "X", n is 1 and the rest is "".
            nb::object lowered = checked(PyUnicode_Substring(key.ptr(), 0, 1)).attr("lower")() +
                                 checked(PyUnicode_Substring(key.ptr(), 1, n));
            if (PyObject* v = present(payload.ptr(), lowered.ptr())) return nb::borrow(v);
        }
    }
    return nb::borrow(def);
}

// Unlike pick_keys, the names are tried only as spelled, with no lower-first variant; the result
// is None when none is present.
nb::object pick_role(nb::handle payload, std::initializer_list<const char*> names) {
    std::vector<nb::object> keys;
    for (const char* n : names) keys.push_back(nb::str(n));
    for (auto& key : keys) {
        if (PyObject* v = present(payload.ptr(), key.ptr())) return nb::borrow(v);
    }
    return nb::none();
}

// This parses Python's argument rules by hand: the payload may come positionally or as payload=,
// key names only positionally, and default only by name.
nb::object pick(nb::args args, nb::kwargs kwargs) {
    nb::object payload;
    nb::object def = nb::none();
    size_t first_key = 0;
    if (args.size() > 0) {
        payload = nb::borrow(args[0]);
        first_key = 1;
    }
    for (auto [k, v] : kwargs) {
        std::string name = str_utf8(k);
        if (name == "default") {
            def = nb::borrow(v);
        } else if (name == "payload" && !payload.is_valid()) {
            payload = nb::borrow(v);
        } else {
            PyErr_Format(PyExc_TypeError, "pick() got an unexpected keyword argument '%s'", name.c_str());
            throw nb::python_error();
        }
    }
    if (!payload.is_valid()) raise(PyExc_TypeError, "pick() missing 1 required positional argument: 'payload'");
    check_arg(payload, "payload", Kind::Dict, false);
    // Each key is looked up on its own with an invalid default, so an absent key gives an invalid
    // object and the loop moves on. The caller's default is returned only after every key misses,
    // and it may itself be None or "".
    for (size_t i = first_key; i < args.size(); ++i) {
        nb::object v = pick_keys(payload, {args[i]}, nb::handle());
        if (v.is_valid()) return v;
    }
    return def;
}

// Only the presence of a key is tested, so {"sessionId": None} still counts as Grok.
bool is_grok(nb::handle payload) {
    for (const char* key : GROK_PAYLOAD_KEYS) {
        if (dict_item(payload, interned(key))) return true;
    }
    return false;
}

nb::object is_grok_payload(nb::object payload) { return nb::bool_(is_grok(payload)); }

nb::object user_query(nb::handle text) { return from_text(hooks::extract_user_query(to_text(text))); }

nb::object extract_user_query(nb::object text) { return user_query(text); }

// resolve_origin is read from the module, so a replacement is honoured. A falsy result, such as
// "", falls through to the payload. A None or empty payload always gives "claude-code". An
// envelope whose _client is "grok" is recognised as well as a raw Grok payload.
nb::object hook_origin(nb::object payload) {
    nb::object explicit_origin = module_attr(kModule, "resolve_origin")();
    if (!explicit_origin.is_none() && truthy(explicit_origin)) return explicit_origin;
    if (!payload.is_none() && PyDict_GET_SIZE(payload.ptr()) > 0) {
        nb::object client = get(payload, "_client");
        if ((PyUnicode_Check(client.ptr()) && nb::str(client).equal(nb::str("grok"))) || is_grok(payload)) {
            return nb::str("grok");
        }
    }
    return nb::str("claude-code");
}

// A blank or unset TOLVANE_AUTHOR gives None, never "".
nb::object hook_author() {
    nb::str author = env_trimmed("TOLVANE_AUTHOR");
    return nb::len(author) ? nb::object(author) : nb::none();
}

// The Grok prefix needs an exact str equal to "grok"; a str subclass with that value gets the
// claude prefix. For example, ("abc", "grok") gives "grok-session-abc", and ("abc", "other") gives
// "claude-session-abc".
nb::object session_memory_id(nb::object session_id, nb::object origin) {
    if (session_id.is_none() || is_empty_str(session_id)) return nb::none();
    bool grok = nb::str(origin).equal(nb::str("grok")) && PyUnicode_CheckExact(origin.ptr());
    return nb::str(grok ? "grok-session-" : "claude-session-") + nb::str(session_id);
}

// ---------------------------------------------------------------- Grok synthesis
nb::object session_dir(nb::handle cwd, nb::handle session_id) {
    if (cwd.is_none() || is_empty_str(cwd) || session_id.is_none() || is_empty_str(session_id)) return nb::none();
    // The id is checked as file-system bytes, and an id that session_id_is_safe refuses yields
    // None before it reaches a path.
    std::string sid = path_bytes(session_id);
    if (!hooks::session_id_is_safe(sid)) return nb::none();
    nb::object grok_home = env_value("GROK_HOME");
    std::string home = grok_home.is_none()
                           ? path_bytes(module_attr("os.path", "expanduser")("~")) + "/.grok"
                           : path_bytes(grok_home);
    // The cwd is normalised as bytes, decoded back to text and percent-encoded from its UTF-8. Two
    // spellings of the same folder therefore map to one session folder name.
    std::string encoded = hooks::percent_encode(str_utf8(nb::str(path_str(hooks::normalize_path(path_bytes(cwd))))));
    std::string candidate = hooks::normalize_path((home.empty() ? std::string(".") : home) + "/sessions/" +
                                                  encoded + "/" + sid);
    // A Path is returned only for an existing directory; a file with that name, or nothing at all,
    // gives None.
    if (!hooks::is_directory(candidate)) return nb::none();
    return module_attr("pathlib", "Path")(path_str(candidate));
}

nb::object grok_session_dir(nb::object cwd, nb::object session_id) { return session_dir(cwd, session_id); }

// This builds the transcript line shape {"type": type, "message": {"content": content}}, which the
// synthesised transcript and grok_history_to_claude_entries share.
nb::dict entry(const char* type, nb::handle content) {
    nb::dict message;
    message["content"] = content;
    nb::dict e;
    e["type"] = nb::str(type);
    e["message"] = message;
    return e;
}

// The distiller is seeded with the payload's last reply and fed the usable turns in file order; it
// then yields at most a task and an outcome.
nb::object grok_history_to_claude_entries(nb::object history_path, nb::object last_assistant) {
    std::string path = path_bytes(module_attr("os", "fspath")(history_path));
    hooks::HistoryDistiller history(to_text(last_assistant));
    try {
        hooks::for_each_line(path, true, [&](std::string_view line) {
            nb::object e = parse_entry(line);
            if (!e.is_valid()) return;
            nb::object kind = get(e, "type");
            // An entry with a truthy synthetic_reason is skipped, and so is one whose type is
            // "system".
            if (get(e, "synthetic_reason").is_none() ? false : truthy(get(e, "synthetic_reason"))) return;
            bool is_text_kind = PyUnicode_Check(kind.ptr());
            if (is_text_kind && nb::str(kind).equal(nb::str("system"))) return;
            // Lenient reading turns a malformed text block into an invalid object, so only that
            // line is dropped instead of the whole history failing.
            nb::object text = block_text(get(e, "content"), true);
            if (!text.is_valid() || nb::len(text) == 0) return;
            // A type that is not text, or that turn_kind does not map to a turn, counts as Other
            // and is not fed.
            auto turn = is_text_kind ? hooks::turn_kind(str_utf8(kind)) : hooks::TurnKind::Other;
            if (turn != hooks::TurnKind::Other) history.feed(turn, to_text(text));
        });
    } catch (const tolvane::OSError&) {
        // An unreadable history counts as an empty one.
        history = hooks::HistoryDistiller(to_text(last_assistant));
    }
    // The task comes before the outcome, and each is added only when it is not empty. An empty
    // history with an empty last reply therefore gives [].
    nb::list entries;
    if (!history.task().empty()) entries.append(entry("user", from_text(history.task())));
    if (!history.outcome().empty()) entries.append(entry("assistant", from_text(history.outcome())));
    return entries;
}

void write_transcript(nb::handle entries, const std::string& path) {
    nb::object dumps = module_attr("json", "dumps");
    std::string text;
    for (nb::handle e : entries) {
        nb::object line = dumps(e, nb::arg("ensure_ascii") = false);
        text += str_utf8(line);
        text += '\n';
    }
    AtomicWriteOptions opts;
    opts.create_mode = 0600;
    atomic_write_file(path, text, opts);
}

// os.fspath accepts a str, bytes or any path-like object for dest, and raises TypeError for
// anything else.
nb::object write_claude_transcript(nb::object entries, nb::object dest) {
    write_transcript(entries, path_bytes(module_attr("os", "fspath")(dest)));
    return nb::none();
}

// ---------------------------------------------------------------- the envelope
nb::object absent_as(nb::object value, nb::object fallback) { return truthy(value) ? value : fallback; }

// Only env is returned. A synthesised folder stays on disk, and its path shows only through
// transcript_path.
nb::object normalize_payload(nb::object raw, nb::object event) {
    return build_envelope(nb::borrow<nb::dict>(raw), event).env;
}

}  // namespace

Envelope build_envelope(nb::dict raw, nb::handle event) {
    // The cwd is taken from the payload's fields first, then GROK_WORKSPACE_ROOT when it is set
    // and not empty, and os.getcwd() last.
    nb::object cwd = pick_role(raw, {"cwd", "workspaceRoot", "workspace_root"});
    if (!truthy(cwd)) {
        nb::object root = env_value("GROK_WORKSPACE_ROOT");
        cwd = !root.is_none() && truthy(root) ? root : module_attr("os", "getcwd")();
    }
    nb::object session = pick_role(raw, {"sessionId", "session_id"});
    // When neither field holds a session, GROK_SESSION_ID is used, and that may still be None.
    if (!truthy(session)) session = env_value("GROK_SESSION_ID");
    nb::object prompt = absent_as(pick_role(raw, {"prompt", "userPrompt", "user_prompt", "text"}), nb::str(""));
    bool on_prompt = nb::str(event).equal(nb::str(PROMPT));
    bool on_stop = nb::str(event).equal(nb::str(STOP));
    // "message" is read as the prompt only on a prompt event and only when every other prompt
    // field was empty.
    if (is_empty_str(prompt) && on_prompt) prompt = absent_as(pick_role(raw, {"message"}), nb::str(""));
    // A stop reads the prompt only for a Grok transcript: one that is not text is
    // no question, and no reason to lose the session's memory.
    if (on_stop && !PyUnicode_Check(prompt.ptr())) prompt = nb::str("");
    nb::object last = absent_as(pick_role(raw, {"lastAssistantMessage", "last_assistant_message"}), nb::str(""));
    nb::object transcript = pick_role(raw, {"transcriptPath", "transcript_path"});
    nb::object active = pick_role(raw, {"stopHookActive", "stop_hook_active"});
    // Any truthy value, such as 1 or "yes", becomes True in the envelope; a missing field becomes
    // False.
    bool stop_hook_active = !active.is_none() && truthy(active);

    Envelope out;
    // A transcript is synthesised only for a stop that has no usable transcript path. The cwd and
    // session must each be text or None, or check_arg raises TypeError before any folder is made.
    if (on_stop && !truthy(transcript)) {
        nb::object dir = session_dir(check_arg(cwd, "cwd", Kind::Str, true), check_arg(session, "session_id", Kind::Str, true));
        nb::object history = nb::none();
        if (!dir.is_none()) history = path_str(path_bytes(nb::str(dir)) + "/chat_history.jsonl");
        nb::object tmp = module_attr("tempfile", "mkdtemp")(nb::arg("prefix") = "tolvane-grok-");
        // The folder is recorded before the try, so the catch below can remove it. On success it
        // passes to the caller through synthesized_dir.
        out.synthesized_dir = path_bytes(tmp);
        try {
            std::string dest = path_bytes(module_attr("os.path", "join")(tmp, "transcript.jsonl"));
            nb::list entries;
            // The history is read only when the session folder and its chat_history.jsonl both
            // exist. The call goes through the module, so a replacement is used.
            if (!history.is_none() && hooks::path_exists(path_bytes(history))) {
                entries = nb::borrow<nb::list>(module_attr(kModule, "grok_history_to_claude_entries")(history, last));
            }
            // With no entries from the history, the prompt becomes the user entry, shown as its
            // extracted question when that is not empty.
            if (nb::len(entries) == 0 && truthy(prompt)) {
                nb::object query = user_query(check_arg(prompt, "text", Kind::Str, false));
                entries.append(entry("user", truthy(query) ? query : prompt));
            }
            // The last reply is appended only when no assistant entry is there yet, so a distilled
            // outcome is not followed by a second copy.
            if (truthy(last)) {
                bool has_reply = false;
                for (nb::handle e : entries) {
                    nb::object type = get(e, "type");
                    has_reply = has_reply || (PyUnicode_Check(type.ptr()) && nb::str(type).equal(nb::str("assistant")));
                }
                if (!has_reply) entries.append(entry("assistant", last));
            }
            write_transcript(entries, dest);
            transcript = path_str(dest);
        } catch (...) {
            hooks::remove_tree(out.synthesized_dir);
            throw;
        }
    }
    // On a stop, the prompt is already text; on other events, a non-text prompt raises TypeError
    // here.
    nb::object query = user_query(check_arg(prompt, "text", Kind::Str, false));
    nb::dict env;
    env["prompt"] = truthy(query) ? query : prompt;
    env["cwd"] = cwd;
    env["session_id"] = session;
    env["transcript_path"] = transcript;
    env["stop_hook_active"] = nb::bool_(stop_hook_active);
    // The client is judged only from the raw payload's keys. Its own _client field and
    // TOLVANE_ORIGIN are not consulted here.
    env["_client"] = nb::str(is_grok(raw) ? "grok" : "claude-code");
    out.env = env;
    return out;
}

void bind_payload(nb::module_& m) {
    nb::list keys;
    for (const char* k : GROK_PAYLOAD_KEYS) keys.append(nb::str(k));
    m.attr("_GROK_PAYLOAD_KEYS") = nb::tuple(keys);
    // These wrapper prefixes are exported as a tuple alongside _GROK_PAYLOAD_KEYS, so the host can
    // read them.
    m.attr("_SKIP_PROMPT_PREFIXES") =
        nb::make_tuple("<user_info>", "<system-reminder>", "<rules>", "<EXTREMELY_IMPORTANT>");

    m.def("pick", &pick,
          nb::sig("def pick(payload: dict[str, typing.Any], *keys: str, default: typing.Any = None) -> typing.Any"),
          "The first value of a payload field under any of its spellings.\n\n"
          "Args: payload: dict; then key names, positionally; default: any value, by name (None).\n"
          "A key counts when its value is neither None nor \"\"; a name starting with an upper-case\n"
          "letter is also tried with that letter lower-cased.\n"
          "Returns: the first value found, else default.\n"
          "Raises: TypeError when payload is not a dict.");
    def(m,
        {.name = "is_grok_payload",
         .params = {req("payload", Kind::Dict).typed("dict[str, typing.Any]")},
         .returns = "bool"},
        &is_grok_payload,
        "Whether a payload is in Grok's dialect.\n\n"
        "Args: payload: dict.\nReturns: True when it holds any key of _GROK_PAYLOAD_KEYS, whatever its value.\n"
        "Raises: TypeError when payload is not a dict.");
    def(m, {.name = "extract_user_query", .params = {req("text", Kind::Str)}, .returns = "str"}, &extract_user_query,
        "The person's question inside a wrapped prompt.\n\n"
        "Args: text: str.\n"
        "Returns: the first <user_query> block's content, trimmed; without one, the text trimmed,\n"
        "or \"\" when it starts with wrapper markup (_SKIP_PROMPT_PREFIXES).\n"
        "Raises: TypeError when text is not a str.");
    def(m,
        {.name = "hook_origin",
         .params = {opt("payload", Kind::Dict).typed("dict[str, typing.Any] | None")},
         .returns = "str"},
        &hook_origin,
        "The origin of the memories the hooks write.\n\n"
        "Args: payload: dict or None (default).\n"
        "Returns: TOLVANE_ORIGIN (trimmed, lower-cased) when set; else \"grok\" for a Grok payload or\n"
        "envelope; else \"claude-code\".\nRaises: TypeError when payload is neither a dict nor None.");
    def(m, {.name = "hook_author", .params = {}, .returns = "str | None"}, &hook_author,
        "The author stamped on hook memories.\n\nReturns: TOLVANE_AUTHOR trimmed, or None when unset or blank.");
    def(m,
        {.name = "session_memory_id",
         .params = {req("session_id", Kind::Str, true), req("origin", Kind::Str)},
         .returns = "str | None"},
        &session_memory_id,
        "The id of a session's one memory.\n\n"
        "Args: session_id: str or None; origin: str.\n"
        "Returns: \"grok-session-\" (origin \"grok\") or \"claude-session-\" and the id as given; None for\n"
        "None or \"\".\nRaises: TypeError for arguments of other types.");
    def(m,
        {.name = "grok_session_dir",
         .params = {req("cwd", Kind::Str, true), req("session_id", Kind::Str, true)},
         .returns = "pathlib.Path | None"},
        &grok_session_dir,
        "The Grok session folder of a working directory and session.\n\n"
        "Args: cwd: str or None; session_id: str or None.\n"
        "Returns: GROK_HOME (else ~/.grok) / sessions / percent-encoded cwd / session id as a Path when\n"
        "that folder exists; None otherwise, and for a session id holding \"/\", \"\\\", NUL or \"..\".\n"
        "Raises: TypeError for arguments of other types.");
    def(m,
        {.name = "grok_history_to_claude_entries",
         .params = {req("history_path", Kind::Any).typed("typing.Any"),
                    opt("last_assistant", Kind::Str, nb::str(""), false)},
         .returns = "list[dict[str, typing.Any]]"},
        &grok_history_to_claude_entries,
        "The task and outcome of a Grok session history as transcript entries.\n\n"
        "Args: history_path: a path; last_assistant: str (default \"\"), the payload's last reply.\n"
        "Returns: up to two entries {\"type\": \"user\"|\"assistant\", \"message\": {\"content\": str}}.\n"
        "Lines that are not JSON objects or not UTF-8 are skipped; an unreadable file counts as empty.\n"
        "Raises: TypeError when last_assistant is not a str.");
    def(m,
        {.name = "write_claude_transcript",
         .params = {req("entries", Kind::List).typed("list[dict[str, typing.Any]]"),
                    req("dest", Kind::Any).typed("typing.Any")}},
        &write_claude_transcript,
        "Writes transcript entries as JSON lines.\n\n"
        "Args: entries: list; dest: a path. One json.dumps(entry, ensure_ascii=False) per line, each\n"
        "ended by a line feed; an empty list gives an empty file, created 0600.\n"
        "Raises: TypeError when entries is not a list; OSError when the file cannot be written.");
    def(m,
        {.name = "normalize_payload",
         .params = {req("raw", Kind::Dict).typed("dict[str, typing.Any]"), req("event", Kind::Str)},
         .returns = "dict[str, typing.Any]"},
        &normalize_payload,
        "Folds a hook payload of either dialect into the hook envelope.\n\n"
        "Args: raw: dict, the payload; event: str, the canonical event.\n"
        "Returns: a new dict with prompt, cwd, session_id, transcript_path, stop_hook_active and\n"
        "_client, in that order. On \"stop\" without a transcript path a transcript is synthesised\n"
        "in a new private temporary folder (prefix \"tolvane-grok-\").\n"
        "Raises: TypeError for arguments of other types and for a prompt, cwd or session id that is\n"
        "not text; OSError when the transcript cannot be written.");
}

}  // namespace tolvane::hooks::bind

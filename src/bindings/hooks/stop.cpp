// Transcript reading and the session memory on stop.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "common/without_gil.hpp"
#include "hooks.hpp"
#include "tolvane/common/errors.hpp"
#include "tolvane/common/files.hpp"
#include "tolvane/common/time.hpp"
#include "tolvane/hooks/files.hpp"
#include "tolvane/hooks/transcript.hpp"

namespace tolvane::hooks::bind {
using namespace tolvane::py;

nb::object block_text(nb::handle content, bool lenient) {
    if (PyUnicode_Check(content.ptr())) return nb::borrow(content);
    if (!PyList_Check(content.ptr())) return nb::str("");
    nb::list parts;
    nb::str text_type("text");
    for (nb::handle block : nb::borrow<nb::list>(content)) {
        if (!PyDict_Check(block.ptr()) || !get(block, "type").equal(text_type)) continue;
        nb::object text = get(block, "text");
        if (!truthy(text)) continue;
        if (!PyUnicode_Check(text.ptr())) {
            if (lenient) return nb::object();
            PyErr_Format(PyExc_TypeError, "sequence item %zd: expected str instance, %.80s found",
                         static_cast<Py_ssize_t>(nb::len(parts)), Py_TYPE(text.ptr())->tp_name);
            throw nb::python_error();
        }
        parts.append(text);
    }
    if (nb::len(parts) == 1) return parts[0];
    return nb::str("\n").attr("join")(parts);
}

nb::object parse_entry(std::string_view line) {
    PyObject* s = PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), nullptr);
    if (!s) {
        PyErr_Clear();
        return nb::object();
    }
    nb::object text = nb::steal(s);
    static nb::handle loads = module_attr("json", "loads").release();
    PyObject* value = PyObject_CallOneArg(loads.ptr(), text.ptr());
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
        PyErr_Clear();
        return nb::object();
    }
    nb::object parsed = nb::steal(value);
    // A line of JSON that is not an object is skipped like a malformed one.
    if (!PyDict_Check(parsed.ptr())) return nb::object();
    return parsed;
}

namespace {

constexpr int64_t SUMMARY_TASK_CHARS = 300;
constexpr int64_t SUMMARY_OUTCOME_CHARS = 400;
// Characters of the redacted task and reply that the tags are drawn from.
constexpr size_t CONCEPT_SOURCE_CHARS = 16384;

int64_t saturating_int(nb::handle value) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    return v;
}

nb::object block_text_py(nb::object content) { return block_text(content, false); }

// A transcript line's turn: its kind and its text (not empty); kind Other for a
// line that holds none.
struct Turn {
    hooks::TurnKind kind = hooks::TurnKind::Other;
    nb::object text;
};

// Codex writes its own rollout file: every line {"timestamp", "type", "payload"},
// a message being a "response_item" whose payload is {"type": "message", "role",
// "content": [{"type": "input_text" | "output_text", "text"}]}. Reasoning, tool
// calls and their output are items of other types; "developer" messages carry the
// client's instructions. Of the person's messages, the first ones are context the
// client injects: markup (<environment_context>, <user_instructions>), which the
// distiller passes over like any markup, and the project's AGENTS.md text.
constexpr const char* CODEX_AGENTS_TEXT = "# AGENTS.md instructions for ";

nb::object codex_text(nb::handle content) {
    if (!PyList_Check(content.ptr())) return nb::str("");
    nb::list parts;
    nb::str input("input_text"), output("output_text");
    for (nb::handle block : nb::borrow<nb::list>(content)) {
        if (!PyDict_Check(block.ptr())) continue;
        nb::object type = get(block, "type");
        if (!type.equal(input) && !type.equal(output)) continue;
        nb::object text = get(block, "text");
        if (!truthy(text)) continue;
        if (!PyUnicode_Check(text.ptr())) return nb::object();
        parts.append(text);
    }
    if (nb::len(parts) == 1) return parts[0];
    return nb::str("\n").attr("join")(parts);
}

Turn codex_turn(nb::handle item) {
    if (!PyDict_Check(item.ptr()) || !get(item, "type").equal(nb::str("message"))) return {};
    nb::object role = get(item, "role");
    hooks::TurnKind kind = role.equal(nb::str("user"))        ? hooks::TurnKind::Person
                           : role.equal(nb::str("assistant")) ? hooks::TurnKind::Assistant
                                                              : hooks::TurnKind::Other;
    if (kind == hooks::TurnKind::Other) return {};
    nb::object text = codex_text(get(item, "content"));
    if (!text.is_valid() || nb::len(text) == 0) return {};
    if (kind == hooks::TurnKind::Person && truthy(text.attr("startswith")(CODEX_AGENTS_TEXT))) return {};
    return {kind, text};
}

Turn turn_of(std::string_view line) {
    if (!hooks::valid_utf8(line)) return {};
    nb::object e = parse_entry(line);
    if (!e.is_valid()) return {};
    if (get(e, "type").equal(nb::str("response_item"))) return codex_turn(get(e, "payload"));
    // Claude Code's own notes written as the person's turn (the caveat before a
    // local command's output) are not the person's words.
    if (get(e, "isMeta").is(nb::handle(Py_True))) return {};
    nb::object message = get(e, "message");
    nb::object text = block_text(PyDict_Check(message.ptr()) ? get(message, "content") : get(e, "content"), true);
    if (!text.is_valid() || nb::len(text) == 0) return {};
    nb::object kind = get(e, "type");
    if (!PyUnicode_Check(kind.ptr())) return {};
    return {hooks::turn_kind(path_bytes(kind)), text};
}

// Whether the last transcript read reported that it could not read the file, so
// that the stop does not add a second line about the same transcript.
bool transcript_unreadable = false;

void report_unreadable(const tolvane::OSError& e, nb::handle path) {
    transcript_unreadable = true;
    nb::object err;
    if (e.errno_value == 0) {
        err = nb::str(e.what()) + nb::str(": ") + nb::repr(path);
    } else {
        err = checked(PyObject_CallFunction(PyExc_OSError, "isO", e.errno_value, std::strerror(e.errno_value),
                                            path.ptr()));
    }
    report(nb::str("tolvane hook: cannot read transcript: ") + nb::str(err));
}

// The task is settled near the transcript's start and the outcome near its end,
// so the read goes forward until the task is known and then backward from the
// end to the last reply: a long session costs what its first question and last
// reply cost, not what its tool outputs do in between.
nb::dict task_and_outcome(nb::handle path) {
    hooks::TranscriptDistiller distiller;
    transcript_unreadable = false;
    try {
        hooks::LineFile file(path_bytes(path));
        std::string line;
        while (!distiller.has_task() && file.next(line)) {
            Turn t = turn_of(line);
            if (t.kind != hooks::TurnKind::Other) distiller.feed(t.kind, to_text(t.text));
        }
        while (file.previous(line)) {
            Turn t = turn_of(line);
            if (t.kind == hooks::TurnKind::Assistant && distiller.feed_from_end(t.kind, to_text(t.text))) break;
        }
    } catch (const tolvane::OSError& e) {
        report_unreadable(e, path);
    }
    nb::dict out;
    out["task"] = from_text(distiller.task());
    out["outcome"] = from_text(distiller.outcome());
    return out;
}

nb::object extract_task_and_outcome(nb::object transcript_path) { return task_and_outcome(transcript_path); }

hooks::Text redact(const hooks::Text& text) { return hooks::redact_secrets(text, host_is_word); }

nb::object redact_secrets(nb::object text) { return from_text(redact(to_text(text))); }

nb::object truncate_at_boundary(nb::object text, nb::object limit) {
    return from_text(hooks::truncate_at_boundary(to_text(text), saturating_int(limit)));
}

nb::object summary_limit(nb::handle env_var, nb::handle def) {
    nb::object raw = module_attr("os", "environ").attr("get")(env_var);
    if (raw.is_none()) return nb::borrow(def);
    nb::object text = raw.attr("strip")();
    if (nb::len(text) == 0) return nb::borrow(def);
    PyObject* v = PyLong_FromUnicodeObject(text.ptr(), 10);
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
        PyErr_Clear();
        return nb::borrow(def);
    }
    nb::object value = nb::steal(v);
    int positive = PyObject_RichCompareBool(value.ptr(), nb::int_(0).ptr(), Py_GT);
    if (positive < 0) throw nb::python_error();
    return positive ? value : nb::borrow(def);
}

nb::object summary_limit_py(nb::object env_var, nb::object default_) { return summary_limit(env_var, default_); }

bool autosave_on() {
    nb::str value = env_trimmed("TOLVANE_HOOKS_AUTOSAVE", true);
    int off = PySequence_Contains(module_attr(kModule, "_FALSEY").ptr(), value.ptr());
    if (off < 0) throw nb::python_error();
    return off == 0;
}

nb::object autosave_enabled() { return nb::bool_(autosave_on()); }

int64_t budget(const char* variable, int64_t def) {
    return saturating_int(summary_limit(nb::str(variable), nb::int_(def)));
}

nb::object build_memory(nb::handle session_id, nb::handle cwd, nb::handle task, nb::handle outcome, nb::handle origin) {
    if (nb::len(task) == 0) return nb::none();
    nb::object extract_concepts = from_import("tolvane.utils.text", "extract_concepts");
    nb::object resolved = module_attr(kModule, "resolve_origin")(origin);
    if (resolved.is_none() || !truthy(resolved)) resolved = nb::str("claude-code");
    bool have_cwd = !cwd.is_none() && nb::len(cwd) > 0;
    nb::str project = have_cwd ? path_str(hooks::path_name(path_bytes(cwd))) : nb::str("unknown");

    // Secrets go before the cut: a secret cut in two by a budget would fall under
    // its pattern's minimum length and stay in the clear.
    hooks::Text full_task = to_text(task), full_outcome = to_text(outcome);
    hooks::Text task_text =
        hooks::truncate_at_boundary(redact(full_task), budget("TOLVANE_SUMMARY_TASK_CHARS", SUMMARY_TASK_CHARS));
    nb::object labels = module_attr(kModule, "_CLIENT_LABELS");
    nb::object label = get_or(labels, resolved.ptr(), resolved);
    hooks::Text summary = to_text(nb::str(label)) + U" session in " + to_text(project) + U": " + task_text;
    if (!full_outcome.empty()) {
        summary += U" | Outcome: ";
        summary += hooks::truncate_at_boundary(redact(full_outcome),
                                               budget("TOLVANE_SUMMARY_OUTCOME_CHARS", SUMMARY_OUTCOME_CHARS));
    }

    // The first dozen concepts come from the text's start; a session's task or
    // reply of megabytes is not worth drawing concepts from whole.
    hooks::Text concept_source =
        hooks::redact_secrets(full_task + U" " + full_outcome, host_is_word, CONCEPT_SOURCE_CHARS);
    if (concept_source.size() > CONCEPT_SOURCE_CHARS) concept_source.resize(CONCEPT_SOURCE_CHARS);
    nb::object concepts = extract_concepts(from_text(hooks::sanitize(concept_source, host_is_word)));
    nb::object first = concepts[nb::slice(0, 12)];
    nb::object unique = checked(PySet_New(first.ptr()));
    nb::object tags = checked(PySequence_List(unique.ptr()));
    check(PyList_Sort(tags.ptr()));

    nb::dict source;
    source["session_id"] = session_id;
    source["origin"] = resolved;
    nb::object author = module_attr(kModule, "hook_author")();
    if (!author.is_none()) source["author"] = author;

    nb::dict record;
    record["id"] = module_attr(kModule, "session_memory_id")(session_id, resolved);
    record["summary"] = from_text(redact(summary));
    record["tags"] = tags;
    nb::list entities;
    entities.append(project);
    record["entities"] = entities;
    nb::list key_points;
    key_points.append(from_text(redact(task_text)));
    record["key_points"] = key_points;
    record["source"] = source;
    std::string now = local_iso_now();
    record["updated_at"] = nb::str(now.c_str(), now.size());
    nb::object tenant = module_attr(kModule, "project_tenant")(cwd);
    if (!tenant.is_none() && truthy(tenant)) record["tenant_id"] = tenant;
    return record;
}

nb::object build_session_memory(nb::object session_id, nb::object cwd, nb::object task, nb::object outcome,
                                nb::object origin) {
    return build_memory(session_id, cwd, task, outcome, origin);
}

// A flat-file store whose file does not exist yet: the first stop on a machine.
// Asking it for the session's record would only log the missing file.
bool holds_no_records(nb::handle repo) {
    nb::object backend = nb::getattr(repo, "_backend", nb::none());
    nb::object file_store = module_attr("tolvane.memory.backends.flat_store", "FileStorageBackend");
    int is_file = PyObject_IsInstance(backend.ptr(), file_store.ptr());
    if (is_file < 0) throw nb::python_error();
    if (!is_file) return false;
    nb::object file = backend.attr("memory_file");
    return PyUnicode_Check(file.ptr()) && !hooks::path_exists(path_bytes(file));
}

// A memory file the store would not write over: one that cannot be read for
// a reason other than its content (a permission), or one that looks
// encrypted while no key is set. Said on one line, and the session is not
// saved; the store would say it at its load and again at the refused save.
bool memory_file_withheld() {
    nb::object config, path;
    try {
        config = module_attr("tolvane.core.config", "MemoryConfig").attr("from_env")();
        nb::object backend = config.attr("storage_backend");
        if (!backend.is_none() && !(PyUnicode_Check(backend.ptr()) &&
                                    (nb::len(backend) == 0 || text_is(backend.attr("lower")(), "file")))) {
            return false;
        }
        nb::object env_file = env_value("MEMORY_FILE");
        nb::object file = (!env_file.is_none() && truthy(env_file)) ? env_file : config.attr("memory_file");
        path = module_attr("tolvane.utils.text", "validate_file_path")(file);
    } catch (nb::python_error& err) {
        // Settings the repository would refuse: building it says so.
        if (!err.matches(PyExc_Exception)) throw;
        return false;
    }
    if (!PyUnicode_Check(path.ptr())) return false;
    const std::string file = path_bytes(path);
    std::string head;
    int err = 0;
    {
        tolvane::py::WithoutGil release;
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            err = errno;
        } else {
            char buf[64];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) err = errno;
            if (n > 0) head.assign(buf, static_cast<size_t>(n));
            ::close(fd);
        }
    }
    const std::string prefix = "tolvane hook: cannot save the session's memory: ";
    if (err != 0 && err != ENOENT) {
        report(prefix + "[Errno " + std::to_string(err) + "] " +
               tolvane::unread_file_text("memory file", file, tolvane::OSError(err, "", file)));
        return true;
    }
    if (err != 0 || truthy(config.attr("encryption_key"))) return false;
    // JSON and TOON text never begin as a token does.
    const size_t at = head.find_first_not_of(" \t\r\n\v\f");
    if (at == std::string::npos || head.compare(at, 2, "gA") != 0) return false;
    std::string raw;
    try {
        tolvane::py::WithoutGil release;
        raw = tolvane::read_file(file);
    } catch (const tolvane::OSError&) {
        return false;  // the store's load says what it meets
    }
    nb::object cls = module_attr("tolvane.utils.encryption", "FileEncryptor");
    if (!truthy(cls.attr("is_encrypted")(nb::bytes(raw.data(), raw.size())))) return false;
    report(prefix + tolvane::keyless_file_text("memory file", file, "store",
                                               "TOLVANE_ENCRYPTION_KEY, or MemoryConfig's encryption_key"));
    return true;
}

}  // namespace

nb::dict refresh_patch(nb::handle stored, nb::handle fresh) {
    nb::object old_source = get(stored, "source");
    nb::dict source;
    if (truthy(old_source)) source.update(check_arg(old_source, "source", Kind::Dict, false));
    nb::object stored_author = get(source, "author");
    source.update(nb::borrow<nb::dict>(fresh["source"]));
    if (truthy(stored_author)) source["author"] = stored_author;
    nb::dict patch;
    for (const char* key : {"summary", "tags", "key_points", "updated_at"}) patch[key] = fresh[key];
    patch["source"] = source;
    return patch;
}

namespace {

nb::object handle_stop(nb::dict payload) {
    if (!autosave_on()) return nb::none();
    if (truthy(get(payload, "stop_hook_active"))) return nb::none();
    RemoveOnExit synthesized;
    if (!truthy(get(payload, "transcript_path")) && truthy(module_attr(kModule, "is_grok_payload")(payload))) {
        Envelope e = build_envelope(payload, nb::str(STOP));
        synthesized.dir = e.synthesized_dir;
        payload = e.env;
    }
    nb::object transcript = get(payload, "transcript_path");
    nb::object session_id = get(payload, "session_id");
    if (!truthy(transcript) || !truthy(session_id)) return nb::none();
    transcript_unreadable = false;
    nb::object found = module_attr(kModule, "extract_task_and_outcome")(transcript);
    nb::object origin = module_attr(kModule, "hook_origin")(payload);
    nb::object record = module_attr(kModule, "build_session_memory")(
        session_id, get(payload, "cwd"), found["task"], found["outcome"], nb::arg("origin") = origin);
    if (record.is_none()) {
        // A transcript the reader could make nothing of (a client's format it does
        // not know) must not look like a saved session. A Grok transcript is made
        // here from what Grok gave, and an empty one says nothing of a format.
        bool grok = get(payload, "_client").equal(nb::str("grok")) ||
                    truthy(module_attr(kModule, "is_grok_payload")(payload));
        if (!transcript_unreadable && !grok) {
            bool made_here = !synthesized_for_stop.empty() &&
                             path_bytes(transcript).rfind(synthesized_for_stop + "/", 0) == 0;
            if (made_here) {
                report("tolvane hook: no question of the person found: the payload has no transcript_path and no "
                       "prompt, so the session was not saved");
            } else {
                report(nb::str("tolvane hook: no question of the person found in the transcript, so the session "
                               "was not saved: ") +
                       nb::str(transcript));
            }
        }
        return nb::none();
    }

    if (!memory_folder_ready()) return nb::none();
    if (save_in_place(record)) return nb::none();
    if (memory_file_withheld()) return nb::none();
    nb::object repo = open_repository();
    if (!repo.is_valid()) return nb::none();
    nb::object id = record["id"];
    nb::object stored = holds_no_records(repo) ? nb::none() : repo.attr("get_memory_detail")(id);
    if (stored.is_none()) {
        // The repository reports a failed save itself, on one line of its log.
        repo.attr("save")(record);
        return nb::none();
    }
    nb::dict patch = refresh_patch(check_arg(stored, "stored", Kind::Dict, false), record);
    try {
        repo.attr("_backend").attr("update")(id, patch);
    } catch (nb::python_error& err) {
        // A store that cannot be written (its lock file or folder): one line.
        if (!err.matches(PyExc_OSError)) throw;
        report(nb::str("tolvane hook: cannot save the session's memory: ") + error_line(err.value()));
    }
    return nb::none();
}

}  // namespace

void bind_stop(nb::module_& m) {
    m.attr("_SUMMARY_TASK_CHARS") = SUMMARY_TASK_CHARS;
    m.attr("_SUMMARY_OUTCOME_CHARS") = SUMMARY_OUTCOME_CHARS;
    m.attr("_MIN_TRUNCATE_RATIO") = 0.6;
    m.attr("_SENTENCE_ENDINGS") = nb::make_tuple(". ", ".\n", "! ", "!\n", "? ", "?\n", "\n");
    nb::set falsey;
    for (const char* w : {"0", "false", "no", "off"}) falsey.add(nb::str(w));
    m.attr("_FALSEY") = nb::frozenset(falsey);
    nb::dict labels;
    labels["claude-code"] = "Claude Code";
    labels["grok"] = "Grok";
    labels["codex"] = "Codex";
    m.attr("_CLIENT_LABELS") = labels;

    def(m, {.name = "_block_text", .params = {req("content", Kind::Any).typed("typing.Any")}, .returns = "str"},
        &block_text_py,
        "The text of a message's content.\n\n"
        "Args: content: any value.\n"
        "Returns: text as it is; for a list, the non-empty texts of its {\"type\": \"text\"} blocks joined\n"
        "by line feeds; \"\" for anything else.\n"
        "Raises: TypeError when a text block's text is neither text nor empty.");
    def(m,
        {.name = "extract_task_and_outcome",
         .params = {req("transcript_path", Kind::Str)},
         .returns = "dict[str, str]"},
        &extract_task_and_outcome,
        "The task and the outcome of an assistant transcript (JSON lines).\n\n"
        "Args: transcript_path: str, a Claude Code transcript or a Codex rollout file.\n"
        "Returns: {\"task\": str, \"outcome\": str}, both trimmed: the person's first question (the\n"
        "slash command's name when there was none) and the assistant's last reply. Of a Codex\n"
        "rollout only the user's and the assistant's messages count, the context Codex injects\n"
        "(markup, AGENTS.md text) aside. Lines that are\n"
        "not JSON objects or not UTF-8, lines longer than 8 MiB, entries marked \"isMeta\" and text\n"
        "blocks whose text is not text are skipped. The file is read forward until the question\n"
        "is found and backward from its end to the last reply, at most 256 MiB each way. A file that\n"
        "is not a regular file, or cannot be read, is reported on standard error and gives what was\n"
        "read.\n"
        "Raises: TypeError when transcript_path is not a str.");
    def(m, {.name = "redact_secrets", .params = {req("text", Kind::Str)}, .returns = "str"}, &redact_secrets,
        "Credential-looking text replaced by \"<REDACTED>\".\n\n"
        "Args: text: str.\nReturns: str.\nRaises: TypeError when text is not a str.");
    def(m,
        {.name = "truncate_at_boundary", .params = {req("text", Kind::Str), req("limit", Kind::Int)}, .returns = "str"},
        &truncate_at_boundary,
        "The text trimmed and cut to a budget at a sentence or word break.\n\n"
        "Args: text: str; limit: int.\n"
        "Returns: the text when it fits; else cut at the last sentence break at or after 60% of the\n"
        "limit (no ellipsis), else at the last blank there, else at the limit, with \"\\u2026\".\n"
        "Raises: TypeError for arguments of other types.");
    def(m,
        {.name = "_summary_limit", .params = {req("env_var", Kind::Str), req("default", Kind::Int)}, .returns = "int"},
        &summary_limit_py,
        "A positive character budget from the environment.\n\n"
        "Args: env_var: str; default: int.\n"
        "Returns: the variable as a base-10 integer when it is one and positive, else default.");
    def(m, {.name = "autosave_enabled", .params = {}, .returns = "bool"}, &autosave_enabled,
        "Whether the stop hook saves: False when TOLVANE_HOOKS_AUTOSAVE is 0, false, no or off\n"
        "(trimmed, any case).");
    def(m,
        {.name = "build_session_memory",
         .params = {req("session_id", Kind::Str), req("cwd", Kind::Str, true), req("task", Kind::Str),
                    req("outcome", Kind::Str), opt("origin", Kind::Str)},
         .returns = "dict[str, typing.Any] | None"},
        &build_session_memory,
        "The session's memory record.\n\n"
        "Args: session_id: str; cwd: str or None; task: str; outcome: str; origin: str or None.\n"
        "The tags are drawn from the first 16,384 characters of the redacted task and outcome.\n"
        "Returns: a dict with id, summary, tags, entities, key_points, source, updated_at and, when\n"
        "the project has one, tenant_id; None when task is empty.\n"
        "Raises: TypeError for arguments of other types; ImportError without tolvane.utils.text.");
    def(m, {.name = "handle_stop", .params = {req("payload", Kind::Dict).typed("dict[str, typing.Any]")}}, &handle_stop,
        "Saves the session's memory, or refreshes it when it is stored already.\n\n"
        "Args: payload: dict, the hook envelope.\n"
        "Nothing happens with autosave off, stop_hook_active set, no transcript or session, or no task;\n"
        "a transcript without a task (but a Grok one) and a store that cannot be opened are reported\n"
        "on one line of standard error.\n"
        "Raises: TypeError for a payload that is not a dict; the outside server's and store's errors.");
}

}  // namespace tolvane::hooks::bind

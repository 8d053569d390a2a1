// run_hook: reads the payload, builds the envelope, runs the event's handler and
// prints the recall. A hook never breaks the assistant's session: every problem
// is a line on standard error and the result is 0.
#include <vector>

#include "hooks.hpp"
#include "tolvane/common/errors.hpp"
#include "tolvane/hooks/files.hpp"

namespace tolvane::hooks::bind {
using namespace tolvane::py;

namespace {

// Every word the command takes, with the event it names; the unknown-event
// line lists them so the fix is in the message.
struct EventWord {
    const char* word;
    const char* event;
};
constexpr EventWord EVENT_WORDS[] = {
    {"UserPromptSubmit", PROMPT}, {"user_prompt_submit", PROMPT}, {"user-prompt-submit", PROMPT},
    {"Stop", STOP},          {"stop", STOP},        {"SessionEnd", STOP},
    {"session_end", STOP},   {"session-end", STOP},
};

nb::str canonical_event(nb::handle event) {
    std::string word = path_bytes(event);
    for (const EventWord& w : EVENT_WORDS) {
        if (word == w.word) return nb::str(w.event);
    }
    return nb::borrow<nb::str>(event);
}

nb::str unknown_event_line(nb::handle event) {
    std::string known;
    for (const EventWord& w : EVENT_WORDS) known.append(known.empty() ? "" : ", ").append(w.word);
    return nb::borrow<nb::str>(nb::str("tolvane hook: unknown event ") + nb::repr(event) +
                               nb::str("; expected one of ") + nb::str(known.c_str(), known.size()));
}

nb::object normalize_event(nb::object event) { return canonical_event(event); }

nb::object wrap(nb::handle text) {
    nb::object trimmed = nb::borrow(text).attr("strip")();
    if (nb::len(trimmed) == 0) return nb::str("");
    nb::dict specific;
    specific["hookEventName"] = "UserPromptSubmit";
    specific["additionalContext"] = trimmed;
    nb::dict out;
    out["additionalContext"] = trimmed;
    out["hookSpecificOutput"] = specific;
    return module_attr("json", "dumps")(out, nb::arg("ensure_ascii") = false);
}

nb::object wrap_recall(nb::object text) { return wrap(text); }

// The payload text, or an invalid object after reporting input that is not
// UTF-8. JSON travels as UTF-8 whatever the locale says, so the bytes are
// decoded strictly rather than through the stream's own error handler.
void report_invalid(nb::python_error& err) {
    nb::object text = nb::str(" ").attr("join")(nb::str(err.value()).attr("split")());
    report(nb::str("tolvane hook: invalid stdin payload: ") + nb::str(text));
}

nb::object read_stdin() {
    nb::object stdin_ = module_attr("sys", "stdin");
    if (stdin_.is_none()) return nb::str("");
    nb::object buffer = nb::getattr(stdin_, "buffer", nb::none());
    if (buffer.is_none()) return stdin_.attr("read")();
    nb::object data = buffer.attr("read")();
    return checked(PyUnicode_FromEncodedObject(data.ptr(), "utf-8", "strict"));
}

nb::object read_payload() {
    try {
        return read_stdin();
    } catch (nb::python_error& err) {
        if (!err.matches(PyExc_Exception)) throw;
        report_invalid(err);
    }
    return nb::object();
}

void report_failure(nb::python_error& err) {
    report("tolvane hook: handler failed:");
    module_attr("traceback", "print_exception")(err.value());
}

void dispatch(nb::handle payload, nb::handle event, RemoveOnExit& synthesized) {
    if (!PyDict_Check(payload.ptr())) return;
    nb::str canonical = canonical_event(event);
    Envelope e = build_envelope(nb::borrow<nb::dict>(payload), canonical);
    synthesized.dir = e.synthesized_dir;
    struct Forget {
        ~Forget() { synthesized_for_stop.clear(); }
    } forget;
    synthesized_for_stop = e.synthesized_dir;
    if (canonical.equal(nb::str(PROMPT))) {
        nb::object context = call_hook("handle_user_prompt_submit", e.env);
        if (!truthy(context)) return;
        if (get(e.env, "_client").equal(nb::str("grok"))) context = call_hook("wrap_recall", context);
        module_attr("sys", "stdout").attr("write")(nb::str(context) + nb::str("\n"));
    } else if (canonical.equal(nb::str(STOP))) {
        call_hook("handle_stop", e.env);
    } else {
        report(unknown_event_line(event));
    }
}

// While a hook runs, the package's own log lines (a memory file that cannot be
// read, a lock file that cannot be opened) are hook messages like the others,
// where the host would print them bare. A program that set up its own logging
// keeps it. The handler goes in only once the store is opened or a generator
// built, and only once something loads the logging module to log a line, so a
// recall that logs nothing does not load it for this.
class HookLogLines {
public:
    HookLogLines() : outer_(active_) { active_ = this; }
    ~HookLogLines() {
        active_ = outer_;
        if (!logger_.is_valid()) return;
        // May run while an error is on its way out: keep it across the call, and
        // let the handler go (its weak reference's callback runs) before it is back.
        PyObject* pending = PyErr_GetRaisedException();
        {
            nb::object logger = std::move(logger_), handler = std::move(handler_);
            PyObject* r = PyObject_CallMethod(logger.ptr(), "removeHandler", "O", handler.ptr());
            if (!r) PyErr_Clear();
            Py_XDECREF(r);
        }
        PyErr_SetRaisedException(pending);
    }
    HookLogLines(const HookLogLines&) = delete;
    HookLogLines& operator=(const HookLogLines&) = delete;

    static void install() {
        HookLogLines* scope = active_;
        if (!scope || scope->installed_) return;
        if (!Logger::logging_loaded()) {
            Logger::when_logging_loads(&HookLogLines::install);
            return;
        }
        scope->installed_ = true;
        nb::object logging = import("logging");
        nb::object package = logging.attr("getLogger")("tolvane");
        if (truthy(logging.attr("getLogger")().attr("handlers")) || truthy(package.attr("handlers"))) return;
        nb::object handler = logging.attr("StreamHandler")(module_attr("sys", "stderr"));
        handler.attr("setLevel")(logging.attr("WARNING"));
        handler.attr("setFormatter")(logging.attr("Formatter")("tolvane hook: %(message)s"));
        package.attr("addHandler")(handler);
        scope->handler_ = handler;
        scope->logger_ = package;
    }

private:
    static inline HookLogLines* active_ = nullptr;
    HookLogLines* outer_;
    bool installed_ = false;
    nb::object logger_, handler_;
};

// ---------------------------------------------------------------- settings
// The hooks take any value of their own settings and fall back to a default for
// one they cannot use; without a word, a misspelt value would look like a fault
// of the memory. Each such value is one line, naming the variable, the value,
// what is allowed and what the hook does instead; the hook then does its work.
constexpr const char* SEARCH_METHODS[] = {"graph", "embedding", "hybrid", "tags", "entities"};
constexpr const char* SWITCH_WORDS[] = {"1", "true", "yes", "on", "0", "false", "no", "off"};
constexpr const char* TRUE_FALSE[] = {"true", "false"};

// Compared as host text: a value may hold any code point, a lone surrogate of
// an undecodable byte included.
template <size_t N>
bool one_of(nb::handle word, const char* const (&words)[N]) {
    for (const char* w : words) {
        if (nb::str(w).equal(word)) return true;
    }
    return false;
}

template <size_t N>
std::string listed(const char* const (&words)[N]) {
    std::string out;
    for (size_t k = 0; k < N; ++k) out.append(k == 0 ? "" : k + 1 == N ? " or " : ", ").append(words[k]);
    return out;
}

void report_setting(const char* name, const char* allowed, const std::string& instead) {
    nb::object value = env_value(name);
    report(nb::str("tolvane hook: ") + nb::str(name) + nb::str("=") + nb::repr(value) + nb::str(" is not ") +
           nb::str(allowed) + nb::str("; ") + nb::str(instead.c_str(), instead.size()));
}

// Whether the budget variable holds what _summary_limit takes: a base-10 whole
// number above 0, blanks around it allowed.
bool usable_budget(nb::handle text) {
    PyObject* v = PyLong_FromUnicodeObject(text.ptr(), 10);
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
        PyErr_Clear();
        return false;
    }
    nb::object value = nb::steal(v);
    int positive = PyObject_RichCompareBool(value.ptr(), nb::int_(0).ptr(), Py_GT);
    if (positive < 0) throw nb::python_error();
    return positive == 1;
}

void report_unusable_settings() {
    nb::str method = env_trimmed("TOLVANE_RECALL_METHOD", true);
    if (nb::len(method) != 0 && !one_of(method, SEARCH_METHODS)) {
        std::string allowed = "a search method (" + listed(SEARCH_METHODS) + ")";
        report_setting("TOLVANE_RECALL_METHOD", allowed.c_str(), "the recall searches by the graph method");
    }
    nb::str autosave = env_trimmed("TOLVANE_HOOKS_AUTOSAVE", true);
    if (nb::len(autosave) != 0 && !one_of(autosave, SWITCH_WORDS)) {
        std::string allowed = "one of " + listed(SWITCH_WORDS);
        report_setting("TOLVANE_HOOKS_AUTOSAVE", allowed.c_str(), "the stop hook saves");
    }
    struct Budget {
        const char* name;
        long fallback;
    };
    for (Budget b : {Budget{"TOLVANE_SUMMARY_TASK_CHARS", 300}, Budget{"TOLVANE_SUMMARY_OUTCOME_CHARS", 400}}) {
        nb::str text = env_trimmed(b.name);
        if (nb::len(text) != 0 && !usable_budget(text)) {
            report_setting(b.name, "a whole number above 0", "a saved memory keeps " + std::to_string(b.fallback) +
                                                                 " characters");
        }
    }
    nb::str debug = env_trimmed("TOLVANE_HOOK_DEBUG", true);
    if (nb::len(debug) != 0 && !one_of(debug, SWITCH_WORDS)) {
        std::string allowed = "one of " + listed(SWITCH_WORDS);
        report_setting("TOLVANE_HOOK_DEBUG", allowed.c_str(), "no tracebacks are added");
    }
    // Both are on only for "true" in any case, with no blanks around it;
    // anything else is off.
    for (const char* name : {"TOLVANE_STRICT_EMBEDDINGS", "USE_AZURE_OPENAI"}) {
        nb::object raw = env_value(name);
        if (raw.is_none() || nb::len(raw.attr("strip")()) == 0) continue;
        if (!one_of(raw.attr("lower")(), TRUE_FALSE)) {
            report_setting(name, "true or false (any case, no blanks around it)", "it is read as false");
        }
    }
}

}  // namespace

void prefix_log_lines() { HookLogLines::install(); }

namespace {

nb::object run_hook(nb::object event) {
    HookLogLines log_lines;
    report_unusable_settings();
    nb::object text = read_payload();
    if (!text.is_valid()) return nb::int_(0);
    if (nb::len(text) == 0) text = nb::str("{}");

    // Whatever the decoder raises (a syntax error, nesting deeper than the
    // interpreter's recursion limit, a number past the integer digit limit) makes
    // the payload invalid, never the session's hook.
    nb::object payload;
    try {
        payload = module_attr("json", "loads")(text);
    } catch (nb::python_error& err) {
        if (!err.matches(PyExc_Exception)) throw;
        report_invalid(err);
        return nb::int_(0);
    }

    // The synthesised transcript goes once the stop has been handled, whatever
    // the outcome: no conversation text stays in the temporary folder.
    RemoveOnExit synthesized;
    try {
        try {
            dispatch(payload, event, synthesized);
        } catch (const tolvane::Error&) {
            set_error_from_exception(std::current_exception());
            throw nb::python_error();
        }
    } catch (nb::python_error& err) {
        if (!err.matches(PyExc_Exception)) throw;
        report_failure(err);
    }
    return nb::int_(0);
}

}  // namespace

void bind_command(nb::module_& m) {
    def(m, {.name = "run_hook", .params = {req("event", Kind::Str)}, .returns = "int"}, &run_hook,
        "The hook command: handles one assistant event.\n\n"
        "Args: event: str, the event word (UserPromptSubmit, Stop, SessionEnd and their spellings).\n"
        "Reads one JSON payload from standard input; on a prompt prints the recall (as Grok's JSON\n"
        "for a Grok payload), on a stop saves or refreshes the session's memory. Input that cannot be\n"
        "read or decoded, unknown events, a store that cannot be opened and handler failures are\n"
        "reported on standard error.\n"
        "Returns: 0.\nRaises: TypeError when event is not a str; KeyboardInterrupt and SystemExit pass.");
    def(m, {.name = "_normalize_event", .params = {req("event", Kind::Str)}, .returns = "str"}, &normalize_event,
        "The canonical event: \"user-prompt-submit\" or \"stop\" for their spellings, else the word.\n\n"
        "Args: event: str.\nReturns: str.");
    def(m, {.name = "wrap_recall", .params = {req("text", Kind::Str)}, .returns = "str"}, &wrap_recall,
        "The recall in Grok's output form.\n\n"
        "Args: text: str.\n"
        "Returns: one line of JSON {\"additionalContext\": T, \"hookSpecificOutput\": {\"hookEventName\":\n"
        "\"UserPromptSubmit\", \"additionalContext\": T}} with T the trimmed text; \"\" when T is empty.");
}

}  // namespace tolvane::hooks::bind

// Search hits as language-model context: JSON, TOON, a text block or the raw
// assistant replies, and the size of each.
#include "repository.hpp"

namespace tolvane::repository::bind {
namespace py = tolvane::py;

namespace {

// PyObject_GetItem raises KeyError for a missing key, which is how a hit without memoria or
// similaridade fails.
nb::object item_of(nb::handle hit, const char* key) {
    return py::checked(PyObject_GetItem(hit.ptr(), interned(key)));
}

nb::object join(const char* sep, nb::handle seq) {
    return py::checked(PyUnicode_Join(interned(sep), seq.ptr()));
}

// With an empty spec an exact str is returned as is; anything else goes through format(), e.g.
// 0.12345 with ".3f" gives "0.123".
nb::object format_spec(nb::handle value, const char* spec) {
    if (spec[0] == '\0' && PyUnicode_CheckExact(value.ptr())) return nb::borrow(value);
    return py::checked(PyObject_Format(value.ptr(), interned(spec)));
}

// Exact str objects are returned as is; everything else, str subclasses included, goes through
// str().
nb::object text_of(nb::handle value) {
    if (PyUnicode_CheckExact(value.ptr())) return nb::borrow(value);
    return py::checked(PyObject_Str(value.ptr()));
}


// The context item of one hit: the record without its summary vector, and
// `relevance` (in place when the record has one, else at the end).
nb::object context_item(nb::handle hit, bool rounded) {
    nb::object memoria = item_of(hit, "memoria");
    nb::object score = item_of(hit, "similaridade");
    nb::dict item;
    // An exact dict is walked with PyDict_Next; any other mapping through its items(). Either way
    // only the key "embedding" is dropped.
    if (PyDict_CheckExact(memoria.ptr())) {
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(memoria.ptr(), &pos, &k, &v)) {
            if (py::text_is(k, "embedding")) continue;
            nb::object key_ref = nb::borrow(k), value_ref = nb::borrow(v);  // a key's __hash__ is host code
            py::check(PyDict_SetItem(item.ptr(), k, v));
        }
    } else {
        for (nb::handle kv : memoria.attr("items")()) {
            nb::object k = kv[0];
            if (!py::equals(k, "embedding")) item[k] = kv[1];
        }
    }
    // Only TOON rounds: a score of 0.87654 becomes 0.877 there, while JSON keeps the full value.
    item["relevance"] = rounded ? py::module_attr("builtins", "round")(score, 3) : score;
    return item;
}

nb::list context_items(nb::handle results, bool rounded) {
    nb::list items;
    // The list is borrowed unchecked; the bindings admit only lists for results.
    for (nb::handle hit : nb::borrow<nb::list>(results)) items.append(context_item(hit, rounded));
    return items;
}

// json_text yields UTF-8 bytes, decoded strictly, so invalid bytes would raise instead of being
// replaced.
nb::object dumps(nb::handle value) {
    std::string text = json_text(value);
    return py::checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
}

}  // namespace

nb::object format_as_json(nb::handle results) { return dumps(context_items(results, false)); }

// Pieces are gathered in a list and joined once at the end, so the block is built without repeated
// string concatenation.
nb::object format_as_text(nb::handle results) {
    nb::list out;
    auto piece = [&](const char* literal) {
        py::check(PyList_Append(out.ptr(), interned(literal)));
    };
    auto add = [&](const nb::object& v) {
        py::check(PyList_Append(out.ptr(), v.ptr()));
    };
    piece("\n\n\U0001F9E0 BACKGROUND MEMORY (relevant conversations from previous sessions):\n");
    nb::object empty = nb::list();
    nb::handle no_summary = interned("No summary"), na = interned("N/A");
    size_t i = 0;
    for (nb::handle hit : nb::borrow<nb::list>(results)) {
        ++i;
        nb::object memoria = item_of(hit, "memoria");
        nb::object score = item_of(hit, "similaridade");
        // Hits are numbered from 1 in list order.
        add(py::checked(PyUnicode_FromFormat("\n%zu. ", i)));
        add(text_of(py::get_or(memoria, "summary", no_summary)));
        piece("\n   Tags: ");
        // Missing tags or entities join as ""; an item that is not text makes the join raise
        // TypeError.
        add(join(", ", py::get_or(memoria, "tags", empty)));
        piece("\n   Entities: ");
        add(join(", ", py::get_or(memoria, "entities", empty)));
        piece("\n   Sentiment: ");
        // A missing sentiment prints "N/A"; any other value prints as str() would.
        add(format_spec(py::get_or(memoria, "sentiment", na), ""));
        piece("\n   Relevance: ");
        // The score is always shown with three decimals, e.g. 0.5 as "0.500".
        add(format_spec(score, ".3f"));
        piece("\n");
    }
    piece("\nUse this information as additional context for more personalized responses.\n");
    return join("", out);
}

// A missing module falls back to JSON silently; a failed probe or an encoder raising
// NotImplementedError warns once and falls back; every other encoder error propagates.
nb::object format_as_toon(nb::handle results) {
    if (!mod_flag("TOON_AVAILABLE")) return format_as_json(results);
    if (!mod_flag("TOON_FUNCTIONAL")) {
        warn_toon_fallback_once();
        return format_as_json(results);
    }
    nb::list items = context_items(results, true);
    try {
        return mod_attr("toon_encode")(items);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_NotImplementedError)) throw;
    }
    warn_toon_fallback_once();
    return format_as_json(results);
}

// For each hit, the content of its first assistant message, or "" when there is no such message,
// the content is falsy, or the conversation is not a list. Each hit adds one entry, so entries
// line up with hits.
nb::object format_as_raw(nb::handle self, nb::handle results) {
    nb::list entries;
    nb::object empty = nb::str("");
    for (nb::handle hit : nb::borrow<nb::list>(results)) {
        nb::object memoria = py::get_or(hit, "memoria");
        nb::object entry = empty;
        nb::object conversation = truthy(memoria) ? py::get_or(memoria, "conversation") : nb::none();
        if (PyList_Check(conversation.ptr())) {
            // By index with a bounds check at each step: a role's __eq__ may
            // run host code that changes the list.
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(conversation.ptr()); ++i) {
                nb::object msg = nb::borrow(PyList_GET_ITEM(conversation.ptr(), i));
                if (!PyDict_Check(msg.ptr())) continue;
                if (!py::equals(py::get_or(msg, "role"), "assistant")) continue;
                nb::object content = py::get_or(msg, "content");
                entry = truthy(content) ? content : empty;
                break;
            }
        }
        entries.append(entry);
    }
    // The delimiter is read from self on each call; a non-text entry makes the join raise
    // TypeError.
    return py::checked(PyUnicode_Join(self.attr("_RAW_DELIMITER").ptr(), entries.ptr()));
}

nb::object format_background(nb::handle self, nb::handle results, nb::handle format) {
    // No hits give "" before the format is examined, so even an unknown format name returns ""
    // then.
    if (PyList_GET_SIZE(results.ptr()) == 0) return nb::str("");
    Repository& repo = self_of(self);
    // None or "" selects the repository's output_format; a name matching none of the tests below
    // gets JSON.
    nb::object fmt = truthy(format) ? nb::borrow(format) : repo.output_format;
    auto is = [&](const char* name) { return py::equals(fmt, name); };  // names are literals
    if (is("text")) return format_as_text(results);
    if (is("toon")) return format_as_toon(results);
    if (is("raw")) return format_as_raw(self, results);
    return format_as_json(results);
}

// Every format is rendered in full and its tokens are chars // 4. Example: 103 JSON chars give 25
// tokens, 76 TOON chars give 19, and the saving is (25 − 19) / 25 × 100 = 24.0, shown as "24.0%".
nb::object token_estimate(nb::handle results) {
    Py_ssize_t json_chars = PyUnicode_GET_LENGTH(format_as_json(results).ptr());
    Py_ssize_t text_chars = PyUnicode_GET_LENGTH(format_as_text(results).ptr());
    nb::dict out;
    Py_ssize_t json_tokens = json_chars / 4;
    out["json"] = json_tokens;
    out["text"] = text_chars / 4;
    out["json_chars"] = json_chars;
    out["text_chars"] = text_chars;
    // When the module is present but its probe fails, format_as_toon returns the JSON text, so
    // both counts match and the saving reads "0.0%"; a longer TOON text gives a negative saving.
    if (mod_flag("TOON_AVAILABLE")) {
        nb::object toon = py::check_result(format_as_toon(results), Kind::Str);
        Py_ssize_t toon_chars = PyUnicode_GET_LENGTH(toon.ptr());
        Py_ssize_t toon_tokens = toon_chars / 4;
        double saving = json_tokens > 0
                            ? static_cast<double>(json_tokens - toon_tokens) / static_cast<double>(json_tokens) * 100
                            : 0.0;
        out["toon"] = toon_tokens;
        out["toon_chars"] = toon_chars;
        out["savings_toon_vs_json"] =
            py::checked(PyUnicode_FromFormat("%U%%", format_spec(nb::float_(saving), ".1f").ptr()));
    }
    return out;
}

void bind_context(nb::class_<Repository>& cls) {
    auto results = [](const char* name, const char* returns) {
        return Decl{.name = name,
                    .params = {py::req("results", Kind::List).typed("list[dict[str, typing.Any]]")},
                    .returns = returns};
    };
    auto with_format = [](const char* name) {
        return Decl{.name = name,
                    .params = {py::req("results", Kind::List).typed("list[dict[str, typing.Any]]"),
                               py::opt("format", Kind::Any).typed("str | None")},
                    .returns = "str"};
    };
    const char* doc_background =
        "Search hits as context for a language model.\n\n"
        "Args: results: list of hits; format: \"json\", \"toon\", \"text\" or \"raw\" (None or empty: the "
        "repository's output_format; unknown names give JSON).\n"
        "Returns: the context text; \"\" for no hits.\n"
        "Raises: TypeError when results is not a list; KeyError for a hit without memoria or similaridade.";
    auto background =
        +[](nb::handle self, nb::list results, nb::object format) { return format_background(self, results, format); };
    py::def(cls, with_format("format_background"), background, doc_background);
    py::def(
        cls, results("_format_as_text", "str"), +[](nb::handle, nb::list results) { return format_as_text(results); },
        "The hits as a numbered text block with summary, tags, entities, sentiment and relevance.");
    py::def(
        cls, results("_format_as_json", "str"), +[](nb::handle, nb::list results) { return format_as_json(results); },
        "The hits' records without their summary vector, with relevance, as indented JSON.");
    py::def(
        cls, results("_format_as_toon", "str"), +[](nb::handle, nb::list results) { return format_as_toon(results); },
        "The JSON context's items in TOON, relevance rounded to 3 places; JSON when no working encoder.");
    py::def(
        cls, results("_format_as_raw", "str"),
        +[](nb::handle self, nb::list results) { return format_as_raw(self, results); },
        "The first stored assistant reply of each hit, joined by _RAW_DELIMITER.");
    // format_for_llm binds the same function and docstring as format_background.
    py::def(cls, with_format("format_for_llm"), background, doc_background);
    py::def(
        cls, results("get_token_estimate", "dict[str, typing.Any]"),
        +[](nb::handle, nb::list results) { return token_estimate(results); },
        "Sizes of the hits' context in each format: characters and characters // 4 as tokens.\n\n"
        "Args: results: list of hits.\n"
        "Returns: a dict with json, text, json_chars, text_chars and, when TOON is installed, toon, "
        "toon_chars and savings_toon_vs_json (\"25.7%\").");
}

}  // namespace tolvane::repository::bind

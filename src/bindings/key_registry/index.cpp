// The registry's digest index: a presented key is found by its SHA-256 digest
// without a scan while neither the token map nor any digest changed.
#include "key_registry/key_registry.hpp"

namespace tolvane::key_registry::bind {

// ---------------------------------------------------------------- dict watching
// The digest index stays valid while neither the token map nor any record's
// digest changes. A dict watcher counts the changes of each watched map.
std::unordered_map<PyObject*, uint64_t> g_dict_changes;

void on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) {
    if (event == PyDict_EVENT_DEALLOCATED) {
        g_dict_changes.erase(dict);
    } else {
        ++g_dict_changes[dict];
    }
}

uint64_t dict_changes(PyObject* dict) {
    auto it = g_dict_changes.find(dict);
    return it == g_dict_changes.end() ? 0 : it->second;
}

// ---------------------------------------------------------------- KeyRegistry

void adopt_tokens(Registry& r, nb::object dict) {
    // The old map goes once the registry is whole again: its records' release
    // may run host code that uses the registry.
    nb::object old = std::exchange(r.tokens, std::move(dict));
    r.index_current = false;
    if (g_watcher >= 0 && !watch_dict(g_watcher, r.tokens.ptr())) raise(PyExc_TypeError, "the token map is no dict");
}

bool index_is_current(const Registry& r) {
    return r.index_current && r.indexed_dict == r.tokens.ptr() && r.indexed_epoch == g_hash_epoch &&
           r.indexed_changes == dict_changes(r.indexed_dict);
}

// Digests of kinds that can never equal a text (as read from a JSON file) are
// left out; anything whose equality the host might define otherwise makes the
// registry scan like the plain algorithm.
bool never_equals_text(PyObject* v) {
    return v == Py_None || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyBool_Check(v) ||
           PyList_CheckExact(v) || PyDict_CheckExact(v);
}

// The index of the map `d` as it is now: each digest at the slot of the first
// record that holds it; `foreign` when a value is not a Token or a digest is
// of a kind the index cannot vouch for (the index is then partial). Runs no
// host code: exact Tokens, digests of exact text.
struct DerivedIndex {
    kr::DigestIndex index;
    std::vector<PyObject*> slots;
    bool foreign = false;
};

void derive_index(PyObject* d, DerivedIndex& out) {
    out.index.reserve(static_cast<size_t>(PyDict_GET_SIZE(d)));
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(d, &pos, &k, &v)) {
        Token* t = Py_TYPE(v) == g_token_type ? nb::inst_ptr<Token>(v) : nullptr;
        if (!t) {
            out.foreign = true;
            return;
        }
        PyObject* hk = t->get(HASHED_KEY).ptr();
        if (PyUnicode_CheckExact(hk)) {
            Py_ssize_t n = 0;
            const char* p = PyUnicode_AsUTF8AndSize(hk, &n);
            if (!p) {
                PyErr_Clear();
                continue;  // lone surrogates: equal to no digest
            }
            if (out.index.insert_if_absent(std::string_view(p, static_cast<size_t>(n)),
                                           static_cast<uint32_t>(out.slots.size()))) {
                out.slots.push_back(v);
            }
        } else if (!never_equals_text(hk)) {
            out.foreign = true;
            return;
        }
    }
}

void rebuild_index(Registry& r) {
    DerivedIndex made;
    derive_index(r.tokens.ptr(), made);
    r.index = std::move(made.index);
    r.slots = std::move(made.slots);
    r.foreign = made.foreign;
    r.indexed_dict = r.tokens.ptr();
    r.indexed_changes = dict_changes(r.indexed_dict);
    r.indexed_epoch = g_hash_epoch;
    r.index_current = g_watcher >= 0;
}

// Checking mode's comparison of a kept index with one made afresh.
void check_index(const Registry& r) {
    DerivedIndex now;
    derive_index(r.tokens.ptr(), now);
    check_mirror(now.foreign == r.foreign && now.slots == r.slots && now.index == r.index,
                 "a registry's digest index");
}

bool digest_matches(PyObject* hk, const std::string& digest) {
    if (!PyUnicode_CheckExact(hk)) return false;
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(hk, &n);
    if (!p) {
        PyErr_Clear();
        return false;
    }
    return tolvane::constant_time_equal(std::string(p, static_cast<size_t>(n)), digest);
}

// The plain search: the first record, in the map's order, whose digest equals.
nb::object scan_for_digest(Registry& r, const std::string& digest) {
    nb::object hashed = new_str(digest);
    nb::object records = checked(PyDict_Values(r.tokens.ptr()));
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(records.ptr()); i < n; ++i) {
        nb::handle rec = PyList_GET_ITEM(records.ptr(), i);
        if (Token* t = as_token(rec)) {
            PyObject* hk = t->get(HASHED_KEY).ptr();
            if (PyUnicode_CheckExact(hk) || never_equals_text(hk)) {
                if (digest_matches(hk, digest)) return nb::borrow(rec);
                continue;
            }
        }
        nb::object hk = rec_get(rec, HASHED_KEY);
        if (equals(hk, hashed)) return nb::borrow(rec);
    }
    return nb::none();
}

nb::object find_by_digest(Registry& r, const std::string& digest) {
    if (g_watcher >= 0) {
        if (!index_is_current(r)) {
            rebuild_index(r);
        } else if (mirror_checking()) {
            check_index(r);
        }
        if (!r.foreign) {
            auto slot = r.index.find(digest);
            if (!slot) return nb::none();
            PyObject* rec = r.slots[*slot];
            if (digest_matches(nb::inst_ptr<Token>(rec)->get(HASHED_KEY).ptr(), digest)) return nb::borrow(rec);
        }
    }
    return scan_for_digest(r, digest);
}

// A record appended by the registry itself keeps a current index current.
void note_appended(Registry& r, PyObject* rec, bool was_current) {
    if (!was_current || r.foreign) return;
    Token* t = Py_TYPE(rec) == g_token_type ? nb::inst_ptr<Token>(rec) : nullptr;
    if (!t) return;
    PyObject* hk = t->get(HASHED_KEY).ptr();
    Py_ssize_t n = 0;
    const char* p = PyUnicode_CheckExact(hk) ? PyUnicode_AsUTF8AndSize(hk, &n) : nullptr;
    if (!p) return;
    if (r.index.insert_if_absent(std::string_view(p, static_cast<size_t>(n)), static_cast<uint32_t>(r.slots.size()))) {
        r.slots.push_back(rec);
    }
    r.indexed_changes = dict_changes(r.indexed_dict);
}

std::string fs_path(const Registry& r) {
    nb::object b = import("os").attr("fsencode")(r.tokens_file);
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

bool is_caught(nb::python_error& e, std::initializer_list<PyObject*> kinds) {
    for (PyObject* k : kinds) {
        if (e.matches(k)) return true;
    }
    return false;
}

}  // namespace tolvane::key_registry::bind

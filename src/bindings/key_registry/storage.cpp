// The key file: read at construction and whenever another writer changed it,
// written natively (the host's json for what the native writer cannot hold).
#include <cstring>

#include "common/without_gil.hpp"
#include "key_registry/key_registry.hpp"

namespace tolvane::key_registry::bind {

// ---------------------------------------------------------------- load
// Puts the map read from the file in place of the one in memory. Read again
// for a change, the map object and the records of ids it had stay the same
// objects (with the file's fields), so that a holder of a record sees what
// the file says and a rate-limit window carries over.
void take_loaded(Registry& r, nb::dict loaded, bool again) {
    if (!again || !r.tokens.is_valid() || !PyDict_CheckExact(r.tokens.ptr())) {
        adopt_tokens(r, std::move(loaded));
        return;
    }
    // The values a record or the map gives up go once the map is whole: their
    // release may run host code (a field's __del__) that uses the registry.
    std::vector<nb::object> given_up;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(loaded.ptr(), &pos, &k, &v)) {
        PyObject* old = dict_item(r.tokens.ptr(), k);
        Token* kept = old ? as_token(old) : nullptr;
        Token* fresh = as_token(v);
        if (!kept || !fresh || old == v) continue;
        for (int i = 0; i < NFIELDS; ++i) given_up.push_back(std::exchange(kept->f[i], fresh->f[i]));
        ++g_hash_epoch;
        check(PyDict_SetItem(loaded.ptr(), k, old));  // same key: no resize
    }
    given_up.push_back(checked(PyDict_Copy(r.tokens.ptr())));
    PyDict_Clear(r.tokens.ptr());
    check(PyDict_Update(r.tokens.ptr(), loaded.ptr()));
    r.index_current = false;
}

// A key file this registry must not write over (see Registry::withheld_why).
template <class... Args>
void withhold(Registry& r, bool again, const std::string& previous, int err, std::string why, const char* fmt,
              Args&&... args) {
    r.withheld_errno = err;
    r.withheld_why = std::move(why);
    r.withheld_said = r.withheld_why;
    if (r.withheld_said != previous) logger.warning(fmt, std::forward<Args>(args)...);
    take_loaded(r, nb::dict(), again);
}

constexpr const char* kKeySetting = "KeyRegistry's encryption_key";

void load_tokens(Registry& r, bool again) {
    std::string path = fs_path(r);
    r.stamp = {};
    r.withheld_why.clear();
    const std::string previous = std::exchange(r.withheld_said, {});
    if (!tolvane::file_exists(path)) {
        take_loaded(r, nb::dict(), again);
        return;
    }
    nb::object json_error = module_attr("json", "JSONDecodeError");
    try {
        std::string raw;
        try {
            tolvane::py::WithoutGil nogil;
            raw = tolvane::read_file(path, &r.stamp);
        } catch (const tolvane::OSError& e) {
            // There, but not readable by this user: nothing says it is damaged.
            const std::string hint = tolvane::read_failure_hint(e.errno_value);
            withhold(r, again, previous, e.errno_value, tolvane::unread_file_text("key file", path, e),
                     "Error loading tokens: %s. No key of %s validates, and nothing is written over the file "
                     "until it can be read: %s.",
                     new_str(e.what()), r.tokens_file, new_str(hint));
            return;
        }
        // Some editors begin a UTF-8 file with a byte-order mark: it is no part of the text.
        if (raw.starts_with(tolvane::kByteOrderMark)) raw.erase(0, tolvane::kByteOrderMark.size());
        nb::object text;
        if (r.encryptor.is_none()) {
            const size_t at = raw.find_first_not_of(" \t\r\n\v\f");
            if (at != std::string::npos && raw.compare(at, 2, "gA") == 0 &&
                truthy(module_attr(kModule, "FileEncryptor").attr("is_encrypted")(nb::bytes(raw.data(), raw.size())))) {
                withhold(r, again, previous, 0, tolvane::keyless_file_text("key file", path, "registry", kKeySetting),
                         "Error loading tokens: the key file %s looks encrypted and the registry has no key: no key "
                         "of it validates, and nothing is written over it. Give the registry the key it was written "
                         "with (%s).",
                         r.tokens_file, new_str(kKeySetting));
                return;
            }
        }
        if (!r.encryptor.is_none()) {
            nb::object data = nb::bytes(raw.data(), raw.size());
            nb::object cls = module_attr(kModule, "FileEncryptor");
            if (truthy(cls.attr("is_encrypted")(data))) {
                text = r.encryptor.attr("decrypt_text")(data);
            } else {
                logger.warning("The key file %s is not encrypted; it will be encrypted at the next save.",
                               r.tokens_file);
                text = checked(PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "strict"));
            }
        } else {
            text = checked(PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "strict"));
        }
        nb::object parsed = module_attr("json", "loads")(text);
        // A top level that is no object has no members: the host's AttributeError.
        if (!PyDict_Check(parsed.ptr())) nb::getattr(parsed, "items");
        nb::object from_dict = nb::handle(reinterpret_cast<PyObject*>(g_token_type)).attr("from_dict");
        nb::dict loaded;
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(parsed.ptr(), &pos, &k, &v)) {
            nb::object rec = from_dict(nb::handle(v));
            check(PyDict_SetItem(loaded.ptr(), k, rec.ptr()));
        }
        take_loaded(r, std::move(loaded), again);
    } catch (nb::python_error& e) {
        if (!is_caught(e, {json_error.ptr(), PyExc_OSError, PyExc_KeyError, PyExc_TypeError})) throw;
        logger.warning("Error loading tokens: %s", e.value());
        r.unreadable_file = true;
        take_loaded(r, nb::dict(), again);
    }
}

// ---------------------------------------------------------------- changes by several processes
bool file_changed(Registry& r, const std::string& path) {
    tolvane::FileStamp now;
    {
        tolvane::py::WithoutGil nogil;
        now = tolvane::stamp_of(path);
    }
    return !(now == r.stamp);
}

bool reload_for_unknown_key(Registry& r) {
    auto now = std::chrono::steady_clock::now();
    if (now - r.unknown_checked < UNKNOWN_KEY_RECHECK) return false;
    r.unknown_checked = now;
    if (!file_changed(r, fs_path(r))) return false;
    // A read needs no lock: every writer replaces the file whole, atomically.
    load_tokens(r, true);
    return true;
}


// ---------------------------------------------------------------- save
// Containers nested deeper than this are left to the host's json, which then
// writes them or stops at its own recursion limit.
constexpr size_t kNativeDepth = 256;

// The key file's JSON written natively; false when a value needs the host's
// json, which then writes it or refuses it in its own words.
bool write_tokens_json(const Registry& r, std::string& out) {
    PyObject* d = r.tokens.ptr();
    if (!PyDict_CheckExact(d)) return false;
    if (PyDict_GET_SIZE(d) == 0) {
        out = "{}";
        return true;
    }
    tolvane::json::Document doc;
    std::string& text = doc.text();
    text.reserve(static_cast<size_t>(PyDict_GET_SIZE(d)) * 400);
    JsonEncoder enc(doc, kNativeDepth);
    text += '{';
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    bool first = true;
    try {
        while (PyDict_Next(d, &pos, &k, &v)) {
            if (!PyUnicode_CheckExact(k) || Py_TYPE(v) != g_token_type) return false;
            // Held: a field's map subclass may take the token out of the registry.
            nb::object key_ref = nb::borrow(k), token_ref = nb::borrow(v);
            Token& t = *nb::inst_ptr<Token>(v);
            if (!first) text += ',';
            first = false;
            tolvane::append_json_newline(text, 1);
            enc.value(k, 1);
            text += ": {";
            for (int i = 0; i < NFIELDS; ++i) {
                if (i) text += ',';
                tolvane::append_json_newline(text, 2);
                text += '"';
                text += kFieldNames[i];
                text += "\": ";
                nb::object field = nb::borrow(t.get(static_cast<Field>(i)));  // held: items() of a map subclass runs host code
                enc.value(field.ptr(), 2);
            }
            tolvane::append_json_newline(text, 1);
            text += '}';
        }
    } catch (nb::python_error&) {
        return false;
    }
    text += "\n}";
    out = doc.deferred() ? doc.render_string() : std::move(text);
    return true;
}

std::string host_tokens_json(const Registry& r) {
    nb::dict doc;
    nb::object items = checked(PyDict_Items(r.tokens.ptr()));
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.ptr()); i < n; ++i) {
        PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
        nb::object d = nb::handle(PyTuple_GET_ITEM(pair, 1)).attr("to_dict")();
        check(PyDict_SetItem(doc.ptr(), PyTuple_GET_ITEM(pair, 0), d.ptr()));
    }
    nb::object text = module_attr("json", "dumps")(doc, nb::arg("indent") = 2, nb::arg("ensure_ascii") = false);
    nb::object raw = checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    std::string out(PyBytes_AS_STRING(raw.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr())));
    tolvane::escape_lone_surrogates(out);
    return out;
}

// Refuses a value that the key file could not hold, before it reaches a
// record: one such value would make every later save fail, and with it every
// revocation and deletion that follows.
void check_writable(nb::handle value) {
    tolvane::json::Document doc;
    JsonEncoder(doc).value(value.ptr(), 0);
}

std::string bytes_of(nb::handle data) {
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "a bytes-like object is required, not '%.200s'", Py_TYPE(data.ptr())->tp_name);
        throw nb::python_error();
    }
    std::string out(static_cast<const char*>(view.buf), static_cast<size_t>(view.len));
    PyBuffer_Release(&view);
    return out;
}

// Writes the whole map, replacing the file atomically, born with mode 0600.
// The input/output and type errors it meets are handed back, not raised.
nb::object try_save_tokens(Registry& r) {
    std::string path = fs_path(r);
    if (!r.withheld_why.empty()) return os_error(r.withheld_errno, r.withheld_why);
    if (r.lock_failure) {
        return os_error(r.lock_failure->errno_value, tolvane::write_failure_text("key file", path, *r.lock_failure));
    }
    try {
        std::string data;
        if (!write_tokens_json(r, data)) data = host_tokens_json(r);
        if (!r.encryptor.is_none()) data = bytes_of(r.encryptor.attr("encrypt_text")(new_str(data)));
        if (r.unreadable_file) {
            if (tolvane::file_exists(path)) {
                std::string aside = tolvane::move_aside_unreadable(path);
                logger.warning("Moved the unreadable key file aside to %s before writing a new one.",
                               import("os").attr("fsdecode")(nb::bytes(aside.data(), aside.size())));
            }
            r.unreadable_file = false;
        }
        tolvane::AtomicWriteOptions opts;
        opts.create_mode = 0600;
        opts.force_mode = true;
        tolvane::FileStamp written;
        {
            tolvane::py::WithoutGil nogil;
            // Under the file's lock: temporary files of this path are leftovers of killed writes.
            tolvane::remove_stale_temporaries(path);
            tolvane::atomic_write_file(path, data, opts);
            written = tolvane::stamp_of(path);
        }
        r.stamp = written;
    } catch (const tolvane::OSError& e) {
        return os_error(e.errno_value, e.filename == path || e.filename.starts_with(path + ".")
                                           ? tolvane::write_failure_text("key file", path, e)
                                           : std::string(std::strerror(e.errno_value)) + ": '" + e.filename + "'");
    } catch (nb::python_error& e) {
        if (!is_caught(e, {PyExc_OSError, PyExc_TypeError})) throw;
        return nb::borrow(e.value());
    }
    return nb::object();
}

// Input/output and type errors are logged, never raised: the change stays in
// memory until the next successful save.
void save_tokens(Registry& r) {
    nb::object failure = try_save_tokens(r);
    if (failure.is_valid()) logger.error("Error saving tokens: %s", failure);
}

}  // namespace tolvane::key_registry::bind

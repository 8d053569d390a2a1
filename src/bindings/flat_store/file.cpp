// The memory file: loading (lazy records keep the text of what stays on disk),
// encoding, atomic writes and the changes other writers made meanwhile.
#include <cstring>

#include "flat_store/flat_store.hpp"
#include "common/without_gil.hpp"

namespace tolvane::flat_store::bind {

// ---------------------------------------------------------------- the memory file

// Writes one record of a lazy store with the keys it has on disk, in their
// order there; a key set in memory since then wins, new keys come last.
void write_merged(JsonEncoder& enc, json::Document& doc, PyObject* rec, const LazyRest& rest) {
    enc.enter(rec);
    doc.text() += '{';
    bool first = true;
    for (size_t j = 0; j < rest.keys.size(); ++j) {
        PyObject* k = rest.keys[j].ptr();
        PyObject* v = dict_item(rec, k);
        if (v) {
            enc.member(k, v, 1, first);
        } else if (!rest.texts[j].empty()) {
            if (!first) doc.text() += ',';
            append_json_newline(doc.text(), 2);
            enc.key(k);
            doc.text() += rest.texts[j];
        } else {
            continue;
        }
        first = false;
    }
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(rec, &pos, &k, &v)) {
        bool known = false;
        for (const auto& rk : rest.keys) {
            if (equals(rk, k)) {
                known = true;
                break;
            }
        }
        if (known) continue;
        enc.member(k, v, 1, first);
        first = false;
    }
    if (first) {
        doc.text() += '}';
    } else {
        append_json_newline(doc.text(), 1);
        doc.text() += '}';
    }
    enc.leave();
}

// The JSON form of `memories`; in lazy mode with each record's keys on disk.
// With `bounds`, notes where each record's first and last characters lie.
void encode_records(FileStorageBackend& s, json::Document& doc, std::vector<size_t>* bounds) {
    JsonEncoder enc(doc);
    nb::object held = s.memories;  // host code the walk runs may replace the store's list
    PyObject* list = held.ptr();
    if (s.lazy.empty() && !bounds) {
        enc.value(list, 0);
        return;
    }
    // The kept texts are dropped only once the whole list is written: a
    // record that cannot be written must not cost the others their keys.
    std::unordered_set<PyObject*> seen;
    if (PyList_GET_SIZE(list) == 0) {
        doc.text() += "[]";
    } else {
        enc.enter(list);
        doc.text() += '[';
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            nb::object rec = nb::borrow(PyList_GET_ITEM(list, i));
            if (i) doc.text() += ',';
            append_json_newline(doc.text(), 1);
            if (bounds) bounds->push_back(doc.text().size());
            auto it = s.lazy.find(rec.ptr());
            if (it != s.lazy.end() && PyDict_Check(rec.ptr())) {
                std::shared_ptr<const LazyRest> rest = it->second;
                write_merged(enc, doc, rec.ptr(), *rest);
                seen.insert(rec.ptr());
            } else {
                enc.value(rec.ptr(), 1);
            }
            if (bounds) bounds->push_back(doc.text().size() - 1);
        }
        append_json_newline(doc.text(), 0);
        doc.text() += ']';
        enc.leave();
    }
    // What is left belongs to records that are no longer stored; it goes
    // once the map is whole (a record's release may run host code).
    std::vector<std::shared_ptr<const LazyRest>> gone;
    for (auto it = s.lazy.begin(); it != s.lazy.end();) {
        if (seen.count(it->first)) {
            ++it;
            continue;
        }
        gone.push_back(std::move(it->second));
        it = s.lazy.erase(it);
    }
}

// The records with every key they have on disk, as new maps, for the TOON encoder.
nb::object full_records(FileStorageBackend& s) {
    if (s.lazy.empty()) return s.memories;
    nb::object loads = module_attr("json", "loads");
    nb::list out;
    // json.loads is host code: the list, each record and its rest are held.
    nb::object held = s.memories;
    PyObject* list = held.ptr();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        nb::object rec_ref = nb::borrow(PyList_GET_ITEM(list, i));
        PyObject* rec = rec_ref.ptr();
        auto it = s.lazy.find(rec);
        if (it == s.lazy.end() || !PyDict_Check(rec)) {
            out.append(rec_ref);
            continue;
        }
        std::shared_ptr<const LazyRest> rest_ref = it->second;
        const LazyRest& rest = *rest_ref;
        nb::dict full;
        for (size_t j = 0; j < rest.keys.size(); ++j) {
            PyObject* v = dict_item(rec, rest.keys[j].ptr());
            if (v) {
                full[rest.keys[j]] = nb::borrow(v);
            } else if (!rest.texts[j].empty()) {
                full[rest.keys[j]] = loads(nb::str(rest.texts[j].data(), rest.texts[j].size()));
            }
        }
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(rec, &pos, &k, &v)) {
            if (!PyDict_Contains(full.ptr(), k)) full[nb::handle(k)] = nb::borrow(v);
        }
        out.append(full);
    }
    return out;
}

tolvane::AtomicWriteOptions write_options() {
    tolvane::AtomicWriteOptions o;
    // The memories are private: a new file is the owner's alone. An existing
    // file keeps the permission bits its owner gave it.
    o.create_mode = 0600;
    return o;
}

[[noreturn]] void raise_os_error(int err, const std::string& message) { raise_object(os_error(err, message)); }

// Refuses a write over a file the store could not read for a reason other
// than its content, and moves a damaged one aside before the first write.
void before_write(FileStorageBackend& s, const std::string& path) {
    if (!s.withheld.empty() && s.withheld == path) raise_os_error(s.withheld_errno, s.withheld_why);
    if (s.unreadable.empty() || s.unreadable != path) return;
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        std::string aside = tolvane::move_aside_unreadable(path);
        logger().warning("Memory file %s could not be read; it was moved to %s before the store wrote over it.",
                         nb::str(path.c_str()), nb::str(aside.c_str()));
    }
    s.unreadable.clear();
}


void encode_store(FileStorageBackend& s, Pending& p, bool toon) {
    if (toon) {
        if (!flag("TOON_AVAILABLE")) throw tolvane::ImportError(kToonMissing);
        nb::object text = module_attr(kModule, "toon_encode")(full_records(s));
        if (!s.encryptor.is_none()) {
            p.data = s.encryptor.attr("encrypt_text")(text);
            return;
        }
        if (!PyUnicode_Check(text.ptr())) {
            PyErr_Format(PyExc_TypeError, "write() argument must be str, not %s", Py_TYPE(text.ptr())->tp_name);
            throw nb::python_error();
        }
        p.data = checked(PyUnicode_AsUTF8String(text.ptr()));
        return;
    }
    if (wants_index(s, p.path, toon)) {
        encode_indexed(s, p);
        return;
    }
    if (!s.encryptor.is_none() && encode_sealed(s, p)) return;
    encode_records(s, p.doc);
    if (!s.encryptor.is_none()) {
        std::string body;
        {
            tolvane::py::WithoutGil release;
            body = p.doc.render_string();
        }
        nb::object text = checked(PyUnicode_DecodeUTF8(body.data(), static_cast<Py_ssize_t>(body.size()), "strict"));
        p.data = s.encryptor.attr("encrypt_text")(text);
    }
}

Pending encode_for(FileStorageBackend& s, const std::string& path, bool toon) {
    Pending p;
    p.path = path;
    encode_store(s, p, toon);
    return p;
}
Pending encode_for(FileStorageBackend& s) { return encode_for(s, str_utf8(s.memory_file), is_toon(s)); }

void write_pending_unchecked(FileStorageBackend& s, Pending& p);

// Writes what encode_for made. The caller holds the file's lock, so whatever
// temporary files of this path lie about were left by killed writers.
// A write that the file system refuses (the lock file or the new copy cannot
// be made) fails with the cause, the folder and what to do about it.
void write_pending(FileStorageBackend& s, Pending& p) {
    before_write(s, p.path);
    try {
        if (s.lock_failure) throw *s.lock_failure;
        write_pending_unchecked(s, p);
    } catch (const tolvane::OSError& e) {
        const std::string& f = e.filename;
        if (f != p.path && f != p.path + ".lock" && !f.starts_with(p.path + ".tmp-")) throw;
        raise_os_error(e.errno_value, tolvane::write_failure_text("memory file", p.path, e));
    }
}

void write_pending_unchecked(FileStorageBackend& s, Pending& p) {
    std::string copy;
    std::vector<std::string_view> parts;
    if (p.data.is_valid()) {
        if (PyBytes_Check(p.data.ptr())) {
            parts.emplace_back(PyBytes_AS_STRING(p.data.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(p.data.ptr())));
        } else {
            Py_buffer buf;
            if (PyObject_GetBuffer(p.data.ptr(), &buf, PyBUF_SIMPLE) < 0) {
                PyErr_Clear();
                PyErr_Format(PyExc_TypeError, "encrypt_text() must return bytes, not %s",
                             Py_TYPE(p.data.ptr())->tp_name);
                throw nb::python_error();
            }
            copy.assign(static_cast<const char*>(buf.buf), static_cast<size_t>(buf.len));
            PyBuffer_Release(&buf);
            parts.emplace_back(copy);
        }
    }
    tolvane::FileStamp written;
    const bool own_file = p.path == str_utf8(s.memory_file);
    if (p.index || p.old) {
        IndexTap tap(p);
        // The folder is flushed once, after the index's rename too.
        tolvane::AtomicWriteOptions options = write_options();
        options.sync_folder = false;
        auto sync_folder = [&p] {
            tolvane::py::WithoutGil release;
            tolvane::sync_folder(p.path);
        };
        {
            tolvane::py::WithoutGil release;
            tolvane::remove_stale_temporaries(p.path);
            tolvane::atomic_write_file(
                p.path,
                [&p, &tap](const tolvane::PieceSink& sink) {
                    p.doc.render_to(
                        [&](const std::vector<std::string_view>& pieces) {
                            tap.take(pieces);
                            sink(pieces);
                        },
                        0, [&tap](const std::vector<std::string_view>& pieces) { tap.hash_group(pieces); });
                },
                options, &written);
        }
        s.stamp = written;
        // Written after the file, under the same lock: a writer killed
        // between the two leaves an index that names the old file.
        bool flushed = false;
        try {
            flushed = write_index(s, p, tap, written);
        } catch (...) {
            sync_folder();
            throw;
        }
        if (!flushed) sync_folder();
        return;
    }
    {
        tolvane::py::WithoutGil release;
        tolvane::remove_stale_temporaries(p.path);
        if (p.data.is_valid()) {
            tolvane::atomic_write_file(p.path, parts, write_options());
        } else {
            tolvane::atomic_write_file(
                p.path, [&p](const tolvane::PieceSink& sink) { p.doc.render_to(sink); }, write_options());
        }
        // A store that keeps no index (or a save whose records it cannot
        // describe) leaves none behind to describe an older file.
        // A sealed index is replaced after the file, never left missing meanwhile.
        if (p.indexed || own_file) tolvane::recall_index::remove_index(p.path, !p.sealed);
        written = tolvane::stamp_of(p.path);
    }
    s.stamp = written;
    if (p.sealed) write_sealed_index(p, written);
}

void save_to(FileStorageBackend& s, const std::string& path, bool toon) {
    Pending p = encode_for(s, path, toon);
    write_pending(s, p);
}

void save(FileStorageBackend& s) { save_to(s, str_utf8(s.memory_file), is_toon(s)); }

// The file's text as the load reads it: UTF-8 text without an encryptor, else
// its bytes, decrypted when they are the encryptor's. None for a file with no
// bytes at all under an encryptor.
nb::object read_text(FileStorageBackend& s, const std::string& path, tolvane::FileStamp* stamp) {
    std::string raw = tolvane::read_file(path, stamp);
    // Some editors begin a UTF-8 file with a byte-order mark: it is no part
    // of the text (the host's JSON reader refuses it, and the file with it).
    if (raw.starts_with(kByteOrderMark)) raw.erase(0, kByteOrderMark.size());
    if (s.encryptor.is_none()) {
        // Text mode: line ends become "\n", as the host's reader makes them.
        if (raw.find('\r') != std::string::npos) {
            std::string t;
            t.reserve(raw.size());
            for (size_t i = 0; i < raw.size(); ++i) {
                if (raw[i] == '\r') {
                    t += '\n';
                    if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
                } else {
                    t += raw[i];
                }
            }
            raw.swap(t);
        }
    } else if (raw.empty()) {
        return nb::none();
    } else {
        nb::bytes data(raw.data(), raw.size());
        nb::object cls = module_attr("tolvane.utils.encryption", "FileEncryptor");
        nb::object enc = cls.attr("is_encrypted")(data);
        if (truthy(enc)) return s.encryptor.attr("decrypt_text")(data);
    }
    PyObject* text = PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "strict");
    if (!text && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
        // The decoder's message names a byte and a position, but not the file.
        PyObject* error = PyErr_GetRaisedException();
        nb::object reason = nb::steal(PyUnicodeDecodeError_GetReason(error));
        if (reason.is_valid()) {
            nb::object named = nb::str(reason) + nb::str(" in the memory file ") + nb::repr(s.memory_file);
            if (PyUnicodeDecodeError_SetReason(error, str_utf8(named).c_str()) < 0) PyErr_Clear();
        } else {
            PyErr_Clear();
        }
        PyErr_SetRaisedException(error);
    }
    return checked(text);
}

bool looks_encrypted(nb::handle text) {
    // JSON and TOON text never begin as a token does ("gA" after blanks): the
    // class is asked only of what might be one.
    if (!PyUnicode_Check(text.ptr())) return false;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    Py_ssize_t i = 0;
    while (i < n && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(text.ptr(), i))) ++i;
    if (i + 1 >= n || PyUnicode_READ_CHAR(text.ptr(), i) != 'g' || PyUnicode_READ_CHAR(text.ptr(), i + 1) != 'A') {
        return false;
    }
    nb::object cls = module_attr("tolvane.utils.encryption", "FileEncryptor");
    return truthy(cls.attr("is_encrypted")(text));
}

bool token_form(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const size_t from = text.find_first_not_of(blanks);
    if (from == std::string_view::npos) return false;
    const std::string_view t = text.substr(from, text.find_last_not_of(blanks) + 1 - from);
    // The version byte 0x80 is "gA"; the encoding is padded to whole quads.
    if (!t.starts_with("gA") || t.size() % 4 != 0) return false;
    size_t pad = 0;
    while (pad < 2 && t[t.size() - 1 - pad] == '=') ++pad;
    for (size_t i = 0; i < t.size() - pad; ++i) {
        const char c = t[i];
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    // Version, time stamp, IV and HMAC around a body of whole AES blocks.
    const size_t bytes = t.size() / 4 * 3 - pad;
    constexpr size_t overhead = 1 + 8 + 16 + 32;
    return bytes >= overhead + 16 && (bytes - overhead) % 16 == 0;
}

// A file the store must not write over: it is there, and may well hold
// records, but this store cannot read it. The warning is said once for as
// long as its cause stays the same (a write reads the file again first).
template <class... Args>
void withhold(FileStorageBackend& s, const std::string& path, const std::string& previous, int err, std::string why,
              const char* fmt, Args&&... args) {
    start_empty(s);
    s.withheld = path;
    s.withheld_errno = err;
    s.withheld_why = std::move(why);
    s.withheld_said = s.withheld_why;
    if (s.withheld_said != previous) logger().warning(fmt, std::forward<Args>(args)...);
}

void withhold_encrypted(FileStorageBackend& s, const std::string& path, const std::string& previous) {
    const std::string file = str_utf8(s.memory_file);
    withhold(s, path, previous, 0, tolvane::keyless_file_text("memory file", file, "store", kKeySetting),
             "The memory file %s looks encrypted and the store has no key: its records are not loaded, and "
             "nothing is written over it. Give the store the key it was written with (%s).",
             s.memory_file, nb::str(kKeySetting));
}

void withhold_unreadable(FileStorageBackend& s, const std::string& path, const std::string& previous,
                         const tolvane::OSError& e) {
    const std::string file = str_utf8(s.memory_file);
    const std::string hint = tolvane::read_failure_hint(e.errno_value);
    withhold(s, path, previous, e.errno_value, tolvane::unread_file_text("memory file", file, e),
             "Error loading file: %s. The records of %s are not loaded, and nothing is written over the file "
             "until it can be read: %s.",
             nb::str(e.what()), s.memory_file, nb::str(hint.c_str()));
}

bool is_blank(nb::handle text) {
    Py_ssize_t n = PyObject_Length(text.ptr());
    if (n < 0) throw nb::python_error();
    if (n == 0) return true;
    nb::object sp = text.attr("isspace")();
    return truthy(sp);
}

// Parses the text of the memory file: a list of whatever it holds.
nb::object parse_text(FileStorageBackend& s, nb::handle text) {
    if (is_toon(s)) {
        if (!flag("TOON_AVAILABLE")) throw tolvane::ImportError(kToonMissing);
        nb::object data = module_attr(kModule, "toon_decode")(text);
        if (PyList_Check(data.ptr())) return data;
        nb::list one;
        one.append(data);
        return one;
    }
    return json_loads(text);
}

// The errors after which a load starts empty instead of failing.
bool load_error_is_soft(const nb::python_error& e) {
    return e.matches(PyExc_OSError) || e.matches(PyExc_KeyError) || e.matches(PyExc_TypeError) ||
           e.matches(module_attr("json", "JSONDecodeError"));
}

void start_empty(FileStorageBackend& s) {
    // The old records' kept texts go last (see set_memories).
    auto old_lazy = std::exchange(s.lazy, {});
    set_memories(s, nb::list());
}

void mark_unreadable(FileStorageBackend& s, const std::string& path, nb::handle error) {
    start_empty(s);
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        s.unreadable = path;
        // Said whatever `debug` is: the user's records did not load. Said of
        // the file, and of what becomes of it, since a reader that never
        // saves (a prompt's recall) leaves it where it is.
        logger().warning("Error loading file: %s. The records of %s are not loaded; unless it can be read by "
                         "then, the next save moves it aside to %s.unreadable-<time> before writing.",
                         error, s.memory_file, s.memory_file);
    } else {
        logger().warning("Error loading file: %s. The records of %s are not loaded.", error, s.memory_file);
    }
}

void split_lazy(FileStorageBackend& s, nb::handle parsed) {
    nb::list kept_list;
    std::unordered_map<PyObject*, std::shared_ptr<const LazyRest>> lazy;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parsed.ptr()); ++i) {
        PyObject* el = PyList_GET_ITEM(parsed.ptr(), i);
        if (!PyDict_Check(el)) {
            PyErr_Format(PyExc_AttributeError, "'%.50s' object has no attribute 'items'", Py_TYPE(el)->tp_name);
            throw nb::python_error();
        }
        nb::dict kept;
        LazyRest rest;
        bool left_out = false;
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(el, &pos, &k, &v)) {
            int in = PySet_Contains(s_lazy_kept, k);
            if (in < 0) throw nb::python_error();
            rest.keys.push_back(nb::borrow(k));
            if (in) {
                kept[nb::handle(k)] = nb::borrow(v);
                rest.texts.emplace_back();
            } else {
                json::Document d;
                JsonEncoder enc(d);
                enc.value(v, 2);
                rest.texts.push_back(d.render_string(1));
                left_out = true;
            }
        }
        if (left_out) {
            rest.record = kept;
            lazy.emplace(kept.ptr(), std::make_shared<const LazyRest>(std::move(rest)));
        }
        kept_list.append(kept);
    }
    // The new texts are in place before the old list goes (its release may
    // run host code that saves); the old texts go last.
    s.lazy.swap(lazy);
    set_memories(s, kept_list);
}

void load(FileStorageBackend& s) {
    std::string path = str_utf8(s.memory_file);
    s.unreadable.clear();
    s.withheld.clear();
    const std::string previous = std::exchange(s.withheld_said, {});
    s.stamp = {};
    nb::object parsed;
    nb::object text;
    try {
        try {
            text = read_text(s, path, &s.stamp);
        } catch (const tolvane::OSError& e) {
            if (e.errno_value == ENOENT) throw;
            withhold_unreadable(s, path, previous, e);
            return;
        }
        if (text.is_none() || is_blank(text)) {
            start_empty(s);
            return;
        }
        if (s.encryptor.is_none() && looks_encrypted(text)) {
            withhold_encrypted(s, path, previous);
            return;
        }
        parsed = parse_text(s, text);
        if (!PyList_Check(parsed.ptr())) {
            mark_unreadable(s, path,
                            nb::str(("the file holds a " + std::string(Py_TYPE(parsed.ptr())->tp_name) +
                                     ", not a list of records")
                                        .c_str()));
            return;
        }
        if (!s.lazy_load) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parsed.ptr()); ++i) {
                PyObject* el = PyList_GET_ITEM(parsed.ptr(), i);
                if (!PyDict_Check(el)) {
                    mark_unreadable(s, path,
                                    nb::str(("the file holds a " + std::string(Py_TYPE(el)->tp_name) +
                                             " where a record belongs")
                                                .c_str()));
                    return;
                }
            }
        }
    } catch (const tolvane::OSError&) {  // only "no such file" comes this far
        start_empty(s);
        if (s.debug) logger().debug("File %s not found. Starting fresh.", s.memory_file);
        return;
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_FileNotFoundError)) {
            start_empty(s);
            if (s.debug) logger().debug("File %s not found. Starting fresh.", s.memory_file);
            return;
        }
        if (!load_error_is_soft(e)) throw;
        nb::object value = nb::borrow(e.value());
        mark_unreadable(s, path, value);
        return;
    }
    if (s.lazy_load) {
        split_lazy(s, parsed);
    } else {
        auto old_lazy = std::exchange(s.lazy, {});
        set_memories(s, parsed);
    }
    if (s.debug) {
        logger().debug("Loaded %d memories (%s, %s)", PyList_GET_SIZE(s.memories.ptr()),
                       s.storage_format.attr("upper")(), s.lazy_load ? "lazy" : "full");
    }
}

// ---------------------------------------------------------------- writes by several processes

// Reads the memory file again when another writer replaced it since this
// store last read or wrote it, so that a write applies to what is there now
// and never drops another process's records.
void refresh(FileStorageBackend& s, const std::string& path) {
    tolvane::FileStamp now;
    {
        tolvane::py::WithoutGil release;
        now = tolvane::stamp_of(path);
    }
    if (now == s.stamp) return;
    load(s);
    build_index(s);
    ++s.reloads;
    if (s.debug) logger().debug("Memory file %s changed on disk; reloaded it before writing.", s.memory_file);
}

}  // namespace tolvane::flat_store::bind

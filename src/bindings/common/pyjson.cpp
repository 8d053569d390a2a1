/*
 * Writes the JSON text of a Python value natively by walking exact built-in types recursively and
 * appending to the caller's string. Writer holds the output and a stack of the containers now
 * being written. enter pushes a container before its items, and value pops it after the closing
 * bracket, so meeting a container that is still open (a cycle), or reaching kMaxDepth open
 * containers, ends the write with false. A false return unwinds without popping, which is harmless
 * because append_json_indented drops the Writer at once.
 */
#include "pyjson.hpp"

#include <algorithm>
#include <vector>

#include "tolvane/common/json_text.hpp"
#include "tolvane/common/pyfloat.hpp"

namespace tolvane::py {

namespace {

// Counts only non-empty containers, since empty ones are written before enter is called.
constexpr size_t kMaxDepth = 256;

struct Writer {
    std::string& out;
    std::vector<PyObject*> open;  // containers being written, to refuse cycles

    bool str(PyObject* s) {
        Py_ssize_t n = 0;
        const char* p = PyUnicode_AsUTF8AndSize(s, &n);
        if (!p) {
            // Lone surrogates: the host's json writes them and the file write
            // then fails; leave both to the host.
            PyErr_Clear();
            return false;
        }
        append_json_string(out, std::string_view(p, static_cast<size_t>(n)));
        return true;
    }

    bool enter(PyObject* c) {
        // The match is by identity against open containers only, so the same list placed twice
        // side by side is written twice; only a list inside itself is refused.
        if (open.size() >= kMaxDepth || std::find(open.begin(), open.end(), c) != open.end()) return false;
        open.push_back(c);
        return true;
    }

    bool value(PyObject* v, int level) {
        if (v == Py_None) { out += "null"; return true; }
        if (v == Py_True) { out += "true"; return true; }
        if (v == Py_False) { out += "false"; return true; }
        PyTypeObject* t = Py_TYPE(v);
        if (t == &PyUnicode_Type) return str(v);
        if (t == &PyLong_Type) {
            int overflow = 0;
            // Overflow is reported through the flag without raising; the -1 test catches any other
            // failure, and both clear the error so the caller can fall back to the host.
            long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
            if (overflow || (x == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                return false;
            }
            out += std::to_string(x);
            return true;
        }
        if (t == &PyFloat_Type) {
            append_json_float(out, PyFloat_AS_DOUBLE(v));
            return true;
        }
        if (t == &PyList_Type) {
            Py_ssize_t n = PyList_GET_SIZE(v);
            // Empty containers are written as [] and {} with no newline inside, as the host's
            // indented output writes them.
            if (n == 0) { out += "[]"; return true; }
            if (!enter(v)) return false;
            out += '[';
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (i) out += ',';
                // Each item goes on its own line, indented one level deeper than its container.
                append_json_newline(out, level + 1);
                if (!value(PyList_GET_ITEM(v, i), level + 1)) return false;
            }
            append_json_newline(out, level);
            out += ']';
            open.pop_back();
            return true;
        }
        if (t == &PyDict_Type) {
            if (PyDict_GET_SIZE(v) == 0) { out += "{}"; return true; }
            if (!enter(v)) return false;
            out += '{';
            PyObject *k, *item;
            Py_ssize_t pos = 0;
            bool first = true;
            while (PyDict_Next(v, &pos, &k, &item)) {
                // An exact str type is required, so a str subclass key refuses the whole value.
                if (Py_TYPE(k) != &PyUnicode_Type) return false;
                if (!first) out += ',';
                first = false;
                append_json_newline(out, level + 1);
                if (!str(k)) return false;
                // The colon is followed by one space, the separator the host uses when indenting.
                out += ": ";
                if (!value(item, level + 1)) return false;
            }
            append_json_newline(out, level);
            out += '}';
            open.pop_back();
            return true;
        }
        return false;
    }
};

}  // namespace

bool append_json_indented(std::string& out, PyObject* value, int level) {
    Writer w{out, {}};
    return w.value(value, level);
}

}  // namespace tolvane::py

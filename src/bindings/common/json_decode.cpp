/*
 * Parses a str's UTF-8 text with a recursive-descent Reader into dicts, lists, str, int, float,
 * bool and None, and sends anything outside that subset to the host's json.loads. json_loads takes
 * the str's UTF-8 buffer and runs Reader::document under a GcPause; an Unsupported throw falls
 * back to the host, while a Python error raised while building objects propagates and is not
 * retried. The Reader moves one cursor p_ through the text: value dispatches on the first
 * character, object and array recurse with a depth count, and object shares one str per distinct
 * key through memo_.
 */
#include "json_decode.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "runtime.hpp"

namespace tolvane::py {

namespace {

// Thrown when the text leaves the part of JSON read here; the host reads it.
struct Unsupported {};

class Reader {
public:
    Reader(const char* p, const char* end) : p_(p), end_(end), memo_(checked(PyDict_New())) {}

    // The text must be exactly one value with only whitespace around it; "1 2" leaves p_ short of
    // end_ and is Unsupported.
    nb::object document() {
        ws();
        nb::object v = value(0);
        ws();
        if (p_ != end_) throw Unsupported{};
        return v;
    }

private:
    // Depth counts open containers: document calls value(0), so the outermost bracket is depth 1,
    // and the 201st nested bracket throws and goes to the host.
    static constexpr int kMaxDepth = 200;
    const char* p_;
    const char* end_;
    nb::object memo_;  // one str object per distinct key, as the host's scanner keeps
    // Scratch buffer used only for strings with escapes, reassigned for each such string.
    std::string buf_;

    void ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    // A null result means a Python error is set; it becomes nb::python_error, which json_loads
    // does not catch, so it reaches the caller.
    static nb::object own(PyObject* o) {
        if (!o) throw nb::python_error();
        return nb::steal(o);
    }

    nb::object value(int depth) {
        if (p_ >= end_) throw Unsupported{};
        // Any other first character goes to number, which rejects non-digits, so NaN, Infinity and
        // stray characters become Unsupported.
        switch (*p_) {
            case '{': return object(depth + 1);
            case '[': return array(depth + 1);
            case '"': return own(string());
            case 't': return literal("true", Py_True);
            case 'f': return literal("false", Py_False);
            case 'n': return literal("null", Py_None);
            default: return number();
        }
    }

    nb::object literal(const char* word, PyObject* v) {
        const size_t n = strlen(word);
        // The length check comes before memcmp so that a truncated "tru" never reads past end_;
        // "trueX" passes here and fails at the caller's separator check.
        if (static_cast<size_t>(end_ - p_) < n || memcmp(p_, word, n) != 0) throw Unsupported{};
        p_ += n;
        return nb::borrow(v);
    }

    nb::object object(int depth) {
        if (depth > kMaxDepth) throw Unsupported{};
        ++p_;
        nb::object d = own(PyDict_New());
        ws();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            return d;
        }
        while (true) {
            // After a comma a key must follow, so a trailing comma before '}' is Unsupported here.
            if (p_ >= end_ || *p_ != '"') throw Unsupported{};
            nb::object key = own(string());
            // SetDefault returns the key stored earlier when an equal one exists, so a repeated
            // key across objects reuses one str; the result is borrowed, hence nb::borrow.
            PyObject* shared = PyDict_SetDefault(memo_.ptr(), key.ptr(), key.ptr());
            if (!shared) throw nb::python_error();
            key = nb::borrow(shared);
            ws();
            if (p_ >= end_ || *p_ != ':') throw Unsupported{};
            ++p_;
            ws();
            nb::object v = value(depth);
            // SetItem on an existing key replaces its value but keeps its place, giving first-seen
            // order with the last value.
            if (PyDict_SetItem(d.ptr(), key.ptr(), v.ptr()) < 0) throw nb::python_error();
            ws();
            if (p_ < end_ && *p_ == ',') {
                ++p_;
                ws();
                continue;
            }
            if (p_ < end_ && *p_ == '}') {
                ++p_;
                return d;
            }
            throw Unsupported{};
        }
    }

    nb::object array(int depth) {
        if (depth > kMaxDepth) throw Unsupported{};
        ++p_;
        // The count is unknown until ']', so items are gathered first and the list is made at its
        // final size.
        std::vector<nb::object> items;
        ws();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
        } else {
            while (true) {
                items.push_back(value(depth));
                ws();
                if (p_ < end_ && *p_ == ',') {
                    ++p_;
                    ws();
                    continue;
                }
                if (p_ < end_ && *p_ == ']') {
                    ++p_;
                    break;
                }
                throw Unsupported{};
            }
        }
        nb::object list = own(PyList_New(static_cast<Py_ssize_t>(items.size())));
        // PyList_SET_ITEM steals the reference, so release() hands each item to the list with no
        // extra decref.
        for (size_t i = 0; i < items.size(); ++i) PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), items[i].release().ptr());
        return list;
    }

    // Four hex digits give 0..0xFFFF, anything else -1; the caller must ensure four bytes remain.
    static int hex4(const char* p) {
        int v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = p[i];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= c - '0';
            else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
            else return -1;
        }
        return v;
    }

    // Example: U+00E9 is 0xE9, written as 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9.
    static void put_utf8(std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // A new reference to the str of the string literal at p_ (its quote).
    PyObject* string() {
        const char* start = ++p_;
        const char* q = start;
        // Plain run: no escape, no control character (the host refuses those).
        while (q < end_ && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20) ++q;
        // Reaching end_ means there is no closing quote; a control character also stops the run
        // and is refused at the check below.
        if (q >= end_) throw Unsupported{};
        if (*q == '"') {
            p_ = q + 1;
            return PyUnicode_DecodeUTF8(start, q - start, "strict");
        }
        if (*q != '\\') throw Unsupported{};
        // The plain prefix is copied, and the loop starts again at the backslash.
        buf_.assign(start, q);
        while (true) {
            if (q >= end_) throw Unsupported{};
            const char c = *q;
            if (c == '"') break;
            if (static_cast<unsigned char>(c) < 0x20) throw Unsupported{};
            if (c != '\\') {
                buf_ += c;
                ++q;
                continue;
            }
            if (end_ - q < 2) throw Unsupported{};
            const char e = q[1];
            q += 2;
            switch (e) {
                case '"': buf_ += '"'; break;
                case '\\': buf_ += '\\'; break;
                case '/': buf_ += '/'; break;
                case 'b': buf_ += '\b'; break;
                case 'f': buf_ += '\f'; break;
                case 'n': buf_ += '\n'; break;
                case 'r': buf_ += '\r'; break;
                case 't': buf_ += '\t'; break;
                case 'u': {
                    if (end_ - q < 4) throw Unsupported{};
                    int cp = hex4(q);
                    if (cp < 0) throw Unsupported{};
                    q += 4;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        // A pair makes one code point; a lone half is the host's to read.
                        if (end_ - q < 6 || q[0] != '\\' || q[1] != 'u') throw Unsupported{};
                        int lo = hex4(q + 2);
                        // A missing low half makes hex4 return -1, which this range check also
                        // rejects.
                        if (lo < 0xDC00 || lo > 0xDFFF) throw Unsupported{};
                        q += 6;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        throw Unsupported{};
                    }
                    put_utf8(buf_, static_cast<uint32_t>(cp));
                    break;
                }
                // Unknown escapes such as \x are refused.
                default: throw Unsupported{};
            }
        }
        p_ = q + 1;
        return PyUnicode_DecodeUTF8(buf_.data(), static_cast<Py_ssize_t>(buf_.size()), "strict");
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?, an int without fraction
    // and exponent, else a float.
    nb::object number() {
        const char* s = p_;
        const char* q = p_;
        if (q < end_ && *q == '-') ++q;
        // A number needs an optional '-' and then a digit, so "+1" and ".5" are Unsupported.
        if (q >= end_ || !digit(*q)) throw Unsupported{};
        // A leading zero takes one digit only; in "01" the '1' is left over and fails at the
        // caller's separator check.
        if (*q == '0') {
            ++q;
        } else {
            while (q < end_ && digit(*q)) ++q;
        }
        bool is_float = false;
        if (q < end_ && *q == '.') {
            ++q;
            if (q >= end_ || !digit(*q)) throw Unsupported{};
            while (q < end_ && digit(*q)) ++q;
            is_float = true;
        }
        if (q < end_ && (*q == 'e' || *q == 'E')) {
            ++q;
            if (q < end_ && (*q == '+' || *q == '-')) ++q;
            if (q >= end_ || !digit(*q)) throw Unsupported{};
            while (q < end_ && digit(*q)) ++q;
            is_float = true;
        }
        p_ = q;
        if (!is_float) {
            const size_t digits = static_cast<size_t>(q - s) - (*s == '-' ? 1 : 0);
            // Eighteen digits always fit a long long, whose largest value has nineteen, so
            // "-999999999999999999" is read here and longer ints go to the host.
            if (digits > 18) throw Unsupported{};
            long long v = 0;
            auto r = std::from_chars(s, q, v);
            if (r.ec != std::errc() || r.ptr != q) throw Unsupported{};
            return own(PyLong_FromLongLong(v));
        }
        double v = 0.0;
        auto r = std::from_chars(s, q, v);
        // Out of range (an overflow to infinity, an underflow) is the host's.
        if (r.ec != std::errc() || r.ptr != q) throw Unsupported{};
        return own(PyFloat_FromDouble(v));
    }
};

}  // namespace

nb::object json_loads(nb::handle text) {
    // Only an exact str takes the native path; str subclasses and any other type go straight to
    // the host.
    if (PyUnicode_CheckExact(text.ptr())) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (utf8) {
            try {
                // Collection stays off while the parse builds many new containers; the destructor
                // turns it back on before a fallback starts.
                GcPause pause;
                return Reader(utf8, utf8 + size).document();
            } catch (const Unsupported&) {
            }
        } else {
            // The encoding error is cleared, so the host call starts with no pending exception and
            // raises its own error.
            PyErr_Clear();
        }
    }
    // The host's parse also runs with collection off; any objects the native attempt built were
    // already released during the unwind.
    GcPause pause;
    return module_attr("json", "loads")(text);
}

}  // namespace tolvane::py

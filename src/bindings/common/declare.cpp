/*
 * Turns a parameter table into a Declared record and binds calls against it. declare interns the
 * parameter names, counts the positional bounds, fixes the order in which values are checked and
 * renders the def-style signature; the record is allocated once and never freed. At call time
 * collect places positional and keyword arguments into one slot per parameter, using the host's
 * own error texts. check_values or bind_call then runs check_arg over the filled slots in that
 * order, taking defaults for the empty ones. Hop calls a declared method straight through its
 * worker while the object's attribute is still the registered one, and otherwise through an
 * ordinary method call.
 */
#include "common/declare.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tolvane::py {
namespace detail {

// How a default reads in the signature: the value's repr for the literals a
// signature can hold, else "...".
std::string default_text(nb::handle v) {
    PyObject* o = v.ptr();
    // Only these exact types have a repr that reads as a literal in a signature, such as None,
    // True, 3 or 0.5.
    if (o == Py_None || o == Py_True || o == Py_False || PyLong_CheckExact(o) || PyFloat_CheckExact(o)) {
        return str_utf8(checked(PyObject_Repr(o)));
    }
    if (PyUnicode_CheckExact(o)) {
        // A dot written as an escape: the stub generator takes a dotted word
        // anywhere in a signature for a module to import.
        std::string text = str_utf8(checked(PyObject_Repr(o))), out;
        // E.g. the default "a.b" renders as 'a\x2eb', which still denotes the same string.
        for (char c : text) out += c == '.' ? std::string("\\x2e") : std::string(1, c);
        return out;
    }
    // Any other default, such as a list or an object, shows as ...
    return "...";
}

namespace {

std::string annotation(const Param& p) {
    if (p.annotation) return p.annotation;
    // Any and Flag never get " | None", since None already passes for them; e.g. Int with none_ok
    // reads "int | None".
    std::string a = p.kind == Kind::Flag ? "bool" : kind_name(p.kind);
    if (p.none_ok && p.kind != Kind::Any && p.kind != Kind::Flag) a += " | None";
    return a;
}

std::string render(const Declared& d, Binding binding, const char* returns) {
    std::string s = "def " + d.name + "(";
    bool any = false;
    // Writes ", " before every item but the first.
    auto sep = [&] {
        if (any) s += ", ";
        any = true;
    };
    if (binding == Binding::Method) {
        sep();
        s += "self";
    }
    bool star = false;
    for (const Param& p : d.params) {
        // A bare * goes before the first keyword-only parameter only. E.g. a required str followed
        // by an optional keyword-only int gives def f(a: str, *, b: int | None = None) -> R.
        if (p.kw_only && !star) {
            sep();
            s += "*";
            star = true;
        }
        sep();
        s += p.name;
        s += ": " + annotation(p);
        if (!p.required) s += " = " + default_text(p.def);
    }
    s += ") -> ";
    s += returns;
    return s;
}

}  // namespace

const Declared* declare(Decl decl, Binding binding) {
    auto* d = new Declared;  // kept for the life of the process, like the function it serves
    d->name = decl.name;
    d->fname = decl.fname ? decl.fname : decl.name;
    d->params = std::move(decl.params);
    for (const Param& p : d->params) {
        d->names.push_back(interned(p.name));
        if (p.kw_only) continue;
        // max_pos counts every positional parameter, and min_pos ends at the last required one.
        // req a, opt b, req c gives min 3 and max 3; req a, opt b gives min 1 and max 2.
        ++d->max_pos;
        if (p.required) d->min_pos = d->max_pos;
    }
    // Indices named in decl.first are checked first, then the rest in declared order: with three
    // parameters and first {2}, the order is 2, 0, 1. This order decides which of several bad
    // arguments is reported.
    d->order = decl.first;
    for (size_t j = 0; j < d->params.size(); ++j) {
        bool listed = false;
        for (size_t f : decl.first) listed |= f == j;
        if (!listed) d->order.push_back(j);
    }
    d->signature = render(*d, binding, decl.returns);
    return d;
}

void check_arity(const Declared& d, size_t worker_params) {
    if (worker_params != d.params.size()) {
        // The checked values reach the worker one per parameter by index, so the two counts must
        // agree.
        throw std::logic_error("the worker of " + d.name + " does not take one parameter per declared one");
    }
}

void collect(const char* fname, const Param* params, PyObject* const* names, size_t np, size_t max_pos,
             size_t min_pos, nb::handle args, nb::handle kwargs, PyObject** slots) {
    Py_ssize_t nargs = args.is_valid() ? PyTuple_GET_SIZE(args.ptr()) : 0;
    // Too many positionals are refused before any slot is touched, in the host's wording: with max
    // 2, min 2 and 3 given it reads "f() takes 2 positional arguments but 3 were given".
    if (static_cast<size_t>(nargs) > max_pos) {
        if (min_pos == max_pos) {
            PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd %s given", fname, max_pos,
                         max_pos == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
        } else {
            PyErr_Format(PyExc_TypeError, "%s() takes from %zu to %zu positional arguments but %zd %s given",
                         fname, min_pos, max_pos, nargs, nargs == 1 ? "was" : "were");
        }
        throw nb::python_error();
    }
    // Slots hold borrowed pointers into args and kwargs, valid only while those live; every slot
    // starts empty.
    for (size_t j = 0; j < np; ++j) slots[j] = nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = PyTuple_GET_ITEM(args.ptr(), i);
    if (kwargs.is_valid() && !kwargs.is_none()) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
            size_t idx = np;
            if (names) {
                // Identity against the interned names finds keywords written at a call site
                // without comparing text; a key built at run time falls through to the text
                // comparison below.
                for (size_t j = 0; j < np; ++j) {
                    if (names[j] == key) { idx = j; break; }
                }
            }
            if (idx == np) {
                for (size_t j = 0; j < np; ++j) {
                    if (PyUnicode_EqualToUTF8(key, params[j].name)) { idx = j; break; }
                }
            }
            if (idx == np) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
                throw nb::python_error();
            }
            // A slot already filled, positionally or by an earlier key, means the same parameter
            // was given twice.
            if (slots[idx]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname,
                             params[idx].name);
                throw nb::python_error();
            }
            slots[idx] = value;
        }
    }
    // Missing required parameters are checked only after all keywords are placed, so a required
    // one given by keyword passes.
    for (size_t j = 0; j < np; ++j) {
        const Param& p = params[j];
        if (!slots[j] && p.required) {
            if (p.kw_only) {
                PyErr_Format(PyExc_TypeError, "%s() needs keyword-only argument %s", fname, p.name);
            } else {
                PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: '%s'", fname,
                             p.name);
            }
            throw nb::python_error();
        }
    }
}

void check_values(const Declared& d, PyObject* const* given, nb::object* out) {
    for (size_t j : d.order) {
        const Param& p = d.params[j];
        // An empty slot takes the parameter's default, which is held for the process, so borrowing
        // it is enough.
        out[j] = given[j] ? check_arg(given[j], p.name, p.kind, p.none_ok) : nb::borrow(p.def);
    }
}

void bind_call(const Declared& d, nb::handle args, nb::handle kwargs, nb::object* out) {
    constexpr size_t kMost = 32;
    const size_t np = d.params.size();
    // The slot array lives on the stack with room for 32 parameters; more raises logic_error at
    // the first call.
    if (np > kMost) throw std::logic_error("too many parameters for one entry point");
    PyObject* slots[kMost];
    collect(d.fname.c_str(), d.params.data(), d.names.data(), np, d.max_pos, d.min_pos, args, kwargs, slots);
    for (size_t j : d.order) {
        const Param& p = d.params[j];
        out[j] = slots[j] ? check_arg(slots[j], p.name, p.kind, p.none_ok) : nb::borrow(p.def);
    }
}

}  // namespace detail

nb::object Hop::operator()(nb::handle self, size_t positional,
                           std::initializer_list<std::pair<const char*, nb::handle>> values) const {
    PyObject* name = interned(name_);
    // The call goes through the host's method lookup when nothing was registered, or when self's
    // type or instance dict now resolves the name to something else. The first `positional` values
    // are then passed by position and the rest by name.
    if (!registered_ || !is_own(self, registered_, name)) {
        nb::handle pos[16];
        size_t npos = std::min(positional, values.size());
        for (size_t i = 0; i < npos && i < 16; ++i) pos[i] = values.begin()[i].second;
        return call_method(self, name, pos, npos, values.begin() + npos, values.size() - npos);
    }
    constexpr size_t kMost = 32;
    PyObject* given[kMost] = {};
    // Values are matched to declared parameters by name. A name that matches none is ignored, and
    // any parameter not named gets its default.
    for (auto& [key, value] : values) {
        for (size_t j = 0; j < decl_->params.size() && j < kMost; ++j) {
            if (std::strcmp(decl_->params[j].name, key) == 0) given[j] = value.ptr();
        }
    }
    nb::object checked_values[kMost];
    detail::check_values(*decl_, given, checked_values);
    // The worker receives the checked values one per parameter, indexed as declared.
    return direct_(worker_, self, checked_values);
}

// Static binding keeps self out of the rendered signature.
const detail::Declared* declare_slot(Decl decl) { return detail::declare(std::move(decl), detail::Binding::Static); }

std::string slot_doc(const detail::Declared& d, const char* type_name, const char* doc) {
    // E.g. a, an optional b = 1 and a keyword-only c = None give "T(a, b=1, *, c=None)" followed
    // by "\n--\n\n" and the doc. This is the form the host reads a text signature from.
    std::string s = std::string(type_name) + "(";
    bool star = false;
    for (size_t i = 0; i < d.params.size(); ++i) {
        const Param& p = d.params[i];
        if (i) s += ", ";
        if (p.kw_only && !star) {
            s += "*, ";
            star = true;
        }
        s += p.name;
        if (!p.required) s += "=" + detail::default_text(p.def);
    }
    return s + ")\n--\n\n" + doc;
}

bool is_own(nb::handle self, PyObject* registered, PyObject* name) {
    // _PyType_Lookup searches the type's MRO without invoking descriptors; any result other than
    // the registered object means a subclass replaced the method.
    if (_PyType_Lookup(Py_TYPE(self.ptr()), name) != registered) return false;
    PyObject** dict = _PyObject_GetDictPtr(self.ptr());
    // No instance dict, or one not yet created, cannot shadow the name.
    if (!dict || !*dict) return true;
    int has = PyDict_Contains(*dict, name);
    check(has);
    // A same-named entry in the instance dict counts as shadowing, so the call is not treated as
    // the registered one.
    return has == 0;
}

}  // namespace tolvane::py

// One declaration per Python entry point, written at its `.def`: the
// parameter table (names, kinds, defaults, None allowed, keyword-only) is the
// one source of the argument errors, of the signature that help(),
// inspect.signature and the stubs show, and of the typed, named C++
// parameters the worker receives.
//
//     py::def(cls, {.name = "get", .params = {req("memory_id", Kind::Str)}, .returns = "dict | None"},
//             &get, "The record of an id, or None.");
//     nb::object get(Backend& b, nb::str memory_id);
//
// A worker parameter of type nb::object/nb::handle gets the checked value as
// is; nb::str, nb::dict, nb::list, nb::set, nb::int_ and nb::float_ get it
// typed (for parameters that refuse None); bool, integers and double get it
// converted (Flag/BoolOrNone, Int, Float parameters that refuse None).
#pragma once
#include <cstddef>
#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/args.hpp"
#include "common/capi.hpp"
#include "common/errors.hpp"
#include "common/export.hpp"

TOLVANE_HOST_API_BEGIN
namespace tolvane::py {

struct Decl {
    const char* name;              // the Python name it is bound under
    std::vector<Param> params;
    const char* returns = "None";  // the result's annotation
    const char* fname = nullptr;   // the name the arity errors give, when not `name`
    std::vector<size_t> first = {};  // parameters checked before the others, in this order
};

namespace detail {

// A declaration made ready for calls: kept for the life of the process.
struct Declared {
    std::string name, fname;
    std::vector<Param> params;
    std::vector<PyObject*> names;  // interned, for the keyword look-up
    std::vector<size_t> order;     // the order the values are checked in
    size_t max_pos = 0, min_pos = 0;
    std::string signature;         // "def name(...) -> R", as nb::sig takes it
};

enum class Binding { Function, Method, Static };
// A default as the signature shows it.
std::string default_text(nb::handle value);
const Declared* declare(Decl decl, Binding binding);

// Binds one call's arguments to the declaration and checks them; `out` has one
// entry per parameter.
void bind_call(const Declared& d, nb::handle args, nb::handle kwargs, nb::object* out);

template <class T>
using bare_t = std::remove_cv_t<std::remove_reference_t<T>>;

template <class T>
decltype(auto) take(nb::object& v) {
    using U = bare_t<T>;
    if constexpr (std::is_same_v<U, nb::object>) {
        return static_cast<nb::object&>(v);
    } else if constexpr (std::is_same_v<U, nb::handle>) {
        return nb::handle(v);
    } else if constexpr (std::is_same_v<U, bool>) {
        return v.ptr() == Py_True;
    } else if constexpr (std::is_integral_v<U>) {
        return static_cast<U>(as_int64(v));
    } else if constexpr (std::is_floating_point_v<U>) {
        return static_cast<U>(PyFloat_AS_DOUBLE(v.ptr()));
    } else {
        return nb::borrow<U>(v);
    }
}

template <size_t N>
struct Values {
    nb::object v[N ? N : 1];
};

template <class R, class... A, size_t... I>
R call_free(R (*w)(A...), nb::object* v, std::index_sequence<I...>) {
    return w(take<A>(v[I])...);
}

template <class R, class S, class... A, class T, size_t... I>
R call_bound(R (*w)(S, A...), T&& self, nb::object* v, std::index_sequence<I...>) {
    return w(std::forward<T>(self), take<A>(v[I])...);
}

void check_arity(const Declared& d, size_t worker_params);

// Places positional and keyword arguments in one slot per parameter (borrowed)
// with the host's arity errors; `names` (interned) may be null.
void collect(const char* fname, const Param* params, PyObject* const* names, size_t np, size_t max_pos,
             size_t min_pos, nb::handle args, nb::handle kwargs, PyObject** slots);

}  // namespace detail

// A declaration for the __init__ slot of a type made without nanobind: its
// slot function checks the arguments with detail::bind_call, and its doc opens
// with `slot_doc` ("Name(a, b=1)\n--\n\n"), which the host reads as the
// type's text signature.
const detail::Declared* declare_slot(Decl decl);
std::string slot_doc(const detail::Declared& d, const char* type_name, const char* doc);

// Runs `f` for a slot function, which runs outside nanobind's dispatch: its
// exceptions become the host's error state (the core's errors with their own
// types, as the translator gives them) and `fail` is returned.
template <class F>
auto guarded(F&& f, decltype(f()) fail) -> decltype(f()) {
    try {
        return f();
    } catch (nb::python_error& e) {
        e.restore();
    } catch (...) {
        set_error_from_current();
    }
    return fail;
}

namespace detail {
// Checks the values of a call made from native code: `given[j]` is the value
// for parameter j, or null for its default.
void check_values(const Declared& d, PyObject* const* given, nb::object* out);
}  // namespace detail

// Whether `self.<name>` finds `registered` (a method as registered on its
// class): neither a subclass nor the instance replaces it. A hop between two
// operations of one module then calls the worker directly instead of
// checking the arguments a second time.
bool is_own(nb::handle self, PyObject* registered, PyObject* name);

namespace detail {

// The callable nanobind binds for a worker without an instance.
template <class R, class... A>
auto free_entry(const Declared* d, R (*worker)(A...)) {
    check_arity(*d, sizeof...(A));
    return [d, worker](nb::args args, nb::kwargs kwargs) -> R {
        Values<sizeof...(A)> values;
        bind_call(*d, args, kwargs, values.v);
        return call_free(worker, values.v, std::index_sequence_for<A...>{});
    };
}

// The callable nanobind binds for a worker whose first parameter is the
// instance.
template <class R, class S, class... A>
auto bound_entry(const Declared* d, R (*worker)(S, A...)) {
    check_arity(*d, sizeof...(A));
    return [d, worker](S self, nb::args args, nb::kwargs kwargs) -> R {
        Values<sizeof...(A)> values;
        bind_call(*d, args, kwargs, values.v);
        return call_bound(worker, std::forward<S>(self), values.v, std::index_sequence_for<A...>{});
    };
}

}  // namespace detail

// A module function.
template <class R, class... A>
void def(nb::module_& m, Decl decl, R (*worker)(A...), const char* doc = "") {
    const detail::Declared* d = detail::declare(std::move(decl), detail::Binding::Function);
    m.def(d->name.c_str(), detail::free_entry(d, worker), nb::sig(d->signature.c_str()), doc);
}

// A static method.
template <class T, class... Extra, class R, class... A>
void def_static(nb::class_<T, Extra...>& cls, Decl decl, R (*worker)(A...), const char* doc = "") {
    const detail::Declared* d = detail::declare(std::move(decl), detail::Binding::Static);
    cls.def_static(d->name.c_str(), detail::free_entry(d, worker), nb::sig(d->signature.c_str()), doc);
}

// A method: the worker's first parameter is the instance (T&, T* for
// __init__, or nb::handle), the others follow the declaration.
template <class T, class... Extra, class R, class S, class... A>
const detail::Declared* def(nb::class_<T, Extra...>& cls, Decl decl, R (*worker)(S, A...), const char* doc = "") {
    const detail::Declared* d = detail::declare(std::move(decl), detail::Binding::Method);
    cls.def(d->name.c_str(), detail::bound_entry(d, worker), nb::sig(d->signature.c_str()), doc);
    return d;
}

// A method for a class the host makes itself (an exception type), to place
// in the namespace it is made from.
template <class R, class S, class... A>
nb::object method(Decl decl, R (*worker)(S, A...), const char* doc = "") {
    const detail::Declared* d = detail::declare(std::move(decl), detail::Binding::Method);
    return nb::cpp_function(detail::bound_entry(d, worker), nb::is_method(), nb::name(d->name.c_str()),
                            nb::sig(d->signature.c_str()), doc);
}

// A hop from one operation of a class to another, `self.<name>(...)`: while
// the attribute is the class's own (no subclass or instance replaces it) the
// worker is called directly, with the checks its declaration makes, and no
// argument tuple or keyword map is built; otherwise the host calls the
// replacement. The first `positional` values go by position, the rest by
// name, as the call site names them.
class Hop {
public:
    explicit Hop(const char* name) : name_(name) {}

    template <class T, class... Extra, class R, class S, class... A>
    void bind(nb::class_<T, Extra...>& cls, const detail::Declared* d, R (*worker)(S, A...)) {
        decl_ = d;
        registered_ = cls.attr(name_).ptr();  // the class holds it for the life of the process
        worker_ = reinterpret_cast<void (*)()>(worker);
        direct_ = [](void (*w)(), nb::handle self, nb::object* v) -> nb::object {
            auto fn = reinterpret_cast<R (*)(S, A...)>(w);
            auto me = [&]() -> decltype(auto) {
                if constexpr (std::is_same_v<detail::bare_t<S>, nb::handle>) {
                    return self;
                } else {
                    return nb::cast<S>(self);
                }
            };
            if constexpr (std::is_void_v<R>) {
                detail::call_bound(fn, me(), v, std::index_sequence_for<A...>{});
                return nb::none();
            } else {
                return nb::cast(detail::call_bound(fn, me(), v, std::index_sequence_for<A...>{}));
            }
        };
    }

    nb::object operator()(nb::handle self, size_t positional,
                          std::initializer_list<std::pair<const char*, nb::handle>> values) const;

private:
    const char* name_;
    const detail::Declared* decl_ = nullptr;
    PyObject* registered_ = nullptr;
    void (*worker_)() = nullptr;
    nb::object (*direct_)(void (*)(), nb::handle, nb::object*) = nullptr;
};

}  // namespace tolvane::py
TOLVANE_HOST_API_END

// Garbage-collector slots for bound classes that hold Python objects.
//
// A class lists what it holds in one member function returning the addresses
// of its nb::object fields (any range of nb::object*); the template makes
// tp_traverse and tp_clear from it:
//
//     struct Store { nb::object lock, records; auto gc_refs() { return std::array{&lock, &records}; } };
//     nb::class_<Store>(m, "Store", tolvane::py::gc_slots<Store>())
//
// With `with_dict` the instance dictionary of a class bound with
// nb::dynamic_attr() is visited and cleared too. A class that holds Python
// objects elsewhere (a map of mirrors) adds `void gc_visit_more(F)` and
// `void gc_clear_more()`; one whose cleared fields must be something other than
// None defines `void gc_clear()` instead of the default.
#pragma once
#include <nanobind/nanobind.h>
#include <utility>
#include <vector>

#include "common/export.hpp"

TOLVANE_HOST_API_BEGIN
namespace tolvane::py {
namespace nb = nanobind;

template <class T, auto Refs = &T::gc_refs, bool with_dict = false>
struct GcSlots {
    static int traverse(PyObject* self, visitproc visit, void* arg) {
        Py_VISIT(Py_TYPE(self));
        if constexpr (with_dict) {
            PyObject** dict = _PyObject_GetDictPtr(self);
            if (dict) Py_VISIT(*dict);
        }
        if (!nb::inst_ready(self)) return 0;
        T* t = nb::inst_ptr<T>(self);
        for (nb::object* o : (t->*Refs)()) Py_VISIT(o->ptr());
        if constexpr (requires { t->gc_visit_more([](PyObject*) {}); }) {
            int rc = 0;
            t->gc_visit_more([&](PyObject* o) {
                if (!rc && o) rc = visit(o, arg);
            });
            if (rc) return rc;
        }
        return 0;
    }

    static int clear(PyObject* self) {
        if constexpr (with_dict) {
            PyObject** dict = _PyObject_GetDictPtr(self);
            if (dict) Py_CLEAR(*dict);
        }
        if (!nb::inst_ready(self)) return 0;
        T* t = nb::inst_ptr<T>(self);
        if constexpr (requires { t->gc_clear(); }) {
            t->gc_clear();  // the class's own notion of empty
        } else {
            // None, not null: a cleared instance may still be read before it
            // goes. Each old value goes once all are None (releasing one may
            // run host code that reads the instance).
            std::vector<nb::object> old;
            for (nb::object* o : (t->*Refs)()) old.push_back(std::exchange(*o, nb::none()));
        }
        if constexpr (requires { t->gc_clear_more(); }) t->gc_clear_more();
        return 0;
    }

    static inline PyType_Slot slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(&traverse)},
                                         {Py_tp_clear, reinterpret_cast<void*>(&clear)},
                                         {0, nullptr}};
};

template <class T, auto Refs = &T::gc_refs, bool with_dict = false>
nb::type_slots gc_slots() {
    return nb::type_slots(GcSlots<T, Refs, with_dict>::slots);
}

}  // namespace tolvane::py
TOLVANE_HOST_API_END

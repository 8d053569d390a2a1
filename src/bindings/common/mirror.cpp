#include "mirror.hpp"

#include <algorithm>
#include <cstring>

#include "capi.hpp"
#include "runtime.hpp"
#include "tolvane/common/parallel.hpp"

namespace tolvane::py {

namespace {
bool g_checking = false;
}

SetTable set_table(PyObject* set) noexcept {
    const PySetObject* t = reinterpret_cast<const PySetObject*>(set);
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
    uint64_t h[4] = {1, 2, 3, 4};
    for (Py_ssize_t i = 0; i <= t->mask; ++i) {
        h[i & 3] = (h[i & 3] ^ reinterpret_cast<uintptr_t>(t->table[i].key)) * kMul;
    }
    const uint64_t digest = ((h[0] ^ (h[1] >> 29)) * kMul) ^ ((h[2] ^ (h[3] >> 31)) * kMul) ^ static_cast<uint64_t>(t->mask);
    return SetTable{digest, t->mask};
}

void Snapshot::take(nb::handle obj, bool hold) {
    // Let go once this snapshot is whole again: releasing may run host code.
    nb::object old_object = std::move(object_), old_items = std::move(items_);
    reset();
    PyObject* o = obj.ptr();
    seen_ = o;
    PyTypeObject* t = Py_TYPE(o);
    if (o == Py_None || t == &PyUnicode_Type || t == &PyTuple_Type || t == &PyFrozenSet_Type ||
        t == &PyFloat_Type || t == &PyLong_Type || t == &PyBool_Type) {
        shape_ = Shape::Immutable;
    } else if (!hold) {
        return;  // noted only
    } else if (PyList_Check(o)) {
        items_ = checked(PyList_AsTuple(o));
        used_ = PyTuple_GET_SIZE(items_.ptr());
        digest_ = address_digest(reinterpret_cast<PyTupleObject*>(items_.ptr())->ob_item, used_);
        shape_ = Shape::List;
    } else if (PySet_Check(o)) {
        // The table is read as it is (keys, dummies of removed keys, empty
        // slots); every key in it is held by the tuple.
        items_ = checked(PySequence_Tuple(o));
        const PySetObject* s = reinterpret_cast<const PySetObject*>(o);
        mask_ = s->mask;
        used_ = s->used;
        PyObject** keys = small_;
        if (mask_ >= kInline) {
            slots_.resize(static_cast<size_t>(mask_ + 1));
            keys = slots_.data();
        }
        for (Py_ssize_t i = 0; i <= mask_; ++i) keys[i] = s->table[i].key;
        shape_ = Shape::Set;
    } else {
        return;  // never serves
    }
    object_ = nb::borrow(obj);
}

namespace {
void put_varint(std::vector<uint8_t>& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

uint64_t get_varint(const uint8_t*& p) noexcept {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
        const uint8_t b = *p++;
        v |= static_cast<uint64_t>(b & 0x7F) << shift;
        if (!(b & 0x80)) return v;
    }
}

// A run of `count` addresses each `step` units of 8 bytes past the one before:
// the step zigzagged, shifted left once, its low bit set when the count
// follows (less 2); a count of one is the step alone.
void put_run(std::vector<uint8_t>& out, int64_t step, size_t count) {
    const uint64_t z = (static_cast<uint64_t>(step) << 1) ^ static_cast<uint64_t>(step >> 63);
    put_varint(out, (z << 1) | (count > 1 ? 1 : 0));
    if (count > 1) put_varint(out, count - 2);
}
}  // namespace

bool HeldFloats::take(PyObject* list, double* out) {
    release();
    PyObject* const* items = reinterpret_cast<PyListObject*>(list)->ob_item;
    const Py_ssize_t n = PyList_GET_SIZE(list);
    // Steps between addresses in units of 8 bytes (every object is aligned
    // so), as runs of equal steps: floats made one after another for a list
    // read from a file lie one block apart, so a long vector packs into a
    // few bytes, and scattered ones into one or two bytes an element.
    static std::vector<uint8_t> packed;  // every take holds the interpreter lock
    packed.clear();
    uintptr_t prev = 0;
    int64_t step = 0;
    size_t run = 0;
    Py_ssize_t i = 0;
    for (; i < n; ++i) {
        PyObject* x = items[i];
        const uintptr_t at = reinterpret_cast<uintptr_t>(x);
        if (Py_TYPE(x) != &PyFloat_Type || (at & 7) != 0) break;
        out[i] = PyFloat_AS_DOUBLE(x);
        Py_INCREF(x);
        const int64_t d = static_cast<int64_t>(at - prev) >> 3;
        prev = at;
        if (run && d == step) {
            ++run;
            continue;
        }
        if (run) put_run(packed, step, run);
        step = d;
        run = 1;
    }
    if (i < n) {
        // The list still holds each of them, so none goes here.
        for (Py_ssize_t k = 0; k < i; ++k) Py_DECREF(items[k]);
        return false;
    }
    if (run) put_run(packed, step, run);
    bytes_ = packed.size();
    packed_.reset(new uint8_t[bytes_ ? bytes_ : 1]);
    if (bytes_) std::memcpy(packed_.get(), packed.data(), bytes_);
    n_ = n;
    return true;
}

template <class F>
void HeldFloats::each(F&& f) const noexcept {
    const uint8_t* p = packed_.get();
    uintptr_t at = 0;
    for (Py_ssize_t i = 0; i < n_;) {
        const uint64_t token = get_varint(p);
        const uint64_t z = token >> 1;
        const int64_t step = static_cast<int64_t>(z >> 1) ^ -static_cast<int64_t>(z & 1);
        const uint64_t count = (token & 1) ? get_varint(p) + 2 : 1;
        for (uint64_t k = 0; k < count; ++k, ++i) {
            at += static_cast<uintptr_t>(step) << 3;
            f(reinterpret_cast<PyObject*>(at));
        }
    }
}

HeldFloats::HeldFloats(const HeldFloats& o) : bytes_(o.bytes_), n_(o.n_) {
    if (!n_) return;
    packed_.reset(new uint8_t[bytes_]);
    std::memcpy(packed_.get(), o.packed_.get(), bytes_);
    each([](PyObject* x) { Py_INCREF(x); });
}

void HeldFloats::release() noexcept {
    if (!n_) return;
    each([](PyObject* x) { Py_DECREF(x); });
    n_ = 0;
    bytes_ = 0;
    packed_.reset();
}

bool Snapshot::take_floats(nb::handle list, std::vector<double>& out) {
    PyObject* o = list.ptr();
    const Py_ssize_t n = PyList_GET_SIZE(o);
    out.resize(static_cast<size_t>(n));
    HeldFloats held;
    if (!held.take(o, out.data())) return false;
    // Let go once this snapshot is whole again: releasing may run host code.
    nb::object old_object = std::move(object_), old_items = std::move(items_);
    reset();
    seen_ = o;
    used_ = n;
    digest_ = list_digest(o);
    floats_ = std::move(held);
    shape_ = Shape::Floats;
    object_ = nb::borrow(list);
    return true;
}

void same_many(PyObject* const* objects, const Snapshot* const* snapshots, size_t n, uint8_t* out, uint8_t absent) {
    // A list's check reads its items; any other object's (a set's table) a
    // few lines.
    size_t elements = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!objects[i]) continue;
        elements += PyList_CheckExact(objects[i]) ? static_cast<size_t>(PyList_GET_SIZE(objects[i])) : 16;
    }
    const size_t threads = std::min<size_t>(8, tolvane::useful_threads(elements, size_t{1} << 17));
    tolvane::run_parallel(threads, [&](size_t t) {
        const size_t end = n * (t + 1) / threads;
        for (size_t i = n * t / threads; i < end; ++i) {
            // Two lists ahead the list is asked for, one list ahead its items.
            if (i + 2 < end && objects[i + 2]) __builtin_prefetch(objects[i + 2]);
            if (i + 1 < end && objects[i + 1]) prefetch_elements(objects[i + 1]);
            out[i] = objects[i] ? (snapshots[i]->same(objects[i]) ? 1 : 0) : absent;
        }
    });
}

bool mirror_checking() noexcept { return g_checking; }

namespace {
uint64_t g_node_edits = 0;
}  // namespace

uint64_t node_edits() noexcept { return g_node_edits; }
void note_node_edit() noexcept { ++g_node_edits; }

void init_mirror_checking() {
    auto v = env_get("TOLVANE_CHECK_MIRRORS");
    g_checking = v && *v == "1";
}

void check_mirror(bool equal, const char* what) {
    if (equal) return;
    PyErr_Format(PyExc_RuntimeError,
                 "stale native copy of %s: the object changed and the copy kept did not follow", what);
    throw nb::python_error();
}

}  // namespace tolvane::py

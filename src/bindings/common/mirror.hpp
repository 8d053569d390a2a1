// Native copies of host objects (a record's vector as doubles, a node's concept
// set as ids) and the one rule for when such a copy still serves.
//
// The rule: a copy serves while the host object is the very object it was made
// from and holds the very same elements in the same places. A Snapshot keeps
// the object and every element alive, so no element can be freed and another
// take its address: an element replaced in place, a set emptied and filled
// again, a list of the same length with other numbers, are all seen at the
// next use. (A set's table is compared slot by slot; a list's elements by a
// digest of their addresses, so that checking a long vector costs one read of
// the list.) Holding every element costs a reference count each, so a copy is
// only trusted from its second use on: the first use makes the copy and notes
// the object (take(obj, false)); a later use of the same object makes the copy
// again and takes the holding snapshot (take(obj, true)). Objects read once,
// as in a graph built for one search, never pay for a snapshot. A list of
// exact floats (a record read from a file holds nothing else) is held without
// a tuple (take_floats): a reference to each element and their addresses
// packed (HeldFloats), taken in the same pass that copies the numbers, so it
// is trusted from its first use.
// Immutable objects (None, str, tuple, frozenset, numbers) serve by identity
// alone; objects of any other kind never serve, their copy is made at each use.
//
// Checking mode (the TOLVANE_CHECK_MIRRORS environment variable set to 1 when
// the first module loads; the test suite sets it) makes every copy that the rule
// says still serves again from the live object and compares the two: a copy
// that differs raises RuntimeError, so a rule that misses a change fails the
// tests instead of giving an old answer. Every copy kept from one call to the
// next, under this rule or another, is a row of the ledger in kept_copies.hpp,
// with the label its check passes to check_mirror.
//
// Letting go of a reference is host code too: the last reference to an element
// runs its __del__ or a weakref callback, which may search again, edit the
// store, and so grow, sweep or clear the container a cache entry lies in. So
// nothing is assigned over, reset, erased or cleared while a pointer or
// reference into a container (or a borrowed object) is still to be used: the
// old value is moved into a local, the entry completed, and the local let go
// as the last step (or the entry is found again afterwards):
//     Snapshot old = std::move(entry.source);   // nothing is released here
//     entry.source = std::move(fresh); entry.data = data;  old goes at the end
// take() and reset() keep that order within themselves.
#pragma once
#include <nanobind/nanobind.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "common/export.hpp"

TOLVANE_HOST_API_BEGIN
namespace tolvane::py {
namespace nb = nanobind;

// A 64-bit digest of a run of element addresses that depends on their order:
// eight independent multiply-xor chains. Elements that a Snapshot holds
// cannot be freed, so two runs with the same digest hold the same objects
// unless 64 bits collide.
inline uint64_t address_digest(PyObject* const* items, Py_ssize_t n) noexcept {
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
    uint64_t h[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    Py_ssize_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int k = 0; k < 8; ++k) h[k] = (h[k] ^ reinterpret_cast<uintptr_t>(items[i + k])) * kMul;
    }
    for (int k = 0; i < n; ++i, ++k) h[k] = (h[k] ^ reinterpret_cast<uintptr_t>(items[i])) * kMul;
    uint64_t d = static_cast<uint64_t>(n);
    for (int k = 0; k < 8; ++k) d = (d ^ (h[k] >> 29) ^ h[k]) * kMul;
    return d;
}

// The digest of a list's element addresses, in order: one read of its item
// array. Equal digests of lists whose elements someone holds mean the same
// elements in the same places.
inline uint64_t list_digest(PyObject* list) noexcept {
    return address_digest(reinterpret_cast<PyListObject*>(list)->ob_item, PyList_GET_SIZE(list));
}

// A set's table as a digest of its slots (keys, dummies and empty slots, in
// slot order) and its size: a set whose table holds the very same keys in
// the same slots as one seen before (whose keys are held, so no other object
// can take their addresses) holds the same keys.
struct SetTable {
    uint64_t digest = 0;
    Py_ssize_t mask = -1;
    bool operator==(const SetTable& o) const { return digest == o.digest && mask == o.mask; }
};
SetTable set_table(PyObject* set) noexcept;

// Asks for the memory that checking a list reads (its item array), ahead of
// the check: each vector's items lie on their own, where the hardware cannot
// guess they come next, and a pass over many vectors waits on every one.
inline void prefetch_elements(PyObject* obj) noexcept {
    if (!PyList_CheckExact(obj)) return;
    const char* items = reinterpret_cast<const char*>(reinterpret_cast<PyListObject*>(obj)->ob_item);
    const size_t bytes = sizeof(PyObject*) * static_cast<size_t>(PyList_GET_SIZE(obj));
    for (size_t b = 0; b < bytes; b += 64) __builtin_prefetch(items + b);
}

// Erases `key` from `map`; its value goes once the map is whole again (an
// erase destroys the value before the map has finished changing).
template <class Map, class Key>
void erase_released_last(Map& map, const Key& key) {
    auto it = map.find(key);
    if (it == map.end()) return;
    auto old = std::move(it->second);
    map.erase(it);
}

// The elements of a list of exact floats, held without a tuple: a reference
// to each, their addresses kept only to let them go, packed as runs of equal
// steps from one to the next (the floats of a list read from a file lie one
// block apart, so its thousand addresses take a few bytes). Letting go of an
// exact float runs no host code.
class HeldFloats {
public:
    HeldFloats() = default;
    HeldFloats(HeldFloats&& o) noexcept
        : packed_(std::move(o.packed_)), bytes_(std::exchange(o.bytes_, 0)), n_(std::exchange(o.n_, 0)) {}
    HeldFloats& operator=(HeldFloats&& o) noexcept {
        if (this != &o) {
            release();
            packed_ = std::move(o.packed_);
            bytes_ = std::exchange(o.bytes_, 0);
            n_ = std::exchange(o.n_, 0);
        }
        return *this;
    }
    // A copy holds each element once more.
    HeldFloats(const HeldFloats& o);
    HeldFloats& operator=(const HeldFloats& o) {
        if (this != &o) *this = HeldFloats(o);
        return *this;
    }
    ~HeldFloats() { release(); }
    // Copies the numbers of `list` (an exact list) into out[0..n) and holds
    // its elements, in one pass; false, holding nothing, when an element is
    // not an exact float. Runs no host code.
    bool take(PyObject* list, double* out);
    void release() noexcept;

private:
    // Calls f on each element held, in order.
    template <class F>
    void each(F&& f) const noexcept;
    std::unique_ptr<uint8_t[]> packed_;
    size_t bytes_ = 0;
    Py_ssize_t n_ = 0;
};

class Snapshot;

// The verdicts of snapshots[i]->same(objects[i]) for n objects (a null
// object gets `absent`). Checking a long list reads its whole item array, as
// much memory as its numbers; the reads run no host code while the caller
// holds the interpreter lock, so many long lists are shared among a few
// threads, each a run of its own so that no two write the same line. Memory,
// not arithmetic, bounds them: more than four threads only wait on each other.
void same_many(PyObject* const* objects, const Snapshot* const* snapshots, size_t n, uint8_t* out,
               uint8_t absent = 1);

class Snapshot {
public:
    // Whether `obj` is the object taken, with the elements it had then.
    bool same(PyObject* obj) const noexcept {
        if (obj != object_.ptr() || !obj) return false;
        switch (shape_) {
            case Shape::Immutable: return true;
            case Shape::List:
            case Shape::Floats: {
                const Py_ssize_t n = PyList_GET_SIZE(obj);
                return n == used_ &&
                       address_digest(reinterpret_cast<PyListObject*>(obj)->ob_item, n) == digest_;
            }
            case Shape::Set: {
                const PySetObject* s = reinterpret_cast<const PySetObject*>(obj);
                if (s->mask != mask_ || s->used != used_) return false;
                PyObject* const* keys = mask_ < kInline ? small_ : slots_.data();
                for (Py_ssize_t i = 0; i <= mask_; ++i) {
                    if (s->table[i].key != keys[i]) return false;
                }
                return true;
            }
            default: return false;
        }
    }
    // Notes `obj` as the source of a copy just made; with `hold`, takes the
    // snapshot that lets later uses trust the copy. What it held before goes
    // as the last step, so host code that runs then finds it whole (a caller
    // whose snapshot lies in a container fills a local and moves it in).
    void take(nb::handle obj, bool hold);
    // Takes `list` (an exact list) if every element is an exact float,
    // copying its numbers into `out` in the same pass; false, and the
    // snapshot left as it was, otherwise. Runs no host code.
    bool take_floats(nb::handle list, std::vector<double>& out);
    // Whether `obj` was the source of the last copy (a snapshot taken or not).
    bool seen(PyObject* obj) const noexcept { return obj == seen_; }
    // Forgets the source; what it held goes as the last step.
    void reset() noexcept {
        nb::object object = std::move(object_), items = std::move(items_);
        HeldFloats floats = std::move(floats_);
        seen_ = nullptr;
        slots_.clear();
        mask_ = -1;
        shape_ = Shape::Never;
    }
    // What the snapshot holds, for tp_traverse of a class that keeps one.
    PyObject* object() const noexcept { return object_.ptr(); }
    PyObject* items() const noexcept { return items_.ptr(); }

private:
    enum class Shape : unsigned char { Never, Immutable, List, Set, Floats };
    // What same() reads first lies together, on one line.
    nb::object object_;
    Shape shape_ = Shape::Never;
    Py_ssize_t used_ = 0;  // a set's keys, a list's length (its tuple is not read to check)
    uint64_t digest_ = 0;  // a list's element addresses, in order
    Py_ssize_t mask_ = -1;
    PyObject* seen_ = nullptr;  // identity only, never dereferenced
    nb::object items_;              // a tuple of the elements (list: in order)
    HeldFloats floats_;             // a list of exact floats: its elements, without a tuple
    // A set's table, key by key: small tables (the common case) inline.
    static constexpr Py_ssize_t kInline = 8;
    PyObject* small_[kInline];
    std::vector<PyObject*> slots_;
};

// Whether checking mode is on (read once, when the first module loads).
bool mirror_checking() noexcept;
void init_mirror_checking();
// Checking mode's verdict on a copy the rule kept: raises RuntimeError naming
// `what` when `equal` is false.
void check_mirror(bool equal, const char* what);

// A count, one for every module, that moves on whenever a graph node's
// fields may change without any node map changing: a field set, a field
// handed to the host. A walk over nodes that finds it where it stood when the
// walk began knows that the host code run meanwhile changed no node through
// them (a field the host already held may still have been edited in place,
// which its snapshot shows).
uint64_t node_edits() noexcept;
void note_node_edit() noexcept;

// Bit-for-bit equality of two vectors of doubles (NaN equals itself).
template <class A, class B>
bool same_doubles(const A& a, const B& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0);
}

}  // namespace tolvane::py
TOLVANE_HOST_API_END

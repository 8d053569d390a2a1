// The one native copy of each vector list (vector_mirror.hpp).
#include "common/vector_mirror.hpp"

#include "common/modules.hpp"
#include "tolvane/common/parallel.hpp"

namespace tolvane::py {

using embeddings::VecRef;

size_t VectorMirror::slot_of(PyObject* key) const {
    const size_t mask = slots_.size() - 1;
    size_t h = AddressHash{}(key) & mask;
    while (slots_[h].at != 0 && slots_[h].key != key) h = (h + 1) & mask;
    return h;
}

void VectorMirror::rehash(size_t capacity) {
    size_t size = 1024;
    while (size < 2 * capacity) size <<= 1;
    slots_.assign(size, Slot{});
    for (size_t i = 0; i < entries_.size(); ++i) {
        PyObject* key = entries_[i].list.ptr();
        slots_[slot_of(key)] = Slot{key, static_cast<uint32_t>(i + 1)};
    }
}

bool exact_floats(PyObject* list) noexcept {
    PyObject* const* items = reinterpret_cast<PyListObject*>(list)->ob_item;
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(list); i < n; ++i) {
        if (!PyFloat_CheckExact(items[i])) return false;
    }
    return true;
}

CachedVector VectorMirror::get(nb::handle list, OnBadNumber on_bad) {
    if (slots_.empty()) rehash(0);
    PyObject* key = list.ptr();
    size_t h = slot_of(key);
    if (slots_[h].at != 0) {
        Entry& e = entries_[slots_[h].at - 1];
        if (e.source.same(key)) {
            recent_.touch(e.used);
            CachedVector out{VecRef{e.data->data(), e.data->size(), e.norm}, e.data};
            if (mirror_checking()) {
                ++host_calls_;
                std::vector<double> now;
                list_to_doubles(list, now, OnBadNumber::Raise);
                check_mirror(same_doubles(now, *out.buffer), "a searched record's vector");
            }
            return out;
        }
    }
    // A list of exact floats is copied and held in one pass (no host code
    // runs). Any other list seen before is copied again, from the elements
    // of the snapshot that from now on vouches for the copy.
    Snapshot source;
    auto data = std::make_shared<std::vector<double>>();
    Numbers kind = Numbers::Floats;
    if (!PyList_CheckExact(key) || !source.take_floats(list, *data)) {
        source.take(list, slots_[h].at != 0);
        kind = source.items() ? read_doubles(PySequence_Fast_ITEMS(source.items()), PyTuple_GET_SIZE(source.items()),
                                             *data, on_bad)
                              : list_to_doubles(list, *data, on_bad);
    }
    if (kind != Numbers::Floats) ++host_calls_;
    // A list that holds something not a number keeps no copy: it is read
    // again at each use, as it was before there were copies.
    if (kind == Numbers::Bad) return CachedVector{};
    const double norm = embeddings::vector_norm(data->data(), data->size());
    // An element's __float__ may have run a search meanwhile: the table is
    // looked up again.
    h = slot_of(key);
    Entry* e;
    if (slots_[h].at != 0) {
        e = &entries_[slots_[h].at - 1];
    } else {
        entries_.emplace_back();
        entries_.back().list = nb::borrow(list);
        if (2 * entries_.size() > slots_.size()) {
            rehash(entries_.size());
        } else {
            slots_[h] = Slot{key, static_cast<uint32_t>(entries_.size())};
        }
        e = &entries_.back();
    }
    // The snapshot replaced may hold the last reference to an element whose
    // release runs host code (its __del__, a weakref callback) that searches
    // again and grows or sweeps the array: it goes once the entry is complete
    // and the result holds its buffer, and the positions get_many found before
    // no longer vouch for anything.
    Snapshot old = std::move(e->source);
    e->source = std::move(source);
    if (!e->data || !same_doubles(*e->data, *data)) e->data = std::move(data);
    e->norm = norm;
    recent_.touch(e->used);
    CachedVector out{VecRef{e->data->data(), e->data->size(), e->norm}, e->data};
    if (old.object() || old.items()) ++host_calls_;
    return out;
}

void VectorMirror::get_many(PyObject* const* lists, size_t n, CachedVector* out, const VecRef* query, double* rough,
                            OnBadNumber on_bad) {
    if (slots_.empty()) rehash(0);
    // Checking a kept copy reads the list's whole item array, as much memory
    // as the vector itself. The checks only read memory that no host code can
    // change while this thread holds the interpreter lock, so a large batch
    // shares them among a few threads; their verdicts serve until a get()
    // may have run host code.
    // Positions, not pointers: a copy made below may grow the array.
    std::vector<uint32_t> found(n, 0);  // position + 1 in entries_
    std::vector<uint8_t> same(n, 0);
    size_t elements = 0;
    for (size_t i = 0; i < n; ++i) {
        if (lists[i]) elements += static_cast<size_t>(PyList_GET_SIZE(lists[i]));
    }
    // Each thread screens the copies that still serve as soon as it has
    // checked them, while they are at hand.
    const size_t threads = mirror_checking() ? 1 : useful_threads(elements, size_t{1} << 18);
    run_parallel(threads, [&](size_t t) {
        // One run of the batch per thread, so no two write the same line.
        const size_t end = n * (t + 1) / threads;
        for (size_t i = n * t / threads; i < end; ++i) {
            // Two lists ahead the list is asked for, one list ahead its items.
            if (i + 2 < end && lists[i + 2]) __builtin_prefetch(lists[i + 2]);
            if (i + 1 < end && lists[i + 1]) prefetch_elements(lists[i + 1]);
            if (!lists[i]) continue;
            found[i] = slots_[slot_of(lists[i])].at;
            if (!found[i]) continue;
            const Entry& e = entries_[found[i] - 1];
            same[i] = e.source.same(lists[i]) ? 1 : 0;
            if (same[i] && query) {
                const VecRef v{e.data->data(), e.data->size(), e.norm};
                embeddings::cosine_many_rough_here(*query, &v, 1, &rough[i]);
            }
        }
    });
    // The copies to make first: host code they run (an element's __float__,
    // checking mode's comparison) may edit a list or drop a copy, and then no
    // verdict above vouches for anything.
    const uint64_t calls = host_calls_;
    for (size_t i = 0; i < n; ++i) {
        if (same[i] && !mirror_checking()) continue;
        out[i] = lists[i] ? get(nb::handle(lists[i]), on_bad) : CachedVector{};
        if (query) embeddings::cosine_many_rough_here(*query, &out[i].ref, 1, &rough[i]);
    }
    const bool trusted = host_calls_ == calls;
    for (size_t i = 0; i < n; ++i) {
        if (!same[i] || mirror_checking()) continue;
        if (!trusted) {
            out[i] = get(nb::handle(lists[i]), on_bad);
            if (query) embeddings::cosine_many_rough_here(*query, &out[i].ref, 1, &rough[i]);
            continue;
        }
        // Held by its entry, which nothing changes before the next get() or
        // sweep().
        Entry& e = entries_[found[i] - 1];
        recent_.touch(e.used);
        out[i] = CachedVector{VecRef{e.data->data(), e.data->size(), e.norm}, nullptr};
    }
}

const std::vector<double>* VectorMirror::serving(PyObject* list, uint32_t* at) const noexcept {
    if (slots_.empty()) return nullptr;
    const uint32_t found = slots_[slot_of(list)].at;
    if (found == 0) return nullptr;
    const Entry& e = entries_[found - 1];
    if (!e.source.same(list)) return nullptr;
    if (at) *at = found - 1;
    return e.data.get();
}

void VectorMirror::touch(const std::vector<uint32_t>& at) {
    for (uint32_t i : at) {
        if (i != kNoEntry) recent_.touch(entries_[i].used);
    }
}

void VectorMirror::sweep() {
    std::vector<Entry> gone;
    if (recent_.end_reader(entries_.size())) {
        // The entries kept are swapped to the front, never assigned over, and
        // the rest moved out: dropping an entry may run host code (an
        // element's __del__) that uses the mirror, so they go once it is whole.
        size_t kept = 0;
        for (size_t i = 0; i < entries_.size(); ++i) {
            if (!recent_.keeps(entries_[i].used)) continue;
            if (i != kept) std::swap(entries_[kept], entries_[i]);
            ++kept;
        }
        gone.assign(std::make_move_iterator(entries_.begin() + static_cast<std::ptrdiff_t>(kept)),
                    std::make_move_iterator(entries_.end()));
        entries_.resize(kept);
        rehash(entries_.size());
        ++host_calls_;
    }
    recent_.next();
}

void VectorMirror::forget(PyObject* list) {
    if (slots_.empty()) return;
    const uint32_t at = slots_[slot_of(list)].at;
    if (at == 0) return;
    // Swapped to the end and moved out, never assigned over.
    if (at != entries_.size()) std::swap(entries_[at - 1], entries_.back());
    Entry gone = std::move(entries_.back());
    entries_.pop_back();
    rehash(entries_.size());
    ++host_calls_;
}

void VectorMirror::clear() {
    auto gone = std::exchange(entries_, {});
    slots_.clear();
    ++host_calls_;
}

VectorMirror& vector_mirror() {
    // Never destroyed: entries hold host objects that must not be released
    // after the interpreter is gone. They go when it starts to shut down,
    // while every module is still there: a list's elements may hold anything
    // (a repository, a graph), which would otherwise outlive its module.
    static VectorMirror* mirror = [] {
        auto* m = new VectorMirror();
        import("atexit").attr("register")(nb::cpp_function([m] { m->clear(); }));
        return m;
    }();
    return *mirror;
}

}  // namespace tolvane::py

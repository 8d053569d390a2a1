// The recall index beside a plain JSON memory file: what a save hands the
// index writer (each record's concepts, vector, scope and validity keys and
// where its text lies in the file). A store that keeps nothing in the clear
// or not in JSON (encrypted, TOON, lazily loaded) has no index.
#include "flat_store/flat_store.hpp"
#include "common/record_features.hpp"
#include "common/without_gil.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_set>

namespace tolvane::flat_store::bind {

namespace ri = tolvane::recall_index;

bool wants_index(const FileStorageBackend& s, const std::string& path, bool toon) {
    // Only where an index exists: a recall builds the first one, so a store
    // whose records are never recalled keeps nothing beside its file.
    return flag("_RECALL_INDEX") && !toon && s.encryptor.is_none() && !s.lazy_load && s.lazy.empty() &&
           path == str_utf8(s.memory_file) && ri::index_present(path);
}

// The index's view of every record, or nothing when one of them cannot be
// described exactly.
std::shared_ptr<ri::Writer> index_records(nb::handle list) try {
    auto w = std::make_shared<ri::Writer>();
    nb::object normalize = module_attr("tolvane.utils.text", "normalize_items");
    std::unordered_set<std::string> ids;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
        nb::object rec = nb::borrow(PyList_GET_ITEM(list.ptr(), i));
        ri::RecordFeatures f;
        // Two records of one id make one graph node: the reader leaves that to the full load.
        if (!record_features(rec.ptr(), normalize, f) || !ids.insert(f.id).second) return nullptr;
        w->add(std::move(f));
    }
    return w;
} catch (nb::python_error&) {
    // A record the index cannot read is a record the index leaves out, whole.
    return nullptr;
}

bool match_old(nb::handle list, const ri::View& old, std::vector<int64_t>& old_of) {
    std::unordered_map<std::string_view, int64_t> where;
    where.reserve(old.size());
    for (size_t j = 0; j < old.size(); ++j) where.emplace(old.id(j), static_cast<int64_t>(j));
    std::unordered_set<std::string> ids;
    old_of.assign(static_cast<size_t>(PyList_GET_SIZE(list.ptr())), -1);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
        PyObject* rec = PyList_GET_ITEM(list.ptr(), i);
        if (!PyDict_CheckExact(rec)) return false;
        PyObject* id = dict_item(rec, s_id);
        std::string text;
        if (!id || !PyUnicode_CheckExact(id) || !utf8_of(id, text) || !ids.insert(text).second) return false;
        auto it = where.find(text);
        if (it != where.end()) old_of[static_cast<size_t>(i)] = it->second;
    }
    return true;
}

void encode_indexed(FileStorageBackend& s, Pending& p) {
    p.bounds.clear();
    encode_records(s, p.doc, &p.bounds);
    p.indexed = true;
    // The records as written now, held: the list may change while the file is written.
    nb::object list = checked(PyList_GetSlice(s.memories.ptr(), 0, PyList_GET_SIZE(s.memories.ptr())));
    if (static_cast<size_t>(PyList_GET_SIZE(list.ptr())) * 2 != p.bounds.size()) return;
    auto old = std::make_shared<ri::View>();
    ri::Verdict verdict;
    {
        tolvane::py::WithoutGil release;
        // The old vectors are read only if this save writes them anew (below).
        verdict = ri::View::open(p.path, *old, false, false);
    }
    if (verdict == ri::Verdict::Trusted && match_old(list, *old, p.old_of)) {
        p.old = old;
        return;
    }
    p.index = index_records(list);
    if (!p.index) {
        // Records the index cannot describe: an index that says so, so that no
        // recall tries to build one until the file changes.
        p.index = std::make_shared<ri::Writer>();
        p.index->refuse();
    }
}

// Takes the written pieces in order: hashes them, piece by piece between the
// records' bounds, and turns the document positions of the records' first and
// last characters into file offsets. Pieces that lie within one group of the
// text come hashed already, from the threads that made the groups: hashing
// everything on the one thread that writes cost a save more than the rest of
// the index's upkeep.
IndexTap::IndexTap(Pending& p)
    : text_(p.doc.text()),
      bounds_(p.bounds),
      p_(p),
      offsets_(p.bounds.size(), 0),
      hashes_(p.bounds.size() / 2, 0),
      inner_(p.bounds.size() + 1, 0),
      has_inner_(p.bounds.size() + 1, 0) {}

bool IndexTap::unchanged(size_t record) const {
    if (!p_.old || p_.old_of[record] < 0) return false;
    const ri::Entry& e = p_.old->entry(static_cast<size_t>(p_.old_of[record]));
    return e.text_hash == hashes_[record] && e.length == offsets_[2 * record + 1] - offsets_[2 * record] + 1;
}

void IndexTap::take(const std::vector<std::string_view>& parts) {
    const char* base = text_.data();
    const char* end = base + text_.size();
    for (const std::string_view& part : parts) {
        const size_t len = part.size();
        const bool is_text = len && part.data() >= base && part.data() + len <= end;
        const size_t tp = is_text ? static_cast<size_t>(part.data() - base) : 0;
        size_t k = 0;
        // Bounds lie only in the structural text. A piece ends before a
        // record's first character and after its last.
        while (is_text && next_ < bounds_.size() && bounds_[next_] < tp + len) {
            const size_t at = bounds_[next_] - tp, cut = inside_ ? at + 1 : at;
            uint64_t digest;
            if (skip_) {
                digest = inner_[next_];
                hash_.put(digest);
            } else {
                hash_.update(part.data() + k, cut - k);
                digest = hash_.cut();
            }
            if (inside_) hashes_[next_ / 2] = digest;
            offsets_[next_] = written_ + at;
            k = cut;
            inside_ = !inside_;
            ++next_;
            skip_ = has_inner_[next_] != 0;
        }
        if (!skip_) hash_.update(part.data() + k, len - k);
        written_ += len;
    }
}

void IndexTap::hash_group(const std::vector<std::string_view>& parts) {
    const char* base = text_.data();
    const char* end = base + text_.size();
    ri::Hash64 piece;
    bool open = false;  // a piece began within the group
    for (const std::string_view& part : parts) {
        const size_t len = part.size();
        size_t k = 0;
        if (len && part.data() >= base && part.data() + len <= end) {
            const size_t tp = static_cast<size_t>(part.data() - base);
            for (auto it = std::lower_bound(bounds_.begin(), bounds_.end(), tp); it != bounds_.end() && *it < tp + len;
                 ++it) {
                const size_t i = static_cast<size_t>(it - bounds_.begin()), cut = *it - tp + i % 2;
                if (open) {
                    piece.update(part.data() + k, cut - k);
                    inner_[i] = piece.digest();
                    has_inner_[i] = 1;
                }
                piece = ri::Hash64();
                open = true;
                k = cut;
            }
        }
        if (open) piece.update(part.data() + k, len - k);
    }
}

namespace {

// A record's features read back from its text in the file just written.
bool features_from_file(const std::string& path, uint64_t start, uint64_t length, nb::handle normalize,
                        ri::RecordFeatures& f) {
    std::string bytes;
    {
        tolvane::py::WithoutGil release;
        if (!ri::read_range(path, start, length, bytes)) return false;
    }
    nb::object text = nb::steal(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict"));
    if (!text.is_valid()) {
        PyErr_Clear();
        return false;
    }
    nb::object rec = json_loads(text);
    return record_features(rec.ptr(), normalize, f);
}

}  // namespace

bool write_index(FileStorageBackend& s, Pending& p, IndexTap& tap, const tolvane::FileStamp& written) {
    (void)s;
    try {
        std::shared_ptr<ri::Writer> w = p.index;
        auto refuse = [&] {
            ri::Writer refusal;
            refusal.refuse();
            tolvane::py::WithoutGil release;
            return refusal.write(p.path, 0, nullptr, &written);
        };
        if (w && !w->usable()) return refuse();
        if (p.old) {
            w = std::make_shared<ri::Writer>();
            nb::object normalize = module_attr("tolvane.utils.text", "normalize_items");
            const size_t n = p.old_of.size();
            for (size_t i = 0; i < n; ++i) {
                ri::RecordFeatures f;
                const uint64_t start = tap.offsets()[2 * i], length = tap.offsets()[2 * i + 1] - start + 1;
                if (tap.unchanged(i)) {
                    f.kept = p.old_of[i];
                } else if (!features_from_file(p.path, start, length, normalize, f)) {
                    return refuse();
                }
                w->add(std::move(f));
            }
        }
        auto& recs = w->records();
        if (recs.size() * 2 != tap.offsets().size()) {
            ri::remove_index(p.path);
            return false;
        }
        for (size_t i = 0; i < recs.size(); ++i) {
            recs[i].start = tap.offsets()[2 * i];
            recs[i].length = tap.offsets()[2 * i + 1] - recs[i].start + 1;
            recs[i].text_hash = tap.text_hash(i);
            recs[i].own_text = true;  // every record was written just now
        }
        const uint64_t digest = tap.digest();
        tolvane::py::WithoutGil release;
        return w->write(p.path, digest, p.old.get(), &written);
    } catch (const tolvane::Error&) {
        // The save stands; an index that could not be written is not there to mislead.
        ri::remove_index(p.path);
    } catch (nb::python_error&) {
        ri::remove_index(p.path);
    }
    return false;
}

bool describe_records(std::string_view raw, const std::vector<std::pair<uint64_t, uint64_t>>& ranges, ri::Writer& w,
                      uint64_t& digest, ri::TextHolder* holder) {
    ri::TextHolder whole;
    ri::TextHolder& h = holder ? *holder : whole;
    nb::object normalize = module_attr("tolvane.utils.text", "normalize_items");
    std::unordered_set<std::string> ids;
    // The file's hash, cut at the records as a save cuts it, taken as the
    // records are read: the text is read once, front to back.
    ri::FileHash hash;
    uint64_t at = 0, told = 0;
    for (const auto& [first, last] : ranges) {
        ri::RecordFeatures f;
        h.reach(at, last + 1);
        const std::string_view text(raw.data() + first, last - first + 1);
        nb::object decoded =
            nb::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
        if (!decoded.is_valid()) {
            PyErr_Clear();
            return false;
        }
        nb::object rec = json_loads(decoded);
        if (!record_features(rec.ptr(), normalize, f) || !ids.insert(f.id).second) return false;
        f.own_text = written_as_saved(rec.ptr(), text);
        hash.update(raw.data() + at, first - at);
        hash.cut();
        hash.update(text.data(), text.size());
        f.start = first;
        f.length = text.size();
        f.text_hash = hash.cut();
        at = last + 1;
        w.add(std::move(f));
        if (at - told >= ri::kPassedEvery) {
            h.passed(at);
            told = at;
        }
    }
    h.reach(at, raw.size());
    hash.update(raw.data() + at, raw.size() - at);
    digest = hash.digest();
    return true;
}

bool build_recall_index(ri::FileBacking& b, bool detached) {
    if (!flag("_RECALL_INDEX")) return false;
    const std::string& path = b.memory_file();
    std::optional<tolvane::FileLock> lock;
    try {
        tolvane::py::WithoutGil release;
        lock.emplace(path, detached);
    } catch (const tolvane::OSError&) {
        return false;
    }
    // A busy store is not waited for on the prompt path: this recall loads
    // it, the next one builds.
    if (!lock->held()) return false;
    try {
        std::string_view text;
        tolvane::FileStamp stamp;
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        bool described = false;
        {
            tolvane::py::WithoutGil release;
            // A save may have written one while this process waited for nothing.
            ri::View now;
            const ri::Verdict verdict = b.open(now, false);
            if (verdict == ri::Verdict::Trusted || verdict == ri::Verdict::Refused) return true;
            // Another form, another key or damage: the full load says what it says of it.
            if (!b.read_text(text, stamp, described)) return false;
            described = described && ri::record_ranges(text, ranges, &b);
            if (!described) {
                // A file written with a key that this process was not given:
                // nothing is written beside it, not even an index that
                // describes no record. (Text held a window at a time is
                // read whole for this, only when it cannot be described.)
                b.reach(0, text.size());
                if (token_form(text)) return false;
            }
        }
        // Off the prompt path the records are described without the store's
        // lock: its writers never wait for a build. The index is written
        // under it again, only for the file that was read.
        if (detached) lock.reset();
        ri::Writer w;
        uint64_t digest = 0;
        if (described) {
            described = describe_records(text, ranges, w, digest, &b);
        }
        // Text that was not the file's (cut short while it was read) describes nothing.
        if (!b.intact()) return false;
        tolvane::py::WithoutGil release;
        if (detached) {
            lock.emplace(path, true);
            const std::optional<ri::FileIdentity> now = ri::identity_of(path);
            if (!now || !now->is(stamp)) return false;
        }
        if (!described) {
            // An index that says so: no recall tries to build one until the file changes.
            ri::Writer refusal;
            refusal.refuse();
            b.write(refusal, 0, stamp);
            return true;
        }
        b.write(w, digest, stamp);
        return true;
    } catch (nb::python_error& e) {
        // A record the parser refuses: the full load says what it says of it.
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    } catch (const tolvane::Error&) {
        // An index that cannot be written is not there to mislead.
        b.remove();
        return false;
    }
}

}  // namespace tolvane::flat_store::bind

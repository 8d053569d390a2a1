// The recall's source over a memory file's index (in the clear or sealed, as
// its backing keeps it): records read from their bytes in the file, the
// store's vector search run over the index's vectors.
#include <algorithm>

#include "common/json_decode.hpp"
#include "recall_source.hpp"
#include "tolvane/flat_store/scan.hpp"
#include "tolvane/flat_store/vector_index.hpp"
#include "common/without_gil.hpp"

namespace tolvane::hooks::bind {
using namespace tolvane::py;
namespace ri = tolvane::recall_index;

namespace {

bool faiss_available() { return truthy(module_attr("tolvane.memory.backends.flat_store", "FAISS_AVAILABLE")); }

// The store's vector index search: the records of the first vector's width
// as float32 rows scaled to unit length, the query's best twice `limit` rows,
// those at or above the threshold, at most `limit`. None when the store would
// have no index or the query another width (the store then scans).
std::optional<std::vector<size_t>> index_search(const ri::View& v, const std::vector<double>& query, double threshold,
                                                size_t limit) {
    std::vector<uint32_t> rows;
    uint32_t dim = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        const uint32_t d = v.entry(i).dim;
        if (d == 0 || (dim != 0 && d != dim)) continue;
        dim = d;
        rows.push_back(static_cast<uint32_t>(i));
    }
    if (rows.empty() || query.size() != dim) return std::nullopt;
    std::vector<flat_store::IndexHit> found;
    {
        tolvane::py::WithoutGil release;
        flat_store::VectorIndex index(dim);
        constexpr size_t kBlock = 256;
        std::vector<float> block(kBlock * dim);
        for (size_t at = 0; at < rows.size(); at += kBlock) {
            const size_t count = std::min(kBlock, rows.size() - at);
            for (size_t r = 0; r < count; ++r) {
                const double* x = v.vector(rows[at + r]);
                std::copy(x, x + dim, block.begin() + static_cast<std::ptrdiff_t>(r * dim));
            }
            index.add(block.data(), count);
        }
        found = index.search(query.data(), std::min(rows.size(), 2 * limit));
    }
    std::vector<size_t> out;
    for (const auto& h : found) {
        if (h.position < 0 || static_cast<size_t>(h.position) >= rows.size()) continue;
        if (static_cast<double>(h.score) < threshold) continue;
        out.push_back(rows[static_cast<size_t>(h.position)]);
        if (out.size() >= limit) break;
    }
    return out;
}

class FileSource final : public RecallSource {
public:
    FileSource(std::unique_ptr<ri::FileBacking> backing, std::string key)
        : backing_(std::move(backing)), key_(std::move(key)) {}

    ri::Verdict open(ri::View& view) override {
        tolvane::py::WithoutGil release;
        return backing_->open(view, true);
    }

    std::optional<nb::list> records(const ri::View& view, const std::vector<size_t>& at) override {
        nb::list out;
        for (size_t i : at) {
            std::string_view bytes = view.record_text(i);
            if (bytes.empty()) return std::nullopt;
            out.append(json_loads(
                checked(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict"))));
        }
        return out;
    }

    bool rebuild(bool detached) override {
        const std::string& path = backing_->memory_file();
        nb::object key = key_.empty() ? nb::object(nb::none()) : nb::object(nb::bytes(key_.data(), key_.size()));
        nb::object build = module_attr("tolvane.memory.backends.flat_store", "_build_recall_index");
        return truthy(build(nb::bytes(path.data(), path.size()), key, nb::bool_(detached)));
    }

    bool small(uint64_t limit) override {
        const std::optional<ri::FileIdentity> id = ri::identity_of(backing_->memory_file());
        return id && static_cast<uint64_t>(id->size) <= limit;
    }

    std::string lock_file() override { return backing_->memory_file() + ".lock"; }

    // The store's vector search over the records of the scope with a vector,
    // in store order, by the system's cosine; an unrestricted search goes
    // through the store's vector index when there is one.
    std::optional<nb::list> search_vectors(const ri::View& view, nb::handle query, const VectorScope& scope) override {
        std::vector<double> q;
        list_to_doubles(query, q);
        const bool indexed = scope.unrestricted && faiss_available();
        {
            tolvane::py::WithoutGil release;
            view.check_vectors(indexed ? nullptr : scope.allowed.data());
        }
        if (indexed) {
            if (auto found = index_search(view, q, scope.threshold, 5)) return records(view, *found);
        }
        std::vector<flat_store::Candidate> candidates;
        for (size_t i = 0; i < view.size(); ++i) {
            const ri::Entry& e = view.entry(i);
            if (scope.allowed[i] && e.dim) candidates.push_back({view.vector(i), e.dim, e.norm, i});
        }
        flat_store::ScanRanker ranker(q.data(), q.size(), scope.threshold);
        std::vector<size_t> at;
        for (const auto& h : ranker.top(candidates.data(), candidates.size(), 5)) at.push_back(h.tag);
        return records(view, at);
    }

private:
    std::unique_ptr<ri::FileBacking> backing_;
    std::string key_;
};

}  // namespace

std::unique_ptr<RecallSource> file_source(std::unique_ptr<ri::FileBacking> backing, std::string key) {
    return std::make_unique<FileSource>(std::move(backing), std::move(key));
}

}  // namespace tolvane::hooks::bind

// The recall's source over a memory file's index (in the clear or sealed, as
// its backing keeps it): records read from their bytes in the file, the
// store's vector search run over the index's vectors.
#include <algorithm>

#include "common/json_decode.hpp"
#include "recall_source.hpp"
#include "common/without_gil.hpp"

namespace tolvane::hooks::bind {
using namespace tolvane::py;
namespace ri = tolvane::recall_index;

namespace {

bool faiss_available() { return truthy(module_attr("tolvane.memory.backends.flat_store", "FAISS_AVAILABLE")); }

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
        std::vector<size_t> at;
        {
            tolvane::py::WithoutGil release;
            at = ri::vector_search(view, q, scope.allowed, indexed, scope.threshold, 5);
        }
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

// The recall's source over a table's cache (the PostgreSQL store): the cache
// brought up to date with the table as it is opened, the hit records read
// from the table at the stamps the rows file names (and in their tenant), the store's vector
// search run by the server on the cache's connection.
#include "recall_source.hpp"
#include "tolvane/recall_index/table_rows.hpp"
#include "common/without_gil.hpp"

namespace tolvane::hooks::bind {
using namespace tolvane::py;
namespace ri = tolvane::recall_index;

namespace {

// The ids the repository hands the store's vector search: the scope's
// records' ids, cut to those valid now unless every candidate is; unscoped,
// none unless some record is not valid now.
nb::object table_allowed(const ri::View& view, const VectorScope& scope) {
    nb::set scoped, now;
    size_t n = 0;
    for (size_t i = 0; i < view.size(); ++i) {
        if (!scope.candidates[i]) continue;
        ++n;
        nb::str id(view.id(i).data(), view.id(i).size());
        scoped.add(id);
        if (scope.allowed[i]) now.add(id);
    }
    if (nb::len(now) >= n) return scope.tenant.is_none() ? nb::object(nb::none()) : nb::object(scoped);
    return now;
}

class TableSource final : public RecallSource {
public:
    TableSource(const std::string& dsn, const char* table) {
        nb::object cache = module_attr("tolvane.memory.backends.pg_store", "_TableCache");
        cache_ = cache(nb::str(dsn.data(), dsn.size()), table);
    }

    // A table the cache would read whole beyond one batch is left to the builder.
    ri::Verdict open(ri::View& view) override {
        nb::object rows = cache_.attr("sync")(nb::bool_(false));
        if (rows.ptr() == Py_False) return ri::Verdict::Missing;
        if (!PyBytes_CheckExact(rows.ptr())) return ri::Verdict::Refused;
        const std::string path(PyBytes_AS_STRING(rows.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(rows.ptr())));
        tolvane::py::WithoutGil release;
        // The cache was found current by its state alone: one whose files
        // fail their checks is left to the builder, which reads it whole
        // (and makes it anew); one that says it cannot describe its rows is
        // a refusal.
        const ri::Verdict v = ri::View::open(path, view, true, true, true);
        return v == ri::Verdict::Trusted || v == ri::Verdict::Refused ? v : ri::Verdict::Missing;
    }

    std::optional<nb::list> records(const ri::View& view, const std::vector<size_t>& at) override {
        if (at.empty()) return nb::list();
        // Each row must still be at the stamp and in the tenant the index holds.
        nb::list keys, gens, tenants;
        for (size_t i : at) {
            std::string_view line = view.record_text(i);
            std::optional<ri::TableRow> row = line.empty() ? std::nullopt : ri::parse_table_row(line);
            if (!row) return std::nullopt;
            keys.append(nb::str(row->key.data(), row->key.size()));
            gens.append(nb::int_(row->gen));
            const ri::Entry& e = view.entry(i);
            if (e.tenant_len == ri::kAbsent) {
                tenants.append(nb::none());
            } else {
                const std::string_view t = view.text(e.tenant_off, e.tenant_len);
                tenants.append(nb::str(t.data(), t.size()));
            }
        }
        nb::object found = cache_.attr("records")(keys, gens, tenants);
        if (!PyList_CheckExact(found.ptr())) return std::nullopt;
        return nb::borrow<nb::list>(found);
    }

    // The cache brought up to date whatever it reads.
    bool rebuild(bool) override { return PyBytes_CheckExact(cache_.attr("sync")(nb::bool_(true)).ptr()); }

    // open() reads a table of one batch itself.
    bool small(uint64_t) override { return false; }

    std::string lock_file() override {
        nb::object path = cache_.attr("lock_file")();
        return std::string(PyBytes_AS_STRING(path.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(path.ptr())));
    }

    // The table's own vector search, as the repository asks it: the five
    // nearest rows among the allowed ids (all rows when none), each hit the
    // record without the score and method the store adds.
    std::optional<nb::list> search_vectors(const ri::View& view, nb::handle query, const VectorScope& scope) override {
        nb::object found = cache_.attr("vector_search")(query, 5, scope.threshold, table_allowed(view, scope));
        if (!PyList_CheckExact(found.ptr())) return std::nullopt;
        for (nb::handle hit : found) {
            if (!PyDict_CheckExact(hit.ptr())) return std::nullopt;
            for (const char* key : {"score", "method"}) {
                if (PyDict_DelItemString(hit.ptr(), key) < 0) PyErr_Clear();
            }
        }
        return nb::borrow<nb::list>(found);
    }

private:
    nb::object cache_;
};

}  // namespace

std::unique_ptr<RecallSource> table_source(const std::string& dsn, const char* table) {
    return std::make_unique<TableSource>(dsn, table);
}

}  // namespace tolvane::hooks::bind

// Prompt recall from the recall index beside a JSON memory file (sealed
// beside an encrypted one): the
// graph search the repository would run, scored natively over the checked
// index, and the embedding search its store would run, over the index's
// vectors, with only the hit records read from their bytes in the file. The
// query vector comes from a generator built as the repository builds its own,
// asked in the same order and as strictly, so requests, failures and their
// reports are the same. Every setting, hook or file this path cannot vouch
// for sends the recall to the full load instead, which gives the same answer.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/json_decode.hpp"
#include "hooks.hpp"
#include "tolvane/flat_store/scan.hpp"
#include "tolvane/flat_store/vector_index.hpp"
#include "tolvane/recall_index/recall_index.hpp"
#include "tolvane/recall_index/table_rows.hpp"

namespace tolvane::hooks::bind {
using namespace tolvane::py;
namespace ri = tolvane::recall_index;

namespace {

bool ends_with(nb::handle s, const char* suffix) { return truthy(s.attr("endswith")(suffix)); }

// A setting as a float, or none when it is not a number the repository takes.
std::optional<double> number(nb::handle v) {
    if (!PyFloat_CheckExact(v.ptr()) && !PyLong_CheckExact(v.ptr())) return std::nullopt;
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return d;
}

struct Settings {
    std::string memory_file;
    graph::Weights graph;
    repository::GraphScoreWeights score;
    double threshold = 0.0;
    // "graph", or with embeddings on "hybrid" or "embedding" (one search
    // here: a store that keeps no identifiers has its hybrid search run the
    // embedding search).
    std::string method;
    bool embeddings = false;
    HookStore store;
    // A table's cache (the PostgreSQL store), or none for the memory file.
    nb::object table;
};

// What the hooks' repository would be built with, when it is one the index
// can answer for: the flat file in plain JSON, no debug log, the graph,
// hybrid or embedding method, the package's own server functions, record
// tests and generator.
std::optional<Settings> index_settings() {
    std::optional<HookStore> store = hook_store(true);
    if (!store || !store->search_memory_own) return {};
    nb::handle config = store->config;
    nb::handle file = store->file;
    if (store->dsn) {
        // A table's index answers the graph search; the store's own vector
        // search runs in the database. A key the full load warns of is left
        // to it.
        if (!PyLong_CheckExact(nb::object(config.attr("embedding_dim")).ptr()) ||
            truthy(config.attr("encryption_key"))) {
            return {};
        }
    } else if (!ends_with(file, ".json") &&
               !(text_is(config.attr("storage_format"), "json") && !ends_with(file, ".toon"))) {
        return {};
    }
    nb::str configured = env_trimmed("TOLVANE_RECALL_METHOD", true);
    Settings s;
    s.embeddings = store->embeddings;
    s.method = nb::len(configured) ? str_utf8(configured) : s.embeddings ? "hybrid" : "graph";
    if (s.method != "graph" && !(s.embeddings && (s.method == "hybrid" || s.method == "embedding"))) return {};
    s.store = *store;
    nb::object gw = config.attr("graph_weights");
    if (gw.is_none()) gw = module_attr("tolvane.core.config", "GraphWeights")();
    double* graph_fields[] = {&s.graph.similarity_threshold, &s.graph.tag_weight, &s.graph.entity_weight,
                              &s.graph.key_point_weight, &s.graph.embedding_weight, &s.score.concepts,
                              &s.score.density, &s.score.temporal};
    const char* names[] = {"similarity_threshold", "tag_weight",           "entity_weight",
                           "key_point_weight",     "embedding_weight",     "score_concept_weight",
                           "score_density_weight", "score_temporal_weight"};
    for (size_t k = 0; k < 8; ++k) {
        auto d = number(gw.attr(names[k]));
        if (!d) return {};
        *graph_fields[k] = *d;
    }
    // The search's threshold: the repository's own (the hook gives none).
    auto t = number(config.attr("background_memory_threshold"));
    if (!t) return {};
    s.threshold = *t;
    s.memory_file = store->memory_file;
    s.table = nb::none();
    if (store->dsn) {
        nb::object cache = module_attr("tolvane.memory.backends.pg_store", "_TableCache");
        s.table = cache(nb::str(store->dsn->data(), store->dsn->size()), "qor_memories");
    }
    return s;
}

// The record as the file holds it; none when the file no longer holds the
// bytes the index describes (it changed under the recall).
nb::object record_at(const ri::View& v, size_t i) {
    std::string_view bytes = v.record_text(i);
    if (bytes.empty()) return nb::object();
    nb::object text = checked(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict"));
    return json_loads(text);
}

// The records of entries `at`, in that order: read from the memory file, or
// for a table (`table`, its cache) from the table at the generations the
// rows file names; none when one is not there as the index describes it.
std::optional<nb::list> records_at(const ri::View& v, const std::vector<size_t>& at, nb::handle table) {
    nb::list out;
    if (!table.is_valid() || table.is_none()) {
        for (size_t i : at) {
            nb::object rec = record_at(v, i);
            if (!rec.is_valid()) return std::nullopt;
            out.append(rec);
        }
        return out;
    }
    if (at.empty()) return out;
    nb::list keys, gens;
    for (size_t i : at) {
        std::string_view line = v.record_text(i);
        std::optional<ri::TableRow> row = line.empty() ? std::nullopt : ri::parse_table_row(line);
        if (!row) return std::nullopt;
        keys.append(nb::str(row->key.data(), row->key.size()));
        gens.append(nb::int_(row->gen));
    }
    nb::object found = table.attr("records")(keys, gens);
    if (!PyList_CheckExact(found.ptr())) return std::nullopt;
    return nb::borrow<nb::list>(found);
}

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
        nb::gil_scoped_release release;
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

bool faiss_available() { return truthy(module_attr("tolvane.memory.backends.flat_store", "FAISS_AVAILABLE")); }

// Builds the store's index when it has none it can trust (sealed with the
// store's key for an encrypted file); false when the store is busy or its
// file cannot be described (or, encrypted, opened with that key).
bool build_index(const Settings& s) {
    const nb::bytes path(s.memory_file.data(), s.memory_file.size());
    if (!s.store.key.empty()) {
        nb::object build = module_attr("tolvane.memory.backends.flat_store", "_build_sealed_recall_index");
        return truthy(build(path, nb::bytes(s.store.key.data(), s.store.key.size())));
    }
    return truthy(module_attr("tolvane.memory.backends.flat_store", "_build_recall_index")(path));
}

ri::Verdict open_view(const Settings& s, const std::optional<ri::StoreKey>& key, ri::View& view) {
    nb::gil_scoped_release release;
    if (key) return ri::View::open_sealed(s.memory_file, view, *key);
    return ri::View::open(s.memory_file, view, true, true, true);
}

// A table's index, brought up to date with the table first.
std::unique_ptr<ri::View> trusted_table_view(const Settings& s) {
    nb::object rows = s.table.attr("sync")();
    if (!PyBytes_CheckExact(rows.ptr())) return nullptr;
    const std::string path(PyBytes_AS_STRING(rows.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(rows.ptr())));
    auto view = std::make_unique<ri::View>();
    nb::gil_scoped_release release;
    if (ri::View::open(path, *view, true, true, true) != ri::Verdict::Trusted) return nullptr;
    return view;
}

// The store's index, trusted: built first when the store has none it can
// trust; none when the full load is to answer.
std::unique_ptr<ri::View> trusted_view(const Settings& s) {
    if (!s.table.is_none()) return trusted_table_view(s);
    std::optional<ri::StoreKey> key;
    if (!s.store.key.empty() && !(key = ri::store_key(s.store.key))) return nullptr;
    auto view = std::make_unique<ri::View>();
    ri::Verdict verdict = open_view(s, key, *view);
    if (verdict == ri::Verdict::Missing || verdict == ri::Verdict::Stale) {
        // The first recall of a store builds its index (a busy store is
        // loaded instead, and left to the next prompt).
        if (!build_index(s)) return nullptr;
        view = std::make_unique<ri::View>();
        verdict = open_view(s, key, *view);
    }
    if (verdict != ri::Verdict::Trusted) return nullptr;
    return view;
}

// One flag per record: the tenant's records (every record without a tenant);
// none when the tenant is not text the index can compare.
std::optional<std::vector<uint8_t>> tenant_records(const ri::View& view, nb::handle tenant) {
    std::vector<uint8_t> allowed(view.size(), 1);
    if (tenant.is_none()) return allowed;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(tenant.ptr(), &size);
    if (!utf8) {
        PyErr_Clear();
        return std::nullopt;
    }
    const std::string t(utf8, static_cast<size_t>(size));
    for (size_t i = 0; i < view.size(); ++i) {
        const ri::Entry& e = view.entry(i);
        allowed[i] = e.tenant_len != ri::kAbsent && view.text(e.tenant_off, e.tenant_len) == t;
    }
    return allowed;
}

// Clears the flag of every allowed record not valid now (only records with a
// validity window are read); false when a record's bytes cannot be read.
bool keep_valid_now(const ri::View& view, std::vector<uint8_t>& allowed, nb::handle table) {
    std::vector<size_t> windowed;
    for (size_t i = 0; i < view.size(); ++i) {
        if (allowed[i] && (view.entry(i).flags & ri::kWindow)) windowed.push_back(i);
    }
    if (windowed.empty()) return true;
    std::optional<nb::list> recs = records_at(view, windowed, table);
    if (!recs) return false;
    nb::object valid_at = module_attr("tolvane.memory.backends.base", "is_valid_at");
    for (size_t k = 0; k < windowed.size(); ++k) allowed[windowed[k]] = truthy(valid_at((*recs)[k], nb::none()));
    return true;
}

// A hit whose bytes the index cannot give: the full load answers (after the
// requests made here, which it makes again).
struct Unreadable {};

// The repository's searches over the allowed records of a trusted index.
class IndexSearch {
public:
    IndexSearch(const Settings& s, const ri::View& view, std::vector<uint8_t>&& allowed, nb::handle query)
        : s_(s), view_(view), allowed_(std::move(allowed)), query_(query) {}

    // The query's generator, built as the repository builds its own (with
    // embeddings on); false when it refuses a setting, which the
    // repository's build then reports.
    bool make_generator(bool restricted) {
        // An unrestricted embedding search goes through the store's vector
        // index when there is one: the records with a vector of the first
        // vector's width, in store order.
        indexed_ = s_.embeddings && !restricted && faiss_available();
        if (!s_.embeddings) return true;
        try {
            generator_ = hooks_generator(s_.store);
        } catch (nb::python_error& err) {
            if (!err.matches(PyExc_Exception)) throw;
            return false;
        }
        return true;
    }

    nb::object search(nb::handle method) { return text_is(method, "graph") ? graph_search() : embedding_search(true); }

private:
    nb::object query_vector(bool strict) {
        nb::object generate = generator_.attr("generate");
        nb::object v = strict ? generate(query_, nb::arg("strict") = true) : generate(query_);
        return check_result(v, Kind::List);
    }

    nb::list records(const std::vector<size_t>& hits) {
        std::optional<nb::list> out = records_at(view_, hits, s_.table);
        if (!out) throw Unreadable{};
        return *out;
    }

    // The store's vector search over the allowed records with a vector, in
    // store order, by the system's cosine.
    nb::object embedding_search(bool strict) {
        if (!generator_.is_valid()) return nb::list();
        nb::object v = query_vector(strict);
        if (!truthy(v)) {
            if (strict) {
                PyErr_SetString(PyExc_RuntimeError,
                                "query embedding generation failed (provider error \xe2\x80\x94 see logs); cannot run "
                                "an embedding search. Retry, fix the provider credentials, or search with "
                                "method='graph'.");
                throw nb::python_error();
            }
            return nb::list();
        }
        if (!s_.table.is_none()) return table_search(v);
        std::vector<double> q;
        list_to_doubles(v, q);
        {
            nb::gil_scoped_release release;
            view_.check_vectors(indexed_ ? nullptr : allowed_.data());
        }
        if (indexed_) {
            if (auto found = index_search(view_, q, s_.threshold, 5)) return records(*found);
        }
        std::vector<flat_store::Candidate> candidates;
        for (size_t i = 0; i < view_.size(); ++i) {
            const ri::Entry& e = view_.entry(i);
            if (allowed_[i] && e.dim) candidates.push_back({view_.vector(i), e.dim, e.norm, i});
        }
        flat_store::ScanRanker ranker(q.data(), q.size(), s_.threshold);
        std::vector<size_t> at;
        for (const auto& h : ranker.top(candidates.data(), candidates.size(), 5)) at.push_back(h.tag);
        return records(at);
    }

    // The table's own vector search, as the repository asks it: the five
    // nearest rows among the allowed ids (all rows when none), each hit the
    // record without the score and method the store adds.
    nb::object table_search(nb::handle v) {
        nb::object found = s_.table.attr("vector_search")(v, 5, s_.threshold, vector_allowed_);
        if (!PyList_CheckExact(found.ptr())) throw Unreadable{};
        for (nb::handle hit : found) {
            if (!PyDict_CheckExact(hit.ptr())) throw Unreadable{};
            for (const char* key : {"score", "method"}) {
                if (PyDict_DelItemString(hit.ptr(), key) < 0) PyErr_Clear();
            }
        }
        return found;
    }

    // The ids of the query's terms the index knows (a term it does not know
    // scores no node).
    std::vector<uint32_t> term_ids(nb::handle terms) const {
        std::vector<uint32_t> ids;
        for (nb::handle term : terms) {
            Py_ssize_t size = 0;
            const char* utf8 = PyUnicode_Check(term.ptr()) ? PyUnicode_AsUTF8AndSize(term.ptr(), &size) : nullptr;
            if (!utf8) {
                PyErr_Clear();
                continue;
            }
            const uint32_t id = view_.concept_id(std::string_view(utf8, static_cast<size_t>(size)));
            if (id != graph::kNoConcept) ids.push_back(id);
        }
        return ids;
    }

    nb::object graph_search() {
        // The query profile: its terms, then its vector.
        nb::object concepts = module_attr("tolvane.utils.text", "extract_concepts")(query_);
        nb::object terms = checked(PySet_New(concepts.ptr()));
        std::vector<double> qv;
        if (generator_.is_valid()) {
            nb::object v = query_vector(false);
            if (truthy(v)) list_to_doubles(v, qv);
        }
        bool scored = false;
        auto hits = ri::graph_search(view_, term_ids(terms), static_cast<size_t>(PySet_Size(terms.ptr())), qv,
                                     allowed_, s_.graph, s_.score, s_.threshold, 5, repository::now_clock(), &scored);
        // No node scored: the repository hands the search to its embedding
        // search, leniently.
        if (!scored) return embedding_search(false);
        std::vector<size_t> at;
        for (const auto& h : hits) at.push_back(h.node);
        return records(at);
    }

    const Settings& s_;
    const ri::View& view_;
    const std::vector<uint8_t> allowed_;
    nb::handle query_;
    nb::object generator_;
    bool indexed_ = false;

public:
    // A table's vector search: the ids the repository would allow (a set),
    // or none for every row.
    nb::object vector_allowed_ = nb::none();
};

// The ids the repository hands the store's vector search: the scope's
// records' ids, cut to those valid now unless every candidate is; unscoped,
// none unless some record is not valid now.
nb::object table_allowed(const ri::View& view, const std::vector<uint8_t>& candidates,
                         const std::vector<uint8_t>& valid, nb::handle tenant) {
    nb::set scoped, now;
    size_t n = 0;
    for (size_t i = 0; i < view.size(); ++i) {
        if (!candidates[i]) continue;
        ++n;
        nb::str id(view.id(i).data(), view.id(i).size());
        scoped.add(id);
        if (valid[i]) now.add(id);
    }
    if (nb::len(now) >= n) return tenant.is_none() ? nb::object(nb::none()) : nb::object(scoped);
    return now;
}

// One recall from the index: none when the full load is to answer.
// `damaged`: the search met vectors it cannot believe (one failed its sum,
// or the vectors file changed or was cut short while it was read).
nb::object recall_from_index(const Settings& s, nb::handle query, nb::handle tenant, bool& damaged) {
    damaged = false;
    const std::unique_ptr<ri::View> view = trusted_view(s);
    if (!view) return nb::object();
    // The candidates: the tenant's records, then those valid now.
    std::optional<std::vector<uint8_t>> allowed = tenant_records(*view, tenant);
    if (!allowed) return nb::object();
    if (std::find(allowed->begin(), allowed->end(), 1) == allowed->end()) return nb::make_tuple(nb::list(), tenant);
    const std::vector<uint8_t> candidates = *allowed;
    if (!keep_valid_now(*view, *allowed, s.table)) return nb::object();
    const bool restricted =
        !tenant.is_none() || std::find(allowed->begin(), allowed->end(), 0) != allowed->end();
    nb::object vector_allowed = s.table.is_none() ? nb::none() : table_allowed(*view, candidates, *allowed, tenant);

    IndexSearch search(s, *view, std::move(*allowed), query);
    search.vector_allowed_ = vector_allowed;
    if (!search.make_generator(restricted)) return nb::object();
    nb::object out;
    try {
        out = recall_through(nb::str(s.method.c_str()), [&](nb::handle method) { return search.search(method); });
    } catch (const Unreadable&) {
        return nb::object();
    }
    // A vector that failed its sum, or a vectors file changed or cut short
    // while the search read it: the answer is not believed.
    if (!view->vectors_intact()) {
        damaged = true;
        return nb::object();
    }
    return nb::make_tuple(out, tenant);
}

}  // namespace

nb::object index_recall(nb::handle query, const std::function<nb::object()>& tenant_of_payload) {
    std::optional<Settings> s;
    try {
        s = index_settings();
    } catch (nb::python_error& err) {
        // Settings the repository would refuse: opening it says so, as ever.
        if (!err.matches(PyExc_Exception)) throw;
    }
    if (!s) return nb::object();
    nb::object tenant = tenant_of_payload();
    bool damaged = false;
    nb::object out = recall_from_index(*s, query, tenant, damaged);
    // Damage the search met is damage the index holds (or a vectors file
    // changed under it): built anew, when the store is free, and asked again.
    if (damaged && s->table.is_none() && build_index(*s)) out = recall_from_index(*s, query, tenant, damaged);
    return damaged ? nb::object() : out;
}

}  // namespace tolvane::hooks::bind

// Prompt recall from the store's recall index, read through its source
// (recall_source.hpp: beside a plain or encrypted JSON memory file, or a
// table's cache): the graph search the repository would run, scored natively
// over the checked index, and the embedding search its store would run, with
// only the hit records read. The
// query vector comes from a generator built as the repository builds its own,
// asked in the same order and as strictly, so requests, failures and their
// reports are the same. Every setting, hook or file this path cannot vouch
// for sends the recall to the full load instead, which gives the same answer.
#include <algorithm>
#include <memory>
#include <vector>

#include "common/without_gil.hpp"
#include "hooks.hpp"
#include "recall_source.hpp"
#include "tolvane/recall_index/builder.hpp"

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
    graph::Weights graph;
    repository::GraphScoreWeights score;
    double threshold = 0.0;
    // "graph", or with embeddings on "hybrid" or "embedding" (one search
    // here: a store that keeps no identifiers has its hybrid search run the
    // embedding search).
    std::string method;
    bool embeddings = false;
    HookStore store;
    // What the index is read through: the memory file's (plain or sealed) or a table's cache.
    std::shared_ptr<RecallSource> source;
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
    if (store->dsn) {
        s.source = table_source(*store->dsn, "qor_memories");
    } else if (!store->key.empty()) {
        std::optional<ri::StoreKey> key = ri::store_key(store->key);
        if (!key) return {};
        // Every search ranks from the vectors' screen, and decrypts only the vectors it cannot rule out.
        s.source = file_source(ri::sealed_backing(store->memory_file, *key), store->key);
    } else {
        s.source = file_source(ri::plain_backing(store->memory_file), {});
    }
    return s;
}

// Beyond this many bytes of the store to read, a prompt that finds no index
// it can trust leaves the build to a detached builder (read at each use, so
// tests can move it).
uint64_t foreground_limit() {
    nb::object limit = module_attr("tolvane.assistant_hooks", "_FOREGROUND_BUILD_BYTES");
    return PyLong_CheckExact(limit.ptr()) ? nb::cast<uint64_t>(limit) : 0;
}

// The builder: this interpreter, in a process of its own, building the index
// of the store the same settings name, then ending. Never the prompt's
// folder first on the module path (-P).
bool start_builder(RecallSource& source) {
    nb::object exe = module_attr("sys", "executable");
    if (!PyUnicode_CheckExact(exe.ptr()) || !nb::len(exe)) return false;
    nb::object bytes = module_attr("os", "fsencode")(exe);
    const std::vector<std::string> argv = {
        std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr()))), "-P", "-c",
        "from tolvane import assistant_hooks\nassistant_hooks._build_recall_index()\n"};
    const std::string lock_file = source.lock_file();
    tolvane::py::WithoutGil release;
    return ri::start_builder(lock_file, argv);
}

enum class Build { Done, Started, Failed };

// Builds the store's index: on the prompt path only for a small store, else
// by a detached builder (one per store: none is started while one runs).
Build build_index(RecallSource& source) {
    if (source.small(foreground_limit())) return source.rebuild(false) ? Build::Done : Build::Failed;
    start_builder(source);
    return Build::Started;
}

// The store's index, trusted: built first when the store has none it can
// trust; none when the full load is to answer, or, with `later` set, when
// nothing is to be recalled this time (a builder is at work).
std::unique_ptr<ri::View> trusted_view(RecallSource& source, bool& later) {
    if (ri::builder_running(source.lock_file())) {
        later = true;
        return nullptr;
    }
    auto view = std::make_unique<ri::View>();
    ri::Verdict verdict = source.open(*view);
    if (verdict == ri::Verdict::Missing || verdict == ri::Verdict::Stale) {
        // The first recall of a small store builds its index (a busy store
        // is loaded instead, and left to the next prompt).
        switch (build_index(source)) {
            case Build::Done: break;
            case Build::Started: later = true; return nullptr;
            case Build::Failed: return nullptr;
        }
        view = std::make_unique<ri::View>();
        verdict = source.open(*view);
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
bool keep_valid_now(RecallSource& source, const ri::View& view, std::vector<uint8_t>& allowed) {
    std::vector<size_t> windowed;
    for (size_t i = 0; i < view.size(); ++i) {
        if (allowed[i] && (view.entry(i).flags & ri::kWindow)) windowed.push_back(i);
    }
    if (windowed.empty()) return true;
    std::optional<nb::list> recs = source.records(view, windowed);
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
    IndexSearch(const Settings& s, const ri::View& view, const VectorScope& scope, nb::handle query)
        : s_(s), view_(view), scope_(scope), query_(query) {}

    // The query's generator, built as the repository builds its own (with
    // embeddings on); false when it refuses a setting, which the
    // repository's build then reports.
    bool make_generator() {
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
        std::optional<nb::list> out = s_.source->records(view_, hits);
        if (!out) throw Unreadable{};
        return *out;
    }

    // The store's vector search over the allowed records.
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
        std::optional<nb::list> found = s_.source->search_vectors(view_, v, scope_);
        if (!found) throw Unreadable{};
        return *found;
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
                                     scope_.allowed, s_.graph, s_.score, s_.threshold, 5, repository::now_clock(),
                                     &scored);
        // No node scored: the repository hands the search to its embedding
        // search, leniently.
        if (!scored) return embedding_search(false);
        std::vector<size_t> at;
        for (const auto& h : hits) at.push_back(h.node);
        return records(at);
    }

    const Settings& s_;
    const ri::View& view_;
    const VectorScope& scope_;
    nb::handle query_;
    nb::object generator_;
};

// One recall from the index: none when the full load is to answer (or,
// with `later`, when nothing is recalled this time).
// `damaged`: the search met vectors it cannot believe (one failed its sum,
// or the vectors file changed or was cut short while it was read).
nb::object recall_from_index(const Settings& s, nb::handle query, nb::handle tenant, bool& damaged, bool& later) {
    damaged = later = false;
    const std::unique_ptr<ri::View> view = trusted_view(*s.source, later);
    if (!view) return nb::object();
    // The candidates: the tenant's records, then those valid now.
    std::optional<std::vector<uint8_t>> allowed = tenant_records(*view, tenant);
    if (!allowed) return nb::object();
    if (std::find(allowed->begin(), allowed->end(), 1) == allowed->end()) return nb::make_tuple(nb::list(), tenant);
    const std::vector<uint8_t> candidates = *allowed;
    if (!keep_valid_now(*s.source, *view, *allowed)) return nb::object();
    const VectorScope scope{candidates, *allowed, tenant,
                            tenant.is_none() && std::find(allowed->begin(), allowed->end(), 0) == allowed->end(),
                            s.threshold};

    IndexSearch search(s, *view, scope, query);
    if (!search.make_generator()) return nb::object();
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

bool build_in_background() {
    std::optional<Settings> s = index_settings();
    return s && s->source->rebuild(true);
}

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
    bool damaged = false, later = false;
    nb::object out = recall_from_index(*s, query, tenant, damaged, later);
    // Damage the search met is damage the index holds (or a vectors file
    // changed under it): built anew, when the store is free, and asked again.
    if (damaged) {
        switch (build_index(*s->source)) {
            case Build::Done: out = recall_from_index(*s, query, tenant, damaged, later); break;
            case Build::Started: later = true; break;
            case Build::Failed: break;
        }
    }
    // A builder at work: no recall this time, rather than a wait for it or a
    // load of the whole store.
    if (later) return nb::make_tuple(nb::list(), tenant);
    return damaged ? nb::object() : out;
}

}  // namespace tolvane::hooks::bind

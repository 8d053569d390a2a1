// The graph search: the query profile; a source of the graph's nodes (the
// built global graph, a stale one's nodes made for the search, or any other
// graph object), whose scores for shared concepts and the query vector's
// cosine feed the kernel, which weighs the scored nodes by concept share,
// density and recency; and the hits.
#include "search_graph_parts.hpp"

#include "common/node_features.hpp"

#include <algorithm>
#include <memory>
#include <string>

namespace tolvane::repository::bind {

bool allowed_node(nb::handle allowed, nb::handle memoria, bool* plain) {
    nb::object id = py::get_or(memoria, "id");
    if (plain && !(PyDict_CheckExact(memoria.ptr()) && PyUnicode_CheckExact(id.ptr()))) *plain = false;
    int in = PySet_Contains(allowed.ptr(), id.ptr());
    if (in < 0) throw nb::python_error();
    return in == 1;
}

namespace {

// The recency input of a record: its created_at read as the host's
// fromisoformat reads it after every "Z" became "+00:00". Text that does not
// parse, an empty or missing value and a value that is not text all leave the
// age unknown (factor 1.0).
Moment created_moment(nb::handle record) {
    nb::object created = py::get_or(record, "created_at", interned(""));
    if (!PyUnicode_Check(created.ptr())) return std::nullopt;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(created.ptr(), &size);
    if (!utf8) {
        // Text the host cannot encode is refused by its parser with a value error.
        PyErr_Clear();
        return std::nullopt;
    }
    std::string text;
    text.reserve(static_cast<size_t>(size) + 8);
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (utf8[i] == 'Z') text += "+00:00";
        else text += utf8[i];
    }
    if (text.empty()) return std::nullopt;
    return parse_iso(text);
}

// A node's vector as the graph itself takes it: anything but a list (None
// included) is no vector, so one record stored with a null vector cannot stop
// every graph search.
CachedVector node_vector(nb::handle node) {
    nb::object v = node.attr("embedding");
    if (!PyList_CheckExact(v.ptr())) return CachedVector{};
    return vector_cache().get(v);
}

// The global graph's own per-node features: interned concept ids and vectors
// that the graph keeps up to date with each node's fields. Whether the host
// code the walk ran (an allowed id's __eq__, a term's, what a copy let go of)
// left every node it read as it read it since `stamp`; if not, the walk must
// begin again.
bool native_table(graph::bind::ConceptGraph& g, nb::handle terms, nb::handle allowed, bool with_vector, NodeTable& t,
                  const graph::bind::WalkStamp& stamp) {
    auto refs = g.node_refs();
    const size_t n = refs.size();
    t.keep.reserve(n);
    t.memoria.reserve(n);
    t.density.reserve(n);
    t.spans.resize(n * graph::kCategories);
    t.spans_per_node = graph::kCategories;
    t.vecs.resize(n);
    if (!allowed.is_none()) t.mask.assign(n, 1);
    for (size_t i = 0; i < n; ++i) {
        graph::bind::GraphNode& node = *refs[i].node;
        t.keep.push_back(refs[i].object);
        t.memoria.push_back(node.memoria);
    }
    // An allowed id's __eq__ is host code that may give a node new fields and
    // so new features: the scope is read first, then the features of the
    // nodes in it (only theirs are read) are brought up to date.
    if (!allowed.is_none()) {
        for (size_t i = 0; i < n; ++i) t.mask[i] = allowed_node(allowed, t.memoria[i]) ? 1 : 0;
    }
    const std::vector<uint8_t>* only = t.mask.empty() ? nullptr : &t.mask;
    g.refresh(refs, false, only);
    // Terms after the refresh, which interns the concepts the nodes hold now;
    // the vectors after the terms, so that no host code runs once they are read.
    for (nb::handle term : terms) {
        ++t.n_terms;
        const graph::ConceptId id = g.concept_id(term);
        if (id != graph::kNoConcept) t.terms.push_back(id);
    }
    const bool vectors_settled = !with_vector || g.refresh(refs, true, only, false);
    for (size_t i = 0; i < n; ++i) t.density.push_back(refs[i].node->density);
    for (size_t i = 0; i < n; ++i) {
        if (!t.mask.empty() && !t.mask[i]) continue;
        graph::bind::GraphNode& node = *refs[i].node;
        const graph::NodeFeatures& f = graph::bind::ConceptGraph::features_of(node);
        for (int k = 0; k < graph::kCategories; ++k) {
            t.spans[i * graph::kCategories + k] = ConceptSpan{f.concepts[k].data(), f.concepts[k].size()};
        }
        if (with_vector) {
            if (f.vector_kind == graph::VectorKind::Bad) graph::bind::ConceptGraph::raise_vector_error(node);
            if (f.has_vector()) t.vecs[i] = VecRef{f.vector.data(), f.vector.size(), f.norm};
        }
    }
    return vectors_settled && g.unchanged_since(stamp, refs, only);
}

// The table of the nodes made by record_nodes.
void record_table(const NodesLease& made, nb::handle terms, nb::handle allowed, bool with_vector, NodeTable& t) {
    nb::object interned = nb::borrow(PyList_GET_ITEM(made.nodes.ptr(), 0));
    nb::object memoria = nb::borrow(PyList_GET_ITEM(made.nodes.ptr(), 2));
    const auto& feats = made.feats;
    const size_t n = feats.size();
    for (nb::handle term : terms) {
        ++t.n_terms;
        PyObject* id = py::dict_item(interned.ptr(), term.ptr());
        if (id) t.terms.push_back(static_cast<uint32_t>(PyLong_AsUnsignedLong(id)));
    }
    t.memoria.reserve(n);
    t.density.assign(n, 0.0);
    t.spans.resize(n * graph::kCategories);
    t.spans_per_node = graph::kCategories;
    t.vecs.resize(n);
    if (!allowed.is_none()) t.mask.assign(n, 1);
    for (size_t i = 0; i < n; ++i) {
        t.memoria.push_back(nb::borrow(PyList_GET_ITEM(memoria.ptr(), static_cast<Py_ssize_t>(i))));
    }
    if (!allowed.is_none()) {
        for (size_t i = 0; i < n; ++i) t.mask[i] = allowed_node(allowed, t.memoria[i]) ? 1 : 0;
    }
    for (size_t i = 0; i < n; ++i) {
        if (!t.mask.empty() && !t.mask[i]) continue;
        const graph::NodeFeatures& f = feats[i];
        for (int k = 0; k < graph::kCategories; ++k) {
            t.spans[i * graph::kCategories + k] = ConceptSpan{f.concepts[k].data(), f.concepts[k].size()};
        }
        if (with_vector && f.has_vector()) t.vecs[i] = VecRef{f.vector.data(), f.vector.size(), f.norm};
    }
}

// The scored nodes of a search without a query vector over the nodes made by
// record_nodes, through postings kept with them: only the nodes of the
// query's terms are read. `t` gets the memoria of the scored nodes alone (the
// others stay null) and zero densities (computed row by row).
void record_scores(NodesLease& made, nb::handle terms, nb::handle allowed, NodeTable& t,
                   std::vector<NodeScore>& scored) {
    const auto& feats = made.feats;
    const size_t n = feats.size();
    if (made.posted > n) made.forget_postings();
    std::vector<uint32_t> ids;
    for (size_t i = made.posted; i < n; ++i) {
        py::concept_union(feats[i], ids);
        for (uint32_t id : ids) {
            if (id >= made.postings.size()) made.postings.resize(static_cast<size_t>(id) + 1);
            made.postings[id].push_back(static_cast<uint32_t>(i));
        }
    }
    made.posted = n;
    nb::object interned = nb::borrow(PyList_GET_ITEM(made.nodes.ptr(), 0));
    nb::object memoria = nb::borrow(PyList_GET_ITEM(made.nodes.ptr(), 2));
    ids.clear();
    for (nb::handle term : terms) {
        ++t.n_terms;
        PyObject* id = py::dict_item(interned.ptr(), term.ptr());
        if (id) ids.push_back(static_cast<uint32_t>(PyLong_AsUnsignedLong(id)));
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<int32_t> score(n, 0);
    std::vector<uint32_t> hit;
    for (uint32_t id : ids) {
        if (id >= made.postings.size()) continue;
        for (uint32_t at : made.postings[id]) {
            if (score[at]++ == 0) hit.push_back(at);
        }
    }
    std::sort(hit.begin(), hit.end());
    t.memoria.resize(n);
    t.density.assign(n, 0.0);
    for (uint32_t at : hit) t.memoria[at] = nb::borrow(PyList_GET_ITEM(memoria.ptr(), static_cast<Py_ssize_t>(at)));
    for (uint32_t at : hit) {
        if (!allowed.is_none() && !allowed_node(allowed, t.memoria[at])) continue;
        scored.push_back(NodeScore{at, score[at]});
    }
}

// Any other graph object: its nodes' Python fields, read for this search.
void generic_table(nb::handle nodes_obj, nb::handle terms, nb::handle allowed, bool with_vector, NodeTable& t) {
    nb::dict term_ids;
    for (nb::handle term : terms) {
        ++t.n_terms;
        if (!term_ids.contains(term)) {
            term_ids[term] = nb::int_(t.terms.size());
            t.terms.push_back(static_cast<uint32_t>(t.terms.size()));
        }
    }
    nb::list nodes = py::checked<nb::list>(PySequence_List(nodes_obj.attr("values")().ptr()));
    const size_t n = nb::len(nodes);
    t.vecs.resize(n);
    if (!allowed.is_none()) t.mask.assign(n, 1);
    std::vector<size_t> offsets{0};
    for (size_t i = 0; i < n; ++i) {
        nb::handle node = PyList_GET_ITEM(nodes.ptr(), static_cast<Py_ssize_t>(i));
        t.keep.push_back(nb::borrow(node));
        t.memoria.push_back(node.attr("memoria"));
        t.density.push_back(py::as_double(node.attr("density")));
        if (!allowed.is_none() && !allowed_node(allowed, t.memoria.back())) {
            t.mask[i] = 0;
            offsets.push_back(t.ids.size());
            continue;
        }
        if (!t.terms.empty()) {
            for (const char* field : {"tags", "entities", "key_points"}) {
                for (nb::handle c : node.attr(field)) {
                    nb::object id = py::dict_get(term_ids, c);
                    if (id.is_valid()) t.ids.push_back(static_cast<uint32_t>(PyLong_AsUnsignedLong(id.ptr())));
                }
            }
        }
        offsets.push_back(t.ids.size());
        if (with_vector) {
            CachedVector v = node_vector(node);
            t.vecs[i] = v.ref;
            t.held.push_back(std::move(v.buffer));
        }
    }
    t.spans.resize(n);
    for (size_t i = 0; i < n; ++i) t.spans[i] = ConceptSpan{t.ids.data() + offsets[i], offsets[i + 1] - offsets[i]};
}

// ---------------------------------------------------------------- the sources
// The node tables of this module as the kernel's source: a builder fills the
// table at score(), the hits read their records from it, and the densities
// are those the table keeps (a built graph's nodes, any other graph's) unless
// a source computes them row by row.
class TableSource : public NodeTableSource {
public:
    TableSource(nb::handle terms, nb::handle allowed, bool with_vector)
        : terms_(terms), allowed_(allowed), with_vector_(with_vector) {}
    Moment created(uint32_t node) override { return created_moment(t_.memoria[node]); }
    void densities(const std::vector<uint32_t>& nodes, double* out) override {
        for (size_t k = 0; k < nodes.size(); ++k) out[k] = t_.density[nodes[k]];
    }
    size_t density_batch() const override { return 0; }
    nb::handle memoria(uint32_t node) const { return t_.memoria[node]; }
    size_t n_terms() const { return t_.n_terms; }

protected:
    // Checking mode's verdict on scores that postings gave: those of a pass
    // over every node of `all`.
    void check_postings(const NodeTable& all, const VecRef& qvec, const std::vector<NodeScore>& scored) const {
        std::vector<NodeScore> want;
        all.score(qvec, want);
        bool same = want.size() == scored.size();
        for (size_t k = 0; same && k < want.size(); ++k) {
            same = want[k].score == scored[k].score &&
                   all.memoria[want[k].node].ptr() == t_.memoria[scored[k].node].ptr();
        }
        py::check_mirror(same, "a graph search's postings");
    }

    // Forgets what a walk found; what the table held goes last (a node or a
    // record let go may run host code).
    void begin_again(std::vector<NodeScore>& out) {
        NodeTable old = std::move(t_);
        t_ = NodeTable();
        out.clear();
    }

    nb::handle terms_, allowed_;
    bool with_vector_;
    NodeTable t_;
};

// The built global graph: its index of concepts serves when it can (the
// scored nodes alone are read), else a pass over every node's own features.
// Host code the search runs may change nodes it has read (replace or edit
// their sets, clear the graph): the search then begins again, so that it
// answers as a search begun after that host code. Each new beginning needs
// host code that changed a node during the last one; host code that does so
// every time (a __del__ that leaves a new item to die at the next reading)
// gets, after a few, the walk over the nodes' own fields that any other
// graph gets, which keeps no copy.
class BuiltGraphSource final : public TableSource {
public:
    BuiltGraphSource(Repository& self, nb::object graph, nb::handle terms, nb::handle allowed, bool with_vector)
        : TableSource(terms, allowed, with_vector), self_(self), graph_(std::move(graph)) {}
    void score(const VecRef& qvec, std::vector<NodeScore>& out) override {
        constexpr int kBeginnings = 4;
        auto& g = nb::cast<graph::bind::ConceptGraph&>(graph_);
        for (int k = 0; k < kBeginnings; ++k) {
            if (k) begin_again(out);
            const graph::bind::WalkStamp stamp = g.stamp();
            bool settled = false;
            if (!indexed_scores(self_, graph_, g, terms_, allowed_, qvec, t_, out, stamp, settled)) {
                settled = native_table(g, terms_, allowed_, with_vector_, t_, stamp);
                t_.score(qvec, out);
            } else if (settled && py::mirror_checking()) {
                NodeTable all;
                // The check's own walk may run host code too: only a walk
                // that saw no change since the search began is compared.
                if (native_table(g, terms_, allowed_, with_vector_, all, stamp)) check_postings(all, qvec, out);
                else settled = false;
            }
            if (settled) return;
        }
        begin_again(out);
        generic_table(graph_.attr("nodes"), terms_, allowed_, with_vector_, t_);
        t_.score(qvec, out);
    }

private:
    Repository& self_;
    nb::object graph_;
};

// Any other graph object: its nodes' Python fields.
class GenericGraphSource final : public TableSource {
public:
    GenericGraphSource(nb::object graph, nb::handle terms, nb::handle allowed, bool with_vector)
        : TableSource(terms, allowed, with_vector), graph_(std::move(graph)) {}
    void score(const VecRef& qvec, std::vector<NodeScore>& out) override {
        generic_table(graph_.attr("nodes"), terms_, allowed_, with_vector_, t_);
        t_.score(qvec, out);
    }

private:
    nb::object graph_;
};

// A stale global graph's nodes made for the search alone (see
// rows_on_demand), under the lock a rebuild would hold: the features that
// record_nodes keeps (a search without a query vector reads the nodes of its
// terms through their postings), or, for records it leaves to the graph, the
// nodes of a private graph. Densities are computed row by row, one at a time,
// as a rebuild would leave them.
class StaleGraphSource final : public TableSource {
public:
    StaleGraphSource(Repository& self, nb::handle terms, nb::handle allowed, bool with_vector)
        : TableSource(terms, allowed, with_vector), self_(self), guard_(self.lock), lease_(self) {
        nb::object records = py::snapshot(self.memories());
        bool made, unchanged;
        {
            py::GcPause pause;
            made = record_nodes(lease_, records, unchanged);
        }
        if (!unchanged) lease_.densities = Repository::Densities();
        if (made) {
            for (const auto& f : lease_.feats) features_.push_back(&f);
            return;
        }
        lease_.nodes = nb::none();
        lease_.sources.clear();
        lease_.feats.clear();
        lease_.forget_postings();
        lease_.densities = Repository::Densities();
        private_graph_ = node_graph(records);
    }
    void score(const VecRef& qvec, std::vector<NodeScore>& out) override {
        if (private_graph_.is_valid()) {
            auto& g = nb::cast<graph::bind::ConceptGraph&>(private_graph_);
            // A graph made for this search alone: the host holds none of its nodes.
            native_table(g, terms_, allowed_, with_vector_, t_, g.stamp());
            // Read once the table brought the nodes' features up to date.
            for (auto& r : g.native_nodes()) {
                const graph::NodeFeatures& f = graph::bind::ConceptGraph::features_of(*r.node);
                if (f.vector_kind == graph::VectorKind::Bad) graph::bind::ConceptGraph::raise_vector_error(*r.node);
                features_.push_back(&f);
            }
            t_.score(qvec, out);
        } else if (with_vector_) {
            record_table(lease_, terms_, allowed_, with_vector_, t_);
            t_.score(qvec, out);
        } else {
            record_scores(lease_, terms_, allowed_, t_, out);
            if (!py::mirror_checking()) return;
            NodeTable all;
            record_table(lease_, terms_, allowed_, with_vector_, all);
            check_postings(all, qvec, out);
        }
    }
    void densities(const std::vector<uint32_t>& nodes, double* out) override {
        if (!rows_) {
            const graph::Weights& weights = nb::cast<graph::bind::ConceptGraph&>(self_.concept_graph).weights;
            rows_.emplace(features_, weights, lease_.nodes.is_valid() ? &lease_.densities : nullptr);
        }
        for (size_t k = 0; k < nodes.size(); ++k) out[k] = rows_->density(nodes[k]);
    }
    size_t density_batch() const override { return 1; }

private:
    Repository& self_;
    py::LockGuard guard_;  // first made, last gone: the lease goes back under the lock
    NodesLease lease_;
    nb::object private_graph_;  // the nodes of records left to the graph's node code
    std::vector<const graph::NodeFeatures*> features_;
    std::optional<NodeDensity> rows_;
};

// ---------------------------------------------------------------- profile, source, kernel, hits
// What the search reads of the query profile: its concepts and its vector.
struct Profile {
    nb::object terms;
    QueryVector q;
    bool with_vector = false;
    VecRef vector() const { return with_vector ? q.ref() : VecRef{}; }
};

Profile query_profile(nb::handle self_obj, nb::handle query) {
    nb::object profile = self_obj.attr("_generate_query_profile")(query);
    nb::object qvec = py::get_or(profile, "embedding");
    Profile p;
    p.terms = py::get_or(profile, "terms");
    if (p.terms.is_none()) p.terms = nb::set();
    p.with_vector = !qvec.is_none() && truthy(qvec);
    if (p.with_vector) {
        check_vector(qvec, "embedding1");
        py::list_to_doubles(qvec, p.q.data);
    }
    return p;
}

// The nodes the search reads: a stale global graph's made for it alone where
// nothing can tell the difference, else the global graph's as it is.
std::unique_ptr<TableSource> node_source(nb::handle self_obj, Repository& self, const Profile& p,
                                         nb::handle allowed) {
    if (rows_on_demand(self_obj, self)) {
        return std::make_unique<StaleGraphSource>(self, p.terms, allowed, p.with_vector);
    }
    nb::object graph = self_obj.attr("concept_graph");
    if (nb::isinstance<graph::bind::ConceptGraph>(graph)) {
        return std::make_unique<BuiltGraphSource>(self, std::move(graph), p.terms, allowed, p.with_vector);
    }
    return std::make_unique<GenericGraphSource>(std::move(graph), p.terms, allowed, p.with_vector);
}

GraphScoreWeights score_weights(const Repository& self) {
    return GraphScoreWeights{py::as_double(self.graph_weights.attr("score_concept_weight")),
                             py::as_double(self.graph_weights.attr("score_density_weight")),
                             py::as_double(self.graph_weights.attr("score_temporal_weight"))};
}

nb::list hit_list(const TableSource& source, const std::vector<GraphHit>& hits) {
    nb::list out;
    for (const GraphHit& h : hits) {
        nb::dict hit;
        hit["memoria"] = source.memoria(h.node);
        hit["similaridade"] = nb::float_(h.similarity);
        hit["concept_matches"] = nb::int_(h.score);
        hit["graph_density"] = nb::float_(h.density);
        hit["temporal_decay"] = nb::float_(h.recency);
        hit["method"] = "graph";
        out.append(hit);
    }
    return out;
}

nb::object graph_search(nb::handle self_obj, nb::object query, nb::object threshold_arg, nb::object limit_arg,
                        nb::object allowed) {
    Repository& self = self_of(self_obj);
    const Profile profile = query_profile(self_obj, query);
    std::unique_ptr<TableSource> source = node_source(self_obj, self, profile, allowed);
    std::vector<NodeScore> scored;
    source->score(profile.vector(), scored);
    vector_cache().sweep();
    if (scored.empty()) {
        source.reset();
        return embedding_search_hop(
            self_obj, 3,
            {{"query", query}, {"threshold", threshold_arg}, {"limit", limit_arg}, {"allowed_ids", allowed}});
    }
    const GraphScoreWeights weights = score_weights(self);
    const double threshold = PyFloat_AS_DOUBLE(threshold_arg.ptr());
    const int64_t limit = py::as_limit(limit_arg);
    const auto hits = rank_scored(*source, scored, source->n_terms(), weights, threshold, limit, now_clock());
    return hit_list(*source, hits);
}

}  // namespace

void bind_search_graph(nb::class_<Repository>& cls) {
    graph_search_hop.bind(
        cls,
        def(cls,
            {.name = "_graph_search",
             .params = {py::req("query", Kind::Str), py::req("threshold", Kind::Float), py::req("limit", Kind::Int),
                        py::opt("allowed_ids", Kind::Set).typed("set[str] | None")},
             .returns = "list[dict[str, typing.Any]]"},
            &graph_search,
            "Scores every node of the global graph against the query's concepts and vector.\n\n"
            "Args: query, threshold, limit, allowed_ids (a set of record ids or None).\n"
            "Returns: graph hits (memoria, similaridade, concept_matches, graph_density, temporal_decay, "
            "method), best first, ties in node order; the lenient embedding search's hits when no node "
            "scores.\n"
            "Raises: TypeError for wrongly typed arguments; profile, graph and fallback errors unchanged."),
        &graph_search);
}

}  // namespace tolvane::repository::bind

// The graph search: one pass over the global graph's nodes, scoring shared
// concepts and the query vector's cosine natively, then weighing the scored
// nodes by concept share, density and recency.
#include "search.hpp"

#include <string>

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <cmath>

#include "graph/concept_graph.hpp"
#include "tolvane/common/neumaier.hpp"
#include "tolvane/common/parallel.hpp"
#include "tolvane/graph/row_density.hpp"
#include "tolvane/repository/search_graph.hpp"

namespace tolvane::repository::bind {
namespace py = tolvane::py;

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

// What the scoring reads of each node, in node order.
struct NodeTable {
    std::vector<nb::object> keep;      // the nodes, alive while their data is read
    std::vector<nb::object> memoria;
    std::vector<double> density;
    std::vector<uint32_t> terms;       // the query's concept ids that can match
    size_t n_terms = 0;                // every query term, matchable or not
    std::vector<uint32_t> ids;         // generic nodes: their matched term ids
    std::vector<ConceptSpan> spans;
    size_t spans_per_node = 1;
    std::vector<VecRef> vecs;
    std::vector<VectorBuffer> held;    // generic nodes: the cached buffers vecs point into
    std::vector<uint8_t> mask;         // empty: every node allowed
};

bool allowed_node(nb::handle allowed, nb::handle memoria) {
    int in = PySet_Contains(allowed.ptr(), py::get_or(memoria, "id").ptr());
    if (in < 0) throw nb::python_error();
    return in == 1;
}

// The global graph's own per-node features: interned concept ids and vectors
// that the graph keeps up to date with each node's fields.
void native_table(graph::bind::ConceptGraph& g, nb::handle terms, nb::handle allowed, bool with_vector, NodeTable& t) {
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
    g.refresh(refs, with_vector, t.mask.empty() ? nullptr : &t.mask);
    for (size_t i = 0; i < n; ++i) t.density.push_back(refs[i].node->density);
    // Terms after the refresh, which interns the concepts the nodes hold now.
    for (nb::handle term : terms) {
        ++t.n_terms;
        const graph::ConceptId id = g.concept_id(term);
        if (id != graph::kNoConcept) t.terms.push_back(id);
    }
    for (size_t i = 0; i < n; ++i) {
        if (!t.mask.empty() && !t.mask[i]) continue;
        graph::bind::GraphNode& node = *refs[i].node;
        const graph::NodeFeatures& f = node.cache.features;
        for (int k = 0; k < graph::kCategories; ++k) {
            t.spans[i * graph::kCategories + k] = ConceptSpan{f.concepts[k].data(), f.concepts[k].size()};
        }
        if (with_vector) {
            if (f.vector_kind == graph::VectorKind::Bad) graph::bind::ConceptGraph::raise_vector_error(node);
            if (f.has_vector()) t.vecs[i] = VecRef{f.vector.data(), f.vector.size(), f.norm};
        }
    }
}

// ---------------------------------------------------------------- the built graph's index
}  // namespace

// A search over the built global graph reads every node's three concept sets
// only to find the few nodes that share a query concept. The index keeps each
// node's concept ids and, for each concept, the nodes that hold it, so that a
// search without a query vector reads only the nodes of its terms. It serves
// while the graph's node map is the very map, at the very version, it was
// made from: a dict's version changes with every insertion, removal and
// replacement and is never reused, so the nodes are the same live objects in
// the same order. A node's sets change unseen only while the host holds them:
// nodes report every read and write of their sets to the index's watch, and
// the sets of the nodes so reported are checked under the mirror rule at every
// search.
struct GraphIndex {
    PyObject* graph = nullptr;  // identities only: the version vouches for them
    PyObject* nodes = nullptr;
    uint64_t version = 0;
    uint64_t generation = 0;
    bool valid = false;
    bool busy = false;  // a search reads it; one started by host code meanwhile goes without
    std::shared_ptr<graph::bind::NodeWatch> watch = std::make_shared<graph::bind::NodeWatch>();
    std::vector<graph::bind::GraphNode*> node;  // node order
    std::vector<PyObject*> object;
    std::unordered_map<const graph::bind::GraphNode*, uint32_t> position;
    std::vector<uint32_t> watched;  // nodes whose sets the host may hold
    std::vector<uint8_t> is_watched;
    std::vector<std::vector<uint32_t>> concepts;  // per node: distinct ids of its three sets
    std::vector<std::vector<uint32_t>> postings;  // per concept id: node positions, ascending
    std::vector<int32_t> score;                   // zero between searches
};

namespace {

constexpr uint8_t kConceptBits = (1u << graph::kCategories) - 1;

uint64_t dict_version(PyObject* d) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return reinterpret_cast<PyDictObject*>(d)->ma_version_tag;
#pragma GCC diagnostic pop
}

bool index_current(const GraphIndex& ix, nb::handle graph_obj, const graph::bind::ConceptGraph& g) {
    return ix.valid && ix.graph == graph_obj.ptr() && ix.nodes == g.nodes.ptr() &&
           dict_version(g.nodes.ptr()) == ix.version && ix.generation == g.generation;
}

void concept_union(const graph::NodeFeatures& f, std::vector<uint32_t>& out) {
    out.clear();
    for (int k = 0; k < graph::kCategories; ++k) out.insert(out.end(), f.concepts[k].begin(), f.concepts[k].end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

void post(GraphIndex& ix, uint32_t at, const std::vector<uint32_t>& ids, bool add) {
    for (uint32_t id : ids) {
        if (id >= ix.postings.size()) ix.postings.resize(static_cast<size_t>(id) + 1);
        auto& list = ix.postings[id];
        auto it = std::lower_bound(list.begin(), list.end(), at);
        if (add && (it == list.end() || *it != at)) list.insert(it, at);
        if (!add && it != list.end() && *it == at) list.erase(it);
    }
}

// Makes the index of `g`'s nodes; false when host code run meanwhile changed
// the node map.
bool build_index(GraphIndex& ix, nb::handle graph_obj, graph::bind::ConceptGraph& g) {
    ix.valid = false;
    PyObject* nodes = g.nodes.ptr();
    const uint64_t version = dict_version(nodes);
    const uint64_t generation = g.generation;
    auto refs = g.node_refs();
    // The watch goes on first, so that a set handed out while host code runs
    // below is reported. A node already watched by another index reports to
    // both from now on, as one whose sets are all held.
    for (auto& r : refs) {
        auto& w = r.node->cache.watch;
        if (w == ix.watch) continue;
        if (w) r.node->expose(graph::bind::kExposedAll);
        w = ix.watch;
    }
    ix.watch->handed.clear();
    g.refresh(refs, false, nullptr);
    if (g.nodes.ptr() != nodes || dict_version(nodes) != version || g.generation != generation) return false;
    const size_t n = refs.size();
    ix.node.resize(n);
    ix.object.resize(n);
    ix.position.clear();
    ix.position.reserve(n);
    ix.watched.clear();
    ix.is_watched.assign(n, 0);
    ix.concepts.assign(n, {});
    ix.postings.clear();
    ix.score.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
        graph::bind::GraphNode* node = refs[i].node;
        const uint32_t at = static_cast<uint32_t>(i);
        ix.node[i] = node;
        ix.object[i] = refs[i].object.ptr();
        ix.position.emplace(node, at);
        concept_union(node->cache.features, ix.concepts[i]);
        for (uint32_t id : ix.concepts[i]) {
            if (id >= ix.postings.size()) ix.postings.resize(static_cast<size_t>(id) + 1);
            ix.postings[id].push_back(at);
        }
        if (node->cache.exposed & kConceptBits) {
            ix.watched.push_back(at);
            ix.is_watched[i] = 1;
        }
    }
    ix.graph = graph_obj.ptr();
    ix.nodes = nodes;
    ix.version = version;
    ix.generation = generation;
    ix.valid = true;
    return true;
}

// The scored nodes of a search through the index (with a query vector, the
// vectors of every node in scope are read as well): `t` gets the scored nodes
// alone (keep, memoria, density) and `scored` their positions in it, in node
// order. False when the index cannot serve (a search
// started by host code during another, or the node map changed meanwhile):
// the caller reads every node instead.
bool indexed_scores(Repository& self, nb::handle graph_obj, graph::bind::ConceptGraph& g, nb::handle terms,
                    nb::handle allowed, const VecRef& qvec, NodeTable& t, std::vector<NodeScore>& scored) {
    if (!self.graph_index) self.graph_index = std::make_shared<GraphIndex>();
    std::shared_ptr<GraphIndex> hold = self.graph_index;
    GraphIndex& ix = *hold;
    if (ix.busy) return false;
    ix.busy = true;
    struct Done {
        GraphIndex& ix;
        ~Done() { ix.busy = false; }
    } done{ix};
    if (!index_current(ix, graph_obj, g) && !build_index(ix, graph_obj, g)) return false;

    // The nodes reported since the last search are checked from now on.
    for (const graph::bind::GraphNode* h : ix.watch->handed) {
        auto it = ix.position.find(h);
        if (it == ix.position.end() || ix.is_watched[it->second] || !(h->cache.exposed & kConceptBits)) continue;
        ix.watched.push_back(it->second);
        ix.is_watched[it->second] = 1;
    }
    ix.watch->handed.clear();
    // Reading a set may run host code (an item's __hash__ or __eq__): the
    // nodes read are held, and the index is given up if the map changed.
    const bool checking = py::mirror_checking();
    const size_t n = ix.node.size();
    std::vector<nb::object> held;
    held.reserve(checking ? n : ix.watched.size());
    if (checking) {
        for (size_t i = 0; i < n; ++i) held.push_back(nb::borrow(ix.object[i]));
    } else {
        for (uint32_t at : ix.watched) held.push_back(nb::borrow(ix.object[at]));
    }
    // The watched nodes' sets are first compared with their snapshots side by
    // side (pure memory reads); only the nodes whose sets changed are read.
    const std::vector<uint32_t> watched = ix.watched;
    std::vector<uint8_t> fresh(watched.size(), 0);
    if (!checking) {
        constexpr int kC = graph::kCategories;
        std::vector<PyObject*> fields(watched.size() * kC);
        std::vector<const py::Snapshot*> sources(watched.size() * kC);
        for (size_t w = 0; w < watched.size(); ++w) {
            graph::bind::GraphNode& node = *ix.node[watched[w]];
            for (int k = 0; k < kC; ++k) {
                fields[w * kC + k] = node.field(k)->ptr();
                sources[w * kC + k] = &node.cache.concept_sources[k];
            }
        }
        std::vector<uint8_t> same(fields.size(), 0);
        py::same_many(fields.data(), sources.data(), fields.size(), same.data(), 0);
        for (size_t w = 0; w < watched.size(); ++w) {
            fresh[w] = ix.node[watched[w]]->cache.generation == g.generation && same[w * kC] && same[w * kC + 1] &&
                       same[w * kC + 2];
        }
    }
    // Reading a set anew may run host code, which could edit a set judged
    // unchanged: from then on each is checked when it comes.
    std::vector<uint32_t> now;
    bool host_ran = false;
    for (size_t w = 0; w < watched.size(); ++w) {
        if (fresh[w] && !host_ran) continue;
        host_ran = host_ran || !fresh[w];
        const uint32_t at = watched[w];
        g.refresh_concepts(*ix.node[at]);
        concept_union(ix.node[at]->cache.features, now);
        if (now != ix.concepts[at]) {
            post(ix, at, ix.concepts[at], false);
            post(ix, at, now, true);
            ix.concepts[at] = now;
        }
    }
    if (checking) {
        for (size_t i = 0; i < n; ++i) {
            if (ix.is_watched[i]) continue;
            g.refresh_concepts(*ix.node[i]);
            concept_union(ix.node[i]->cache.features, now);
            py::check_mirror(now == ix.concepts[i], "a graph node's concepts in the search index");
        }
    }
    std::vector<uint32_t> ids;
    for (nb::handle term : terms) {
        ++t.n_terms;
        const graph::ConceptId id = g.concept_id(term);
        if (id != graph::kNoConcept) ids.push_back(id);
    }
    auto give_up = [&] {
        ix.valid = false;
        t.n_terms = 0;
        return false;
    };
    // Only the nodes read above are held: the host code their sets and the
    // terms ran may have taken others out of the map and freed them, and
    // ix.object is borrowed again below only while the map is unchanged.
    if (!index_current(ix, graph_obj, g)) return give_up();
    // With a query vector every node in the scope is read: the scope first
    // (an allowed id's __eq__ may change any node), then the vectors of the
    // nodes in it.
    const bool with_vector = qvec.size != 0;
    std::vector<uint8_t> mask;
    if (with_vector) {
        std::vector<graph::bind::ConceptGraph::NodeRef> refs(n);
        for (size_t i = 0; i < n; ++i) refs[i] = {nb::borrow(ix.object[i]), ix.node[i]};
        if (!allowed.is_none()) {
            mask.assign(n, 0);
            for (size_t i = 0; i < n; ++i) mask[i] = allowed_node(allowed, refs[i].node->memoria) ? 1 : 0;
        }
        g.refresh(refs, true, mask.empty() ? nullptr : &mask, false);
        for (size_t i = 0; i < n; ++i) {
            if (!mask.empty() && !mask[i]) continue;
            if (refs[i].node->cache.features.vector_kind == graph::VectorKind::Bad) {
                graph::bind::ConceptGraph::raise_vector_error(*refs[i].node);
            }
        }
        held.clear();
        for (auto& r : refs) held.push_back(std::move(r.object));
    }
    if (!index_current(ix, graph_obj, g)) return give_up();
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<uint32_t> hit;
    for (uint32_t id : ids) {
        if (id >= ix.postings.size()) continue;
        for (uint32_t at : ix.postings[id]) {
            if (ix.score[at]++ == 0) hit.push_back(at);
        }
    }
    if (with_vector) {
        std::vector<VecRef> vecs(n);
        for (size_t i = 0; i < n; ++i) {
            if (!mask.empty() && !mask[i]) continue;
            const graph::NodeFeatures& f = ix.node[i]->cache.features;
            if (f.has_vector()) vecs[i] = VecRef{f.vector.data(), f.vector.size(), f.norm};
        }
        std::vector<uint8_t> bonus;
        vector_bonus(qvec, vecs.data(), n, mask.empty() ? nullptr : mask.data(), bonus);
        for (size_t i = 0; i < n; ++i) {
            if (bonus[i] && ix.score[i]++ == 0) hit.push_back(static_cast<uint32_t>(i));
        }
    }
    std::sort(hit.begin(), hit.end());
    std::vector<int32_t> score(hit.size());
    std::vector<nb::object> nodes(hit.size());
    for (size_t k = 0; k < hit.size(); ++k) {
        score[k] = ix.score[hit[k]];
        ix.score[hit[k]] = 0;
        nodes[k] = nb::borrow(ix.object[hit[k]]);
    }
    // From here on only the nodes held are read: an allowed id's __eq__ may
    // change anything.
    for (size_t k = 0; k < hit.size(); ++k) {
        graph::bind::GraphNode& node = *nb::inst_ptr<graph::bind::GraphNode>(nodes[k]);
        nb::object memoria = node.memoria;
        if (!mask.empty() ? !mask[hit[k]] : !allowed.is_none() && !allowed_node(allowed, memoria)) continue;
        scored.push_back(NodeScore{static_cast<uint32_t>(t.memoria.size()), score[k]});
        t.keep.push_back(nodes[k]);
        t.memoria.push_back(memoria);
        t.density.push_back(node.density);
    }
    return true;
}

// The nodes made by record_nodes, taken out of the repository for one search:
// host code the search runs (an allowed id's __eq__, a weight's property, a
// rebuild through concept_graph) may start another search or drop them, and
// that one starts from nothing instead of changing what this one reads. They
// go back when the search is done, unless the graph was built meanwhile.
struct NodesLease {
    Repository& self;
    nb::object nodes;
    std::vector<Repository::NodeSource> sources;
    std::vector<graph::NodeFeatures> feats;
    Repository::Densities densities;
    std::vector<std::vector<uint32_t>> postings;
    size_t posted;

    explicit NodesLease(Repository& r)
        : self(r),
          nodes(std::move(r.search_nodes)),
          sources(std::move(r.search_node_sources)),
          feats(std::move(r.search_features)),
          densities(std::move(r.search_densities)),
          postings(std::move(r.search_postings)),
          posted(r.search_posted) {
        r.search_nodes = nb::none();
        r.search_node_sources.clear();
        r.search_features.clear();
        r.search_densities = Repository::Densities();
        r.search_postings.clear();
        r.search_posted = 0;
    }
    ~NodesLease() {
        if (!self.graph_dirty) return;
        // What a search started meanwhile put back goes last, once the
        // repository holds these nodes whole: its records and snapshots may
        // run host code as they go, which may start another search.
        nb::object old_nodes = std::exchange(self.search_nodes, nodes.is_valid() ? std::move(nodes) : nb::none());
        auto old_sources = std::exchange(self.search_node_sources, std::move(sources));
        self.search_features = std::move(feats);
        self.search_densities = std::move(densities);
        self.search_postings = std::move(postings);
        self.search_posted = posted;
    }
    // Features made afresh: the postings start over.
    void forget_postings() {
        postings.clear();
        posted = 0;
    }
    NodesLease(const NodesLease&) = delete;
    NodesLease& operator=(const NodesLease&) = delete;
};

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
        concept_union(feats[i], ids);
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
    nb::list nodes = nb::steal<nb::list>(PySequence_List(nodes_obj.attr("values")().ptr()));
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

// ---------------------------------------------------------------- rows on demand
// A stale global graph would be rebuilt whole for this search, every edge of
// every node, although the scoring reads only the density of the nodes that
// score. When nothing can tell the difference (the repository's own graph
// type and property, no debug log of the rebuild), the search builds the
// nodes alone in a private graph, which gives it the very concept sets and
// vectors a rebuild would, and computes the densities it needs row by row as
// the rebuild would have. The global graph stays stale and is built by its
// first reader.
bool rows_on_demand(nb::handle self_obj, const Repository& self) {
    if (!self.graph_dirty || self.debug) return false;
    if (Py_TYPE(self_obj.ptr()) != reinterpret_cast<PyTypeObject*>(nb::type<Repository>().ptr())) return false;
    return Py_TYPE(self.concept_graph.ptr()) ==
           reinterpret_cast<PyTypeObject*>(nb::type<graph::bind::ConceptGraph>().ptr());
}

PyObject* node_key(int k) {
    static PyObject* keys[5] = {py::interned("id"), py::interned("tags"),
                                py::interned("entities"), py::interned("key_points"),
                                py::interned("embedding")};
    return keys[k];
}

// What a node is built from: the record map (a plain map), and the values it
// holds under the keys the graph reads, under the one mirror rule.
void node_source(PyObject* rec, Repository::NodeSource& out) {
    out.record = nb::borrow(rec);
    out.version = dict_version(rec);
    for (int k = 0; k < 4; ++k) {
        PyObject* v = py::dict_item(rec, node_key(k));
        out.present[k] = v != nullptr;
        if (v) out.fields[k].take(v, true);
    }
    PyObject* v = py::dict_item(rec, node_key(4));
    out.embedding = v ? nb::borrow(v) : nb::object();
    if (v) out.vector.take(v, false);
}

// Whether the record and its fields are those the node was built from, the
// vector value included; its elements are left to still_elements. Runs no
// host code (a kept record is a plain map).
bool still_fields(const Repository::NodeSource& s, PyObject* rec, PyObject** emb) {
    if (s.record.ptr() != rec) return false;
    for (int k = 0; k < 4; ++k) {
        PyObject* v = py::dict_item(rec, node_key(k));
        if ((v != nullptr) != s.present[k] || (v && !s.fields[k].same(v))) return false;
    }
    PyObject* v = py::dict_item(rec, node_key(4));
    if (v != s.embedding.ptr()) return false;
    *emb = v;
    return true;
}

// What the sources' records hold now, read without host code: bit 1, the
// record is the one noted and its map unchanged since (its version), so its
// values are those noted, and they hold the same items; bit 2, the vector
// noted holds the elements copied (a snapshot not yet held cannot vouch).
// These are pure memory reads, a vector's as large as its numbers, so a
// large store shares them among a few threads (this thread holds the
// interpreter lock), each a run of its own.
std::vector<uint8_t> still_sources(const std::vector<Repository::NodeSource>& sources, PyObject* records) {
    const size_t n = sources.size();
    std::vector<uint8_t> out(n, 0);
    size_t elements = n;
    for (const auto& s : sources) {
        PyObject* v = s.embedding.ptr();
        if (v && PyList_CheckExact(v)) elements += static_cast<size_t>(PyList_GET_SIZE(v));
    }
    const size_t threads = useful_threads(elements, size_t{1} << 17);
    run_parallel(threads, [&](size_t t) {
        const size_t end = n * (t + 1) / threads;
        for (size_t i = n * t / threads; i < end; ++i) {
            if (i + 1 < end) {
                __builtin_prefetch(PyTuple_GET_ITEM(records, static_cast<Py_ssize_t>(i + 1)));
                if (PyObject* next = sources[i + 1].embedding.ptr()) py::prefetch_elements(next);
            }
            const Repository::NodeSource& s = sources[i];
            PyObject* rec = PyTuple_GET_ITEM(records, static_cast<Py_ssize_t>(i));
            uint8_t v = 0;
            if (rec == s.record.ptr() && s.version != 0 && dict_version(rec) == s.version) {
                bool same = true;
                for (int k = 0; same && k < 4; ++k) same = !s.present[k] || s.fields[k].same(s.fields[k].object());
                if (same) v |= 1;
            }
            PyObject* e = s.embedding.ptr();
            if (!e || s.vector.same(e)) v |= 2;
            out[i] = v;
        }
    });
    return out;
}

// ---- nodes without node objects
// A search needs of each node only its concept ids and its vector, and making
// a GraphNode for each record costs more than computing those. The pass below
// computes them as the graph's node code does (the same normaliser on the same
// values, the same vector conversion) and keeps them, with the record each
// came from, for the next search. `search_nodes` holds the Python side: the
// concept ids by text, the node position of each record id, and each node's
// record. A record the graph would refuse is left to node_graph below, which
// raises what a rebuild raises.
struct LeftToGraph {};

// The node's vector as the graph converts it: none for a value that is not a
// list, an empty one for a missing key. LeftToGraph for an element that is
// not a number (the rebuild's own error is raised by node_graph).
void record_vector(PyObject* emb, graph::NodeFeatures& f) {
    f.vector.clear();
    f.sq_norm = f.norm = 0.0;
    f.vector_kind = graph::VectorKind::NotList;
    if (!emb) {
        f.vector_kind = graph::VectorKind::List;  // the node's fresh empty list
        return;
    }
    if (!PyList_CheckExact(emb)) return;
    if (py::list_to_doubles(emb, f.vector, py::OnBadNumber::Report) == py::Numbers::Bad) throw LeftToGraph{};
    f.vector_kind = graph::VectorKind::List;
    NeumaierSum s;
    for (double x : f.vector) s.add(x * x);
    f.sq_norm = s.result();
    f.norm = std::sqrt(f.sq_norm);
}

// The features of a node from the values value(k) gives for node_key(k) (a
// null object: the key is absent). Every value is held while host code (the
// normaliser, an item's __hash__ or __eq__, an element's __float__) may take
// it out of the record.
template <class Value>
void node_features(Value value, nb::handle normalize, PyObject* interned, graph::NodeFeatures& f) {
    for (int k = 0; k < graph::kCategories; ++k) {
        nb::object v = value(k + 1);
        nb::object items = v.is_valid() ? normalize(v) : normalize(nb::list());
        auto& ids = f.concepts[k];
        ids.clear();
        nb::object it = py::checked(PyObject_GetIter(items.ptr()));
        while (PyObject* item = PyIter_Next(it.ptr())) {
            nb::object hold = nb::steal(item);
            PyObject* id = py::dict_item(interned, item);
            if (!id) {
                nb::object fresh = nb::steal(PyLong_FromSsize_t(PyDict_GET_SIZE(interned)));
                if (!fresh.is_valid() || PyDict_SetItem(interned, item, fresh.ptr()) < 0) throw nb::python_error();
                id = fresh.ptr();
            }
            ids.push_back(static_cast<graph::ConceptId>(PyLong_AsUnsignedLong(id)));
        }
        if (PyErr_Occurred()) throw nb::python_error();
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    }
    nb::object emb = value(4);
    record_vector(emb.ptr(), f);
}

// The features of a node from a record's values as they are when each is read.
void record_features(PyObject* rec, nb::handle normalize, PyObject* interned, graph::NodeFeatures& f) {
    node_features([rec](int k) { return nb::borrow(py::dict_item(rec, node_key(k))); }, normalize, interned, f);
}

// Checking mode compares a kept node with the features of its record's values
// as they were when the node was judged current: other threads and host code
// that the check itself runs (the normaliser) may edit a record meanwhile,
// which the next search sees. So the values are copied, without host code,
// at a moment the record still holds what the node was made from; a record
// that no longer does is not compared (its node is not trusted again).
struct KeptValues {
    nb::object value[5];  // node_key order; lists and sets copied
    bool vector = false;  // the vector was trusted, not made again
};

nb::object private_copy(PyObject* v) {
    if (v && PyList_CheckExact(v)) return py::checked(PyList_GetSlice(v, 0, PyList_GET_SIZE(v)));
    if (v && PySet_CheckExact(v)) return py::checked(PySet_New(v));
    return nb::borrow(v);
}

std::optional<KeptValues> kept_values(const Repository::NodeSource& s, PyObject* rec, bool vector_trusted) {
    PyObject* v[5];
    for (int k = 0; k < 5; ++k) v[k] = py::dict_item(rec, node_key(k));
    if (s.record.ptr() != rec || v[4] != s.embedding.ptr()) return std::nullopt;
    for (int k = 0; k < 4; ++k) {
        if ((v[k] != nullptr) != s.present[k] || (v[k] && !s.fields[k].same(v[k]))) return std::nullopt;
    }
    KeptValues out;
    out.vector = vector_trusted && (!v[4] || s.vector.same(v[4]));
    for (int k = 0; k < 5; ++k) out.value[k] = private_copy(v[k]);
    return out;
}

// Fills the leased nodes for `records` (a tuple: the walk reads a private copy
// of the store's list, which the normaliser or another thread may change),
// reusing what the last search made while its records still hold what they
// held. What a node is built from is noted before its features are computed
// from it, so an edit landing while host code runs is seen by the next search.
// False when a record must go through the graph's own node code.
bool record_nodes(NodesLease& made, nb::handle records, bool& unchanged) {
    unchanged = false;
    auto& sources = made.sources;
    auto& feats = made.feats;
    const size_t n = static_cast<size_t>(PyTuple_GET_SIZE(records.ptr()));
    auto item = [&](size_t i) { return PyTuple_GET_ITEM(records.ptr(), static_cast<Py_ssize_t>(i)); };
    const bool have = PyList_CheckExact(made.nodes.ptr());
    size_t kept = 0;
    std::vector<size_t> stale_vectors;  // kept records whose vector elements are copied again
    if (have && sources.size() <= n) {
        const std::vector<uint8_t> still = still_sources(sources, records.ptr());
        for (; kept < sources.size(); ++kept) {
            if (!(still[kept] & 1)) {
                // A map changed since, or not seen whole: its values are read.
                PyObject* emb = nullptr;
                if (!still_fields(sources[kept], item(kept), &emb)) break;
                sources[kept].version = dict_version(item(kept));
            }
            if (!(still[kept] & 2)) stale_vectors.push_back(kept);
        }
    }
    std::vector<std::optional<KeptValues>> check;
    if (py::mirror_checking()) {
        for (size_t i = 0; i < kept; ++i) check.push_back(kept_values(sources[i], item(i), true));
        for (size_t i : stale_vectors) {
            if (check[i]) check[i]->vector = false;
        }
    }
    nb::object state;
    // Every record the very one, holding what it held: every node's features
    // (and so every density) stand.
    unchanged = have && kept == sources.size() && kept == n && stale_vectors.empty();
    if (have && kept == sources.size()) {
        state = made.nodes;
    } else {
        state = nb::make_tuple(nb::dict(), nb::dict(), nb::list());
        state = nb::steal(PySequence_List(state.ptr()));
        kept = 0;
        sources.clear();
        feats.clear();
        made.forget_postings();
        stale_vectors.clear();
    }
    made.nodes = nb::none();
    PyObject* interned = PyList_GET_ITEM(state.ptr(), 0);
    PyObject* index = PyList_GET_ITEM(state.ptr(), 1);
    PyObject* memoria = PyList_GET_ITEM(state.ptr(), 2);
    {
        // A vector seen before is copied again and from now on held; one
        // edited in place gets its new numbers.
        for (size_t i : stale_vectors) {
            PyObject* rec = item(i);
            nb::object emb = nb::borrow(py::dict_item(rec, node_key(4)));
            sources[i].vector.take(emb, true);
            nb::object id = nb::borrow(py::dict_item(rec, node_key(0)));
            PyObject* pos = id.is_valid() ? PyDict_GetItemWithError(index, id.ptr()) : nullptr;
            if (!pos) {
                // Host code gave the record another id: its node is made again next time.
                if (PyErr_Occurred()) throw nb::python_error();
                continue;
            }
            const size_t at = PyLong_AsSize_t(pos);
            if (PyList_GET_ITEM(memoria, static_cast<Py_ssize_t>(at)) == rec) {
                try {
                    record_vector(emb.ptr(), feats[at]);
                } catch (const LeftToGraph&) {
                    return false;
                }
            }
        }
    }
    if (kept > 0 && py::mirror_checking()) {
        nb::object normalize = py::module_attr("tolvane.utils.text", "normalize_items");
        graph::NodeFeatures now;
        for (size_t i = 0; i < kept; ++i) {
            if (!check[i]) continue;
            const KeptValues& values = *check[i];
            PyObject* pos = PyDict_GetItemWithError(index, values.value[0].ptr());
            if (!pos) {
                if (PyErr_Occurred()) throw nb::python_error();
                continue;
            }
            const size_t at = PyLong_AsSize_t(pos);
            if (PyList_GET_ITEM(memoria, static_cast<Py_ssize_t>(at)) != item(i)) continue;
            node_features([&](int k) { return values.value[k]; }, normalize, interned, now);
            const graph::NodeFeatures& was = feats[at];
            bool same = !values.vector ||
                        (now.vector_kind == was.vector_kind && py::same_doubles(now.vector, was.vector));
            for (int k = 0; k < graph::kCategories; ++k) same = same && now.concepts[k] == was.concepts[k];
            py::check_mirror(same, "a graph search node's features");
        }
    }
    nb::object normalize = py::module_attr("tolvane.utils.text", "normalize_items");
    for (size_t i = kept; i < n; ++i) {
        PyObject* rec = item(i);
        if (!PyDict_CheckExact(rec)) return false;
        nb::object id = nb::borrow(py::dict_item(rec, node_key(0)));
        if (!id.is_valid()) return false;
        nb::object next = nb::steal(PyLong_FromSize_t(feats.size()));
        PyObject* pos = PyDict_SetDefault(index, id.ptr(), next.ptr());
        if (!pos) {
            if (PyErr_ExceptionMatches(PyExc_TypeError)) {  // an id the graph cannot key by
                PyErr_Clear();
                return false;
            }
            throw nb::python_error();
        }
        const bool fresh = pos == next.ptr();
        sources.emplace_back();
        node_source(rec, sources.back());
        if (fresh) {
            feats.emplace_back();
            try {
                record_features(rec, normalize, interned, feats.back());
            } catch (const LeftToGraph&) {
                return false;
            }
            py::check(PyList_Append(memoria, rec));
        }
    }
    made.nodes = state;
    return true;
}

// The nodes a rebuild would make from `records`, in a graph of their own,
// through the graph's own node code: for records record_nodes leaves to it,
// with the errors the rebuild would raise for a record it cannot take.
nb::object node_graph(nb::handle records) {
    py::GcPause pause;
    nb::object g = nb::type<graph::bind::ConceptGraph>()();
    nb::object ensure = g.attr("_ensure_node");
    const Py_ssize_t n = PyTuple_GET_SIZE(records.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) ensure(nb::borrow(PyTuple_GET_ITEM(records.ptr(), i)));
    return g;
}

// The density of a node as a rebuild would leave it, computed row by row, and
// kept for the next search over the same nodes under the same weights.
class NodeDensity {
public:
    NodeDensity(const std::vector<const graph::NodeFeatures*>& features, const graph::Weights& weights,
                Repository::Densities* kept)
        : features_(features), weights_(weights), kept_(kept) {
        if (!kept_) return;
        const size_t n = features.size();
        if (kept_->value.size() != n || std::memcmp(&kept_->weights, &weights, sizeof weights) != 0) {
            kept_->value.assign(n, 0.0);
            kept_->known.assign(n, 0);
            kept_->weights = weights;
        }
    }
    double density(uint32_t i) {
        if (kept_ && kept_->known[i] && !py::mirror_checking()) return kept_->value[i];
        if (!rows_) rows_.emplace(features_, weights_);
        const double d = rows_->density(i);
        if (kept_) {
            if (kept_->known[i]) py::check_mirror(std::memcmp(&d, &kept_->value[i], sizeof d) == 0, "a node's density");
            kept_->value[i] = d;
            kept_->known[i] = 1;
        }
        return d;
    }

private:
    const std::vector<const graph::NodeFeatures*>& features_;
    graph::Weights weights_;
    Repository::Densities* kept_;
    std::optional<graph::RowDensity> rows_;
};

nb::object graph_search(nb::handle self_obj, nb::object query, nb::object threshold_arg, nb::object limit_arg,
                        nb::object allowed_ids) {
    Repository& self = self_of(self_obj);
    nb::handle allowed = allowed_ids;

    nb::object profile = self_obj.attr("_generate_query_profile")(query);
    nb::object qvec = py::get_or(profile, "embedding");
    nb::object terms = py::get_or(profile, "terms");
    if (terms.is_none()) terms = nb::set();
    QueryVector q;
    const bool with_vector = !qvec.is_none() && truthy(qvec);
    if (with_vector) {
        check_vector(qvec, "embedding1");
        py::list_to_doubles(qvec, q.data);
    }

    NodeTable t;
    nb::object built;  // the built global graph whose index served
    std::vector<NodeScore> scored;
    bool indexed = false;
    std::optional<py::LockGuard> guard;
    std::optional<NodesLease> lease;
    nb::object nodes_only;
    std::vector<const graph::NodeFeatures*> features;
    if (rows_on_demand(self_obj, self)) {
        // Under the lock that a rebuild through concept_graph would hold.
        guard.emplace(self.lock);
        lease.emplace(self);
        nb::object records = py::snapshot(self.memories());
        bool made, unchanged;
        {
            py::GcPause pause;
            made = record_nodes(*lease, records, unchanged);
        }
        if (!unchanged) lease->densities = Repository::Densities();
        if (made) {
            nodes_only = lease->nodes;
            indexed = !with_vector;
            if (indexed) {
                record_scores(*lease, terms, allowed, t, scored);
            } else {
                record_table(*lease, terms, allowed, with_vector, t);
            }
            for (const auto& f : lease->feats) features.push_back(&f);
        } else {
            lease->nodes = nb::none();
            lease->sources.clear();
            lease->feats.clear();
            lease->forget_postings();
            lease->densities = Repository::Densities();
            nodes_only = node_graph(records);
            auto& g = nb::cast<graph::bind::ConceptGraph&>(nodes_only);
            native_table(g, terms, allowed, with_vector, t);
            for (auto& r : g.native_nodes()) {
                if (r.node->cache.features.vector_kind == graph::VectorKind::Bad) {
                    graph::bind::ConceptGraph::raise_vector_error(*r.node);
                }
                features.push_back(&r.node->cache.features);
            }
        }
    } else {
        nb::object graph = self_obj.attr("concept_graph");
        if (nb::isinstance<graph::bind::ConceptGraph>(graph)) {
            built = graph;
            auto& g = nb::cast<graph::bind::ConceptGraph&>(graph);
            indexed = indexed_scores(self, graph, g, terms, allowed, with_vector ? q.ref() : VecRef{}, t, scored);
            if (!indexed) native_table(g, terms, allowed, with_vector, t);
        } else {
            generic_table(graph.attr("nodes"), terms, allowed, with_vector, t);
        }
    }
    auto full_scores = [&](NodeTable& table, std::vector<NodeScore>& out) {
        score_nodes(table.terms, with_vector ? q.ref() : VecRef{}, table.spans.data(), table.spans_per_node,
                    table.vecs.data(), table.memoria.size(), table.mask.empty() ? nullptr : table.mask.data(), out);
    };
    if (!indexed) {
        full_scores(t, scored);
    } else if (py::mirror_checking()) {
        // The postings' scores against a pass over every node.
        NodeTable all;
        std::vector<NodeScore> want;
        if (lease && nodes_only.is_valid()) {
            record_table(*lease, terms, allowed, with_vector, all);
        } else {
            native_table(nb::cast<graph::bind::ConceptGraph&>(built), terms, allowed, with_vector, all);
        }
        full_scores(all, want);
        bool same = want.size() == scored.size();
        for (size_t k = 0; same && k < want.size(); ++k) {
            same = want[k].score == scored[k].score &&
                   all.memoria[want[k].node].ptr() == t.memoria[scored[k].node].ptr();
        }
        py::check_mirror(same, "a graph search's postings");
    }
    vector_cache().sweep();
    if (scored.empty()) {
        guard.reset();
        return embedding_search_hop(
            self_obj, 3,
            {{"query", query}, {"threshold", threshold_arg}, {"limit", limit_arg}, {"allowed_ids", allowed}});
    }

    std::vector<GraphHitInput> inputs;
    inputs.reserve(scored.size());
    for (const NodeScore& s : scored) {
        inputs.push_back(GraphHitInput{s.node, s.score, t.density[s.node], created_moment(t.memoria[s.node])});
    }
    GraphScoreWeights w{py::as_double(self.graph_weights.attr("score_concept_weight")),
                        py::as_double(self.graph_weights.attr("score_density_weight")),
                        py::as_double(self.graph_weights.attr("score_temporal_weight"))};
    const double threshold = PyFloat_AS_DOUBLE(threshold_arg.ptr());
    const int64_t limit = py::as_limit(limit_arg);
    const Now now = now_clock();
    if (nodes_only.is_valid()) {
        const graph::Weights& weights = nb::cast<graph::bind::ConceptGraph&>(self.concept_graph).weights;
        Repository::Densities* kept = lease && lease->nodes.is_valid() ? &lease->densities : nullptr;
        NodeDensity rows(features, weights, kept);
        keep_needed(inputs, t.n_terms, w, threshold, limit, now, 1, [&](const std::vector<uint32_t>& at) {
            for (uint32_t k : at) inputs[k].density = rows.density(inputs[k].node);
        });
    }
    auto hits = graph_hits(inputs, t.n_terms, w, threshold, limit, now);

    nb::list out;
    for (const GraphHit& h : hits) {
        nb::dict hit;
        hit["memoria"] = t.memoria[h.node];
        hit["similaridade"] = nb::float_(h.similarity);
        hit["concept_matches"] = nb::int_(h.score);
        hit["graph_density"] = nb::float_(h.density);
        hit["temporal_decay"] = nb::float_(h.recency);
        hit["method"] = "graph";
        out.append(hit);
    }
    return out;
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

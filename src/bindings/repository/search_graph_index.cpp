// The built global graph's concept index: which nodes hold each concept, so
// that a search without a query vector reads only the nodes of its terms.
#include "search_graph_parts.hpp"

#include <algorithm>
#include <memory>
#include <unordered_map>

namespace tolvane::repository::bind {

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

bool index_current(const GraphIndex& ix, nb::handle graph_obj, const graph::bind::ConceptGraph& g) {
    return ix.valid && ix.graph == graph_obj.ptr() && ix.nodes == g.nodes.ptr() &&
           dict_version(g.nodes.ptr()) == ix.version && ix.generation == g.generation;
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

}  // namespace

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

}  // namespace tolvane::repository::bind

// A search through the built global graph's concept postings: the nodes that
// share a query concept, found without reading every node's sets.
#include "search_graph_parts.hpp"

#include <algorithm>

namespace tolvane::repository::bind {

bool indexed_scores(Repository&, nb::handle, graph::bind::ConceptGraph& g, nb::handle terms, nb::handle allowed,
                    const VecRef& qvec, NodeTable& t, std::vector<NodeScore>& scored,
                    const graph::bind::WalkStamp& stamp, bool& settled) {
    settled = false;
    graph::bind::ConceptPostings::Use use(g);
    if (!use.ok()) return false;
    std::vector<graph::ConceptId> ids;
    for (nb::handle term : terms) {
        ++t.n_terms;
        const graph::ConceptId id = g.concept_id(term);
        if (id != graph::kNoConcept) ids.push_back(id);
    }
    auto give_up = [&] {
        t.n_terms = 0;
        return false;
    };
    // The host code the terms ran may have taken nodes out of the map and
    // freed them: the postings' nodes are borrowed only while it is unchanged.
    if (!use.current()) return give_up();
    const size_t n = use.size();
    // With a query vector every node in the scope is read: the scope first
    // (an allowed id's __eq__ may change any node), then the vectors of the
    // nodes in it.
    const bool with_vector = qvec.size != 0;
    bool vectors_settled = true, ids_plain = true;
    std::vector<uint8_t> mask;
    std::vector<graph::bind::ConceptGraph::NodeRef> refs;
    if (with_vector) {
        refs.resize(n);
        for (size_t i = 0; i < n; ++i) refs[i] = {nb::borrow(use.node_object(i)), &use.node(i)};
        if (!allowed.is_none()) {
            mask.assign(n, 0);
            for (size_t i = 0; i < n; ++i) mask[i] = allowed_node(allowed, refs[i].node->memoria, &ids_plain) ? 1 : 0;
        }
        vectors_settled = g.refresh(refs, true, mask.empty() ? nullptr : &mask, false);
        for (size_t i = 0; i < n; ++i) {
            if (!mask.empty() && !mask[i]) continue;
            if (g.features_of(*refs[i].node).vector_kind == graph::VectorKind::Bad) {
                graph::bind::ConceptGraph::raise_vector_error(*refs[i].node);
            }
        }
    }
    if (!use.current()) return give_up();
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<int32_t> count(n, 0);
    std::vector<uint32_t> hit;
    use.count(ids, count, hit);
    if (with_vector) {
        std::vector<VecRef> vecs(n);
        for (size_t i = 0; i < n; ++i) {
            if (!mask.empty() && !mask[i]) continue;
            const graph::NodeFeatures& f = g.features_of(use.node(i));
            if (f.has_vector()) vecs[i] = VecRef{f.vector.data(), f.vector.size(), f.norm};
        }
        std::vector<uint8_t> bonus;
        vector_bonus(qvec, vecs.data(), n, mask.empty() ? nullptr : mask.data(), bonus);
        for (size_t i = 0; i < n; ++i) {
            if (bonus[i] && count[i]++ == 0) hit.push_back(static_cast<uint32_t>(i));
        }
    }
    std::sort(hit.begin(), hit.end());
    std::vector<nb::object> nodes(hit.size());
    for (size_t k = 0; k < hit.size(); ++k) nodes[k] = nb::borrow(use.node_object(hit[k]));
    // From here on only the nodes held are read: an allowed id's __eq__ may
    // change anything.
    for (size_t k = 0; k < hit.size(); ++k) {
        graph::bind::GraphNode& node = *nb::inst_ptr<graph::bind::GraphNode>(nodes[k]);
        nb::object memoria = node.memoria;
        if (!mask.empty() ? !mask[hit[k]] : !allowed.is_none() && !allowed_node(allowed, memoria, &ids_plain)) continue;
        scored.push_back(NodeScore{static_cast<uint32_t>(t.memoria.size()), count[hit[k]]});
        t.keep.push_back(nodes[k]);
        t.memoria.push_back(memoria);
        t.density.push_back(node.density);
    }
    // Host code this search may have run since the postings were brought up
    // to date (a term's or an allowed id's __eq__, checking mode's reads)
    // matters only where the host holds some node's sets.
    const bool host_ran = use.watching() && (py::mirror_checking() || !g.lookup_is_plain(terms) ||
                                             (!allowed.is_none() && !(ids_plain && py::exact_set_of_exact_str(allowed))));
    settled = vectors_settled && use.unchanged_since(stamp, host_ran);
    return true;
}

}  // namespace tolvane::repository::bind

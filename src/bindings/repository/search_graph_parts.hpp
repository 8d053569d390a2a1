// What the graph search's files share:
//   search_graph.cpp        the query profile, the node tables, the scoring and
//                           the hits (graph_search)
//   search_graph_index.cpp  a search through the built global graph's concept
//                           postings (the graph keeps them)
//   search_graph_rows.cpp   a stale graph's nodes, made without node objects
#pragma once
#include "search.hpp"

#include <cstring>
#include <optional>
#include <vector>

#include "graph/graph_view.hpp"
#include "tolvane/graph/row_density.hpp"
#include "tolvane/repository/search_graph.hpp"

namespace tolvane::repository::bind {
namespace py = tolvane::py;

// What the scoring reads of each node, in node order, and what the hits
// read of the scored ones.
struct NodeTable : ScoreTable {
    std::vector<nb::object> keep;      // the nodes, alive while their data is read
    std::vector<nb::object> memoria;
    std::vector<double> density;
    size_t n_terms = 0;                // every query term, matchable or not
    std::vector<uint32_t> ids;         // generic nodes: their matched term ids
    std::vector<VectorBuffer> held;    // generic nodes: the cached buffers vecs point into
};

// Whether the record's id is in `allowed` (its __eq__ is host code). With
// `plain`, cleared when the lookup may have run host code beyond what
// py::exact_set_of_exact_str vouches for of `allowed`: a record that is not
// an exact dict, an id that is not an exact str.
bool allowed_node(nb::handle allowed, nb::handle memoria, bool* plain = nullptr);

// ---- search_graph_index.cpp
// The scored nodes of a search through the postings (with a query vector, the
// vectors of every node in scope are read as well): `t` gets the scored nodes
// alone (keep, memoria, density) and `scored` their positions in it, in node
// order. False when the postings cannot serve (a search
// started by host code during another, or the node map changed meanwhile):
// the caller reads every node instead. `settled`: whether the host code the
// search ran (an allowed id's __eq__, what a copy let go of) left every node
// as the search read it since `stamp`; if not, the search must begin again.
bool indexed_scores(Repository& self, nb::handle graph_obj, graph::bind::ConceptGraph& g, nb::handle terms,
                    nb::handle allowed, const VecRef& qvec, NodeTable& t, std::vector<NodeScore>& scored,
                    const graph::bind::WalkStamp& stamp, bool& settled);

// ---- search_graph_rows.cpp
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

// Whether a search over a stale global graph may make its nodes alone
// (record_nodes) instead of rebuilding the graph.
bool rows_on_demand(nb::handle self_obj, const Repository& self);
// Fills the leased nodes for `records` (a tuple); false when a record must go
// through the graph's own node code (node_graph). `unchanged`: every node
// stands as the last search left it.
bool record_nodes(NodesLease& made, nb::handle records, bool& unchanged);
// The nodes a rebuild would make from `records`, in a graph of their own.
nb::object node_graph(nb::handle records);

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

}  // namespace tolvane::repository::bind

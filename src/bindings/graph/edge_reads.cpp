// The edge set's reads: a node's weight sum and degree, the edges among the
// nodes a view keeps, and what the strongest path walks, from the store or
// from the host maps, whichever holds the edges (edge_set.cpp).
#include <cstring>
#include <limits>
#include <optional>

#include "tolvane/common/neumaier.hpp"

#include "graph/edge_set.hpp"

namespace tolvane::graph::bind {
using namespace tolvane::py;

// ---------------------------------------------------------------- reads
namespace {

// Every stored node's compensated weight sum and degree: one pass over the
// store serves every node, so it is made for all of them and kept until the
// store changes; edges only added since are added to the sums kept.
void update_sums(ConceptGraph& g) {
    const size_t n = g.node_list.size();
    bool whole = false;
    if (g.sums_version != g.store.version() || g.sums.size() != n) {
        if (g.sums_version != UINT64_MAX && g.sums_rewrites == g.store.rewrites() && g.sums.size() <= n &&
            g.sums_ids <= g.store.ids()) {
            g.store.extend_weight_sums(g.sums_ids, n, g.weights, g.sums, g.degree);
        } else {
            g.store.weight_sums(n, g.weights, nullptr, g.sums, g.degree);
            whole = true;
        }
        g.sums_version = g.store.version();
        g.sums_rewrites = g.store.rewrites();
        g.sums_ids = g.store.ids();
    }
    // Checking mode: sums kept or extended equal a whole pass (checked once
    // per state of the store).
    static const ConceptGraph* checked_graph = nullptr;
    static uint64_t checked_version = 0;
    if (whole || !mirror_checking() || (checked_graph == &g && checked_version == g.sums_version)) return;
    std::vector<NeumaierSum> sums;
    std::vector<uint32_t> degree;
    g.store.weight_sums(n, g.weights, nullptr, sums, degree);
    bool same = degree == g.degree && sums.size() == g.sums.size();
    for (size_t i = 0; same && i < n; ++i) {
        const double x = sums[i].result(), y = g.sums[i].result();
        same = std::memcmp(&x, &y, sizeof x) == 0;
    }
    check_mirror(same, "a graph's weight sums and degrees");
    checked_graph = &g;
    checked_version = g.sums_version;
}

}  // namespace

NodeWeights node_weights(GraphNode& n) {
    if (ConceptGraph* owner = n.graph) {
        // Held: leaving the store form lets go of nodes, whose records'
        // __del__ may drop the last other reference to the graph.
        nb::object owner_ref = owner->nodes_touched ? nb::find(*owner) : nb::object();
        if (stored(*owner) && n.graph == owner && n.index < owner->node_list.size() &&
            nb::inst_ptr<GraphNode>(owner->node_list[n.index]) == &n) {
            update_sums(*owner);
            return NodeWeights{owner->sums[n.index].result(), owner->degree[n.index]};
        }
    }
    const std::vector<double>& w = host_weights(n);
    return NodeWeights{neumaier_sum(w.begin(), w.end()), w.size()};
}

bool all_node_weights(ConceptGraph& g, std::vector<std::pair<GraphNode*, NodeWeights>>& out) {
    out.clear();
    // In the store form the values of `nodes` are the store's nodes, in order.
    if (!stored(g)) return false;
    update_sums(g);
    out.reserve(g.node_list.size());
    for (size_t i = 0; i < g.node_list.size(); ++i) {
        out.emplace_back(nb::inst_ptr<GraphNode>(g.node_list[i]), NodeWeights{g.sums[i].result(), g.degree[i]});
    }
    return true;
}

std::vector<EdgeItem> edges_between(ConceptGraph& g, const std::vector<nb::object>& kept) {
    std::vector<EdgeItem> out;
    if (stored(g)) {
        std::vector<int64_t> kept_at(g.node_list.size(), -1);
        std::vector<nb::object> ids(kept.size());
        for (size_t k = 0; k < kept.size(); ++k) {
            const int64_t at = store_index(g, kept[k]);
            if (at >= 0) kept_at[static_cast<size_t>(at)] = static_cast<int64_t>(k);
            ids[k] = node_of(kept[k]).session_id;
        }
        const EdgeStore& store = g.store;
        store.for_each([&](uint32_t e) {
            const int64_t ka = kept_at[store.first(e)], kb = kept_at[store.second(e)];
            if (ka < 0 || kb < 0) return;
            EdgeItem item;
            item.a = ids[static_cast<size_t>(ka)];
            item.b = ids[static_cast<size_t>(kb)];
            item.ka = static_cast<size_t>(ka);
            item.kb = static_cast<size_t>(kb);
            item.fields = store.fields(e, g.weights);
            item.weight = item.fields.weight;
            out.push_back(std::move(item));
        });
        return out;
    }
    // Kept node ids -> place in the kept order.
    nb::dict place;
    for (size_t k = 0; k < kept.size(); ++k) place[node_of(kept[k]).session_id] = nb::int_(k);
    // The edges as they are now, held: hashing a node id and reading a
    // foreign edge's weight are host code that may change the map.
    for (const auto& [key_ref, value_ref] : dict_items(g.edges)) {
        PyObject* key = key_ref.ptr();
        if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 2) continue;
        PyObject* a = PyTuple_GET_ITEM(key, 0);
        PyObject* b = PyTuple_GET_ITEM(key, 1);
        PyObject* ka = dict_item(place.ptr(), a);
        PyObject* kb = ka ? dict_item(place.ptr(), b) : nullptr;
        if (!ka || !kb) continue;
        EdgeItem item;
        item.a = nb::borrow(a);
        item.b = nb::borrow(b);
        item.ka = PyLong_AsSize_t(ka);
        item.kb = PyLong_AsSize_t(kb);
        item.object = value_ref;
        const GraphEdge* e = edge_ptr(value_ref);
        item.weight = e ? e->weight : as_double(nb::object(value_ref.attr("weight")).ptr());
        out.push_back(std::move(item));
    }
    return out;
}

// ---------------------------------------------------------------- the strongest path's view
namespace {

// The store: every node has its place (its number), and each node's edges
// are gathered once, in the order of its neighbour map. Ids are plain
// strings, so comparing them runs no host code.
class StorePaths final : public PathGraph {
public:
    StorePaths(ConceptGraph& g, uint32_t s, uint32_t t, nb::handle source, nb::handle target)
        : g_(g), s_(s), t_(t), source_(nb::borrow(source)), target_(nb::borrow(target)) {
        const EdgeStore& store = g.store;
        const size_t n = g.node_list.size();
        start_.assign(n + 1, 0);
        store.for_each([&](uint32_t e) {
            ++start_[store.first(e) + 1];
            ++start_[store.second(e) + 1];
        });
        for (size_t i = 0; i < n; ++i) start_[i + 1] += start_[i];
        adj_.resize(start_[n]);
        std::vector<size_t> fill(start_.begin(), start_.end() - 1);
        store.for_each([&](uint32_t e) {
            adj_[fill[store.first(e)]++] = e;
            adj_[fill[store.second(e)]++] = e;
        });
        ids_.resize(n);
        for (size_t i = 0; i < n; ++i) ids_[i] = nb::inst_ptr<GraphNode>(g.node_list[i])->session_id.ptr();
    }
    size_t source() override { return s_; }
    size_t target() override { return t_; }
    size_t places() const override { return ids_.size(); }
    bool less(size_t x, size_t y) override { return PyUnicode_Compare(ids_[x], ids_[y]) < 0; }
    void neighbours(size_t k, const std::function<void(size_t, double)>& relax) override {
        const EdgeStore& store = g_.store;
        for (size_t at = start_[k]; at < start_[k + 1]; ++at) {
            const uint32_t e = adj_[at];
            relax(store.first(e) == k ? store.second(e) : store.first(e), store.weight(e, g_.weights));
        }
    }
    // The ends as the caller gave them, the nodes between by their ids.
    nb::object id(size_t k) override {
        return k == s_ ? source_ : k == t_ ? target_ : nb::borrow(ids_[k]);
    }

private:
    ConceptGraph& g_;
    size_t s_, t_;
    nb::object source_, target_;
    std::vector<size_t> start_;
    std::vector<uint32_t> adj_;
    std::vector<PyObject*> ids_;
};

// The maps: ids met so far get a place, and a node's neighbours are read from
// its map when it is reached.
class MapPaths final : public PathGraph {
public:
    MapPaths(ConceptGraph& g, nb::handle source, nb::handle target) : g_(g) {
        s_ = place_of(source);
        t_ = place_of(target);
    }
    size_t source() override { return s_; }
    size_t target() override { return t_; }
    size_t places() const override { return ids_.size(); }
    bool less(size_t x, size_t y) override { return id_less(ids_[x].ptr(), ids_[y].ptr()); }
    void neighbours(size_t k, const std::function<void(size_t, double)>& relax) override {
        nb::object held = graph_node(g_, ids_[k].ptr());
        GraphNode& u = node_of(held);
        // A copy of the node's weights: hashing a neighbour's id is host code
        // that may change the node's own.
        std::optional<std::vector<double>> mirrored;
        if (mirror_valid(u)) mirrored = mirrored_weights(u);
        auto items = dict_items(u.neighbors);
        for (size_t idx = 0; idx < items.size(); ++idx) {
            auto& [v_id, entry] = items[idx];
            double w;
            if (mirrored) {
                w = (*mirrored)[idx];
            } else {
                nb::object wobj = get_or(entry, keys.weight, keys.zero);
                w = as_double(wobj.ptr());
            }
            relax(place_of(v_id), w);
        }
    }
    nb::object id(size_t k) override { return ids_[k]; }

private:
    size_t place_of(nb::handle id) {
        PyObject* p = dict_item(place_.ptr(), id.ptr());
        if (p) return PyLong_AsSize_t(p);
        const size_t k = ids_.size();
        place_[id] = nb::int_(k);
        ids_.push_back(nb::borrow(id));
        return k;
    }
    ConceptGraph& g_;
    nb::dict place_;
    std::vector<nb::object> ids_;
    size_t s_ = 0, t_ = 0;
};

}  // namespace

std::unique_ptr<PathGraph> path_graph(ConceptGraph& g, nb::handle source, nb::handle target) {
    if (stored(g)) {
        nb::object s_node = nb::borrow(dict_item(g.nodes.ptr(), source.ptr()));
        nb::object t_node = nb::borrow(dict_item(g.nodes.ptr(), target.ptr()));
        // The lookups may have run host code: the form is asked again.
        const int64_t s = stored(g) ? store_index(g, s_node) : -1;
        const int64_t t = g.in_store ? store_index(g, t_node) : -1;
        if (s >= 0 && t >= 0) {
            return std::make_unique<StorePaths>(g, static_cast<uint32_t>(s), static_cast<uint32_t>(t), source, target);
        }
        edges_to_maps(g);
    }
    return std::make_unique<MapPaths>(g, source, target);
}

}  // namespace tolvane::graph::bind

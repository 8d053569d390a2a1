// Views of a graph: the bounded export for display and the strongest path
// between two nodes.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <queue>

#include "tolvane/graph/measures.hpp"

#include "graph/graph.hpp"

namespace tolvane::graph::bind {
using namespace tolvane::py;

namespace {

// Lists holding `source`'s author/origin under the rule "none when absent,
// none or empty".
nb::object source_field(nb::handle memoria, PyObject* name) {
    // A source that is absent or falsy (None, an empty mapping) yields None without a lookup, so
    // the author and origin fields only come from a non-empty source.
    nb::object source = get_or(memoria, keys.source, Py_None);
    if (!truthy(source)) return nb::none();
    return get_or(source, name, Py_None);
}

// Copies the set into a new list and sorts it, so the export does not depend on set iteration
// order; a sort that fails, such as on items that cannot be compared, raises through check.
nb::object sorted_list(nb::handle set) {
    nb::object l = checked(PySequence_List(set.ptr()));
    check(PyList_Sort(l.ptr()));
    return l;
}

// The node entry of the export.
nb::dict node_entry(GraphNode& n, int64_t summary_chars) {
    nb::object summary = n.summary;
    // A missing summary exports as keys.empty; any other value must be a str before it is
    // shortened to summary_chars.
    if (summary.is_none()) {
        summary = nb::borrow(keys.empty);
    } else {
        check_arg(summary, "text", Kind::Str, false);
        summary = short_text(summary, summary_chars);
    }
    nb::dict d;
    d["id"] = n.session_id;
    d["summary"] = summary;
    d["created_at"] = n.created_at;
    d["tags"] = sorted_list(n.tags);
    d["entities"] = sorted_list(n.entities);
    d["density"] = round4(n.density);
    d["centrality"] = round4(n.centrality);
    d["superseded_by"] = get_or(n.memoria, keys.superseded_by, Py_None);
    d["valid_until"] = get_or(n.memoria, keys.valid_until, Py_None);
    d["author"] = source_field(n.memoria, keys.author);
    d["origin"] = source_field(n.memoria, keys.origin);
    return d;
}

// The edge entry of the export: the fields as read with the edge, or as the
// host's edge object holds them now.
nb::dict edge_entry(const EdgeItem& item) {
    nb::dict d;
    d["source"] = item.a;
    d["target"] = item.b;
    // With a host object, edge_ptr decides: a native edge is read directly, and a null result
    // falls to the attribute reads below with item.weight; without an object, the fields captured
    // with the edge are used.
    const GraphEdge* e = item.object.is_valid() ? edge_ptr(item.object) : &item.fields;
    if (e) {
        d["weight"] = round4(e->weight);
        d["shared_tags"] = e->shared_tags;
        d["shared_entities"] = e->shared_entities;
        d["shared_key_points"] = e->shared_key_points;
        d["embedding_similarity"] = round4(e->embedding_similarity);
    } else {
        d["weight"] = round4(item.weight);
        d["shared_tags"] = item.object.attr("shared_tags");
        d["shared_entities"] = item.object.attr("shared_entities");
        d["shared_key_points"] = item.object.attr("shared_key_points");
        d["embedding_similarity"] = round4(as_double(nb::object(item.object.attr("embedding_similarity")).ptr()));
    }
    return d;
}

// Marks the edges that either end nominates among its `per_node` strongest
// (weight descending, equal weights by the key ascending).
void nominate(std::vector<EdgeItem>& cands, size_t kept_nodes, size_t per_node) {
    // Each candidate is listed under both of its ends (ka and kb index the kept nodes), so an edge
    // survives if either end nominates it. For example, with per_node 1, A keeps A–B (0.9) over
    // A–C (0.5), but C's only edge is A–C, so both are kept.
    std::vector<std::vector<size_t>> lists(kept_nodes);
    for (size_t c = 0; c < cands.size(); ++c) {
        lists[cands[c].ka].push_back(c);
        lists[cands[c].kb].push_back(c);
    }
    for (auto& list : lists) {
        std::stable_sort(list.begin(), list.end(), [&](size_t x, size_t y) {
            const EdgeItem &p = cands[x], &q = cands[y];
            // Two real, unequal weights order heaviest first; NaN weights go after every number,
            // and equal or NaN pairs fall through to the ids.
            if (p.weight != q.weight && !std::isnan(p.weight) && !std::isnan(q.weight)) return p.weight > q.weight;
            if (std::isnan(p.weight) != std::isnan(q.weight)) return std::isnan(q.weight);
            // Ties compare the first id, then the second; stable_sort keeps candidate order for
            // pairs still equal.
            if (id_less(p.a.ptr(), q.a.ptr())) return true;
            if (id_less(q.a.ptr(), p.a.ptr())) return false;
            return id_less(p.b.ptr(), q.b.ptr());
        });
        const size_t take = std::min(list.size(), per_node);
        for (size_t k = 0; k < take; ++k) cands[list[k]].keep = true;
    }
}

}  // namespace

nb::object short_text(nb::handle text, int64_t limit) {
    Py_ssize_t len = PyUnicode_GET_LENGTH(text.ptr());
    // A limit of zero or less turns shortening off. For example, with limit 5 and 8 code points,
    // the first 4 are kept and keys.ellipsis is appended.
    if (limit <= 0 || len <= limit) return nb::borrow(text);
    nb::object head = checked(PyUnicode_Substring(text.ptr(), 0, static_cast<Py_ssize_t>(limit - 1)));
    return checked(PyUnicode_Concat(head.ptr(), keys.ellipsis));
}

bool id_less(PyObject* a, PyObject* b) {
    // Exact str pairs compare by code points without a Python call; other values use Python's <,
    // which may raise, and check turns -1 into that exception.
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) return PyUnicode_Compare(a, b) < 0;
    int r = PyObject_RichCompareBool(a, b, Py_LT);
    check(r);
    return r == 1;
}

nb::dict to_dict(ConceptGraph& g, int64_t max_nodes, int64_t max_edges_per_node, int64_t summary_chars) {
    auto items = dict_items(g.nodes);
    std::vector<double> score(items.size());
    std::vector<size_t> order(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        score[i] = node_of(items[i].second).centrality;
        order[i] = i;
    }
    order_desc(order, score);
    // max_nodes of zero or less keeps every node; otherwise the most central survive. For example,
    // 10 nodes with max_nodes 3 export 3 nodes with truncated true.
    if (max_nodes > 0 && static_cast<uint64_t>(max_nodes) < order.size()) order.resize(static_cast<size_t>(max_nodes));
    std::vector<nb::object> kept(order.size());
    for (size_t k = 0; k < order.size(); ++k) kept[k] = items[order[k]].second;

    // Only edges with both ends among the kept nodes become candidates.
    std::vector<EdgeItem> cands = edges_between(g, kept);
    // A per-node limit of zero or less keeps every candidate edge.
    if (max_edges_per_node > 0) {
        nominate(cands, kept.size(), static_cast<size_t>(max_edges_per_node));
    } else {
        for (EdgeItem& c : cands) c.keep = true;
    }
    nb::list node_entries;
    for (const nb::object& node : kept) node_entries.append(node_entry(node_of(node), summary_chars));
    nb::list edge_entries;
    for (const EdgeItem& c : cands) {
        if (c.keep) edge_entries.append(edge_entry(c));
    }
    nb::dict out;
    out["nodes"] = node_entries;
    out["edges"] = edge_entries;
    // Counts all nodes in the graph, before the cut.
    out["total_nodes"] = items.size();
    out["truncated"] = order.size() < items.size();
    return out;
}

// ---------------------------------------------------------------- strongest path
namespace {

// Dijkstra with 1 / weight as the distance, from place s until place t is
// popped: the smallest distance first, equal distances by the smaller id
// (`id_less` on places), a node relaxed only by a strictly shorter distance.
// neighbours(k, relax) calls relax(v, weight) for each neighbour of place k
// in the order of its neighbour map; it may add places (dist, pred and
// visited grow with them).
template <class IdLess, class Neighbours>
void strongest_search(size_t s, size_t t, std::vector<double>& dist, std::vector<int64_t>& pred,
                      std::vector<char>& visited, IdLess id_less, Neighbours neighbours) {
    struct Item {
        double d;
        size_t k;
    };
    // priority_queue pops the element that no other compares after, so this puts the smallest
    // distance on top and breaks ties by the smaller id.
    auto later = [&](const Item& x, const Item& y) {
        if (x.d != y.d) return x.d > y.d;
        return id_less(y.k, x.k);
    };
    std::priority_queue<Item, std::vector<Item>, decltype(later)> heap(later);
    dist[s] = 0.0;
    heap.push({0.0, s});
    while (!heap.empty()) {
        Item top = heap.top();
        heap.pop();
        // A place may be pushed several times as its distance improves; only the first pop is
        // final, and later ones are stale.
        if (visited[top.k]) continue;
        visited[top.k] = 1;
        // Once t is popped its distance cannot improve, so the search stops without exploring the
        // rest.
        if (top.k == t) break;
        neighbours(top.k, [&](size_t v, double w) {
            // Weights of zero or less are skipped, since 1 / w would be infinite or negative.
            // Strength adds up as reciprocals: two hops of 0.5 cost 4, which beats one hop of 0.2
            // at 5.
            if (w <= 0.0 || visited[v]) return;
            double nd = top.d + 1.0 / w;
            if (nd < dist[v]) {
                dist[v] = nd;
                pred[v] = static_cast<int64_t>(top.k);
                heap.push({nd, v});
            }
        });
    }
}

}  // namespace

nb::list shortest_path(ConceptGraph& g, nb::handle source, nb::handle target) {
    nb::list result;
    // PyDict_Contains returns -1 on error, such as an unhashable id, and check raises it; a
    // missing endpoint gives an empty list.
    int has_s = PyDict_Contains(g.nodes.ptr(), source.ptr());
    check(has_s);
    int has_t = PyDict_Contains(g.nodes.ptr(), target.ptr());
    check(has_t);
    if (!has_s || !has_t) return result;
    // A path from a node to itself is that node alone.
    if (equals(source, target)) {
        result.append(source);
        return result;
    }
    std::unique_ptr<PathGraph> graph = path_graph(g, source, target);
    PathGraph& pg = *graph;
    const size_t s = pg.source(), t = pg.target();
    // The vectors are sized to the places known now; the neighbour callback below grows all three
    // together when a new place appears.
    std::vector<double> dist(pg.places(), std::numeric_limits<double>::infinity());
    std::vector<int64_t> pred(pg.places(), -1);
    std::vector<char> visited(pg.places(), 0);
    strongest_search(
        s, t, dist, pred, visited, [&](size_t x, size_t y) { return pg.less(x, y); },
        [&](size_t k, auto&& relax) {
            pg.neighbours(k, [&](size_t v, double w) {
                if (v >= dist.size()) {
                    dist.resize(v + 1, std::numeric_limits<double>::infinity());
                    pred.resize(v + 1, -1);
                    visited.resize(v + 1, 0);
                }
                relax(v, w);
            });
        });
    // Since s != t here, an unset predecessor means t was never reached, so no path exists.
    if (pred[t] < 0) return result;
    std::vector<size_t> path{t};
    while (path.back() != s) path.push_back(static_cast<size_t>(pred[path.back()]));
    for (auto it = path.rbegin(); it != path.rend(); ++it) result.append(pg.id(*it));
    return result;
}

}  // namespace tolvane::graph::bind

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
    nb::object source = get_or(memoria, keys.source, Py_None);
    if (!truthy(source)) return nb::none();
    return get_or(source, name, Py_None);
}

nb::object sorted_list(nb::handle set) {
    nb::object l = checked(PySequence_List(set.ptr()));
    check(PyList_Sort(l.ptr()));
    return l;
}

bool key_less(PyObject* a, PyObject* b) {
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) return PyUnicode_Compare(a, b) < 0;
    int r = PyObject_RichCompareBool(a, b, Py_LT);
    check(r);
    return r == 1;
}

}  // namespace

nb::object short_text(nb::handle text, int64_t limit) {
    Py_ssize_t len = PyUnicode_GET_LENGTH(text.ptr());
    if (limit <= 0 || len <= limit) return nb::borrow(text);
    nb::object head = checked(PyUnicode_Substring(text.ptr(), 0, static_cast<Py_ssize_t>(limit - 1)));
    return checked(PyUnicode_Concat(head.ptr(), keys.ellipsis));
}

nb::dict to_dict(ConceptGraph& g, int64_t max_nodes, int64_t max_edges_per_node, int64_t summary_chars) {
    const bool native = is_native(g);
    auto items = dict_items(g.nodes);
    std::vector<double> score(items.size());
    std::vector<size_t> order(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        score[i] = node_of(items[i].second).centrality;
        order[i] = i;
    }
    order_desc(order, score);
    if (max_nodes > 0 && static_cast<uint64_t>(max_nodes) < order.size()) order.resize(static_cast<size_t>(max_nodes));

    // Kept node ids -> place in the kept order.
    nb::dict kept;
    for (size_t k = 0; k < order.size(); ++k) kept[node_of(items[order[k]].second).session_id] = nb::int_(k);

    struct Cand {
        nb::object key, edge;
        PyObject *a, *b;
        size_t ka, kb;
        double weight;
        bool keep;
        uint32_t id = EdgeStore::kNoEdge;  // native: the edge in the store, and
        uint32_t slot = 0;                 // its fields' place in `native_fields`
    };
    std::vector<Cand> cands;
    std::vector<nb::object> kept_ids;
    std::vector<GraphEdge> native_fields;
    if (native) {
        // The kept nodes' ids, held: building the node entries below runs host code.
        std::vector<int64_t> kept_at(g.node_list.size(), -1);
        for (size_t k = 0; k < order.size(); ++k) {
            int64_t at = native_index(g, items[order[k]].second);
            if (at >= 0) kept_at[static_cast<size_t>(at)] = static_cast<int64_t>(k);
            kept_ids.push_back(node_of(items[order[k]].second).session_id);
        }
        const EdgeStore& store = g.store;
        store.for_each([&](uint32_t e) {
            const int64_t ka = kept_at[store.first(e)], kb = kept_at[store.second(e)];
            if (ka < 0 || kb < 0) return;
            cands.push_back(Cand{nb::object(), nb::object(), kept_ids[static_cast<size_t>(ka)].ptr(),
                                 kept_ids[static_cast<size_t>(kb)].ptr(), static_cast<size_t>(ka),
                                 static_cast<size_t>(kb), store.weight(e, g.weights), max_edges_per_node <= 0, e});
        });
    } else {
        // The edges as they are now, held: hashing a node id and reading a
        // foreign edge's weight are host code that may change the map.
        for (const auto& [key_ref, value_ref] : dict_items(g.edges)) {
            PyObject* key = key_ref.ptr();
            PyObject* value = value_ref.ptr();
            if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 2) continue;
            PyObject* a = PyTuple_GET_ITEM(key, 0);
            PyObject* b = PyTuple_GET_ITEM(key, 1);
            PyObject* ka = dict_item(kept.ptr(), a);
            PyObject* kb = ka ? dict_item(kept.ptr(), b) : nullptr;
            if (!ka || !kb) continue;
            GraphEdge* e = edge_ptr(value);
            double w = e ? e->weight : as_double(nb::object(nb::handle(value).attr("weight")).ptr());
            cands.push_back(Cand{nb::borrow(key), nb::borrow(value), a, b, PyLong_AsSize_t(ka), PyLong_AsSize_t(kb),
                                 w, max_edges_per_node <= 0});
        }
    }
    if (max_edges_per_node > 0) {
        std::vector<std::vector<size_t>> lists(order.size());
        for (size_t c = 0; c < cands.size(); ++c) {
            lists[cands[c].ka].push_back(c);
            lists[cands[c].kb].push_back(c);
        }
        for (auto& list : lists) {
            std::stable_sort(list.begin(), list.end(), [&](size_t x, size_t y) {
                const Cand &p = cands[x], &q = cands[y];
                if (p.weight != q.weight && !std::isnan(p.weight) && !std::isnan(q.weight)) return p.weight > q.weight;
                if (std::isnan(p.weight) != std::isnan(q.weight)) return std::isnan(q.weight);
                if (key_less(p.a, q.a)) return true;
                if (key_less(q.a, p.a)) return false;
                return key_less(p.b, q.b);
            });
            size_t take = std::min(list.size(), static_cast<size_t>(max_edges_per_node));
            for (size_t k = 0; k < take; ++k) cands[list[k]].keep = true;
        }
    }

    if (native) {
        // What the kept edges show, read now: host code below may end native mode.
        for (Cand& c : cands) {
            if (!c.keep) continue;
            c.slot = static_cast<uint32_t>(native_fields.size());
            native_fields.push_back(edge_fields(g, c.id));
        }
    }

    nb::list node_entries;
    for (size_t k = 0; k < order.size(); ++k) {
        GraphNode& n = node_of(items[order[k]].second);
        nb::object summary = n.summary;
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
        node_entries.append(d);
    }
    nb::list edge_entries;
    for (Cand& c : cands) {
        if (!c.keep) continue;
        nb::dict d;
        d["source"] = nb::handle(c.a);
        d["target"] = nb::handle(c.b);
        const GraphEdge* e = c.id != EdgeStore::kNoEdge ? &native_fields[c.slot] : edge_ptr(c.edge);
        if (e) {
            d["weight"] = round4(e->weight);
            d["shared_tags"] = e->shared_tags;
            d["shared_entities"] = e->shared_entities;
            d["shared_key_points"] = e->shared_key_points;
            d["embedding_similarity"] = round4(e->embedding_similarity);
        } else {
            d["weight"] = round4(c.weight);
            d["shared_tags"] = c.edge.attr("shared_tags");
            d["shared_entities"] = c.edge.attr("shared_entities");
            d["shared_key_points"] = c.edge.attr("shared_key_points");
            d["embedding_similarity"] =
                round4(as_double(nb::object(c.edge.attr("embedding_similarity")).ptr()));
        }
        edge_entries.append(d);
    }
    nb::dict out;
    out["nodes"] = node_entries;
    out["edges"] = edge_entries;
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
        if (visited[top.k]) continue;
        visited[top.k] = 1;
        if (top.k == t) break;
        neighbours(top.k, [&](size_t v, double w) {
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

// The strongest path over the store: each node's edges gathered once (in the
// order of its neighbour map), then the same search as over the maps. Node
// ids are plain strings here, so comparing them runs no host code.
nb::list native_path(ConceptGraph& g, uint32_t s, uint32_t t, nb::handle source, nb::handle target) {
    const EdgeStore& store = g.store;
    const size_t n = g.node_list.size();
    std::vector<size_t> start(n + 1, 0);
    store.for_each([&](uint32_t e) {
        ++start[store.first(e) + 1];
        ++start[store.second(e) + 1];
    });
    for (size_t i = 0; i < n; ++i) start[i + 1] += start[i];
    std::vector<uint32_t> adj(start[n]);
    {
        std::vector<size_t> fill(start.begin(), start.end() - 1);
        store.for_each([&](uint32_t e) {
            adj[fill[store.first(e)]++] = e;
            adj[fill[store.second(e)]++] = e;
        });
    }
    std::vector<PyObject*> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = nb::inst_ptr<GraphNode>(g.node_list[i])->session_id.ptr();
    std::vector<double> dist(n, std::numeric_limits<double>::infinity());
    std::vector<int64_t> pred(n, -1);
    std::vector<char> visited(n, 0);
    strongest_search(
        s, t, dist, pred, visited, [&](size_t x, size_t y) { return PyUnicode_Compare(ids[x], ids[y]) < 0; },
        [&](size_t k, auto&& relax) {
            for (size_t at = start[k]; at < start[k + 1]; ++at) {
                const uint32_t e = adj[at];
                relax(store.first(e) == k ? store.second(e) : store.first(e), store.weight(e, g.weights));
            }
        });
    nb::list result;
    if (pred[t] < 0) return result;
    std::vector<uint32_t> path{t};
    while (path.back() != s) path.push_back(static_cast<uint32_t>(pred[path.back()]));
    // The ends as the caller gave them, the nodes between by their ids.
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        result.append(*it == s ? source : *it == t ? target : nb::handle(ids[*it]));
    }
    return result;
}

}  // namespace

nb::list shortest_path(ConceptGraph& g, nb::handle source, nb::handle target) {
    nb::list result;
    int has_s = PyDict_Contains(g.nodes.ptr(), source.ptr());
    check(has_s);
    int has_t = PyDict_Contains(g.nodes.ptr(), target.ptr());
    check(has_t);
    if (!has_s || !has_t) return result;
    if (equals(source, target)) {
        result.append(source);
        return result;
    }
    if (is_native(g)) {
        nb::object s_node = nb::borrow(dict_item(g.nodes.ptr(), source.ptr()));
        nb::object t_node = nb::borrow(dict_item(g.nodes.ptr(), target.ptr()));
        // The lookups may have run host code: the mode is asked again.
        int64_t s = is_native(g) ? native_index(g, s_node) : -1;
        int64_t t = g.native ? native_index(g, t_node) : -1;
        if (s >= 0 && t >= 0) return native_path(g, static_cast<uint32_t>(s), static_cast<uint32_t>(t), source, target);
        to_host(g);
    }
    // Ids met so far get a place; distance, predecessor and visited live in
    // arrays by that place.
    nb::dict place;
    std::vector<nb::object> ids;
    std::vector<double> dist;
    std::vector<int64_t> pred;
    std::vector<char> visited;
    auto place_of = [&](nb::handle id) -> size_t {
        PyObject* p = dict_item(place.ptr(), id.ptr());
        if (p) return PyLong_AsSize_t(p);
        size_t k = ids.size();
        place[id] = nb::int_(k);
        ids.push_back(nb::borrow(id));
        dist.push_back(std::numeric_limits<double>::infinity());
        pred.push_back(-1);
        visited.push_back(0);
        return k;
    };
    size_t s = place_of(source);
    size_t t = place_of(target);
    strongest_search(
        s, t, dist, pred, visited, [&](size_t x, size_t y) { return key_less(ids[x].ptr(), ids[y].ptr()); },
        [&](size_t k, auto&& relax) {
            nb::object held = graph_node(g, ids[k].ptr());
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
        });
    if (pred[t] < 0) return result;
    std::vector<size_t> path{t};
    while (path.back() != s) path.push_back(static_cast<size_t>(pred[path.back()]));
    for (auto it = path.rbegin(); it != path.rend(); ++it) result.append(ids[*it]);
    return result;
}

}  // namespace tolvane::graph::bind

// Linking records: a node per record, and the edges and shared neighbour
// entries between every pair, one record at a time or a whole batch at once.
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "tolvane/common/parallel.hpp"
#include "common/without_gil.hpp"

#include "common/node_features.hpp"
#include "graph/graph.hpp"

namespace tolvane::graph::bind {
using namespace tolvane::py;

namespace {

nb::object normalize_items() { return module_attr("tolvane.utils.text", "normalize_items"); }

bool is_list(const nb::object& o) { return PyList_CheckExact(o.ptr()); }

}  // namespace

// ---------------------------------------------------------------- unexposed fields
// A node's set that the host was never handed can change only through the
// node. The collector's introspection hands out objects without asking their
// holders (gc.get_objects, gc.get_referrers, gc.get_referents): each call
// raises an audit event, and at each every listed node counts as exposed.
// The hook goes in with the first listed node; where it cannot, no field
// counts as unexposed.
namespace {

std::unordered_set<GraphNode*>& listed_nodes() {
    static auto* s = new std::unordered_set<GraphNode*>();
    return *s;
}

constexpr const char* kProbe = "tolvane.graph.concept_graph.hooked";
bool g_probed = false;

int on_audit(const char* event, PyObject*, void*) {
    if (std::strncmp(event, "gc.get_", 7) != 0) {
        if (std::strcmp(event, kProbe) == 0) g_probed = true;
        return 0;
    }
    auto& listed = listed_nodes();
    // The hook runs no host code: expose() notes the node for its watch.
    for (GraphNode* n : listed) {
        n->listed = false;
        n->expose(kExposedAll);
    }
    listed.clear();
    return 0;
}

void unlist(GraphNode* n) { listed_nodes().erase(n); }

// Adding the hook runs the hooks already there (host code), which may refuse
// it without an error: it is added, and seen to work, before a node's sets
// are made.
bool audit_hooked() {
    static const bool hooked = [] {
        GraphNode::unlist = unlist;
        if (PySys_AddAuditHook(on_audit, nullptr) < 0 || PySys_Audit(kProbe, nullptr) < 0) PyErr_Clear();
        return g_probed;
    }();
    return hooked;
}

bool list_unexposed(GraphNode& n) {
    if (!audit_hooked()) return false;
    listed_nodes().insert(&n);
    n.listed = true;
    return true;
}

}  // namespace

// The record's node: the one already under its id, or a new one appended.
nb::object ensure_node(ConceptGraph& g, nb::handle memoria, nb::object& normalize, bool* created) {
    if (created) *created = false;
    check_arg(memoria, "memoria", Kind::Dict, false);
    PyObject* rec = memoria.ptr();
    PyObject* idp = dict_item(rec, keys.id);
    if (!idp) {
        PyErr_SetObject(PyExc_KeyError, keys.id);
        throw nb::python_error();
    }
    nb::object id = nb::borrow(idp);
    PyObject* existing = dict_item(g.nodes.ptr(), id.ptr());
    if (existing) return nb::borrow(existing);

    if (!normalize.is_valid()) normalize = normalize_items();
    audit_hooked();
    nb::object summary = get_or(memoria, keys.summary, keys.empty);
    nb::object created_at = get_or(memoria, keys.created_at, Py_None);
    nb::object sets[kCategories];
    PyObject* names[kCategories] = {keys.tags, keys.entities, keys.key_points};
    for (int c = 0; c < kCategories; ++c) {
        // Held: the normaliser is host code and may take the value from the record.
        nb::object v = nb::borrow(dict_item(rec, names[c]));
        sets[c] = node_concepts(normalize, v.ptr());
    }
    PyObject* emb = dict_item(rec, keys.embedding);
    nb::object embedding = emb ? nb::borrow(emb) : checked(PyList_New(0));
    nb::object node = new_node();
    GraphNode& n = *nb::inst_ptr<GraphNode>(node);

    // A set that only this node holds (the normaliser kept no reference, no
    // weak one either) can change only through the node; the record's own
    // vector list is the host's. From here until the node is listed no host
    // code runs (no allocation), so nothing gets hold of such a set unseen.
    uint8_t exposed = emb ? kExposedVector : 0;
    for (int c = 0; c < kCategories; ++c) {
        if (!set_held_alone(sets[c].ptr())) exposed |= static_cast<uint8_t>(1u << c);
    }
    if (exposed != kExposedAll && !list_unexposed(n)) exposed = kExposedAll;
    n.session_id = id;
    n.summary = summary;
    n.created_at = created_at;
    n.tags = sets[0];
    n.entities = sets[1];
    n.key_points = sets[2];
    n.embedding = embedding;
    n.memoria = nb::borrow(memoria);
    n.neighbors = nb::dict();
    n.cache.exposed = exposed;
    add_node(g, id, node);
    if (created) *created = true;
    return node;
}

// add_conversation: link the record's node with every other node, in node order.
nb::object add_conversation(ConceptGraph& g, nb::handle memoria) {
    nb::object normalize;
    bool created = false;
    nb::object node_obj = ensure_node(g, memoria, normalize, &created);
    GraphNode& N = *nb::inst_ptr<GraphNode>(node_obj);
    g.total_conversations = PyDict_GET_SIZE(g.nodes.ptr());
    NodeLinks links(g, node_obj, created);

    auto items = dict_items(g.nodes);
    g.features(N);
    const NodeFeatures& fN = N.cache.features;
    nb::object sid_ref = N.session_id;  // held: host code below may give the node another
    PyObject* sid = sid_ref.ptr();

    // Pairs are processed in chunks: each chunk's cosines are computed side by
    // side, then the chunk's updates are applied in node order.
    enum class Sim : uint8_t { Zero, Exact, BadSelf, BadOther };
    struct Pair {
        nb::handle key;
        GraphNode* other;
        int64_t shared[kCategories];
        Sim sim;
        double value;
    };
    constexpr size_t kChunk = 256;
    std::vector<Pair> pairs;
    std::vector<const double*> ptrs;
    std::vector<double> norms, out;
    pairs.reserve(kChunk);
    for (size_t start = 0; start < items.size(); start += kChunk) {
        size_t stop = std::min(items.size(), start + kChunk);
        pairs.clear();
        ptrs.clear();
        norms.clear();
        // The chunk's nodes brought up to date first: that may run host code
        // (an id's __eq__, an item's __hash__, an element's __float__), which
        // could make any node's features anew. Their features are read after.
        for (size_t k = start; k < stop; ++k) {
            PyObject* key = items[k].first.ptr();
            if (equals(key, sid)) continue;
            GraphNode& other = node_of(items[k].second);
            g.features(other);
            pairs.push_back(Pair{key, &other, {}, Sim::Zero, 0.0});
        }
        for (Pair& p : pairs) {
            GraphNode& other = *p.other;
            const NodeFeatures& fO = other.cache.features;
            for (int c = 0; c < kCategories; ++c) {
                p.shared[c] = static_cast<int64_t>(shared_count(fN.concepts[c], fO.concepts[c]));
            }
            // A vector that is none or no list counts as no vector; a list with
            // an element that is not a number fails as cosine_similarity does.
            if (is_list(N.embedding) && is_list(other.embedding)) {
                if (fN.vector_kind == VectorKind::Bad) {
                    p.sim = Sim::BadSelf;
                } else if (fO.vector_kind == VectorKind::Bad) {
                    p.sim = Sim::BadOther;
                } else if (!fN.vector.empty() && fN.vector.size() == fO.vector.size()) {
                    p.sim = Sim::Exact;
                    ptrs.push_back(fO.vector.data());
                    norms.push_back(fO.norm);
                }
            }
        }
        out.resize(ptrs.size());
        cosine_one_to_many(fN.vector.data(), fN.norm, ptrs.data(), norms.data(), ptrs.size(), fN.vector.size(),
                               out.data());
        // Host code ran above; nothing below runs any until the updates.
        links.begin_run();
        size_t e = 0;
        for (Pair& p : pairs) {
            if (p.sim == Sim::BadSelf) ConceptGraph::raise_vector_error(N);
            if (p.sim == Sim::BadOther) ConceptGraph::raise_vector_error(*p.other);
            double sim = p.sim == Sim::Exact ? out[e++] : 0.0;
            double w = edge_weight(g.weights, p.shared[0], p.shared[1], p.shared[2], sim);
            links.update(sid, p.key, *p.other, p.shared, sim, w);
        }
    }
    links.finish();
    return node_obj;
}

// add_conversations: every pair of the whole graph relinked at once.
nb::object add_conversations(ConceptGraph& g, nb::handle memorias) {
    check_arg(memorias, "memorias", Kind::List, false);
    nb::object normalize;
    nb::list result;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(memorias.ptr()); ++i) {
        nb::object rec = nb::borrow(PyList_GET_ITEM(memorias.ptr(), i));
        result.append(ensure_node(g, rec, normalize, nullptr));
    }
    g.total_conversations = PyDict_GET_SIZE(g.nodes.ptr());
    std::vector<ConceptGraph::NodeRef> L = g.native_nodes();

    for (auto& r : L) {
        if (r.node->cache.features.vector_kind == VectorKind::Bad) ConceptGraph::raise_vector_error(*r.node);
    }
    const Weights weights = g.weights;

    BatchLinks links(g, L);
    std::vector<const NodeFeatures*> feats;
    feats.reserve(L.size());
    for (auto& r : L) feats.push_back(&r.node->cache.features);
    BatchLinker linker(feats, weights, links.take_existing());
    linker.defer_similarities(links.defer(feats));
    // Rows on a few threads once there are enough of them to pay for it.
    const size_t threads = useful_threads(L.size(), 2048);
    {
        tolvane::py::WithoutGil release;
        linker.prepare();
    }

    std::vector<PairUpdate> updates;
    bool more = true;
    while (more) {
        updates.clear();
        {
            tolvane::py::WithoutGil release;
            more = linker.next(updates, 1 << 18, threads);
        }
        links.apply(updates);
    }
    if (mirror_checking()) links.check_deferred();
    return result;
}

}  // namespace tolvane::graph::bind

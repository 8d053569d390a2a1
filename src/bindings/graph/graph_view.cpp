// Native features of graph nodes: kept in each node, refreshed from its Python
// fields. Compiled into every module that reads graphs natively.
#include <algorithm>

#include "common/node_features.hpp"
#include "common/runtime.hpp"
#include "common/vector_mirror.hpp"
#include "graph/graph_view.hpp"
#include "tolvane/common/parallel.hpp"

namespace tolvane::graph::bind {

GraphNode* node_ptr(nb::handle h) {
    if (!h.is_valid() || !nb::isinstance<GraphNode>(h)) return nullptr;
    return nb::inst_ptr<GraphNode>(h);
}

bool ConceptGraph::lookup_is_plain(nb::handle terms) const {
    if (odd_concepts == generation) return false;
    PyObject* t = terms.ptr();
    if (PySet_CheckExact(t) || PyFrozenSet_CheckExact(t)) return py::exact_set_of_exact_str(terms);
    if (!PyList_CheckExact(t) && !PyTuple_CheckExact(t)) return false;
    PyObject* const* items = PySequence_Fast_ITEMS(t);
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(t); ++i) {
        if (!PyUnicode_CheckExact(items[i])) return false;
    }
    return true;
}

ConceptId ConceptGraph::concept_id(nb::handle item) const {
    // Held: the item's __hash__ or __eq__ may clear the graph, which lets go
    // of its map in the middle of the lookup.
    nb::object map = interned;
    nb::object v = py::dict_get(map, item);
    if (!v.is_valid()) return kNoConcept;
    return static_cast<ConceptId>(PyLong_AsUnsignedLong(v.ptr()));
}

bool ConceptGraph::refresh_concepts(GraphNode& node) {
    NodeCache& c = node.cache;
    bool fresh = c.generation == generation;
    for (int k = 0; fresh && k < kCategories; ++k) fresh = c.concept_sources[k].same(node.field(k)->ptr());
    if (!fresh) {
        const bool again = c.generation == generation;
        c.generation = 0;
        // The map and generation of this refresh, held: an item's __hash__ or
        // __eq__, or the field's own __iter__, may clear the graph meanwhile,
        // which lets go of the map and starts a new generation. The ids read
        // from the old map then belong to the old generation, and the node is
        // read anew at its next use.
        const uint64_t gen = generation;
        nb::object map = interned;
        for (int k = 0; k < kCategories; ++k) {
            // The snapshot is taken before the copy is made from what it
            // holds: a change made meanwhile by host code shows at next use.
            // Both are made aside and put in place together, and what they
            // replace goes last: host code run meanwhile (an item's __hash__,
            // a dropped item's __del__) may refresh this very node.
            nb::object field = *node.field(k);
            py::Snapshot source;
            source.take(field, again && c.concept_sources[k].seen(field.ptr()));
            std::vector<ConceptId> ids;
            bool odd = false;
            py::concept_ids(map.ptr(), field.ptr(), ids, &odd);
            if (odd) odd_concepts = gen;
            std::swap(c.concept_sources[k], source);
            c.features.concepts[k].swap(ids);
        }
        c.generation = gen;
        ++c.concept_reads;
        return true;
    }
    if (py::mirror_checking()) {
        std::vector<ConceptId> now;
        const uint64_t gen = generation;
        nb::object map = interned;
        for (int k = 0; k < kCategories; ++k) {
            bool odd = false;
            nb::object field = *node.field(k);
            py::concept_ids(map.ptr(), field.ptr(), now, &odd);
            if (odd) odd_concepts = gen;
            // A clear() run by the items has made every node's ids stale.
            if (gen != generation) break;
            py::check_mirror(now == c.features.concepts[k], "a graph node's concepts");
        }
    }
    return false;
}

const NodeFeatures& ConceptGraph::features(GraphNode& node, int vector_same) {
    refresh_concepts(node);
    refresh_vector(node, vector_same);
    return node.cache.features;
}

namespace {
// Whether the node's vector still describes `emb`: numbers the vector mirror
// gave for the list are asked of the mirror (which holds the elements of a
// list of exact floats itself), anything else goes by the node's own
// snapshot. Reads only; `at` gets the mirror's entry that vouches, if one
// does (see VectorMirror::touch).
bool vector_stands(const NodeCache& c, PyObject* emb, uint32_t* at = nullptr) noexcept {
    if (c.features.vector.buffer() && c.vector_source.seen(emb)) {
        return py::vector_mirror().serving(emb, at) == c.features.vector.buffer().get();
    }
    return c.vector_source.same(emb);
}

// Whether reading `emb` anew runs no host code: an exact list of exact floats
// and ints (whose conversions are the interpreter's own), replacing a copy
// whose snapshot held nothing (so nothing is let go).
bool plain_vector(PyObject* emb, const py::Snapshot& old) noexcept {
    if (old.object() || old.items() || !PyList_CheckExact(emb)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(emb); ++i) {
        PyObject* x = PyList_GET_ITEM(emb, i);
        if (!PyFloat_CheckExact(x) && !PyLong_CheckExact(x)) return false;
    }
    return true;
}
}  // namespace

bool ConceptGraph::refresh_vector(GraphNode& node, int vector_same) {
    NodeCache& c = node.cache;
    nb::object emb = node.embedding;
    if (vector_same < 0) vector_same = vector_stands(c, emb.ptr()) ? 1 : 0;
    if (!vector_same) {
        const bool host_free = plain_vector(emb.ptr(), c.vector_source);
        // Made aside and put in place together, as the concepts are. A list
        // of exact floats is only noted: the vector mirror vouches for it.
        py::Snapshot source;
        const bool floats = PyList_CheckExact(emb.ptr()) && py::exact_floats(emb.ptr());
        source.take(emb, c.vector_source.seen(emb.ptr()) && !floats);
        NodeFeatures made;
        py::vector_features(emb.ptr(), made);
        std::swap(c.vector_source, source);
        NodeFeatures& f = c.features;
        f.vector.swap(made.vector);
        f.sq_norm = made.sq_norm;
        f.norm = made.norm;
        f.vector_kind = made.vector_kind;
        return !host_free;
    }
    if (py::mirror_checking()) {
        NodeFeatures now;
        py::vector_features(emb.ptr(), now, true);
        py::check_mirror(now.vector_kind == c.features.vector_kind && py::same_doubles(now.vector, c.features.vector),
                         "a graph node's embedding");
    }
    return false;
}

std::vector<ConceptGraph::NodeRef> ConceptGraph::node_refs() {
    std::vector<NodeRef> out;
    out.reserve(static_cast<size_t>(PyDict_GET_SIZE(nodes.ptr())));
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(nodes.ptr(), &pos, &key, &value)) {
        GraphNode* n = node_ptr(value);
        if (!n) {
            PyErr_Format(PyExc_TypeError, "nodes must hold GraphNode values, got %.200s", Py_TYPE(value)->tp_name);
            throw nb::python_error();
        }
        out.push_back(NodeRef{nb::borrow(value), n});
    }
    return out;
}

bool ConceptGraph::refresh(const std::vector<NodeRef>& refs, bool vectors, const std::vector<uint8_t>* only,
                           bool concepts) {
    auto wanted = [&](size_t i) { return !only || (*only)[i]; };
    // Concept sets first: reading them may run host code (an item's __hash__
    // or __eq__), which could edit any node's vector.
    for (size_t i = 0; concepts && i < refs.size(); ++i) {
        if (wanted(i)) refresh_concepts(*refs[i].node);
    }
    if (!vectors) return true;
    // The vectors' checks run side by side, on a few threads for a large
    // graph (pure memory reads while this thread holds the interpreter lock);
    // the copies are then brought up to date here, one node at a time.
    std::vector<PyObject*> lists(refs.size(), nullptr);
    size_t elements = 0;
    for (size_t i = 0; i < refs.size(); ++i) {
        if (!wanted(i)) continue;
        lists[i] = refs[i].node->embedding.ptr();
        elements += PyList_CheckExact(lists[i]) ? static_cast<size_t>(PyList_GET_SIZE(lists[i])) : 16;
    }
    std::vector<uint8_t> verdicts(refs.size(), 0);
    std::vector<uint32_t> entries(refs.size(), py::VectorMirror::kNoEntry);
    const size_t threads = std::min<size_t>(8, tolvane::useful_threads(elements, size_t{1} << 17));
    tolvane::run_parallel(threads, [&](size_t t) {
        const size_t n = refs.size(), end = n * (t + 1) / threads;
        for (size_t i = n * t / threads; i < end; ++i) {
            if (i + 1 < end && lists[i + 1]) py::prefetch_elements(lists[i + 1]);
            if (lists[i]) verdicts[i] = vector_stands(refs[i].node->cache, lists[i], &entries[i]) ? 1 : 0;
        }
    });
    // The mirror's copies the nodes share are in use: a sweep must keep them.
    py::vector_mirror().touch(entries);
    // Reading a vector anew may run host code (an element's __float__), which
    // could edit a later vector: from then on each is checked when it comes.
    // It could as well edit one already brought up to date, which only a
    // walk begun anew reads again: the verdict says whether it ran.
    // Checking mode reads a vector that stands anew, which may run host code
    // too.
    const bool checking = py::mirror_checking();
    bool host_ran = false, changed = false;
    for (size_t i = 0; i < refs.size(); ++i) {
        if (!wanted(i)) continue;
        const int verdict = changed ? -1 : verdicts[i];
        host_ran = refresh_vector(*refs[i].node, verdict) || host_ran;
        changed = changed || verdict != 1 || checking;
    }
    return !host_ran;
}

bool ConceptGraph::unchanged_since(const Stamp& s, const std::vector<NodeRef>& refs,
                                   const std::vector<uint8_t>* only) const {
    if (nodes.ptr() != s.nodes || generation != s.generation || py::node_edits() != s.edits) return false;
    if (s.version == 0 || nodes_version != s.version) {
        // An unversioned map is compared node by node.
        if (s.version != 0 || nodes_version != 0 || static_cast<size_t>(PyDict_GET_SIZE(nodes.ptr())) != refs.size()) {
            return false;
        }
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        for (size_t i = 0; PyDict_Next(nodes.ptr(), &pos, &key, &value); ++i) {
            if (value != refs[i].object.ptr()) return false;
        }
    }
    constexpr uint8_t kConcepts = (1u << kCategories) - 1;
    for (size_t i = 0; i < refs.size(); ++i) {
        if (only && !(*only)[i]) continue;
        GraphNode& node = *refs[i].node;
        const NodeCache& c = node.cache;
        if (!(c.exposed & kConcepts)) continue;  // changed only through its setters, which count
        if (c.generation != generation) return false;
        for (int k = 0; k < kCategories; ++k) {
            if (!c.concept_sources[k].same(node.field(k)->ptr())) return false;
        }
    }
    return true;
}

std::vector<ConceptGraph::NodeRef> ConceptGraph::native_nodes(bool vectors) {
    std::vector<NodeRef> out = node_refs();
    refresh(out, vectors, nullptr);
    return out;
}

void ConceptGraph::raise_vector_error(GraphNode& node) {
    std::vector<double> tmp;
    tolvane::py::list_to_doubles(node.embedding, tmp);  // raises the element's own error
    node.cache.vector_source.reset();
    throw nb::type_error("embedding holds an element that is not a number");
}

// ---------------------------------------------------------------- concept postings
namespace {

constexpr uint8_t kConceptBits = (1u << kCategories) - 1;

}  // namespace

bool ConceptPostings::current(const ConceptGraph& g) const {
    return valid_ && nodes_ == g.nodes.ptr() && g.nodes_version != 0 && version_ == g.nodes_version &&
           generation_ == g.generation;
}

void ConceptPostings::post(uint32_t at, const std::vector<ConceptId>& ids, bool add) {
    for (ConceptId id : ids) {
        if (id >= postings_.size()) postings_.resize(static_cast<size_t>(id) + 1);
        auto& list = postings_[id];
        auto it = std::lower_bound(list.begin(), list.end(), at);
        if (add && (it == list.end() || *it != at)) list.insert(it, at);
        if (!add && it != list.end() && *it == at) list.erase(it);
    }
}

// Gives the node the next place and puts the watch on it. A node already
// watched by other postings reports to both from now on, as one whose sets
// are all held.
void ConceptPostings::place(GraphNode* node, PyObject* object) {
    auto& w = node->cache.watch;
    if (w != watch_) {
        if (w) node->expose(kExposedAll);
        w = watch_;
    }
    const auto at = static_cast<uint32_t>(node_.size());
    node_.push_back(node);
    object_.push_back(object);
    position_.emplace(node, at);
    concepts_.emplace_back();
    reads_.push_back(0);
    is_watched_.push_back(0);
}

void ConceptPostings::appended(uint64_t before, uint64_t after, GraphNode* node, PyObject* object) {
    if (!valid_ || busy_ || version_ != before) return;
    // Posted at the next use: reading its sets may run host code.
    place(node, object);
    ++pending_;
    version_ = after;
}

// Makes the postings of `g`'s nodes; false when host code run meanwhile
// changed the node map.
bool ConceptPostings::build(ConceptGraph& g) {
    valid_ = false;
    if (g.nodes_version == 0) return false;
    PyObject* nodes = g.nodes.ptr();
    const uint64_t version = g.nodes_version;
    const uint64_t generation = g.generation;
    auto refs = g.node_refs();
    node_.clear();
    object_.clear();
    position_.clear();
    position_.reserve(refs.size());
    concepts_.clear();
    reads_.clear();
    is_watched_.clear();
    watched_.clear();
    postings_.clear();
    pending_ = 0;
    // The watch goes on first, so that a set handed out while host code runs
    // below is reported.
    for (auto& r : refs) place(r.node, r.object.ptr());
    watch_->handed.clear();
    g.refresh(refs, false, nullptr);
    if (g.nodes.ptr() != nodes || g.nodes_version != version || g.generation != generation) return false;
    for (size_t i = 0; i < node_.size(); ++i) {
        const auto at = static_cast<uint32_t>(i);
        py::concept_union(node_[i]->cache.features, concepts_[i]);
        reads_[i] = node_[i]->cache.concept_reads;
        for (ConceptId id : concepts_[i]) {
            if (id >= postings_.size()) postings_.resize(static_cast<size_t>(id) + 1);
            postings_[id].push_back(at);
        }
        if (node_[i]->cache.exposed & kConceptBits) {
            watched_.push_back(at);
            is_watched_[i] = 1;
        }
    }
    nodes_ = nodes;
    version_ = version;
    generation_ = generation;
    valid_ = true;
    return true;
}

// Posts the nodes the graph appended since the last use.
void ConceptPostings::post_pending(ConceptGraph& g) {
    const size_t from = node_.size() - pending_;
    pending_ = 0;
    std::vector<ConceptGraph::NodeRef> refs;
    for (size_t i = from; i < node_.size(); ++i) refs.push_back({nb::borrow(object_[i]), node_[i]});
    g.refresh(refs, false, nullptr);
    for (size_t i = from; i < node_.size(); ++i) {
        const auto at = static_cast<uint32_t>(i);
        py::concept_union(node_[i]->cache.features, concepts_[i]);
        reads_[i] = node_[i]->cache.concept_reads;
        post(at, concepts_[i], true);
        if (node_[i]->cache.exposed & kConceptBits) {
            watched_.push_back(at);
            is_watched_[i] = 1;
        }
    }
}

// Brings the postings of the nodes whose sets the host may hold up to date.
// Reading a set may run host code (an item's __hash__ or __eq__): the nodes
// read are held; the caller asks current() afterwards.
bool ConceptPostings::check_watched(ConceptGraph& g) {
    const uint64_t edits = py::node_edits();
    // The nodes reported since the last use are checked from now on.
    for (const GraphNode* h : watch_->handed) {
        auto it = position_.find(h);
        if (it == position_.end() || is_watched_[it->second] || !(h->cache.exposed & kConceptBits)) continue;
        watched_.push_back(it->second);
        is_watched_[it->second] = 1;
    }
    watch_->handed.clear();
    const bool checking = py::mirror_checking();
    const size_t n = node_.size();
    std::vector<nb::object> held;
    held.reserve(checking ? n : watched_.size());
    if (checking) {
        for (size_t i = 0; i < n; ++i) held.push_back(nb::borrow(object_[i]));
    } else {
        for (uint32_t at : watched_) held.push_back(nb::borrow(object_[at]));
    }
    // The watched nodes' sets are first compared with their snapshots side by
    // side (pure memory reads); only the nodes whose sets changed are read.
    const std::vector<uint32_t> watched = watched_;
    std::vector<uint8_t> fresh(watched.size(), 0);
    if (!checking) {
        constexpr int kC = kCategories;
        std::vector<PyObject*> fields(watched.size() * kC);
        std::vector<const py::Snapshot*> sources(watched.size() * kC);
        for (size_t w = 0; w < watched.size(); ++w) {
            GraphNode& node = *node_[watched[w]];
            for (int k = 0; k < kC; ++k) {
                fields[w * kC + k] = node.field(k)->ptr();
                sources[w * kC + k] = &node.cache.concept_sources[k];
            }
        }
        std::vector<uint8_t> same(fields.size(), 0);
        py::same_many(fields.data(), sources.data(), fields.size(), same.data(), 0);
        for (size_t w = 0; w < watched.size(); ++w) {
            fresh[w] = node_[watched[w]]->cache.generation == g.generation && same[w * kC] && same[w * kC + 1] &&
                       same[w * kC + 2];
        }
    }
    // Reading a set anew may run host code, which could edit a set judged
    // unchanged: from then on each is checked when it comes.
    std::vector<ConceptId> now;
    bool host_ran = false, read = false;
    for (size_t w = 0; w < watched.size(); ++w) {
        if (fresh[w] && !host_ran) continue;
        host_ran = host_ran || !fresh[w];
        const uint32_t at = watched[w];
        read = g.refresh_concepts(*node_[at]) || read;
        py::concept_union(node_[at]->cache.features, now);
        reads_[at] = node_[at]->cache.concept_reads;
        if (now != concepts_[at]) {
            post(at, concepts_[at], false);
            post(at, now, true);
            concepts_[at] = now;
        }
    }
    if (checking) {
        for (size_t i = 0; i < n; ++i) {
            // Host code run meanwhile changed a node or the map: the search
            // begins again (Use::unchanged_since), and the nodes it changed
            // are checked then.
            if (!current(g) || py::node_edits() != edits) break;
            if (is_watched_[i]) continue;
            g.refresh_concepts(*node_[i]);
            py::concept_union(node_[i]->cache.features, now);
            py::check_mirror(now == concepts_[i], "a graph node's concepts in the search index");
            reads_[i] = node_[i]->cache.concept_reads;
        }
    }
    // Checking mode reads every set anew (an item's __hash__ is host code).
    return read || checking;
}

ConceptPostings::Use::Use(ConceptGraph& g) : g_(g) {
    if (!g.postings) g.postings = std::make_shared<ConceptPostings>();
    p_ = g.postings;
    ConceptPostings& p = *p_;
    if (!p.watch_) p.watch_ = std::make_shared<NodeWatch>();
    if (p.busy_) return;
    p.busy_ = true;
    mine_ = true;
    if (!p.current(g)) {
        host_ran_ = true;
        if (!p.build(g)) return;
    }
    if (p.pending_) {
        host_ran_ = true;
        p.post_pending(g);
    }
    host_ran_ = p.check_watched(g) || host_ran_;
    ok_ = true;
}

ConceptPostings::Use::~Use() {
    if (mine_) p_->busy_ = false;
}

bool ConceptPostings::Use::current() const { return p_->current(g_); }

bool ConceptPostings::Use::unchanged_since(const WalkStamp& s, bool host_ran) const {
    const ConceptPostings& p = *p_;
    if (!p.current(g_) || g_.nodes.ptr() != s.nodes || g_.nodes_version != s.version ||
        g_.generation != s.generation || py::node_edits() != s.edits) {
        return false;
    }
    // Without host code nothing but this search read the nodes meanwhile.
    if (!host_ran && !host_ran_) return true;
    // The other nodes' sets change only through their setters, which count.
    // A watched node's copy may have been made anew by another reader
    // meanwhile (a search run by host code): it must still be the one posted.
    for (uint32_t at : p.watched_) {
        GraphNode& node = *p.node_[at];
        if (node.cache.generation != g_.generation || node.cache.concept_reads != p.reads_[at]) return false;
        for (int k = 0; k < kCategories; ++k) {
            if (!node.cache.concept_sources[k].same(node.field(k)->ptr())) return false;
        }
    }
    return true;
}

bool ConceptPostings::Use::watching() const { return !p_->watched_.empty();
}
size_t ConceptPostings::Use::size() const { return p_->node_.size(); }
PyObject* ConceptPostings::Use::node_object(size_t place) const { return p_->object_[place]; }
GraphNode& ConceptPostings::Use::node(size_t place) const { return *p_->node_[place]; }

void ConceptPostings::Use::count(const std::vector<ConceptId>& ids, std::vector<int32_t>& score,
                                 std::vector<uint32_t>& hit) const {
    const auto& postings = p_->postings_;
    for (ConceptId id : ids) {
        if (id >= postings.size()) continue;
        for (uint32_t at : postings[id]) {
            if (score[at]++ == 0) hit.push_back(at);
        }
    }
}

bool ConceptGraph::stored_neighbor_ids(GraphNode& node, std::vector<nb::object>& out) {
    out.clear();
    if (!in_store || nodes_touched || node.graph != this || node.index >= node_list.size() ||
        nb::inst_ptr<GraphNode>(node_list[node.index]) != &node) {
        return false;
    }
    const uint32_t self = node.index;
    auto other = [&](uint32_t e) {
        const uint32_t a = store.first(e), b = store.second(e);
        return nb::inst_ptr<GraphNode>(node_list[a == self ? b : a])->session_id;
    };
    if (last_add.node == self && last_add.version == store.version()) {
        // A node just added: its edges are the ones that add made.
        for (uint32_t e = last_add.from; e < last_add.to; ++e) out.push_back(other(e));
        if (py::mirror_checking()) {
            std::vector<uint32_t> made(last_add.to - last_add.from);
            for (uint32_t e = last_add.from; e < last_add.to; ++e) made[e - last_add.from] = e;
            py::check_mirror(made == store.edges_of(self), "a graph's edges of its last added node");
        }
    } else {
        for (uint32_t e : store.edges_of(self)) out.push_back(other(e));
    }
    return true;
}

std::vector<nb::object> neighbor_ids(nb::handle graph, nb::handle node) {
    std::vector<nb::object> out;
    GraphNode* n = node_ptr(node);
    if (n && nb::isinstance<ConceptGraph>(graph) && nb::cast<ConceptGraph&>(graph).stored_neighbor_ids(*n, out)) {
        return out;
    }
    for (nb::handle k : node.attr("neighbors")) out.push_back(nb::borrow(k));
    return out;
}

}  // namespace tolvane::graph::bind

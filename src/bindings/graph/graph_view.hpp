// The bound classes of tolvane.graph.concept_graph, shared with every module
// that reads a graph natively.
//
// Another module of the `tolvane` NB_DOMAIN reaches the native state of a graph
// that Python hands it:
//
//     #include "graph/graph_view.hpp"          // and compile graph_view.cpp in
//     auto& g = nb::cast<tolvane::graph::bind::ConceptGraph&>(graph_obj);
//     for (auto& ref : g.native_nodes()) {
//         const tolvane::graph::NodeFeatures& f = ConceptGraph::features_of(*ref.node);  // fresh
//         ...  // f.concepts[kTags], f.vector, f.norm, ref.node->density, ->memoria
//     }
//     ConceptId id = g.concept_id(term);  // kNoConcept: no node holds the term
//
// and the graph's concept postings (ConceptPostings::Use): the nodes that hold
// each concept, for a search that reads only the nodes of its terms.
//
// The Python-visible fields stay the truth: a node's features are native copies
// under the host library's one mirror rule (common/mirror.hpp), so a set or a
// vector replaced, or edited in place, is seen at the next read.
#pragma once
#include <nanobind/nanobind.h>

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/mirror.hpp"
#include "tolvane/graph/edge_store.hpp"
#include "tolvane/graph/features.hpp"
#include "tolvane/graph/linker.hpp"

namespace tolvane::graph::bind {
namespace nb = nanobind;

struct GraphNode;

// Nodes whose concept sets or vector the host was handed since a reader last
// looked (identity only, never dereferenced by the watch itself). A reader
// that keeps what it derived from many nodes (the repository's graph search)
// puts its watch on them and then re-reads only the nodes reported here.
struct NodeWatch {
    std::vector<const GraphNode*> handed;
};

// Bits of NodeCache::exposed: one per concept category, and the vector.
inline constexpr uint8_t kExposedVector = 1u << kCategories;
inline constexpr uint8_t kExposedAll = (1u << (kCategories + 1)) - 1;

struct NodeCache {
    uint64_t generation = 0;  // graph generation of the concept ids; 0: none
    uint32_t concept_reads = 0;  // counts the times the concept ids were made anew
    tolvane::py::Snapshot concept_sources[kCategories];  // what features.concepts were made from
    tolvane::py::Snapshot vector_source;                 // what features.vector was made from
    NodeFeatures features;
    // The "weight" of each entry of `neighbors`, in its order. Valid while
    // `weights_of` is the node's neighbour map and the graph module has seen no
    // change to that map or its entries from outside (concept_graph.cpp).
    PyObject* weights_of = nullptr;
    uint64_t weights_stamp = 0;
    std::vector<double> weights;
    // The fields the host may hold and so edit in place (kExposed* bits). A
    // set the graph made itself and never handed out can only change through
    // the node's own setters, which report it; a node made by the host has
    // every field exposed.
    uint8_t exposed = kExposedAll;
    std::shared_ptr<NodeWatch> watch;
};

class ConceptGraph;

// Where a walk over a graph's nodes began: the node map (identity only), its
// version, the graph's generation and the count of node edits
// (common/mirror.hpp).
struct WalkStamp {
    PyObject* nodes;
    uint64_t version, generation, edits;
};

// The graph's concept postings: for each interned concept, the places (in the
// order of `nodes`) of the nodes whose sets hold it. They serve while `nodes`
// stands at the version they were made or kept at (ConceptGraph::nodes_version,
// which no other state of any graph's `nodes` takes), so the nodes are the same
// live objects in the same order; the graph keeps them across the nodes it
// appends itself. A node's sets change unseen only while the host holds them:
// nodes report every read and write of their sets to the postings' watch, and
// the sets of the nodes so reported are checked under the mirror rule at every
// use.
class ConceptPostings {
public:
    // One use, by one search: brings the postings up to date with the graph.
    // ok() is false when they cannot serve (a use begun by host code during
    // another, `nodes` unwatched or changed meanwhile); the caller then reads
    // every node itself. What a use hands out holds while current().
    class Use {
    public:
        explicit Use(ConceptGraph& g);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        bool ok() const { return ok_; }
        // `nodes` unchanged since the postings were brought up to date.
        bool current() const;
        // Whether the host code run since `s` (taken before this use) left
        // every node as the postings hold it: current(), no node edit, and,
        // when host code may have run (`host_ran`: after this use was made;
        // or while it brought the postings up to date), the sets of the
        // nodes whose sets the host holds unchanged. Reads only.
        bool unchanged_since(const WalkStamp& s, bool host_ran) const;
        // Whether any node's sets are held by the host.
        bool watching() const;
        size_t size() const;
        PyObject* node_object(size_t place) const;
        GraphNode& node(size_t place) const;
        // Adds one to score[place] of every node for each of the sorted,
        // distinct `ids` its sets hold; `hit` gets the places whose score
        // left 0, in the order met. `score` has size() entries.
        void count(const std::vector<ConceptId>& ids, std::vector<int32_t>& score, std::vector<uint32_t>& hit) const;

    private:
        ConceptGraph& g_;
        std::shared_ptr<ConceptPostings> p_;
        bool ok_ = false;
        bool mine_ = false;  // this use made the postings busy
        bool host_ran_ = false;  // bringing the postings up to date may have run host code
    };

    // The graph appended `node` to `nodes` by its own write, which took
    // `nodes` from version `before` to `after`.
    void appended(uint64_t before, uint64_t after, GraphNode* node, PyObject* object);

private:
    friend class Use;
    bool current(const ConceptGraph& g) const;
    bool build(ConceptGraph& g);
    void post_pending(ConceptGraph& g);
    bool check_watched(ConceptGraph& g);  // whether host code may have run
    void post(uint32_t at, const std::vector<ConceptId>& ids, bool add);
    void place(GraphNode* node, PyObject* object);

    PyObject* nodes_ = nullptr;  // identities only: the version vouches for them
    uint64_t version_ = 0;
    uint64_t generation_ = 0;
    bool valid_ = false;
    bool busy_ = false;
    std::shared_ptr<NodeWatch> watch_;
    std::vector<GraphNode*> node_;  // node order
    std::vector<PyObject*> object_;
    std::unordered_map<const GraphNode*, uint32_t> position_;
    std::vector<uint32_t> watched_;  // nodes whose sets the host may hold
    std::vector<uint8_t> is_watched_;
    std::vector<std::vector<ConceptId>> concepts_;  // per node: distinct ids of its three sets
    std::vector<uint32_t> reads_;                   // per node: its concept_reads when they were taken
    std::vector<std::vector<uint32_t>> postings_;   // per concept id: node places, ascending
    size_t pending_ = 0;                            // nodes appended but not yet posted
};

struct GraphNode {
    nb::object session_id, summary, created_at, tags, entities, key_points, embedding, memoria, neighbors;
    double density = 0.0;
    double centrality = 0.0;
    NodeCache cache;
    // The graph whose edge store holds this node's edges while `neighbors` has
    // not been built (null otherwise), and the node's number there. The graph
    // resets it before it lets go of its nodes.
    ConceptGraph* graph = nullptr;
    uint32_t index = 0;
    // Listed by the graph module while some field is not exposed, so that
    // what reaches the node's objects without its getters (the collector's
    // introspection) can expose them (linking.cpp); unlisted as it goes.
    bool listed = false;
    inline static void (*unlist)(GraphNode*) = nullptr;

    GraphNode() = default;
    GraphNode(const GraphNode&) = delete;
    GraphNode& operator=(const GraphNode&) = delete;
    ~GraphNode() {
        if (listed && unlist) unlist(this);
    }

    nb::object* field(int category) { return category == kTags ? &tags : category == kEntities ? &entities : &key_points; }
    // Notes that the host now holds the fields of `bits` (a read, a write).
    void expose(uint8_t bits) {
        if ((cache.exposed & bits) == bits) return;
        cache.exposed |= bits;
        tolvane::py::note_node_edit();
        if (cache.watch) cache.watch->handed.push_back(this);
    }

    // Garbage-collector support (common/gc_slots.hpp).
    auto gc_refs() {
        return std::array{&session_id, &summary, &created_at, &tags, &entities, &key_points, &embedding, &memoria,
                          &neighbors};
    }
    template <class F> void gc_visit_more(F&& visit) {
        for (auto& s : cache.concept_sources) {
            visit(s.object());
            visit(s.items());
        }
        visit(cache.vector_source.object());
        visit(cache.vector_source.items());
    }
    void gc_clear_more() {
        NodeCache old = std::move(cache);  // its snapshots let go last, the node whole
        cache = NodeCache();
    }
};

// The fields of one edge. GraphEdge objects are plain host objects with these
// fields inline (an edge is made per linked pair, so it skips nanobind's
// per-instance registry); edge.cpp owns the type.
using GraphEdge = tolvane::graph::EdgeFields;

class ConceptGraph {
public:
    nb::dict nodes;
    nb::dict edges;
    // The store form of the edges: they live in `store` alone, and neither
    // `edges` nor any node's `neighbors` has been built (they stand empty).
    // The first read of either, an outside change to `nodes` (`nodes_touched`,
    // seen by a dict watcher) or anything the store does not cover builds them
    // exactly as the host-object code would have, and the graph keeps to
    // those maps until clear(). Only the edge set (edge_set.cpp) reads this.
    bool in_store = true;
    bool nodes_touched = false;
    // Changes with every change to `nodes`, the graph's own writes and any
    // other, and never takes a value twice, in any graph: `nodes` is unchanged
    // while it keeps its value. 0 while the graph cannot see those changes.
    // `append_from`/`append_to`: the versions around the last change, when it
    // was a node the graph appended by its own write.
    uint64_t nodes_version = 0;
    uint64_t append_from = 0, append_to = 0;
    std::shared_ptr<ConceptPostings> postings;
    std::vector<nb::object> node_list;  // the nodes of the store, by number (the order of `nodes`)
    EdgeStore store;
    // The edges of the new node of the last single add: ids [from, to) while
    // the store's version is still `version`.
    struct LastAdd {
        uint32_t node = UINT32_MAX, from = 0, to = 0;
        uint64_t version = 0;
    } last_add;
    // Every node's compensated weight sum and degree, while the store's
    // version is `sums_version` (measures read them more than once per change);
    // made when the store's rewrites() was `sums_rewrites` and its ids() `sums_ids`,
    // so that edges added since can be added to them (a save adds one node's).
    std::vector<NeumaierSum> sums;
    std::vector<uint32_t> degree;
    uint64_t sums_version = UINT64_MAX;
    uint64_t sums_rewrites = 0;
    size_t sums_ids = 0;
    // Set by the graph module: hands held nodes their neighbour maps and
    // detaches every node before the graph lets go of them. With `keep`, the
    // graph's references to its nodes are moved there, for the caller to drop
    // once the graph is whole again (a node's record may run host code as it
    // goes); without, they are dropped on return. `emptying`: the caller
    // empties `nodes` in place next, so what it holds counts for no one.
    inline static void (*release_edges)(ConceptGraph&, std::vector<nb::object>* keep, bool emptying) = nullptr;

    ConceptGraph() = default;
    ConceptGraph(const ConceptGraph&) = delete;
    ConceptGraph& operator=(const ConceptGraph&) = delete;
    ~ConceptGraph() {
        if (release_edges) release_edges(*this, nullptr, false);
    }

    // The ids of a node's neighbours in the order of its `neighbors`, read
    // from the store without building any map; false when the store does not
    // hold the node's edges (neighbor_ids below reads `neighbors` then). The
    // graph view's one read of the edges' form: the repository's module
    // reaches the graph through this header alone.
    bool stored_neighbor_ids(GraphNode& node, std::vector<nb::object>& out);
    int64_t total_conversations = 0;
    nb::object last_rebuild;
    Weights weights;

    // Interned concepts (item -> id, by the host's equality) of this graph's
    // current generation. clear() starts a new generation.
    nb::dict interned;
    uint64_t generation = 0;

    // The node's features, brought up to date with its Python fields: concept
    // ids interned in this graph, the vector converted (VectorKind::Bad when an
    // element is not a number; raise_vector_error gives the host's error).
    // `vector_same`: the verdict of node.cache.vector_source.same(...) when the
    // caller has it already (1 or 0), else -1.
    const NodeFeatures& features(GraphNode& node, int vector_same = -1);
    // The concept ids alone, brought up to date; then the vector alone. Each
    // tells whether it read the field anew, which may have run host code.
    bool refresh_concepts(GraphNode& node);
    bool refresh_vector(GraphNode& node, int vector_same);
    // Every value of `nodes`, in order, with fresh features. TypeError when a
    // value is not a GraphNode. Each entry keeps its node alive. Without
    // `vectors` only the concept ids are brought up to date: the vector fields
    // are left as they stand and must not be read (checking every node's
    // vector reads as much memory as the vectors, which a search without a
    // query vector does not need).
    struct NodeRef {
        nb::object object;
        GraphNode* node;
    };
    std::vector<NodeRef> native_nodes(bool vectors = true);
    // The same in two steps: every node, then the features of those `only`
    // marks (null: all) brought up to date; the others' must not be read.
    // Without `concepts` only the vectors are (a caller that keeps the
    // concept ids itself). Reading a field anew may run host code that edits
    // a node already brought up to date: those are checked again until a
    // pass reads nothing anew. False when host code kept editing them past
    // that bound (the features may then be stale).
    std::vector<NodeRef> node_refs();
    bool refresh(const std::vector<NodeRef>& refs, bool vectors, const std::vector<uint8_t>* only,
                 bool concepts = true);
    using Stamp = WalkStamp;
    Stamp stamp() const { return Stamp{nodes.ptr(), nodes_version, generation, tolvane::py::node_edits()}; }
    // Whether the host code run since `s` left the nodes of `refs` that
    // `only` marks (null: all) as a walk begun at `s` read them: the same map
    // holding the same nodes, the same generation, no node edit, and every
    // concept set the host holds still as its snapshot. Reads only: no host
    // code runs, so an answer found true stands until the caller calls into
    // the host again. The nodes' vectors are the caller's (refresh's verdict).
    bool unchanged_since(const Stamp& s, const std::vector<NodeRef>& refs, const std::vector<uint8_t>* only) const;
    // The id of a concept, kNoConcept when no node of this generation holds it.
    ConceptId concept_id(nb::handle item) const;
    // Whether looking up `terms` (concept_id of each) runs no host code: an
    // exact set, list or tuple of exact str, while every concept interned in
    // this generation is an exact str too.
    bool lookup_is_plain(nb::handle terms) const;
    uint64_t odd_concepts = 0;  // the generation in which an item that is not an exact str was interned
    [[noreturn]] static void raise_vector_error(GraphNode& node);
    // The node's features as the last refresh left them.
    static const NodeFeatures& features_of(const GraphNode& node) { return node.cache.features; }

    // Garbage-collector support (common/gc_slots.hpp): a cleared graph is an
    // empty one, never one without maps.
    auto gc_refs() { return std::array<nb::object*, 4>{&nodes, &edges, &last_rebuild, &interned}; }
    template <class F> void gc_visit_more(F&& visit) {
        for (auto& o : node_list) visit(o.ptr());
    }
    void gc_clear() {
        // What the graph held is let go once it is an empty graph again.
        std::vector<nb::object> keep;
        if (release_edges) release_edges(*this, &keep, false);
        in_store = false;  // empty maps: nothing to build
        nb::object old[] = {std::move(nodes), std::move(edges), std::move(last_rebuild), std::move(interned)};
        nodes = nb::dict();
        edges = nb::dict();
        last_rebuild = nb::none();
        interned = nb::dict();
    }
};

// The GraphNode behind a handle, or nullptr when it is something else.
GraphNode* node_ptr(nb::handle h);

// The ids of a graph node's neighbours, in the order of its `neighbors`,
// whatever form the graph keeps its edges in (a graph or node of another
// kind: the keys of node.neighbors).
std::vector<nb::object> neighbor_ids(nb::handle graph, nb::handle node);

}  // namespace tolvane::graph::bind

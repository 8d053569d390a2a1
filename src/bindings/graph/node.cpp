// GraphNode: one memory record in the graph, its fields the Python objects
// callers hand in (graph_view.cpp keeps their native mirrors).
#include "common/gc_slots.hpp"
#include "graph/graph.hpp"

namespace tolvane::graph::bind {
using namespace tolvane::py;

namespace {

// The nanobind type handle is looked up once, on the first call, and kept in a static.
nb::handle node_type() {
    static nb::handle t = nb::type<GraphNode>();
    return t;
}

// Indexed by the k of node_field; __repr__ and __eq__ walk all 11 in this order.
const char* const kNodeFields[] = {"session_id", "summary", "created_at", "tags", "entities", "key_points",
                                   "embedding", "memoria", "density", "centrality", "neighbors"};

// Each k from 0 to 10 picks one field, and any k above 9 falls to neighbors; density and
// centrality come back as new float objects, not stored ones.
nb::object node_field(GraphNode& n, int k) {
    // A node compared with another hands its sets and vector to the other's __eq__.
    if (k >= 3 && k <= 6) n.expose(k == 6 ? kExposedVector : static_cast<uint8_t>(1u << (k - 3)));
    switch (k) {
        case 0: return n.session_id;
        case 1: return n.summary;
        case 2: return n.created_at;
        case 3: return n.tags;
        case 4: return n.entities;
        case 5: return n.key_points;
        case 6: return n.embedding;
        case 7: return n.memoria;
        case 8: return nb::float_(n.density);
        case 9: return nb::float_(n.centrality);
        default: return n.neighbors;
    }
}

// A container left out gets a new one on every call, so no two nodes share a default; any other
// value, None included, is kept as passed.
nb::object fresh_or(nb::handle v, PyObject* (*make)()) {
    if (v.ptr() == keys.not_given) return checked(make());
    return nb::borrow(v);
}
PyObject* make_set() { return PySet_New(nullptr); }
PyObject* make_list() { return PyList_New(0); }
PyObject* make_dict() { return PyDict_New(); }

}  // namespace

nb::object new_node() {
    // The instance is allocated, default-constructed in place and marked ready, so every field
    // starts at its GraphNode default.
    nb::object o = nb::inst_alloc(node_type());
    new (nb::inst_ptr<GraphNode>(o)) GraphNode();
    nb::inst_mark_ready(o);
    return o;
}

GraphNode& node_of(nb::handle h) {
    GraphNode* n = node_ptr(h);
    if (!n) {
        // The type name is cut at 200 characters.
        PyErr_Format(PyExc_TypeError, "nodes must hold GraphNode values, got %.200s", Py_TYPE(h.ptr())->tp_name);
        throw nb::python_error();
    }
    return *n;
}

nb::object graph_node(ConceptGraph& g, PyObject* id) {
    // A missing id raises KeyError carrying the id itself.
    PyObject* v = dict_item(g.nodes.ptr(), id);
    if (!v) {
        PyErr_SetObject(PyExc_KeyError, id);
        throw nb::python_error();
    }
    // The node is held before node_of checks its type, which raises TypeError for any other value
    // stored in `nodes`.
    nb::object node = nb::borrow(v);
    node_of(node);
    return node;
}

// A field that holds any Python object, None included. `exposed`: the
// kExposed* bits a read or a write of the field hands to the host.
template <nb::object GraphNode::*field, uint8_t exposed = 0>
void object_field(nb::class_<GraphNode>& cls, const char* name) {
    cls.def_prop_rw(
        name,
        [](GraphNode& n) {
            // A read hands the field's bits to the host as well, because the caller may change the
            // object it gets back.
            n.expose(exposed);
            return n.*field;
        },
        [](GraphNode& n, nb::object v) {
            // The edge store knows a node by the id it was linked under.
            if (field == &GraphNode::session_id) settle(n);
            // The old value goes last, once the change is reported: its
            // __del__ may start a search that reads the node.
            nb::object old = std::exchange(n.*field, std::move(v));
            // The edit is reported after the swap, so anything that reads the node sees the new
            // value.
            note_node_edit();
            n.expose(exposed);
        },
        nb::arg("value").none());
}

// A float field: set from any real number, as the argument checks take it.
template <double GraphNode::*field>
void float_field(nb::class_<GraphNode>& cls, const char* name) {
    cls.def_prop_rw(name, [](GraphNode& n) { return n.*field; }, [name](GraphNode& n, nb::handle v) {
        // Any real number is taken and stored as a double; a value of another kind raises through
        // check_arg under the field's name.
        n.*field = as_double(check_arg(v, name, Kind::Float, false));
        note_node_edit();
    });
}

void bind_node(nb::module_& m) {
    nb::class_<GraphNode> cls(m, "GraphNode", gc_slots<GraphNode>(),
                              "One memory record in the graph.\n\n"
                              "GraphNode(session_id, summary, created_at=None, tags=set(), entities=set(),\n"
                              "key_points=set(), embedding=[], memoria={}, density=0.0, centrality=0.0,\n"
                              "neighbors={}); each container default is a fresh one.");
    // The sentinel is the default of every container argument, so fresh_or knows which ones were
    // left out.
    nb::handle s = keys.not_given;
    def(cls,
        {.name = "__init__",
         .params = {req("session_id", Kind::Any).typed("typing.Any"), req("summary", Kind::Any).typed("typing.Any"),
                    opt("created_at", Kind::Any).typed("typing.Any"),
                    opt("tags", Kind::Any, nb::borrow(s)).typed("set[str]"),
                    opt("entities", Kind::Any, nb::borrow(s)).typed("set[str]"),
                    opt("key_points", Kind::Any, nb::borrow(s)).typed("set[str]"),
                    opt("embedding", Kind::Any, nb::borrow(s)).typed("list[float]"),
                    opt("memoria", Kind::Any, nb::borrow(s)).typed("dict[str, typing.Any]"),
                    opt("density", Kind::Float, nb::float_(0.0), false),
                    opt("centrality", Kind::Float, nb::float_(0.0), false),
                    opt("neighbors", Kind::Any, nb::borrow(s)).typed("dict[str, dict[str, typing.Any]]")},
         .fname = "GraphNode.__init__"},
        +[](GraphNode* self, nb::object session_id, nb::object summary, nb::object created_at, nb::handle tags,
            nb::handle entities, nb::handle key_points, nb::handle embedding, nb::handle memoria, double density,
            double centrality, nb::handle neighbors) {
            // The object is constructed in place on self before any field is set, and each
            // container comes from fresh_or.
            GraphNode* n = new (self) GraphNode();
            n->session_id = std::move(session_id);
            n->summary = std::move(summary);
            n->created_at = std::move(created_at);
            n->tags = fresh_or(tags, make_set);
            n->entities = fresh_or(entities, make_set);
            n->key_points = fresh_or(key_points, make_set);
            n->embedding = fresh_or(embedding, make_list);
            n->memoria = fresh_or(memoria, make_dict);
            n->density = density;
            n->centrality = centrality;
            n->neighbors = fresh_or(neighbors, make_dict);
        },
        "A node of the given fields; each container left out is a fresh one.");
    // The native features follow tags, entities, key_points and embedding by
    // themselves (graph_view.cpp); the weight mirror is tied to the very map.
    object_field<&GraphNode::session_id>(cls, "session_id");
    object_field<&GraphNode::summary>(cls, "summary");
    object_field<&GraphNode::created_at>(cls, "created_at");
    object_field<&GraphNode::tags, 1u << kTags>(cls, "tags");
    object_field<&GraphNode::entities, 1u << kEntities>(cls, "entities");
    object_field<&GraphNode::key_points, 1u << kKeyPoints>(cls, "key_points");
    object_field<&GraphNode::embedding, kExposedVector>(cls, "embedding");
    object_field<&GraphNode::memoria>(cls, "memoria");
    cls.def_prop_rw(
        "neighbors",
        [](GraphNode& n) {
            // In native mode settle first builds the maps from the edge store, so the read returns
            // the map as it would hold host objects.
            settle(n);
            return n.neighbors;
        },
        [](GraphNode& n, nb::object v) {
            // Settling first makes the store's entries land in the old map before it is replaced.
            settle(n);
            nb::object old = std::exchange(n.neighbors, std::move(v));
            // The weight mirror is tied to the very map object, so clearing weights_of makes
            // mirror_valid fail and the next read builds the mirror again from the new map.
            n.cache.weights_of = nullptr;
        },
        nb::arg("value").none());
    float_field<&GraphNode::density>(cls, "density");
    float_field<&GraphNode::centrality>(cls, "centrality");
    cls
        .def(
            "__repr__",
            [](nb::handle self) {
                GraphNode& n = node_of(self);
                // The graph is settled so the repr shows the built neighbour map rather than an
                // empty one.
                settle(n);
                return record_repr(self, "GraphNode", kNodeFields, 11, [&](int k) { return node_field(n, k); });
            },
            nb::sig("def __repr__(self, /) -> str"))
        .def("__eq__",
             [](nb::handle self, nb::handle other) -> nb::object {
                 GraphNode& n = node_of(self);
                 GraphNode* o = node_ptr(other);
                 // Only the exact same type compares here; for any other object NotImplemented
                 // lets Python try the reflected comparison.
                 if (!o || Py_TYPE(other.ptr()) != Py_TYPE(self.ptr())) return nb::borrow(Py_NotImplemented);
                 // Both nodes are settled so that their neighbour maps hold their edges before
                 // they are compared.
                 settle(n);
                 settle(*o);
                 nb::list x, y;
                 // Each side becomes a tuple of its 11 fields, and tuple equality compares them in
                 // order; node_field also hands each side's sets and vector to the other's __eq__.
                 for (int k = 0; k < 11; ++k) {
                     x.append(node_field(n, k));
                     y.append(node_field(*o, k));
                 }
                 nb::object tx = checked(PyList_AsTuple(x.ptr()));
                 nb::object ty = checked(PyList_AsTuple(y.ptr()));
                 return checked(PyObject_RichCompare(tx.ptr(), ty.ptr(), Py_EQ));
             },
             nb::sig("def __eq__(self, other: object, /) -> bool"));
    // With __eq__ defined over fields that can change, the hash is set to None, so nodes cannot be
    // dict keys or set members.
    nb::type<GraphNode>().attr("__hash__") = nb::none();

}

}  // namespace tolvane::graph::bind

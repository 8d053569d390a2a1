// GraphEdge: a host type with its five fields inline. An edge is made per
// linked pair, so it skips nanobind's per-instance registry.
#include <structmember.h>

#include "graph/graph.hpp"

namespace tolvane::graph::bind {
using namespace tolvane::py;

// A GraphEdge instance: the host object header, then the fields.
struct EdgeObject {
    // The host header has to come first so the object can be used as a PyObject*. The fields
    // follow it, at the offset edge_members uses.
    PyObject_HEAD
    GraphEdge e;
};


namespace {

// Names in the order edge_field's k selects them, 0 to 4. edge_repr walks all five.
const char* const kEdgeFields[] = {"shared_tags", "shared_entities", "shared_key_points", "embedding_similarity",
                                   "weight"};


// Any k other than 0 to 3 falls to the default case and gives the weight.
nb::object edge_field(const GraphEdge& e, int k) {
    switch (k) {
        case 0: return nb::int_(e.shared_tags);
        case 1: return nb::int_(e.shared_entities);
        case 2: return nb::int_(e.shared_key_points);
        case 3: return nb::float_(e.embedding_similarity);
        default: return nb::float_(e.weight);
    }
}


// Made on the first call and shared by edge_init for argument binding and by make_edge_type for
// the docstring.
const detail::Declared* edge_decl() {
    static const detail::Declared* d = declare_slot({
        .name = "__init__",
        .params = {opt("shared_tags", Kind::Int, nb::int_(0), false),
                   opt("shared_entities", Kind::Int, nb::int_(0), false),
                   opt("shared_key_points", Kind::Int, nb::int_(0), false),
                   opt("embedding_similarity", Kind::Float, nb::float_(0.0), false),
                   opt("weight", Kind::Float, nb::float_(0.0), false)},
        .fname = "GraphEdge.__init__"});
    return d;
}

// Binds the arguments into a[5] in parameter order, each defaulting to 0 or 0.0. guarded turns a
// thrown error into the -1 the host expects. A repeated __init__ call overwrites all five fields.
int edge_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded(
        [&] {
            nb::object a[5];
            detail::bind_call(*edge_decl(), args, kwargs ? nb::handle(kwargs) : nb::handle(), a);
            GraphEdge& e = reinterpret_cast<EdgeObject*>(self)->e;
            e.shared_tags = as_int64(a[0]);
            e.shared_entities = as_int64(a[1]);
            e.shared_key_points = as_int64(a[2]);
            e.embedding_similarity = as_double(a[3]);
            e.weight = as_double(a[4]);
            return 0;
        },
        -1);
}

PyObject* edge_repr(PyObject* self) {
    return guarded(
        [&] {
            GraphEdge& e = reinterpret_cast<EdgeObject*>(self)->e;
            // The repr is built from the field names and the values edge_field reads for each
            // index.
            return record_repr(self, "GraphEdge", kEdgeFields, 5, [&](int k) { return edge_field(e, k); })
                .release()
                .ptr();
        },
        static_cast<PyObject*>(nullptr));
}

PyObject* edge_richcompare(PyObject* self, PyObject* other, int op) {
    GraphEdge* o = edge_ptr(other);
    // Gives NotImplemented unless the other object is an edge of exactly this type and the
    // operator is == or !=. A subclass instance, which edge_ptr accepts, is still excluded.
    if (!o || (op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
    GraphEdge& e = reinterpret_cast<EdgeObject*>(self)->e;
    // Doubles are compared with ==, so an edge whose similarity or weight is NaN is unequal even
    // to itself.
    bool eq = e.shared_tags == o->shared_tags && e.shared_entities == o->shared_entities &&
              e.shared_key_points == o->shared_key_points && e.embedding_similarity == o->embedding_similarity &&
              e.weight == o->weight;
    // For !=, the result is inverted: equal fields with Py_NE give False.
    return PyBool_FromLong((op == Py_EQ) == eq);
}

// A field's byte offset within the whole object: the offset of e plus the offset of the field
// inside GraphEdge.
#define TOLVANE_EDGE_FIELD(name) (offsetof(EdgeObject, e) + offsetof(GraphEdge, name))
// A flags value of 0 makes each field writable from the host.
PyMemberDef edge_members[] = {
    {"shared_tags", Py_T_LONGLONG, TOLVANE_EDGE_FIELD(shared_tags), 0, "Shared tags, from the last update."},
    {"shared_entities", Py_T_LONGLONG, TOLVANE_EDGE_FIELD(shared_entities), 0, "Shared entities."},
    {"shared_key_points", Py_T_LONGLONG, TOLVANE_EDGE_FIELD(shared_key_points), 0, "Shared key points."},
    {"embedding_similarity", Py_T_DOUBLE, TOLVANE_EDGE_FIELD(embedding_similarity), 0,
     "The highest similarity given to any update of this edge."},
    {"weight", Py_T_DOUBLE, TOLVANE_EDGE_FIELD(weight), 0, "The weight computed by the last update."},
    {nullptr, 0, 0, 0, nullptr}};
#undef TOLVANE_EDGE_FIELD

PyTypeObject* make_edge_type() {
    // Copied by the host when the type is made.
    const std::string doc = slot_doc(*edge_decl(), "GraphEdge",
                                     "One edge; its two ends are the key under which ConceptGraph.edges holds it.");
    // The hash is disabled because equality depends on writable fields, so edges cannot be set
    // members or dict keys.
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(doc.c_str())},
        {Py_tp_init, reinterpret_cast<void*>(edge_init)},
        {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
        {Py_tp_repr, reinterpret_cast<void*>(edge_repr)},
        {Py_tp_richcompare, reinterpret_cast<void*>(edge_richcompare)},
        {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
        {Py_tp_members, edge_members},
        {0, nullptr}};
    // With only Py_TPFLAGS_DEFAULT, the type cannot be subclassed and is not tracked by the
    // garbage collector.
    PyType_Spec spec = {"tolvane.graph.concept_graph.GraphEdge", sizeof(EdgeObject), 0, Py_TPFLAGS_DEFAULT,
                               slots};
    return reinterpret_cast<PyTypeObject*>(checked_ptr(PyType_FromSpec(&spec)));
}

}  // namespace

// Gives nullptr for an empty handle or a non-edge. Subclass instances pass the type check.
GraphEdge* edge_ptr(nb::handle h) {
    if (!h.is_valid() || !PyObject_TypeCheck(h.ptr(), state.edge_type)) return nullptr;
    return &reinterpret_cast<EdgeObject*>(h.ptr())->e;
}


// PyObject_New does not run tp_init, so the fields get GraphEdge's default values. *out points
// into the new object and stays valid while that object is alive.
nb::object new_edge(GraphEdge** out) {
    EdgeObject* o = checked_ptr(PyObject_New(EdgeObject, state.edge_type));
    *out = new (&o->e) GraphEdge();
    return nb::steal(reinterpret_cast<PyObject*>(o));
}

// Has to run before edge_ptr or new_edge is used, since both read state.edge_type.
void bind_edge(nb::module_& m) {
    // ------------------------------------------------------------ GraphEdge
    state.edge_type = make_edge_type();
    m.attr("GraphEdge") = nb::handle(reinterpret_cast<PyObject*>(state.edge_type));

}

}  // namespace tolvane::graph::bind

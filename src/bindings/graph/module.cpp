// The module definition of tolvane.graph.concept_graph; graph.hpp maps its files.
#include "graph/graph.hpp"

namespace tolvane::graph::bind {
using tolvane::py::interned;

// The one module-wide state: the interned keys, the sentinels, the watcher ids and the change
// counter that the other files read.
ModuleState state;

void init_state() {
    Keys& k = state.keys;
    k.id = interned("id");
    k.summary = interned("summary");
    k.created_at = interned("created_at");
    k.tags = interned("tags");
    k.entities = interned("entities");
    k.key_points = interned("key_points");
    k.embedding = interned("embedding");
    k.shared_tags = interned("shared_tags");
    k.shared_entities = interned("shared_entities");
    k.shared_key_points = interned("shared_key_points");
    k.embedding_similarity = interned("embedding_similarity");
    k.weight = interned("weight");
    k.superseded_by = interned("superseded_by");
    k.valid_until = interned("valid_until");
    k.source = interned("source");
    k.author = interned("author");
    k.origin = interned("origin");
    k.empty = interned("");
    k.ellipsis = PyUnicode_FromString("\xe2\x80\xa6");
    k.zero = PyFloat_FromDouble(0.0);
    // A fresh plain object whose identity alone marks an argument as left out; fresh_or compares
    // by pointer, so no value a caller passes can match it.
    k.not_given = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    // Only these three are checked here, since each constructor returns null when it fails.
    if (!k.ellipsis || !k.zero || !k.not_given) throw nb::python_error();
}

}  // namespace tolvane::graph::bind

namespace nb = nanobind;
namespace bind = tolvane::graph::bind;

NB_MODULE(concept_graph, m) {
    tolvane::py::init_host();
    // The keys are set before the bindings because bind_node reads keys.not_given for its
    // defaults; a negative watcher id means no free slot, and host_weights then never keeps a
    // mirror.
    bind::init_state();
    // The neighbour maps and entries are many and only counted: a broad consumer.
    bind::state.dict_watcher = tolvane::py::add_dict_consumer(bind::on_dict_event, true);
    bind::init_edge_set();
    bind::bind_node(m);
    bind::bind_edge(m);
    bind::bind_concept_graph(m);
    bind::bind_functions(m);
}

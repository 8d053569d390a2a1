// What the edge set's own files share (edge_set.cpp, edge_reads.cpp); the
// rest of the module goes through graph.hpp and never asks the form.
#pragma once
#include "graph/graph.hpp"

namespace tolvane::graph::bind {

// Whether the edges are in the store, after following an outside change to
// `nodes` into the map form.
bool stored(ConceptGraph& g);
// The node's number in g's store, or -1 when it is not one of g's nodes there.
int64_t store_index(ConceptGraph& g, nb::handle node);

}  // namespace tolvane::graph::bind

# graph_state.cpp holds the native node features; a module that reads graphs
# natively compiles it too (see concept_graph.hpp).
tolvane_add_module(concept_graph tolvane/graph
  SOURCES src/bindings/graph/concept_graph.cpp src/bindings/graph/graph_state.cpp
  CORE graph)

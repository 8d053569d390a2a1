# graph_state.cpp is the graph view (tolvane_graph_view), shared with the
# repository module and compiled once.
tolvane_add_module(concept_graph tolvane/graph graph EXCLUDE graph_state.cpp CORE graph LIBS tolvane_graph_view)

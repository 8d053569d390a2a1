# graph_view.cpp is the graph view (tolvane_graph_view), shared with the
# repository module and compiled once.
tolvane_add_module(concept_graph tolvane/graph graph EXCLUDE graph_view.cpp CORE graph LIBS tolvane_graph_view)

# The graph search reads the global graph's native node features (the graph view).
tolvane_add_module(repository tolvane/memory repository CORE repository graph embeddings LIBS tolvane_graph_view)

# Densities and graph scoring come from the graph and repository cores.
target_link_libraries(tolvane_core_recall_index PUBLIC tolvane_core_graph tolvane_core_repository)
# The store's vector search runs over the index's vectors as the flat store runs it.
target_link_libraries(tolvane_core_recall_index PUBLIC tolvane_core_flat_store)

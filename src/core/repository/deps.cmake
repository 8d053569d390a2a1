# Exact cosines come from the embeddings core.
target_link_libraries(tolvane_core_repository PUBLIC tolvane_core_embeddings)

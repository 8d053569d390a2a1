tolvane_add_module(flat_store tolvane/memory/backends flat_store CORE embeddings flat_store recall_index)

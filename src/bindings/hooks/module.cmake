tolvane_add_module(assistant_hooks tolvane hooks CORE hooks origin recall_index flat_store embeddings)

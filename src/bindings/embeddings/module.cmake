tolvane_add_module(embeddings tolvane/utils embeddings CORE embeddings)

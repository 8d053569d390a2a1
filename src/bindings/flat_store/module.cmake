tolvane_add_module(flat_store tolvane/memory/backends
  SOURCES src/bindings/flat_store/flat_store.cpp
  CORE embeddings flat_store)

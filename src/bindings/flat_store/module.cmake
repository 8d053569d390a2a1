tolvane_add_module(flat_store tolvane/memory/backends
  SOURCES src/bindings/flat_store/flat_store.cpp src/bindings/flat_store/json_encode.cpp
  CORE embeddings flat_store)

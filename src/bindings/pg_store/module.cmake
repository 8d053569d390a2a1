tolvane_add_module(pg_store tolvane/memory/backends
  SOURCES src/bindings/pg_store/pg_store.cpp
  CORE pg_store)

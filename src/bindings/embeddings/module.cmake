tolvane_add_module(embeddings tolvane/utils
  SOURCES src/bindings/embeddings/embeddings.cpp
  CORE embeddings)

tolvane_add_module(embeddings tolvane/utils
  SOURCES src/bindings/embeddings/embeddings.cpp
          src/bindings/embeddings/errors_py.cpp
          src/bindings/embeddings/embedders_py.cpp
          src/bindings/embeddings/generator_py.cpp
  CORE embeddings)

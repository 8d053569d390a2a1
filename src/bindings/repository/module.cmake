# Every .cpp of this folder belongs to the module, so the search and lifecycle
# files can be added without touching this list.
file(GLOB _repository_srcs RELATIVE ${CMAKE_SOURCE_DIR} CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/src/bindings/repository/*.cpp)
# graph_state.cpp: the graph search reads the global graph's native node features.
tolvane_add_module(repository tolvane/memory
  SOURCES ${_repository_srcs} src/bindings/graph/graph_state.cpp
  CORE repository graph embeddings)

tolvane_add_module(origin tolvane/memory
  SOURCES src/bindings/origin/origin.cpp
  CORE origin)

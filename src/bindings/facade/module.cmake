tolvane_add_module(tolvane tolvane/core
  SOURCES src/bindings/facade/facade.cpp src/bindings/facade/operations.cpp src/bindings/facade/coroutines.cpp)

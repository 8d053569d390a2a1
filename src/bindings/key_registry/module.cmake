tolvane_add_module(key_registry tolvane/auth
  SOURCES src/bindings/key_registry/key_registry.cpp
  CORE key_registry)

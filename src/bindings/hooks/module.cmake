tolvane_add_module(assistant_hooks tolvane
  SOURCES src/bindings/hooks/module.cpp src/bindings/hooks/payload.cpp src/bindings/hooks/recall.cpp
          src/bindings/hooks/stop.cpp src/bindings/hooks/command.cpp
  CORE hooks origin)

tolvane_add_module(key_registry tolvane/auth key_registry CORE key_registry)

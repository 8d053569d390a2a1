tolvane_add_module(origin tolvane/memory origin CORE origin)

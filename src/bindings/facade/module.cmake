tolvane_add_module(tolvane tolvane/core facade)

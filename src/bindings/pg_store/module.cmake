tolvane_add_module(pg_store tolvane/memory/backends pg_store CORE pg_store recall_index)

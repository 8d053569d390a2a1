# The host's white space comes from the origin core.
target_link_libraries(tolvane_core_hooks PUBLIC tolvane_core_origin)

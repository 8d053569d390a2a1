find_package(PostgreSQL REQUIRED)
target_link_libraries(tolvane_core_${area} PUBLIC PostgreSQL::PostgreSQL)

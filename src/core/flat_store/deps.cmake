# FAISS from Debian's libfaiss-dev is a static library whose CMake package
# names OpenMP without finding it.
find_package(OpenMP REQUIRED)
find_package(faiss CONFIG REQUIRED)
# FAISS and its BLAS go into a library of their own that the store loads with
# its first vector index (faiss_ops.hpp), beside the flat_store module.
set(TOLVANE_FAISS_DIR ${CMAKE_BINARY_DIR}/modules/tolvane/memory/backends)
add_library(tolvane_faiss SHARED ${CMAKE_SOURCE_DIR}/src/core/flat_store/faiss/faiss_ops.cpp)
target_include_directories(tolvane_faiss PRIVATE ${CMAKE_SOURCE_DIR}/src/core/include)
target_compile_options(tolvane_faiss PRIVATE ${TOLVANE_CORE_OPT})
target_link_libraries(tolvane_faiss PRIVATE faiss)
# FAISS's own symbols stay inside; only the entry point is exported.
target_link_options(tolvane_faiss PRIVATE -Wl,--exclude-libs,ALL)
set_target_properties(tolvane_faiss PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${TOLVANE_FAISS_DIR}
                      CXX_VISIBILITY_PRESET hidden PREFIX "lib" OUTPUT_NAME "tolvane_faiss")
if(TOLVANE_MODULES)
  install(TARGETS tolvane_faiss LIBRARY DESTINATION tolvane/memory/backends)
endif()
target_compile_definitions(tolvane_core_flat_store PRIVATE TOLVANE_FAISS_BUILD_DIR="${TOLVANE_FAISS_DIR}")
target_link_libraries(tolvane_core_flat_store PUBLIC ${CMAKE_DL_LIBS})
add_dependencies(tolvane_core_flat_store tolvane_faiss)
# The scan scores with the system's one cosine, several candidates side by side.
target_link_libraries(tolvane_core_flat_store PUBLIC tolvane_core_embeddings)

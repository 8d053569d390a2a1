# FAISS from Debian's libfaiss-dev is a static library whose CMake package
# names OpenMP without finding it.
find_package(OpenMP REQUIRED)
find_package(faiss CONFIG REQUIRED)
target_link_libraries(tolvane_core_flat_store PUBLIC faiss)
# The scan scores with the system's one cosine, several candidates side by side.
target_link_libraries(tolvane_core_flat_store PUBLIC tolvane_core_embeddings)

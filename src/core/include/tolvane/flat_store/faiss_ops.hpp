// FAISS lives in a library of its own beside the flat-file store's module and
// is loaded by the first vector index. Linked into the module, FAISS and the
// BLAS behind it would load with every process that imports the store, and the
// BLAS starts a pool of threads as it loads, although a store without
// embeddings (every recall hook) never builds an index.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tolvane::flat_store {

struct FaissOps {
    void* (*create)(int64_t dim);  // a faiss::IndexFlatIP
    void (*destroy)(void* index);
    int64_t (*ntotal)(const void* index);
    void (*add)(void* index, int64_t n, const float* rows);
    const float* (*rows)(const void* index);
    float (*norm_l2sqr)(const float* x, size_t d);
    float (*inner_product)(const float* x, const float* y, size_t d);
};

// The library's operations, loaded on first use. Throws ImportError when the
// library cannot be loaded.
const FaissOps& faiss_ops();

// Whether the library file is where faiss_ops() loads it from; nothing is loaded.
bool faiss_library_present();

}  // namespace tolvane::flat_store

// The library's one entry point.
extern "C" const tolvane::flat_store::FaissOps* tolvane_faiss_ops();

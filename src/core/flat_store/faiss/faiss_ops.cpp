// The FAISS side of the flat-file store's vector index, built as its own shared
// library (see faiss_ops.hpp).
#include "tolvane/flat_store/faiss_ops.hpp"

#include <faiss/IndexFlat.h>
#include <faiss/utils/distances.h>

namespace {

using tolvane::flat_store::FaissOps;

// Each handle is an IndexFlatIP made by create; the functions below cast the void pointer back to
// that type, so they accept only such handles.
void* create(int64_t dim) { return new faiss::IndexFlatIP(dim); }
void destroy(void* index) { delete static_cast<faiss::IndexFlatIP*>(index); }
int64_t ntotal(const void* index) { return static_cast<const faiss::IndexFlatIP*>(index)->ntotal; }
void add(void* index, int64_t n, const float* rows) { static_cast<faiss::IndexFlatIP*>(index)->add(n, rows); }
const float* rows(const void* index) { return static_cast<const faiss::IndexFlatIP*>(index)->get_xb(); }
float norm_l2sqr(const float* x, size_t d) { return faiss::fvec_norm_L2sqr(x, d); }
float inner_product(const float* x, const float* y, size_t d) { return faiss::fvec_inner_product(x, y, d); }

}  // namespace

// Exported unmangled with default visibility so it can be found by name with dlsym; the table is a
// function-local static, built once and returned by address.
extern "C" __attribute__((visibility("default"))) const FaissOps* tolvane_faiss_ops() {
    static const FaissOps ops{create, destroy, ntotal, add, rows, norm_l2sqr, inner_product};
    return &ops;
}

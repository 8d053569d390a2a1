// The module definition of tolvane.memory.backends.flat_store; flat_store.hpp maps its files.
#include "flat_store/flat_store.hpp"

#include "common/scope.hpp"

namespace tolvane::flat_store::bind {
namespace {

template <size_t N>
nb::object frozenset_of(const char* const (&keys)[N]) {
    nb::object set = checked(PySet_New(nullptr));
    for (const char* k : keys) check(PySet_Add(set.ptr(), nb::str(k).ptr()));
    return checked(PyFrozenSet_New(set.ptr()));
}

}  // namespace
}  // namespace tolvane::flat_store::bind

using namespace tolvane::flat_store::bind;

NB_MODULE(flat_store, m) {
    init_host();
    init_scope_test();
    // Without a free watcher slot the store keeps no scopes.
    record_watcher = PyDict_AddWatcher(on_record_event);
    if (record_watcher < 0) PyErr_Clear();

    s_id = interned("id");
    s_embedding = interned("embedding");
    s_score = interned("score");
    s_method = interned("method");
    s_method_faiss = interned("embedding_faiss");
    s_method_scan = interned("embedding");

    // Optional packages are settled once; tests may switch the flags.
    bind_lazy_toon(m, false);
    // FAISS is a library beside this module, loaded by the first index; the
    // flag says whether it is there (and lets tests choose the scan).
    m.attr("FAISS_AVAILABLE") = nb::bool_(tolvane::flat_store::faiss_library_present());
    // Saves of a plain JSON file write the recall index beside it; the
    // benchmark switches it off to weigh a save without it.
    m.attr("_RECALL_INDEX") = nb::bool_(true);
    nb::object lazy_fields = frozenset_of(kLazyFields);
    nb::object kept = frozenset_of(kLazyScopeFields);
    m.attr("_LAZY_FIELDS") = lazy_fields;
    m.attr("_LAZY_SCOPE_FIELDS") = kept;
    s_lazy_kept = nb::steal(PyNumber_Or(lazy_fields.ptr(), kept.ptr())).release().ptr();
    m.attr("logger") = logger().get();

    bind_store(m);
}

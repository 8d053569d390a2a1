// The module definition of tolvane.memory.backends.flat_store; flat_store.hpp maps its files.
#include "flat_store/flat_store.hpp"

#include "common/record_registry.hpp"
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
    // The record registry joins the dict watcher at load; without a free
    // watcher id the store keeps no scopes.
    records_watched();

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
    // Saves of a plain JSON file keep the recall index beside it where a
    // recall built one; the benchmark switches it off to weigh a save without it.
    m.attr("_RECALL_INDEX") = nb::bool_(true);
    // The plaintext bytes a build of an encrypted file's index decrypts at a
    // time; tests lower it to place records across the windows' edges.
    m.attr("_SEALED_BUILD_WINDOW") = nb::int_(tolvane::recall_index::kTokenWindow);
    m.def(
        "_build_recall_index",
        [](nb::bytes path, nb::object key, bool detached) {
            namespace ri = tolvane::recall_index;
            const std::string file(path.c_str(), path.size());
            std::unique_ptr<ri::FileBacking> b;
            if (key.is_none()) {
                b = ri::plain_backing(file);
            } else {
                auto k = PyBytes_CheckExact(key.ptr())
                             ? ri::store_key(std::string_view(PyBytes_AS_STRING(key.ptr()),
                                                              static_cast<size_t>(PyBytes_GET_SIZE(key.ptr()))))
                             : std::nullopt;
                if (!k) return false;
                nb::object setting = module_attr(kModule, "_SEALED_BUILD_WINDOW");
                unsigned long long window = ri::kTokenWindow;
                if (PyLong_CheckExact(setting.ptr())) {
                    window = PyLong_AsUnsignedLongLong(setting.ptr());
                    if (window == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                        PyErr_Clear();
                        window = ri::kTokenWindow;
                    }
                }
                b = ri::sealed_backing(file, *k, true,
                                       static_cast<size_t>(std::min<unsigned long long>(window, 1ull << 30)));
            }
            return build_recall_index(*b, detached);
        },
        nb::arg("path"), nb::arg("key") = nb::none(), nb::arg("detached") = false,
        nb::sig("def _build_recall_index(path: bytes, key: bytes | None = None, detached: bool = False) -> bool"),
        "Builds the recall index of a JSON memory file from its bytes, when the store's lock is free: in the "
        "clear beside a plain file, or, with the store's key, sealed beside an encrypted one.\n\n"
        "Args: path: the memory file's path, as the file system's bytes; key: the store's 32 key bytes, or None "
        "for a plain file; detached: the builder off the prompt path, which waits for the store's lock and lets "
        "it go while it describes the records.\n"
        "Returns: True when the file now has an index a recall can use (or one that says its records cannot be "
        "described); False when the lock is busy, the file cannot be read (or opened with this key) or the index "
        "is switched off.");
    nb::object lazy_fields = frozenset_of(kLazyFields);
    nb::object kept = frozenset_of(kLazyScopeFields);
    m.attr("_LAZY_FIELDS") = lazy_fields;
    m.attr("_LAZY_SCOPE_FIELDS") = kept;
    s_lazy_kept = checked(PyNumber_Or(lazy_fields.ptr(), kept.ptr())).release().ptr();
    m.attr("logger") = logger().get();

    bind_store(m);
}

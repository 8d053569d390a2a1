// The module definition of tolvane.auth.key_registry; key_registry.hpp maps its files.
#include "key_registry/key_registry.hpp"

namespace tolvane::key_registry::bind {
Logger logger(kModule);
PyObject* g_unset = nullptr;
PyObject* g_monotonic_fn = nullptr;
PyObject* g_now_fn = nullptr;
PyTypeObject* g_token_type = nullptr;
uint64_t g_hash_epoch = 0;
int g_watcher = -1;
}  // namespace tolvane::key_registry::bind

using namespace tolvane::key_registry::bind;

NB_MODULE(key_registry, m) {
    init_host();

    // Bound at load, as the module's names; a missing one fails the import.
    m.attr("validate_file_path") = module_attr("tolvane.utils.text", "validate_file_path");
    m.attr("FileEncryptor") = module_attr("tolvane.utils.encryption", "FileEncryptor");
    m.attr("logger") = logger.get();

    g_unset = nb::object(nb::module_::import_("builtins").attr("object")()).release().ptr();
    g_watcher = add_dict_consumer(on_dict_event);  // no watcher left: validation scans instead

    bind_token(m);
    bind_registry(m);
}

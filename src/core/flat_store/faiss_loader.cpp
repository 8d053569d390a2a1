#include <dlfcn.h>
#include <sys/stat.h>

#include <string>

#include "tolvane/common/errors.hpp"
#include "tolvane/flat_store/faiss_ops.hpp"

namespace tolvane::flat_store {

namespace {

constexpr const char* kLibrary = "libtolvane_faiss.so";

// Beside the module (or program) this code is linked into, or, for a module
// at the package's top, in the store's folder below it; a build tree keeps it
// under its modules folder.
std::string library_path() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&faiss_library_present), &info) && info.dli_fname) {
        std::string self = info.dli_fname;
        auto slash = self.rfind('/');
        const std::string dir = slash == std::string::npos ? std::string(".") : self.substr(0, slash);
        for (const char* folder : {"/", "/memory/backends/"}) {
            std::string candidate = dir + folder + kLibrary;
            struct stat st{};
            if (::stat(candidate.c_str(), &st) == 0) return candidate;
        }
    }
#ifdef TOLVANE_FAISS_BUILD_DIR
    return std::string(TOLVANE_FAISS_BUILD_DIR) + "/" + kLibrary;
#else
    return kLibrary;
#endif
}

const FaissOps* load() {
    const std::string path = library_path();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        throw ImportError("The vector index library could not be loaded: " + std::string(why ? why : path));
    }
    auto entry = reinterpret_cast<const FaissOps* (*)()>(dlsym(handle, "tolvane_faiss_ops"));
    if (!entry) throw ImportError("The vector index library " + path + " has no entry point.");
    return entry();  // the library stays loaded for the life of the process
}

}  // namespace

const FaissOps& faiss_ops() {
    static const FaissOps* ops = load();
    return *ops;
}

bool faiss_library_present() {
    struct stat st{};
    return ::stat(library_path().c_str(), &st) == 0;
}

}  // namespace tolvane::flat_store

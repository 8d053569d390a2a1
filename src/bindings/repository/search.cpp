// The search methods of MemoryRepository and their module helpers.
#include "repository.hpp"

namespace tolvane::repository {

void register_search(nb::module_&, nb::class_<Repository>&) {}

}  // namespace tolvane::repository

// The module definition of tolvane.memory.repository; repository.hpp maps its files.
#include "repository.hpp"

NB_MODULE(repository, m) {
    tolvane::py::init_host();
    tolvane::repository::bind::bind_repository(m);
}

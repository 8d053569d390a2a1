// The module definition of tolvane.core.tolvane; facade.hpp maps its files.
#include "facade/facade.hpp"

NB_MODULE(tolvane, m) {
    tolvane::py::init_host();
    tolvane::facade::bind::bind_facade(m);
}

// The module definition of tolvane.memory.origin; origin.hpp maps its files.
#include "origin/origin.hpp"

NB_MODULE(origin, m) {
    tolvane::py::init_host();
    tolvane::origin::bind::bind_origin(m);
}

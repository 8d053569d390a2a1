// The text form of doubles that matches the host's repr(); json.dumps' form is
// json::append_double in json_writer.hpp.
#pragma once
#include <string>

namespace tolvane {

// Python's repr(float): shortest round-trip digits, exponent form when the
// decimal exponent is below -4 or at least 16, "inf", "-inf", "nan".
std::string float_repr(double v);
void append_float_repr(std::string& out, double v);

}  // namespace tolvane

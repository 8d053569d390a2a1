// Text forms of doubles that match the host's: repr() and json.dumps().
#pragma once
#include <string>

namespace tolvane {

// Python's repr(float): shortest round-trip digits, exponent form when the
// decimal exponent is below -4 or at least 16, "inf", "-inf", "nan".
std::string float_repr(double v);
void append_float_repr(std::string& out, double v);

// json.dumps' float form: repr for finite values, "NaN", "Infinity", "-Infinity".
void append_json_float(std::string& out, double v);

}  // namespace tolvane

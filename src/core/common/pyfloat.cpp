/*
 * Formats a double the way Python's repr() does. std::to_chars first produces the shortest
 * round-trip digits in scientific form. The sign, the mantissa digits and the exponent are then
 * split out. The position of the decimal point chooses between exponent notation and positional
 * notation, and whole values get a trailing ".0". float_repr wraps the appending form and returns
 * a new string.
 */
#include "tolvane/common/pyfloat.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tolvane {

void append_float_repr(std::string& out, double v) {
    // NaN is written without a sign whatever its sign bit, and the infinities are handled here
    // too, so the digit parsing below only ever sees finite values.
    if (std::isnan(v)) { out += "nan"; return; }
    if (std::isinf(v)) { out += v < 0 ? "-inf" : "inf"; return; }
    // One byte is held back from the conversion so the terminator written at res.ptr always fits.
    char buf[64];
    // Shortest round-trip digits in scientific form: d[.ddd]e±XX.
    auto res = std::to_chars(buf, buf + sizeof buf - 1, v, std::chars_format::scientific);
    *res.ptr = '\0';
    const char* p = buf;
    const char* end = res.ptr;
    bool neg = false;
    if (*p == '-') { neg = true; ++p; }
    char digits[32];
    int nd = 0;
    // Copies the mantissa digits without the point, so "1.25e+02" gives digits "125" and nd 3.
    while (p < end && *p != 'e') {
        if (*p != '.') digits[nd++] = *p;
        ++p;
    }
    int exp10 = 0;
    if (p < end && *p == 'e') exp10 = std::atoi(p + 1);
    // Python's 'r' style: value = 0.d1d2... * 10**decpt.
    int decpt = exp10 + 1;
    if (neg) out += '-';
    // Exponent form is used only for very small or very large values. 1e-05 has exp10 -5, so decpt
    // is -4 and the output is "1e-05". 0.0001 gives decpt -3, so it takes the next branch and
    // prints "0.0001".
    if (decpt <= -4 || decpt > 16) {
        out += digits[0];
        if (nd > 1) {
            out += '.';
            out.append(digits + 1, nd - 1);
        }
        int e = decpt - 1;
        char eb[16];
        // The exponent always has an explicit sign and at least two digits, as in "e+16" or
        // "e-05".
        std::snprintf(eb, sizeof eb, "e%c%02d", e < 0 ? '-' : '+', e < 0 ? -e : e);
        out += eb;
    } else if (decpt <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-decpt), '0');
        out.append(digits, nd);
    } else if (decpt >= nd) {
        out.append(digits, nd);
        out.append(static_cast<size_t>(decpt - nd), '0');
        out += ".0";
    } else {
        out.append(digits, decpt);
        out += '.';
        out.append(digits + decpt, nd - decpt);
    }
}

std::string float_repr(double v) {
    std::string s;
    append_float_repr(s, v);
    return s;
}

}  // namespace tolvane

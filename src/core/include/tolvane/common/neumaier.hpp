// Compensated (Neumaier) summation, the same rule CPython's sum() of floats uses:
// the compensation is dropped when it is zero or not finite, so an overflowed
// sum stays infinite instead of turning into NaN.
#pragma once
#include <cmath>
#include <cstddef>

namespace tolvane {

struct NeumaierSum {
    double s = 0.0;
    double c = 0.0;

    inline void add(double x) {
        double t = s + x;
        if (std::fabs(s) >= std::fabs(x)) {
            c += (s - t) + x;
        } else {
            c += (x - t) + s;
        }
        s = t;
    }
    inline double result() const {
        if (c != 0.0 && std::isfinite(c)) return s + c;
        return s;
    }
};

template <class It>
inline double neumaier_sum(It first, It last) {
    NeumaierSum acc;
    for (; first != last; ++first) acc.add(static_cast<double>(*first));
    return acc.result();
}

}  // namespace tolvane

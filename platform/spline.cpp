// Cubic spline pair: second derivatives of a tabulated function, then its
// value at any abscissa. The geolocation fits one per control-point line.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "dataset_access.h"

namespace {

// An end slope at or above this selects the natural end (zero curvature).
constexpr float kNaturalEnd = 1e30f;

// Sweep coefficients of the tridiagonal solve. It only grows, so a fit of
// every scan line allocates nothing after the first one of its size.
std::vector<double> &sweep_scratch(size_t n) {
    static std::vector<double> scratch;
    if (scratch.size() < 2 * n) scratch.resize(2 * n);
    return scratch;
}

}  // namespace

extern "C" void spline(const float *x, const float *y, int32_t n, float yp1, float ypn, float *y2) {
    if (n <= 0) return;
    if (n == 1) {
        y2[0] = 0.0f;
        return;
    }
    const size_t nn = static_cast<size_t>(n);
    std::vector<double> &s = sweep_scratch(nn);
    double *cp = s.data();       // modified super-diagonal
    double *dp = s.data() + nn;  // modified right-hand side

    // Row i: a*M[i-1] + b*M[i] + c*M[i+1] = d, with M the second derivatives.
    // First row: natural end M[0] = 0, or the slope condition at x[0].
    {
        double h = double(x[1]) - double(x[0]);
        double b, c, d;
        if (yp1 >= kNaturalEnd) {
            b = 1.0, c = 0.0, d = 0.0;
        } else {
            b = 2.0 * h, c = h, d = 6.0 * ((double(y[1]) - double(y[0])) / h - double(yp1));
        }
        cp[0] = c / b;
        dp[0] = d / b;
    }
    for (size_t i = 1; i + 1 < nn; ++i) {
        double h0 = double(x[i]) - double(x[i - 1]);
        double h1 = double(x[i + 1]) - double(x[i]);
        double a = h0, b = 2.0 * (h0 + h1), c = h1;
        double d = 6.0 * ((double(y[i + 1]) - double(y[i])) / h1 - (double(y[i]) - double(y[i - 1])) / h0);
        double m = b - a * cp[i - 1];
        cp[i] = c / m;
        dp[i] = (d - a * dp[i - 1]) / m;
    }
    // Last row: natural end, or the slope condition at x[n-1].
    {
        size_t i = nn - 1;
        double h = double(x[i]) - double(x[i - 1]);
        double a, b, d;
        if (ypn >= kNaturalEnd) {
            a = 0.0, b = 1.0, d = 0.0;
        } else {
            a = h, b = 2.0 * h, d = 6.0 * (double(ypn) - (double(y[i]) - double(y[i - 1])) / h);
        }
        dp[i] = (d - a * dp[i - 1]) / (b - a * cp[i - 1]);
    }
    double next = dp[nn - 1];
    y2[nn - 1] = float(next);
    for (size_t i = nn - 1; i-- > 0;) {
        next = dp[i] - cp[i] * next;
        y2[i] = float(next);
    }
}

extern "C" void splint(const float *xa, const float *ya, const float *y2a, int32_t n, float x, float *y) {
    if (n <= 0) {
        *y = std::numeric_limits<float>::quiet_NaN();
        return;
    }
    if (n == 1) {
        *y = ya[0];
        return;
    }
    // Bisection for the interval [lo, hi] around x; outside the table the
    // end interval's cubic is extended.
    int32_t lo = 0, hi = n - 1;
    while (hi - lo > 1) {
        int32_t mid = lo + (hi - lo) / 2;
        if (xa[mid] > x)
            hi = mid;
        else
            lo = mid;
    }
    double h = double(xa[hi]) - double(xa[lo]);
    if (h == 0.0) {  // repeated abscissa: no interval to interpolate over
        *y = ya[lo];
        return;
    }
    double a = (double(xa[hi]) - double(x)) / h;
    double b = (double(x) - double(xa[lo])) / h;
    double v = a * double(ya[lo]) + b * double(ya[hi]) +
               ((a * a * a - a) * double(y2a[lo]) + (b * b * b - b) * double(y2a[hi])) * (h * h) / 6.0;
    *y = float(v);
}

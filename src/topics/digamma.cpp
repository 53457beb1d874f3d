// Digamma in float64: reflection below 0, the recurrence up to 10, then the asymptotic
// series, so the result is within a few units in the last place for any x > 0.
#include "topics/digamma.h"

#include <cmath>
#include <limits>
#include <numbers>

namespace topics {

double digamma(double x) {
  if (std::isnan(x)) return x;
  if (x <= 0.0) {
    if (x == 0.0) return std::signbit(x) ? std::numeric_limits<double>::infinity()
                                         : -std::numeric_limits<double>::infinity();
    if (x == std::floor(x)) return std::numeric_limits<double>::quiet_NaN();
    // Reflection; tan(pi x) is evaluated on the reduced argument so large |x| keeps its digits.
    const double frac = x - std::floor(x);
    return digamma(1.0 - x) - std::numbers::pi / std::tan(std::numbers::pi * frac);
  }
  if (std::isinf(x)) return x;
  // Recurrence up to 10, where the asymptotic series to x^-14 is exact to the last bit.
  double shift = 0.0;
  while (x < 10.0) {
    shift -= 1.0 / x;
    x += 1.0;
  }
  const double f = 1.0 / (x * x);
  const double series =
      f * (-1.0 / 12 +
           f * (1.0 / 120 + f * (-1.0 / 252 + f * (1.0 / 240 + f * (-1.0 / 132 + f * (691.0 / 32760 - f / 12))))));
  return shift + (std::log(x) - 0.5 / x + series);
}

}  // namespace topics

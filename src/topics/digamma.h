// The digamma function of the variational fit. Python-free.
#pragma once

namespace topics {

// The digamma function in float64, accurate to a few units in the last place for x > 0;
// -inf at 0, NaN at negative integers and for NaN, by reflection elsewhere below 0.
double digamma(double x);

}  // namespace topics

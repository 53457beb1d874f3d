// C++ unit tests of Python-free helpers, run through the probe module. Each test throws
// core::Error (ValueError) with a description of the first failed expectation.
#pragma once

namespace probe {
void run_core_self_tests();
}  // namespace probe

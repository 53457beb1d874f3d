// The registration list of the module (defined in registry.cpp).
#pragma once
#include "module/entry.h"

namespace bind {
// Creates and adds every built function in registration order.
void register_functions(Registrar& r);
}  // namespace bind

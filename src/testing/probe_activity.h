// Probes of the activity kernels with their instruction set forced, registered into the
// test-only module by probe.cpp.
#pragma once
#include "module/entry.h"

namespace probe {
void add_activity_probes(bind::Registrar& r);
}  // namespace probe

// Probes of the region internals, registered into the test-only module by probe.cpp.
#pragma once
#include "module/entry.h"

namespace probe {
void add_region_probes(bind::Registrar& r);
}  // namespace probe

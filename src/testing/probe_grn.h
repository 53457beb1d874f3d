// Probes of the network-inference internals and the seeded generator, registered into the
// test-only module by probe.cpp.
#pragma once
#include "module/entry.h"

namespace probe {
void add_grn_probes(bind::Registrar& r);
}  // namespace probe

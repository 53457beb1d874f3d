// Probes of the fragment reader, registered into the test-only module by probe.cpp.
#pragma once
#include "module/entry.h"

namespace probe {
void add_preproc_probes(bind::Registrar& r);
}  // namespace probe

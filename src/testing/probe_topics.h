// Probes of the topic-model internals that have no Python function of their own (the
// digamma, the E-step's exponential, the bucket partition and the variational fit's gather
// bound) and of both parallel fits at a forced instruction set, registered into the
// test-only module by probe.cpp.
#pragma once
#include "module/entry.h"

namespace probe {
void add_topics_probes(bind::Registrar& r);
}  // namespace probe

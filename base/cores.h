#pragma once
// UsableCores: the cores this process may run on (its CPU affinity, which a
// unit's CPUAffinity= or a cpuset narrows), at least 1. Where the affinity
// cannot be read, the cores online.
namespace base {

unsigned UsableCores();

}  // namespace base

#pragma once

#include <cstdint>
#include <functional>

namespace vestrano::bench {

// Runs work in a child process and returns the child's peak resident memory
// in bytes, or -1 when work returned false or the child could not run.
int64_t PeakRSS(const std::function<bool()>& work);

}  // namespace vestrano::bench

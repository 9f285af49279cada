// One agent per watched folder. Two agents watching one folder would each
// take every capture dropped there and deliver it as a study of its own, so
// every agent of the machine holds, for its whole life, a machine-wide lock
// named for the full path of the folder it watches; the installer asks the
// same lock whether an agent runs.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/sys/sys.h"

namespace vestrano::cmd {

// The lock's name for the watched folder dir: a hash of its path made
// absolute and cleaned, on Windows without regard to letter case, as the
// file system names folders there.
std::string watchLockName(const std::string& dir);

// Takes the lock of the watched folder dir; held while the result lives.
// Error "otro vestrano ya está vigilando la carpeta <dir>", of kind
// base::ErrorKind::kLocked, when a running agent holds it; "carpeta: <cause>"
// when the lock cannot be taken at all.
base::Expected<sys::MachineLock> lockWatchDir(const std::string& dir);

}  // namespace vestrano::cmd

// The install component's inner steps, open to its tests.
#pragma once

#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/path.h"
#include "internal/install/install.h"

namespace vestrano::install {

// Copies one file over dst (created or truncated), creating dst's folders.
// The permission is 0600 when secret or when dst ends in ".key" in any case,
// else 0755; such a key file is protected while it is still empty.
base::Error copyOne(const std::string& src, const std::string& dst, bool secret,
                    const Protect& protect);

// True when a and b name the same folder: made absolute against cwd, cleaned,
// and compared without regard to letter case on Windows.
bool same(const std::string& a, const std::string& b, base::path::Flavor f,
          const std::string& cwd);

// p relative to source when it lies inside it; nullopt otherwise.
std::optional<std::string> relInside(const std::string& source, const std::string& p,
                                     base::path::Flavor f);

}  // namespace vestrano::install

// install names the agent's install folder and copies the program's files
// into it. TargetDir gives the folder from the value of "ProgramFiles"; Files
// lists what to copy (the executable, "config.ini" and the extra files that
// lie inside the source folder, as paths relative to it); Copy copies the list,
// stopping at the first failure with "copiar %s: %v", and copies nothing when
// source and install folder are the same folder.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/path.h"

namespace vestrano::install {

// The install folder's own name, also the service name.
inline constexpr const char* kFolderName = "TavroVestrano";

// program_files joined with "TavroVestrano"; an empty value stands for "C:\"
// on Windows and "/opt" on POSIX.
std::string TargetDir(const std::string& program_files,
                      base::path::Flavor f = base::path::kNative);

// exe_name, "config.ini", then each non-empty extra that lies inside source,
// relative to it, in the order given. Nothing on disk is looked at.
std::vector<std::string> Files(const std::string& source, const std::string& exe_name,
                               const std::vector<std::string>& extras,
                               base::path::Flavor f = base::path::kNative);

// Copies each listed file from source to target, creating sub-folders (0755).
// Copies are 0755, or 0600 for a name ending in ".key" and for the file that
// key_file (the configured private key) names; the permission is set also on
// a destination that existed.
base::Error Copy(const std::string& source, const std::string& target,
                 const std::vector<std::string>& files, const std::string& key_file = "");

}  // namespace vestrano::install

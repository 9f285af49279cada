// install names the agent's install folder and copies the program's files
// into it. TargetDir gives the folder from the value of "ProgramFiles"; Files
// lists what to copy (the executable, "config.ini" and the extra files that
// lie inside the source folder, as paths relative to it); Copy copies the list,
// stopping at the first failure with "copiar %s: %v", and copies nothing when
// source and install folder are the same folder. PrepareFolders makes the
// install folder's private sub-folders before anything is copied.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/path.h"
#include "internal/sys/sys.h"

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

// Whether target is the source folder itself, as Copy decides it (Copy then
// copies nothing).
bool SameFolder(const std::string& source, const std::string& target);

// Gives a file or folder permissions for the system and administrators only.
using Protect = std::function<base::Error(const std::string& path)>;

// The install folder's "certs" (the station's identity) and "datos" (the
// agent's data, patient images among them): created when missing (0755) and
// protected, so that what goes into them later is private from the start.
// The protection's error ("permisos <path>: <cause>") or MkdirAll's, unchanged.
base::Error PrepareFolders(const std::string& target, const Protect& protect = sys::MakePrivate);

// Copies each listed file from source to target, creating sub-folders (0755).
// Copies are 0755, or 0600 for a name ending in ".key" and for the file that
// key_file (the configured private key) names; the permission is set also on
// a destination that existed. A key is protected before its bytes are written.
base::Error Copy(const std::string& source, const std::string& target,
                 const std::vector<std::string>& files, const std::string& key_file = "",
                 const Protect& protect = sys::MakePrivate);

}  // namespace vestrano::install

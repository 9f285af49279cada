/*
 * Derives fixed locations by joining names onto a folder: the default data folder beside the
 * configuration, and the log folder, state file, manifest folder, spool folder and lock file
 * inside the data folder.
 */
#include "internal/base/path.h"
#include "internal/config/config.h"

namespace vestrano::config {

std::string DefaultDataDir(const std::string& cfg_dir) {
  return base::path::Join(cfg_dir, kDefaultDataDir);
}
std::string LogDir(const std::string& data_dir) { return base::path::Join(data_dir, "bitacora"); }
std::string StateFile(const std::string& data_dir) {
  return base::path::Join(data_dir, "estado.json");
}
std::string ManifestDir(const std::string& data_dir) {
  return base::path::Join(data_dir, "manifiesto");
}
std::string SpoolDir(const std::string& data_dir) { return base::path::Join(data_dir, "spool"); }
std::string LockFile(const std::string& data_dir) {
  return base::path::Join(data_dir, "vestrano.lock");
}

}  // namespace vestrano::config

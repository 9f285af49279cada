// config reads the station's "config.ini" (key = value lines beside the
// executable) into a Config value, and rewrites chosen keys of it in place
// after enrollment.
//
// Load is pure: it reads the file and returns a value; it never writes,
// creates or caches anything, and looks at no file named in the configuration.
// Relative paths are resolved against the folder of "config.ini". Errors are
// the Spanish messages the operator sees ("config.ini: faltan estacion").
//
// SetValues keeps every other line byte for byte and replaces the file in one
// step through a ".tmp" sibling; its errors are the platform's, unchanged, but
// for the refusal of a line that Load would not read.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace vestrano::config {

// The loaded configuration, passed by value. A Config returned by Load without
// error has SourceID, WatchDir and every defaulted field non-empty, GroupBy
// "carpeta" or "tiempo", AE titles of at most 16 bytes, the four numbers >= 1,
// resolved paths and Modality in upper case.
struct Config {
  std::string Path;       // the file's path exactly as passed to Load
  std::string TavroURL;   // "tavro": the central service's base URL
  std::string SourceID;   // "estacion"
  std::string WatchDir;   // "carpeta", resolved
  std::string DataDir;    // "datos", resolved
  std::string Server;     // "servidor": host:port, empty until enrolled
  std::string CalledAE;   // "ae_destino"
  std::string CallingAE;  // "ae_origen"
  std::string CertFile;   // "certificado", resolved
  std::string KeyFile;    // "llave", resolved
  std::string CAFile;     // "ca", resolved
  bool AllowInsecure = false;  // "sin_tls" is exactly "si"
  int PollSeconds = 0;         // "sondeo_segundos"
  int StableChecks = 0;        // "lecturas_estables"
  std::string GroupBy;         // "agrupar"
  int GroupQuietMinutes = 0;   // "pausa_estudio_minutos"
  int RetryMaxMinutes = 0;     // "reintento_max_minutos"
  std::string Modality;        // "modalidad", upper case

  // The enrollment test: an error when Server is empty or, unless
  // AllowInsecure, when the certificate, key or CA file cannot be found.
  base::Error ReadyToSend() const;
  // The rules above that make a built Config usable; the first failure only.
  base::Error validate() const;
};

// The data folder's layout. DataDir defaults to kDefaultDataDir beside
// "config.ini"; the agent keeps in it its log, its state file, the daily
// manifests, the spooled instances and the lock that keeps it to one agent.
inline constexpr const char* kDefaultDataDir = "datos";
// The default data folder for the configuration folder cfg_dir.
std::string DefaultDataDir(const std::string& cfg_dir);
std::string LogDir(const std::string& data_dir);        // "bitacora"
std::string StateFile(const std::string& data_dir);     // "estado.json"
std::string ManifestDir(const std::string& data_dir);   // "manifiesto"
std::string SpoolDir(const std::string& data_dir);      // "spool"
std::string LockFile(const std::string& data_dir);      // "vestrano.lock"

// Reads, builds and validates the file at path. Every failure is the load's
// failure; the first one in file order wins. A line that is not UTF-8 fails
// the load, naming the line. When path is missing but
// path + ".tmp" (left by a rewrite cut short) loads whole, that text is the
// configuration; a twin that is there but does not load fails the load with
// its own fault after the missing file's.
base::Expected<Config> Load(const std::string& path);
// Load of the file at path as a copy of it in the folder dir would load:
// relative paths resolve against dir instead of the file's own folder.
base::Expected<Config> LoadIn(const std::string& path, const std::string& dir);

// One key to write and its new value (written bare, byte for byte).
struct KeyValue {
  std::string Key;    // lower case
  std::string Value;
};

// Whether value, written by SetValues under key, is read back by Load as
// exactly value: one UTF-8 line, without blanks or double quotes at its ends.
bool ReadsBack(const std::string& key, const std::string& value);

// Gives every line of each chosen key the line "key = value", appends the
// chosen keys the file lacks (in the given order), keeps the file's line
// ending (CR LF when it holds one anywhere), drops trailing blank lines, and
// replaces the file through path + ".tmp" flushed to disk. The file must exist.
// A rewrite that would give a line longer than Load reads is refused and
// leaves the file as it was. Where the file is missing, the text of its
// ".tmp" twin is rewritten, as Load reads it in the file's place.
base::Error SetValues(const std::string& path, const std::vector<KeyValue>& values);

// Whether SetValues(path, values) would succeed, without changing anything:
// the text reads, the rewrite is accepted, and the ".tmp" twin and the file
// can be written (opened for appending, or made and removed again). The
// error SetValues would meet first, or the platform's error of the probe.
base::Error CheckSetValues(const std::string& path, const std::vector<KeyValue>& values);

// Finishes a rewrite cut short: when path is missing and its ".tmp" twin
// loads in its place, the twin takes the file's name. Nothing happens
// otherwise. The replace's error.
base::Error CompleteRewrite(const std::string& path);

}  // namespace vestrano::config

// What the end-to-end tests drive: the built program copied into a station
// folder of its own with a config.ini beside it, started as a user would
// start it ("tavro-vestrano ejecutar") and stopped with Ctrl+C (SIGINT); a
// DCMTK storescp over TLS as the receiver, on a port chosen by the test; and
// readers for what the agent leaves in its data folder.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/support.h"

namespace vestrano::e2e {

using testsupport::Clock;
using testsupport::MakeBMP;
using testsupport::MakeJPEG;
using testsupport::Process;
using testsupport::ReadAll;
using testsupport::WaitFor;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::string Sha256Hex(const std::string& bytes);
// The local date of now as YYYY-MM-DD.
std::string Today();
// An RFC 3339 time ("...Z" or with an offset) as seconds since 1970; NaN when
// it does not read.
double UnixSeconds(const std::string& rfc3339);

// storescp with TLS and a required client certificate (TestCerts) on
// 127.0.0.1:port, verbose, with TCP_NODELAY=1; may be stopped and started
// again on the same port, and Stores() counts over every start.
class Receiver : public testsupport::Storescp {
 public:
  explicit Receiver(int port, bool start = true);
};

// One row of the manifest, columns by their header names.
using Row = std::map<std::string, std::string>;

// A station folder: root/estacion holds the program's copy, config.ini and
// the client identity (certs/cliente.crt, certs/cliente.key,
// certs/receptor-ca.crt); root/entrada is the watched folder; the data folder
// is estacion/datos unless config.ini names another.
class Station {
 public:
  Station();
  std::string root() const { return root_.path(); }
  std::string dir() const { return root_.Join("estacion"); }
  std::string exe() const { return dir() + "/tavro-vestrano"; }
  std::string config() const { return dir() + "/config.ini"; }
  std::string watch() const { return root_.Join("entrada"); }
  std::string data() const { return data_; }

  void InstallIdentity() const;
  void WriteConfig(const std::string& text) const;
  // The usual configuration: station "SALA-E2E", the watched folder, the
  // receiver's address, one-second passes and one stable reading; extra lines
  // are appended.
  void WriteStandardConfig(const std::string& server, const std::string& extra = "") const;
  void UseDataDir(const std::string& dir) { data_ = dir; }

  // Puts a file into the watched folder at once (written beside it, then
  // renamed in) and returns its bytes.
  std::string Drop(const std::string& rel, const std::string& bytes) const;

  // "tavro-vestrano ejecutar", run from the root folder (not the station's).
  std::unique_ptr<Process> Start(const std::string& name = "agente") const;

  // Manifest rows of every day file, in file order then row order; the header
  // of each file is checked and left out.
  std::vector<Row> Manifest() const;
  std::vector<Row> RowsOf(const std::string& file) const;
  bool HasRow(const std::string& file, const std::string& event) const;
  // Every log file of the data folder, whole, in date order.
  std::string Log() const;
  // The state file; null when it is missing or does not parse.
  nlohmann::json State() const;
  // Every record of the state file (none when it is missing).
  std::vector<nlohmann::json> Records() const;
  // The record of the relative file name, or null.
  nlohmann::json Record(const std::string& file) const;
  std::vector<std::string> SpoolFiles() const;

 private:
  testsupport::TempDir root_;
  std::string data_;
};

// Lines of a text without their line feeds.
std::vector<std::string> Lines(const std::string& text);
// Whether line is "YYYY/MM/DD HH:MM:SS " followed by message.
bool IsLogLine(const std::string& line, const std::string& message);

}  // namespace vestrano::e2e

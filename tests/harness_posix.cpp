/*
 * Implements the harness helpers on POSIX: a hex SHA-256 digest, today's local date, RFC 3339
 * parsing, the TLS storescp receiver and the Station folder that holds a copy of the built
 * program. The Station constructor lays out estacion, entrada and staging under a temporary root,
 * and points the data folder at estacion/datos. Configs and captures are written beside their
 * target and then renamed in, so the agent never meets a half-written file. The readers open the
 * data folder's files afresh on each call, so tests can poll them. RowsOf and HasRow build on
 * Manifest, and Record builds on Records, which builds on State.
 */
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <openssl/sha.h>

#include "tests/harness.h"

#ifndef VESTRANO_PROGRAM
#error "VESTRANO_PROGRAM names the built program"
#endif

namespace vestrano::e2e {

namespace fs = std::filesystem;
using testsupport::TestCerts;

std::string Sha256Hex(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string s;
  // Each byte gives two lowercase hex digits, high nibble first; 0xA3 becomes "a3", so the digest
  // is 64 characters.
  for (unsigned char c : d) s += hex[c >> 4], s += hex[c & 15];
  return s;
}

std::string Today() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // Local time, not UTC, so near midnight this day can differ from the Z timestamps in the
  // manifest.
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

double UnixSeconds(const std::string& s) {
  // The fraction is optional but the zone is not; a time without "Z" or an offset returns NaN.
  static const std::regex re(R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(\.\d+)?(Z|[+-]\d{2}:\d{2}))");
  std::smatch m;
  if (!std::regex_match(s, m, re)) return NAN;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  // timegm reads the fields as UTC, and the offset is taken out below.
  double t = static_cast<double>(timegm(&tm));
  // The "0" prefix turns ".25" into "0.25" for stod.
  if (m[7].matched) t += std::stod("0" + m[7].str());
  std::string zone = m[8];
  if (zone != "Z") {
    int off = std::stoi(zone.substr(1, 2)) * 3600 + std::stoi(zone.substr(4, 2)) * 60;
    // For "12:00:00+02:00", off is 7200 and is subtracted, giving 10:00 UTC; a '-' offset is added
    // instead.
    t -= zone[0] == '+' ? off : -off;
  }
  return t;
}

// ---- Receiver ----

Receiver::Receiver(int port, bool start)
    : Storescp(testsupport::StorescpTLS(TestCerts()),
               {.port = port, .start = start, .verbose = true, .env = {"TCP_NODELAY=1"}}) {}

// ---- Station ----

Station::Station() {
  fs::create_directories(dir());
  fs::create_directories(watch());
  // Drop writes here first, then renames into entrada, so a capture appears in the watched folder
  // whole.
  fs::create_directories(root_.Join("staging"));
  fs::copy_file(VESTRANO_PROGRAM, exe());
  // Only UseDataDir changes data_; a config whose datos line names another folder does not move
  // the readers.
  data_ = dir() + "/datos";
}

void Station::InstallIdentity() const {
  const auto& c = TestCerts();
  fs::create_directories(dir() + "/certs");
  // Overwriting lets InstallIdentity run again on a station that already has an identity.
  fs::copy_file(c.client, dir() + "/certs/cliente.crt", fs::copy_options::overwrite_existing);
  fs::copy_file(c.client_key, dir() + "/certs/cliente.key", fs::copy_options::overwrite_existing);
  fs::copy_file(c.ca, dir() + "/certs/receptor-ca.crt", fs::copy_options::overwrite_existing);
}

void Station::WriteConfig(const std::string& text) const {
  // Written beside and renamed, as a real editor or the enrollment would leave it whole.
  std::string tmp = config() + ".nuevo";
  // The temporary stream is flushed and closed at the end of this statement, before the rename.
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text;
  fs::rename(tmp, config());
}

void Station::WriteStandardConfig(const std::string& server, const std::string& extra) const {
  WriteConfig("# estación de prueba\n"
              "estacion = SALA-E2E\n"
              "carpeta = " + watch() + "\n"
              "servidor = " + server + "\n"
              "sondeo_segundos = 1\n"
              "lecturas_estables = 1\n" + extra);
}

std::string Station::Drop(const std::string& rel, const std::string& bytes) const {
  // Only the last path part names the staged copy, so "sub/b.bmp" is staged as staging/b.bmp.
  std::string staged = root_.Join("staging/" + fs::path(rel).filename().string());
  std::ofstream(staged, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  fs::path target = fs::path(watch()) / rel;
  fs::create_directories(target.parent_path());
  fs::rename(staged, target);
  return bytes;
}

std::unique_ptr<Process> Station::Start(const std::string& name) const {
  // The working folder is the root, and each run's console output goes to its own
  // root/<name>.salida, so a second Start with another name keeps the first run's output.
  return std::make_unique<Process>(std::vector<std::string>{exe(), "ejecutar"}, root(),
                                   root_.Join(name + ".salida"));
}

namespace {

std::vector<std::string> SortedFiles(const std::string& dir, const std::regex& name) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (std::regex_match(e.path().filename().string(), name)) out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// CSV fields of one record that starts at text[at]; at moves past its line feed.
std::vector<std::string> CSVRecord(const std::string& text, size_t& at) {
  // Starts with one empty field, so an empty line yields one field and a trailing comma adds an
  // empty last field.
  std::vector<std::string> fields(1);
  bool quoted = false;
  while (at < text.size()) {
    char c = text[at++];
    if (quoted) {
      // A doubled quote inside a quoted field is one literal quote character.
      if (c == '"' && at < text.size() && text[at] == '"') fields.back() += '"', ++at;
      else if (c == '"') quoted = false;
      else fields.back() += c;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else if (c == '\n') {
      break;
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

const char* kHeader = "ts,estacion,archivo,tamano,sha256,study_uid,sop_uid,estado,intentos,error\n";

}  // namespace

std::vector<Row> Station::Manifest() const {
  static const std::regex name(R"(manifiesto-\d{4}-\d{2}-\d{2}\.csv)");
  std::vector<Row> rows;
  for (const auto& f : SortedFiles(data_ + "/manifiesto", name)) {
    std::string text = ReadAll(f);
    // rfind at position 0 is a starts-with test; the header line itself is then parsed for the
    // column names.
    if (text.rfind(kHeader, 0) != 0) throw std::runtime_error("manifest without its header: " + f);
    size_t at = 0;
    std::vector<std::string> cols = CSVRecord(text, at);
    while (at < text.size()) {
      std::vector<std::string> fields = CSVRecord(text, at);
      // A row whose width differs from the header's throws rather than being padded or cut.
      if (fields.size() != cols.size()) throw std::runtime_error("manifest row of the wrong width in " + f);
      Row r;
      for (size_t i = 0; i < cols.size(); ++i) r[cols[i]] = fields[i];
      rows.push_back(std::move(r));
    }
  }
  return rows;
}

std::vector<Row> Station::RowsOf(const std::string& file) const {
  std::vector<Row> out;
  for (auto& r : Manifest()) {
    if (r["archivo"] == file) out.push_back(r);
  }
  return out;
}

bool Station::HasRow(const std::string& file, const std::string& event) const {
  for (auto& r : RowsOf(file)) {
    if (r["estado"] == event) return true;
  }
  return false;
}

std::string Station::Log() const {
  static const std::regex name(R"(vestrano-\d{4}-\d{2}-\d{2}\.log)");
  std::string all;
  for (const auto& f : SortedFiles(data_ + "/bitacora", name)) all += ReadAll(f);
  return all;
}

nlohmann::json Station::State() const {
  std::string text = ReadAll(data_ + "/estado.json");
  // Bad JSON gives a discarded value instead of an exception, which Records then treats as having
  // no records.
  return nlohmann::json::parse(text, nullptr, false, false);
}

std::vector<nlohmann::json> Station::Records() const {
  nlohmann::json st = State();
  if (!st.is_object() || !st.contains("records") || !st["records"].is_array()) return {};
  return st["records"].get<std::vector<nlohmann::json>>();
}

nlohmann::json Station::Record(const std::string& file) const {
  for (const auto& r : Records()) {
    if (r.value("file", "") == file) return r;
  }
  return nullptr;
}

std::vector<std::string> Station::SpoolFiles() const {
  std::vector<std::string> out;
  std::error_code ec;
  // The error code turns a missing spool folder into an empty list instead of an exception.
  for (const auto& e : fs::directory_iterator(data_ + "/spool", ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool IsLogLine(const std::string& line, const std::string& message) {
  static const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  // The first 20 characters must be the "YYYY/MM/DD HH:MM:SS " stamp, and the rest must equal the
  // message exactly.
  return line.size() >= 20 && std::regex_match(line.substr(0, 20), stamp) && line.substr(20) == message;
}

}  // namespace vestrano::e2e

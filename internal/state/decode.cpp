// Reading the state file back. Members that are not known are ignored; a null
// value counts as the member's empty value; a value of another type, a number
// that is not an integer of the member's range, or a time that is not RFC 3339
// fails the whole decoding.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/time.h"
#include "internal/state/snapshot.h"

namespace vestrano::state {
namespace {

using json = nlohmann::json;
using base::Error;

Error want(const std::string& where, std::string_view what) {
  return base::Errorf("%s: se esperaba %s", where, what);
}

Error readString(const json& v, const std::string& where, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return want(where, "un texto");
  out = v.get_ref<const std::string&>();
  return {};
}

template <typename Int>
Error readInteger(const json& v, const std::string& where, Int& out) {
  if (v.is_null()) return {};
  if (!v.is_number_integer()) return want(where, "un número entero");
  constexpr auto lo = static_cast<int64_t>(std::numeric_limits<Int>::min());
  constexpr auto hi = static_cast<int64_t>(std::numeric_limits<Int>::max());
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) return base::Errorf("%s: número fuera de rango", where);
    out = static_cast<Int>(u);
    return {};
  }
  const auto s = v.get<int64_t>();
  if (s < lo || s > hi) return base::Errorf("%s: número fuera de rango", where);
  out = static_cast<Int>(s);
  return {};
}

Error readTime(const json& v, const std::string& where, base::Time& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return want(where, "una hora RFC 3339");
  auto t = base::ParseRFC3339(v.get_ref<const std::string&>());
  if (!t) return base::Wrap(where, t.error());
  out = *t;
  return {};
}

Error readRecord(const json& v, const std::string& where, Record& r) {
  for (const auto& [name, value] : v.items()) {
    const std::string at = where + "." + name;
    Error err;
    if (name == "sha256") err = readString(value, at, r.SHA256);
    else if (name == "file") err = readString(value, at, r.File);
    else if (name == "size") err = readInteger(value, at, r.Size);
    else if (name == "state") err = readString(value, at, r.State);
    else if (name == "studyUid") err = readString(value, at, r.StudyUID);
    else if (name == "sopUid") err = readString(value, at, r.SOPUID);
    else if (name == "spoolFile") err = readString(value, at, r.SpoolFile);
    else if (name == "attempts") err = readInteger(value, at, r.Attempts);
    else if (name == "lastError") err = readString(value, at, r.LastError);
    else if (name == "nextAttempt") err = readTime(value, at, r.NextAttempt);
    else if (name == "detectedAt") err = readTime(value, at, r.DetectedAt);
    if (err.failed()) return err;
  }
  return {};
}

Error readRecords(const json& v, Snapshot& snap) {
  if (v.is_null()) return {};
  if (!v.is_array()) return want("records", "una lista");
  snap.records.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    const json& item = v[i];
    if (item.is_null()) continue;  // no record to keep
    const std::string where = "records[" + std::to_string(i) + "]";
    if (!item.is_object()) return want(where, "un objeto");
    Record r;
    if (auto err = readRecord(item, where, r); err.failed()) return err;
    snap.records.push_back(std::move(r));
  }
  return {};
}

Error readGroups(const json& v, Snapshot& snap) {
  if (v.is_null()) return {};
  if (!v.is_object()) return want("groups", "un objeto");
  snap.groups.reserve(v.size());
  for (const auto& [key, value] : v.items()) {
    std::string text;
    if (auto err = readString(value, "groups." + key, text); err.failed()) return err;
    snap.groups.emplace_back(key, std::move(text));
  }
  return {};
}

// nlohmann's messages begin with "[json.exception.<kind>.<id>] ".
std::string decoderMessage(const char* what) {
  std::string_view text(what);
  if (text.starts_with('[')) {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace

base::Expected<Snapshot> decodeSnapshot(std::string_view text) {
  // The file is written without a byte-order mark; one in front is not JSON.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return base::Fail(Error("carácter no válido al principio: marca de orden de bytes"));
  }
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return base::Fail(Error(decoderMessage(e.what())));
  }
  Snapshot snap;
  if (doc.is_null()) return snap;
  if (!doc.is_object()) return base::Fail(Error("se esperaba un objeto JSON"));
  if (auto it = doc.find("records"); it != doc.end()) {
    if (auto err = readRecords(*it, snap); err.failed()) return base::Fail(err);
  }
  if (auto it = doc.find("groups"); it != doc.end()) {
    if (auto err = readGroups(*it, snap); err.failed()) return base::Fail(err);
  }
  return snap;
}

}  // namespace vestrano::state

// The wire form of an enrollment: the request body, the answer's decoding,
// the judgement of an answer and the texts of a refusal.
#include <array>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/enroll/enroll.h"

namespace vestrano::enroll {

namespace {

using Json = nlohmann::ordered_json;
namespace text = base::text;

constexpr size_t kMaxAETitle = 16;
constexpr int32_t kMaxPort = 65535;
constexpr size_t kMaxMessageDepth = 64;

// Parses one JSON value; discarded when the text is anything else. Bytes that
// are not UTF-8 become U+FFFD first, as the central service's strings are
// taken whatever their encoding.
Json parse(std::string_view body) {
  try {
    return Json::parse(text::ToValidUTF8(body), nullptr, /*allow_exceptions=*/false);
  } catch (const std::exception&) {
    return Json(Json::value_t::discarded);
  }
}

// The field a key names: the exact name first, then the name in any letter case.
template <size_t N>
int fieldFor(std::string_view key, const std::array<std::string_view, N>& names) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < N; ++i) {
    if (text::EqualFold(names[i], key)) return static_cast<int>(i);
  }
  return -1;
}

// null leaves the field as it is; another type than a string fails.
bool setString(const Json& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get_ref<const std::string&>();
  return true;
}

// A whole number in the signed 32-bit range, or null.
bool setInt32(const Json& v, int32_t& out) {
  if (v.is_null()) return true;
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
    out = static_cast<int32_t>(n);
    return true;
  }
  if (v.is_number_integer()) {
    auto n = v.get<int64_t>();
    if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) {
      return false;
    }
    out = static_cast<int32_t>(n);
    return true;
  }
  return false;
}

bool decodeReceiver(const Json& v, Receiver& out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  static constexpr std::array<std::string_view, 3> kNames = {"host", "port", "calledAe"};
  for (const auto& [key, value] : v.items()) {
    bool ok = true;
    switch (fieldFor(key, kNames)) {
      case 0: ok = setString(value, out.Host); break;
      case 1: ok = setInt32(value, out.Port); break;
      case 2: ok = setString(value, out.CalledAE); break;
      default: break;
    }
    if (!ok) return false;
  }
  return true;
}

// No C0 or C1 control character and no DEL: a value that config.ini holds on one line.
bool controlFree(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    i += text::DecodeRune(s, i, r);
    if (r < 0x20 || (r >= 0x7f && r <= 0x9f)) return false;
  }
  return true;
}

// Whether v nests arrays and objects no deeper than limit. Walked with a
// stack of our own, since the answer may nest far deeper than the call stack.
bool shallow(const Json& v, size_t limit) {
  std::vector<std::pair<const Json*, size_t>> todo = {{&v, 1}};
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    if (!node->is_structured()) continue;
    if (depth > limit) return false;
    for (const auto& child : *node) todo.push_back({&child, depth + 1});
  }
  return true;
}

// The refusal's "message" as text: a string as its characters, null or
// missing as nothing, any other value as compact JSON (nothing when it nests
// too deep to be a message: writing it would exhaust the stack).
std::string refusalMessage(std::string_view body) {
  Json v = parse(body);
  if (!v.is_object()) return "";
  static constexpr std::array<std::string_view, 1> kNames = {"message"};
  std::string msg;
  for (const auto& [key, value] : v.items()) {
    if (fieldFor(key, kNames) != 0) continue;
    if (value.is_string()) {
      msg = value.get_ref<const std::string&>();
    } else if (value.is_null()) {
      msg.clear();
    } else if (shallow(value, kMaxMessageDepth)) {
      msg = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    } else {
      msg.clear();
    }
  }
  return msg;
}

}  // namespace

std::string NormalizeCode(std::string_view code) {
  std::string_view trimmed = text::TrimSpace(code);
  std::string kept;
  kept.reserve(trimmed.size());
  for (char c : trimmed) {
    if (c != '-' && c != ' ' && c != '\t') kept += c;
  }
  return text::ToUpper(kept);
}

std::string EncodeRequest(const Request& req) {
  Json body = Json::object();
  body["code"] = text::ToValidUTF8(req.Code);
  body["certificatePem"] = text::ToValidUTF8(req.CertificatePEM);
  if (!req.Hostname.empty()) body["hostname"] = text::ToValidUTF8(req.Hostname);
  if (!req.Version.empty()) body["version"] = text::ToValidUTF8(req.Version);
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool DecodeResponse(std::string_view body, Response& out) {
  Json v = parse(body);
  if (v.is_discarded()) return false;
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  static constexpr std::array<std::string_view, 5> kNames = {
      "stationId", "name", "callingAe", "receiver", "receiverCaPem"};
  for (const auto& [key, value] : v.items()) {
    bool ok = true;
    switch (fieldFor(key, kNames)) {
      case 0: ok = setString(value, out.StationID); break;
      case 1: ok = setString(value, out.Name); break;
      case 2: ok = setString(value, out.CallingAE); break;
      case 3: ok = decodeReceiver(value, out.Receiver); break;
      case 4: ok = setString(value, out.ReceiverCAPEM); break;
      default: break;
    }
    if (!ok) return false;
  }
  return true;
}

std::string Response::Server() const {
  std::string host = Receiver.Host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(Receiver.Port);
}

bool Response::complete() const {
  return !StationID.empty() && !CallingAE.empty() && !Receiver.Host.empty() &&
         !Receiver.CalledAE.empty() && Receiver.Port > 0 && Receiver.Port <= kMaxPort &&
         CallingAE.size() <= kMaxAETitle && Receiver.CalledAE.size() <= kMaxAETitle &&
         controlFree(Receiver.Host) && controlFree(CallingAE) && controlFree(Receiver.CalledAE) &&
         ReceiverCAPEM.find("BEGIN CERTIFICATE") != std::string::npos;
}

base::Error explain(long status, std::string_view body) {
  switch (status) {
    case 400:
    case 422:
      return base::Errorf("tavro-view rechazó el certificado o los datos: %s",
                          refusalMessage(body));
    case 404:
    case 410:
      return base::Error("código inválido o vencido: genera otro en tavro-view › Estaciones");
    case 409:
      return base::Errorf("tavro-view no pudo dar de alta la estación: %s", refusalMessage(body));
    case 429:
      return base::Error("Demasiados intentos desde esta red: espera 15 minutos");
    default:
      return base::Errorf("tavro-view respondió %d; intenta más tarde", status);
  }
}

}  // namespace vestrano::enroll

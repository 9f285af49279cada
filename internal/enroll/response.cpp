// The wire form of an enrollment: the request body, the answer's decoding,
// the judgement of an answer and the texts of a refusal.
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/enroll/enroll.h"

namespace vestrano::enroll {

namespace {

using Json = nlohmann::json;
namespace text = base::text;

constexpr size_t kMaxAETitle = 16;
constexpr int32_t kMaxPort = 65535;
constexpr size_t kMaxMessageDepth = 64;
constexpr size_t kMaxHostName = 253;
constexpr size_t kMaxLabel = 63;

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

// One JSON text read as a stream of events, in document order, by a
// handler that keeps only what it needs: its size alone bounds the work,
// however many members it holds, and no nesting reaches the call stack.
// Bytes that are not UTF-8 become U+FFFD first, as the central service's
// strings are taken whatever their encoding.
template <typename Handler>
bool walk(std::string_view body, Handler& handler) {
  try {
    return Json::sax_parse(text::ToValidUTF8(body), &handler);
  } catch (const std::exception&) {
    return false;
  }
}

// A scalar JSON value as the handlers see it.
struct Scalar {
  enum Kind { kNull, kBool, kInt, kUint, kFloat, kString } kind;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  const std::string* s = nullptr;

  Json ToJson() const {
    switch (kind) {
      case kBool: return Json(b);
      case kInt: return Json(i);
      case kUint: return Json(u);
      case kFloat: return Json(d);
      case kString: return Json(*s);
      default: return Json();
    }
  }
};

// The events of nlohmann's SAX interface folded into scalars and containers.
class Events : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return scalar({.kind = Scalar::kNull}); }
  bool boolean(bool v) override { return scalar({.kind = Scalar::kBool, .b = v}); }
  bool number_integer(number_integer_t v) override { return scalar({.kind = Scalar::kInt, .i = v}); }
  bool number_unsigned(number_unsigned_t v) override {
    return scalar({.kind = Scalar::kUint, .u = v});
  }
  bool number_float(number_float_t v, const string_t&) override {
    return scalar({.kind = Scalar::kFloat, .d = v});
  }
  bool string(string_t& v) override { return scalar({.kind = Scalar::kString, .s = &v}); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 protected:
  virtual bool scalar(const Scalar& v) = 0;
  virtual bool open(bool object) = 0;
  virtual bool close() = 0;
};

// null leaves the field as it is; another type than a string fails.
bool setString(const Scalar& v, std::string& out) {
  if (v.kind == Scalar::kNull) return true;
  if (v.kind != Scalar::kString) return false;
  out = *v.s;
  return true;
}

// A whole number in the signed 32-bit range, or null.
bool setInt32(const Scalar& v, int32_t& out) {
  switch (v.kind) {
    case Scalar::kNull:
      return true;
    case Scalar::kUint:
      if (v.u > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
      out = static_cast<int32_t>(v.u);
      return true;
    case Scalar::kInt:
      if (v.i < std::numeric_limits<int32_t>::min() || v.i > std::numeric_limits<int32_t>::max()) {
        return false;
      }
      out = static_cast<int32_t>(v.i);
      return true;
    default:
      return false;
  }
}

// The answer of an enrollment: the members of the top-level object and of
// its "receiver" object fill their fields (a later key wins); other members
// are passed over.
class ResponseDecoder final : public Events {
 public:
  explicit ResponseDecoder(Response& out) : out_(out) {}

  bool key(string_t& k) override {
    static constexpr std::array<std::string_view, 5> kNames = {
        "stationId", "name", "callingAe", "receiver", "receiverCaPem"};
    static constexpr std::array<std::string_view, 3> kReceiver = {"host", "port", "calledAe"};
    if (depth_ == 1) field_ = fieldFor(k, kNames);
    if (depth_ == 2 && in_receiver_) receiver_field_ = fieldFor(k, kReceiver);
    return true;
  }

 private:
  enum { kStationID, kName, kCallingAE, kReceiver, kCAPEM };
  enum { kHost, kPort, kCalledAE };

  bool scalar(const Scalar& v) override {
    if (depth_ == 0) return v.kind == Scalar::kNull;  // null is an empty answer
    if (depth_ == 1) {
      switch (field_) {
        case kStationID: return setString(v, out_.StationID);
        case kName: return setString(v, out_.Name);
        case kCallingAE: return setString(v, out_.CallingAE);
        case kReceiver: return v.kind == Scalar::kNull;
        case kCAPEM: return setString(v, out_.ReceiverCAPEM);
        default: return true;
      }
    }
    if (depth_ == 2 && in_receiver_) {
      switch (receiver_field_) {
        case kHost: return setString(v, out_.Receiver.Host);
        case kPort: return setInt32(v, out_.Receiver.Port);
        case kCalledAE: return setString(v, out_.Receiver.CalledAE);
        default: return true;
      }
    }
    return true;
  }

  bool open(bool object) override {
    if (depth_ == 0 && !object) return false;
    if (depth_ == 1 && field_ >= 0) {
      if (field_ != kReceiver || !object) return false;
      in_receiver_ = true;
    }
    if (depth_ == 2 && in_receiver_ && receiver_field_ >= 0) return false;
    ++depth_;
    return true;
  }

  bool close() override {
    if (--depth_ == 1) in_receiver_ = false;
    return true;
  }

  Response& out_;
  size_t depth_ = 0;  // containers open around the next event
  int field_ = -1;    // the top-level member being read
  bool in_receiver_ = false;
  int receiver_field_ = -1;
};

// The value of the last "message" member of a refusal's top-level object,
// kept as a small document; none when it nests deeper than a message would
// (writing it out would exhaust the stack).
class MessageDecoder final : public Events {
 public:
  bool key(string_t& k) override {
    static constexpr std::array<std::string_view, 1> kNames = {"message"};
    if (depth_ == 1) in_message_ = fieldFor(k, kNames) == 0;
    if (building_) key_ = k;
    return true;
  }

  bool object = false;        // the text is one JSON object
  std::optional<Json> value;  // the message

 private:
  bool scalar(const Scalar& v) override {
    if (depth_ == 1 && in_message_) start();
    if (building_) add(v.ToJson());
    if (depth_ == 1) building_ = false;
    return true;
  }

  bool open(bool obj) override {
    if (depth_ == 0) object = obj;
    if (depth_ == 1 && in_message_) start();
    ++depth_;
    if (!building_) return true;
    if (stack_.size() == kMaxMessageDepth) {
      value.reset();
      building_ = false;
      return true;
    }
    stack_.push_back(add(obj ? Json::object() : Json::array()));
    return true;
  }

  bool close() override {
    --depth_;
    if (building_) {
      stack_.pop_back();
      if (stack_.empty()) building_ = false;
    }
    return true;
  }

  void start() {
    value.emplace();
    stack_.clear();
    building_ = true;
  }

  // Puts v where the message expects its next value; where it went.
  Json* add(Json v) {
    if (stack_.empty()) return &(*value = std::move(v));
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    return &(top[key_] = std::move(v));
  }

  size_t depth_ = 0;  // containers open around the next event
  bool in_message_ = false;
  bool building_ = false;  // the events belong to the message
  std::string key_;
  std::vector<Json*> stack_;  // the message's open containers, outermost first
};

// The refusal's "message" as text: a string as its characters, null or
// missing as nothing, any other value as compact JSON.
std::string refusalMessage(std::string_view body) {
  MessageDecoder d;
  if (!walk(body, d) || !d.object || !d.value) return "";
  const Json& v = *d.value;
  if (v.is_string()) return v.get_ref<const std::string&>();
  if (v.is_null()) return "";
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// No C0 or C1 control character and no DEL.
bool controlFree(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    i += text::DecodeRune(s, i, r);
    if (r < 0x20 || (r >= 0x7f && r <= 0x9f)) return false;
  }
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Dotted decimal: four numbers 0-255, without leading zeros.
bool isIPv4(std::string_view s) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    size_t n = 0;
    int v = 0;
    while (n < s.size() && n < 4 && isDigit(s[n])) v = v * 10 + (s[n++] - '0');
    if (n == 0 || n > 3 || v > 255 || (n > 1 && s[0] == '0')) return false;
    s.remove_prefix(n);
  }
  return s.empty();
}

// Eight groups of 1 to 4 hex digits separated by ":", one "::" standing for
// one or more zero groups, the last two groups possibly written as IPv4.
bool isIPv6(std::string_view s) {
  int groups = 0;
  bool gap = false;
  if (s.starts_with("::")) {
    gap = true;
    s.remove_prefix(2);
  }
  while (!s.empty()) {
    size_t end = s.find(':');
    std::string_view group = s.substr(0, end);
    if (end == std::string_view::npos && group.find('.') != std::string_view::npos) {
      if (!isIPv4(group)) return false;
      groups += 2;
      break;
    }
    if (group.empty() || group.size() > 4) return false;
    for (char c : group) {
      if (!isHex(c)) return false;
    }
    ++groups;
    if (end == std::string_view::npos) break;
    s.remove_prefix(end + 1);
    if (s.starts_with(":")) {
      if (gap) return false;
      gap = true;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return false;  // a single ":" at the end
    }
  }
  return gap ? groups < 8 : groups == 8;
}

// Letters, digits and hyphens in dot-separated labels of 1 to 63, at most
// 253 in all; the last label not all digits (that is an IPv4 address or nothing).
bool isDNSName(std::string_view s) {
  if (s.empty() || s.size() > kMaxHostName) return false;
  bool numeric = true;
  size_t label = 0;
  for (char c : s) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      numeric = true;
      continue;
    }
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !isDigit(c) && c != '-') return false;
    if (!isDigit(c)) numeric = false;
    if (++label > kMaxLabel) return false;
  }
  return label > 0 && !numeric;
}

// A receiver host the station can dial: a DNS name, an IPv4 or an IPv6 address.
bool validHost(std::string_view host) { return isIPv4(host) || isIPv6(host) || isDNSName(host); }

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
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["code"] = text::ToValidUTF8(req.Code);
  body["certificatePem"] = text::ToValidUTF8(req.CertificatePEM);
  if (!req.Hostname.empty()) body["hostname"] = text::ToValidUTF8(req.Hostname);
  if (!req.Version.empty()) body["version"] = text::ToValidUTF8(req.Version);
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

base::Expected<Response> DecodeResponse(std::string_view body) {
  Response out;
  ResponseDecoder d(out);
  if (!walk(body, d)) {
    return base::Fail(base::Error("tavro-view respondió sin los datos del receptor"));
  }
  return out;
}

std::string Response::Server() const {
  std::string host = Receiver.Host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(Receiver.Port);
}

base::Error Response::check() const {
  auto refuse = [](std::string_view why) {
    return base::Errorf("tavro-view respondió sin los datos del receptor: %s", why);
  };
  // What config.ini receives must be what the station then uses.
  auto aeTitle = [](const std::string& ae, const char* key) {
    return ae.size() <= kMaxAETitle && controlFree(ae) && config::ReadsBack(key, ae);
  };
  if (StationID.empty()) return refuse("falta stationId");
  if (CallingAE.empty()) return refuse("falta callingAe");
  if (!aeTitle(CallingAE, "ae_origen")) return refuse("callingAe inválido");
  if (Receiver.Host.empty()) return refuse("falta host");
  if (!validHost(Receiver.Host)) return refuse("host inválido");
  if (Receiver.Port <= 0 || Receiver.Port > kMaxPort) return refuse("port inválido");
  if (!config::ReadsBack("servidor", Server())) return refuse("host inválido");
  if (Receiver.CalledAE.empty()) return refuse("falta calledAe");
  if (!aeTitle(Receiver.CalledAE, "ae_destino")) return refuse("calledAe inválido");
  if (ReceiverCAPEM.empty()) return refuse("falta receiverCaPem");
  if (ReceiverCAPEM.find("BEGIN CERTIFICATE") == std::string::npos) {
    return refuse("receiverCaPem inválido");
  }
  return base::Error();
}

bool Response::complete() const { return check().ok(); }

Response Longest() {
  Response r;
  r.StationID = "-";
  // Four labels, the last two bytes short of 63: 253 bytes in all.
  r.Receiver.Host = std::string(kMaxLabel, 'a') + "." + std::string(kMaxLabel, 'b') + "." +
                    std::string(kMaxLabel, 'c') + "." + std::string(kMaxHostName - 3 * (kMaxLabel + 1), 'd');
  r.Receiver.Port = kMaxPort;
  r.CallingAE = std::string(kMaxAETitle, 'O');
  r.Receiver.CalledAE = std::string(kMaxAETitle, 'D');
  r.ReceiverCAPEM = "-----BEGIN CERTIFICATE-----\n";
  return r;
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

// Station enrollment with the central service (tavro-view).
//
// Client (client.cpp) redeems one one-time code per Enroll call: one JSON POST
// over HTTPS to base + "/stations/enroll", trusting only the built-in roots
// (roots.cpp) or the set given to NewClient, https alone, never the system
// store. It never retries and writes nothing; every failure is an Error whose
// Spanish text the "alta" dialogue shows as it is.
//
// NewIdentity (identity.cpp) makes the station's P-256 key and self-signed
// client certificate in memory; Save writes key, certificate and the
// receiver's CA into the three identity files. The private key is never
// printed or logged and leaves the station only through Save.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/sys/sys.h"

namespace vestrano::enroll {

// ---- enrollment client ----

// The request body, keys in this order; Hostname and Version are left out when empty.
struct Request {
  std::string Code;            // "code", after NormalizeCode
  std::string CertificatePEM;  // "certificatePem"
  std::string Hostname;        // "hostname"
  std::string Version;         // "version"
};

// The DICOM receiver assigned to the station.
struct Receiver {
  std::string Host;      // "host"
  int32_t Port = 0;      // "port"
  std::string CalledAE;  // "calledAe"
};

// A successful enrollment's answer.
struct Response {
  std::string StationID;          // "stationId"
  std::string Name;               // "name", optional
  std::string CallingAE;          // "callingAe"
  enroll::Receiver Receiver;      // "receiver"
  std::string ReceiverCAPEM;      // "receiverCaPem"

  // host:port, a host holding ":" in square brackets ("[fd00::5]:104").
  std::string Server() const;
  // Why the answer cannot be used, naming the field at fault
  // ("tavro-view respondió sin los datos del receptor: host inválido"), or no
  // error. It needs: a station id; a receiver host that is a DNS name or an
  // IPv4 or IPv6 address; 0 < port <= 65535; AE titles of at most 16 bytes
  // without control characters; a CA text holding "BEGIN CERTIFICATE"; and
  // every value written into config.ini reading back unchanged from there.
  base::Error check() const;
  // Whether check finds nothing.
  bool complete() const;
};

// An answer that check accepts with the longest value of every field the
// station writes into config.ini: a receiver host name of 253 bytes, port
// 65535 and AE titles of 16 bytes. The room that the rewrite of config.ini
// must have before a one-time code is spent on it.
Response Longest();

class Client {
 public:
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // One enrollment attempt: the decoded answer, or the error to show.
  base::Expected<Response> Enroll(std::string_view code, std::string_view cert_pem,
                                  std::string_view hostname, std::string_view version);

 private:
  friend Client NewClient(std::string_view base, std::optional<std::string> roots_pem);
  struct Session;
  Client(std::string base, std::string roots_pem);

  std::string base_;   // without trailing "/"
  std::string roots_;  // PEM text of the trusted roots
  std::unique_ptr<Session> session_;  // reused connections between attempts
};

// A client for the base URL; roots_pem replaces the built-in roots (tests only).
Client NewClient(std::string_view base, std::optional<std::string> roots_pem = std::nullopt);

// The code as sent: surrounding white space gone, "-", blanks and tabs
// removed, letters upper-cased.
std::string NormalizeCode(std::string_view code);

// The error for an answer whose status is neither 200 nor 201.
base::Error explain(long status, std::string_view body);

// ---- pieces of the client exposed for its tests ----

// The built-in trusted roots: one PEM text of five certificates.
std::string_view BuiltinRoots();

// The status of an answer's status line ("HTTP/1.1 201 Created" gives 201):
// the digits after the first blank; 0 when there are none or more than three.
long StatusCode(std::string_view line);

// The JSON request body.
std::string EncodeRequest(const Request& req);
// Decodes an answer body. Error "tavro-view respondió sin los datos del
// receptor" when it is not one JSON value of the right shape.
base::Expected<Response> DecodeResponse(std::string_view body);

// The proxy for an https request, chosen from the environment: HTTPS_PROXY,
// https_proxy, HTTP_PROXY, http_proxy (first non-empty; "http://" added when
// it names no scheme), and the hosts reached directly (NO_PROXY, no_proxy).
// The client reads the process environment through this once per process.
struct ProxySettings {
  std::string proxy;     // empty: direct
  std::string no_proxy;  // comma-separated hosts
};
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
ProxySettings ProxyFromEnv(const EnvLookup& lookup);

// ---- station identity ----

struct Identity {
  std::string CertPEM;  // one "CERTIFICATE" block
  std::string KeyPEM;   // one "EC PRIVATE KEY" block (SEC 1)
};

struct Paths {
  std::string Cert;
  std::string Key;
  std::string CA;
};

// A new P-256 key and a self-signed client certificate for name, valid from
// now - 1 h to now + 10 calendar years.
base::Expected<Identity> NewIdentity(std::string_view name, base::Time now);

// Gives a file permissions for the system and administrators only.
using Protect = std::function<base::Error(const std::string& path)>;

// Writes key (0600), certificate (0644) and CA text (0644) in that order,
// creating missing folders; stops at the first failure. The key file is
// created (or emptied) and protected before the key is written into it.
base::Error Save(const Paths& paths, const Identity& id, std::string_view ca_pem,
                 const Protect& protect = sys::MakePrivate);

// Whether Save could write the three files, writing none of them: each
// file's folder exists or can be made, and the file can be written (opened
// for appending, or made and removed again); folders made for the check are
// removed again. The first failure with Save's wording ("mkdir <folder>:
// <cause>", "guardar <name>: <cause>").
base::Error CheckSave(const Paths& paths);

}  // namespace vestrano::enroll

// Internal to send: the pieces of the sender that its tests reach directly.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/send/send.h"

typedef struct ssl_ctx_st SSL_CTX;
class DcmTLSTransportLayer;
class DcmFileFormat;

namespace vestrano::send {

// "host:port" into host (brackets removed) and a non-empty port.
// Cause texts: "falta el puerto en la dirección", "falta ']' en la dirección",
// "demasiados ':' en la dirección".
base::Error SplitHostPort(const std::string& server, std::string* host, std::string* port);

// The TLS client settings of a sender.
struct TLSSettings {
  std::unique_ptr<DcmTLSTransportLayer> layer;  // holds the SSL_CTX
  SSL_CTX* ctx = nullptr;
  std::string sni;  // the host name sent in the handshake; empty for an IP address
  ~TLSSettings();
};

base::Expected<std::shared_ptr<TLSSettings>> tlsConfig(const Options& opts);

// One file read from disk. Values above a few kilobytes (pixel data) stay on
// disk until they are sent.
struct Loaded {
  std::unique_ptr<DcmFileFormat> file;
  std::string sop_class;
  ~Loaded();
  Loaded();
  Loaded(Loaded&&) noexcept;
};
base::Expected<Loaded> load(const std::string& path);

// Gives err to every loaded path that has no result yet.
void fillMissing(std::vector<Result>& results, const std::vector<bool>& loaded, const base::Error& err);

}  // namespace vestrano::send

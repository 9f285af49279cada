// Internal to send: the pieces of the sender that its tests reach directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/send/send.h"
#include "internal/send/socket.h"

typedef struct ssl_ctx_st SSL_CTX;
class DcmTLSTransportLayer;
class DcmFileFormat;

namespace vestrano::send {

// The sender's time bounds. New uses these defaults; tests shorten them.
struct Bounds {
  std::chrono::milliseconds connect{30000};        // TCP connection and TLS handshake together
  int associate_s = 10;                            // the association answer, then A-ABORT
  int response_s = 60;                             // each C-STORE response
  std::chrono::milliseconds send_stall{60000};     // a send to a receiver that accepts no byte
  std::chrono::milliseconds release{5000};         // the background release
  std::chrono::milliseconds abort{1000};           // sending an A-ABORT before closing
  std::chrono::milliseconds refusal_wait{2000};    // TLS 1.3: waiting for a refusal of our certificate
};
base::Expected<DICOMSender> NewWithBounds(const Options& opts, const Bounds& bounds);

// Options::Server split into host and port, or "servidor %q: %v" with the cause.
base::Expected<net::Address> serverAddress(const Options& opts);

// The TLS client settings of a sender.
struct TLSSettings {
  std::unique_ptr<DcmTLSTransportLayer> layer;  // holds the SSL_CTX
  SSL_CTX* ctx = nullptr;
  std::string sni;  // the host name sent in the handshake; empty for an IP address
  ~TLSSettings();
};

// server is serverAddress(opts): a failed split fails here, after the
// certificate, key and CA files.
base::Expected<std::shared_ptr<TLSSettings>> tlsConfig(const Options& opts, const base::Expected<net::Address>& server);

// One file read from disk, as dcmfile loads it. Values longer than a few
// hundred bytes (pixel data) stay on disk and are read from there while they
// are sent.
struct Loaded {
  std::unique_ptr<DcmFileFormat> file;
  std::string sop_class;
  int64_t size = 0;  // the file's size when it was read
  // A failure to read a value left on disk, once DCMTK has tried; ok() while none.
  std::shared_ptr<const base::Error> read_failure;
  ~Loaded();
  Loaded();
  Loaded(Loaded&&) noexcept;
};
base::Expected<Loaded> load(const std::string& path);

// Gives err to every loaded path that has no result yet.
void fillMissing(std::vector<Result>& results, const std::vector<bool>& loaded, const base::Error& err);

}  // namespace vestrano::send

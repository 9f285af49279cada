// send delivers spool files to the central service's DICOM receiver by C-STORE,
// over TLS with the station's client certificate (or plain TCP when Insecure).
//
// One Send is one batch: one association over one connection, one C-STORE per
// readable file in path order, one store outstanding at a time, then release.
// Only one file's data set is held in memory at a time, and of it only the
// short values: pixel data and every other value longer than
// dcmfile::kMaxReadLength are read from the file while they are sent, so a
// file of any size costs a few megabytes. The caller always gets
// exactly one Result per path, in the same order, never a batch-wide error.
// Check only opens the connection (TLS handshake included) and closes it.
// Send and Check connect alike: every address the host resolves to, IPv4 or
// IPv6, in turn, each within its share of the connection time.
// A file that cannot be read, checked or encoded fails alone before any byte
// of it is sent (it is still there, of the size it had when the batch read
// it); the association goes on with the next file. A file that cannot be
// read to its end once its store has begun fails with its read error, and
// the store cut short ends the association. Files are read
// and written on a thread with a large stack (DCMTK recurses into nested
// sequences).
// Nothing is retried inside the sender and nothing is written to any log.
//
// Time bounds: TCP connection and TLS handshake together 30 s; association
// answer 10 s (then A-ABORT); each C-STORE response 60 s; a send to a receiver
// that accepts no byte for 60 s fails; the background release gets 5 s. A
// receiver that closes, aborts or passes a bound fails the awaited store and
// every later store of the batch at once.
// Warning statuses 0xB000, 0xB006 and 0xB007 count as delivered; the status
// travels in Result::warning. Every other status other than Success fails.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace vestrano::send {

// The sender's settings, filled from the configuration.
struct Options {
  std::string Server;     // "host:port", port 1 to 65535; an IPv6 host in square brackets
  std::string CalledAE;   // the receiver's AE title
  std::string CallingAE;  // the station's own AE title
  std::string CertFile;   // station client certificate (PEM)
  std::string KeyFile;    // station private key (PEM; SEC 1 "EC PRIVATE KEY", PKCS#8, RSA)
  std::string CAFile;     // the receiver's CA certificates (PEM); the only trusted roots
  bool Insecure = false;  // plain TCP, no TLS at all
};

// The result of one path of a batch.
//   err.ok()  : the receiver stored the file (status 0x0000, or a warning status).
//   warning   : non-empty only when delivered with a warning status (0xB000,
//               0xB006, 0xB007): its text, e.g. "C-STORE: estado 0xB000 (...)",
//               for the operator to see beside the delivery. Empty otherwise.
//   err.failed(): not delivered; err.text() says why.
//   attempted : false when the file was never offered to the receiver because
//               an earlier store of the same batch ended the association; err
//               then carries that store's error, which says why. The pass does
//               not charge such a file with the failure. True for every other
//               result, delivered or not (a load error, a failed association
//               and a rejected context included).
struct Result {
  base::Error err;
  std::string warning;
  bool attempted = true;
};

// The delivery interface held by the pass.
class Sender {
 public:
  virtual ~Sender() = default;
  // One Result per path, in the same order. An empty list opens no connection.
  virtual std::vector<Result> Send(const std::vector<std::string>& paths) = 0;
};

class DICOMSender final : public Sender {
 public:
  std::vector<Result> Send(const std::vector<std::string>& paths) override;
  // None when a connection (with TLS: the handshake, and under TLS 1.3 a short
  // wait for a refusal of the station's certificate) can be made and closed.
  base::Error Check() const;

  struct Impl;  // settings and the TLS context; shared by copies; made by New
  explicit DICOMSender(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// Makes the sender. With Insecure it reads nothing and never fails; otherwise
// it loads the TLS settings and fails with their error ("certificado de
// cliente: %v", "CA: %v", "CA: %s no tiene certificados PEM", "servidor %q: %v").
base::Expected<DICOMSender> New(const Options& opts);

// Runs check once, then, while it fails and fewer than attempts checks were
// made, sleeps wait and runs it again. Returns the last check's error.
base::Error CheckWithRetry(const std::function<base::Error()>& check, int attempts,
                           base::Duration wait,
                           const std::function<void(base::Duration)>& sleep);

// Delay before the next delivery attempt: 1 minute after the first failed
// attempt, doubled for each further one, never above max.
base::Duration Backoff(int attempts, base::Duration max);

}  // namespace vestrano::send

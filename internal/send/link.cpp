/*
 * Carries an association's bytes for DCMTK over a connection the sender already opened and, for
 * TLS, already shook hands on. LinkLayer::createConnection moves the Link's socket and SSL into a
 * LinkConnection, whose read and write loop on a non-blocking socket with every wait bounded by
 * the Link's read_wait or send_stall. The shared Link collects what the sender reads back: the
 * first TLS or socket failure, whether a time bound ran out, the start of the receiver's answer
 * and the count of writes. The first write rewrites the association request's announced maximum
 * length, and reads pass through a Reframer when that maximum exceeds input_limit. The free
 * functions parse association PDUs and turn OpenSSL failures into text, which Handshake and
 * AwaitRefusal use before DCMTK takes the connection.
 */
#include "internal/send/link.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace vestrano::send {

namespace {

// TLSErrorText returns this for both a clean and an abrupt end of the peer's stream. Read and
// Available compare against it to treat that end as end of stream rather than as a failure.
constexpr const char* kPeerClosed = "conexión cerrada por el receptor";

// SSL_read and SSL_write take an int count, so larger requests are cut to INT_MAX. The loop in
// write sends the rest, and a read simply returns fewer bytes.
int Clamp(size_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

// Rounds up to whole seconds for the timeout text: 1500 ms gives "2 s", and 60000 ms gives "60 s".
std::string Seconds(std::chrono::milliseconds ms) {
  return std::to_string((ms.count() + 999) / 1000) + " s";
}

}  // namespace

// Acts only when buf holds exactly one whole A-ASSOCIATE-RQ, meaning the length field must equal n
// - 6. Items start at byte 74, after the 6-byte PDU header and 68 bytes of fixed fields. Only the
// first user information item (0x50) is searched, and its 0x51 sub-item of length 4 gets value
// written big-endian. An item overrunning buf stops the walk with nothing changed.
void SetAnnouncedMax(unsigned char* buf, size_t n, uint32_t value) {
  auto be16 = [&](size_t at) { return static_cast<size_t>(buf[at] << 8 | buf[at + 1]); };
  if (n < 74 || buf[0] != 0x01) return;
  size_t pdu_len = static_cast<size_t>(buf[2]) << 24 | static_cast<size_t>(buf[3]) << 16 | be16(4);
  if (pdu_len + 6 != n) return;
  for (size_t at = 74; at + 4 <= n;) {
    size_t len = be16(at + 2);
    if (at + 4 + len > n) return;
    if (buf[at] == 0x50) {
      for (size_t sub = at + 4; sub + 4 <= at + 4 + len;) {
        size_t sub_len = be16(sub + 2);
        if (buf[sub] == 0x51 && sub_len == 4 && sub + 8 <= n) {
          buf[sub + 4] = static_cast<unsigned char>(value >> 24);
          buf[sub + 5] = static_cast<unsigned char>(value >> 16);
          buf[sub + 6] = static_cast<unsigned char>(value >> 8);
          buf[sub + 7] = static_cast<unsigned char>(value);
          return;
        }
        sub += 4 + sub_len;
      }
      // The first user information item ends the search whether or not it held a 0x51 sub-item.
      return;
    }
    at += 4 + len;
  }
}

// Bounds the walk by the PDU's own length rather than pdu.size(), since answer can hold bytes past
// the first PDU. A short or truncated PDU, or an overrunning item, gives true, so false comes only
// from a whole answer shown to lack the sub-item. Example: an answer with length 68 has end 74,
// has no user information item and gives false.
bool AnswerHasMaxLength(const std::string& pdu) {
  const auto* b = reinterpret_cast<const unsigned char*>(pdu.data());
  auto be16 = [&](size_t at) { return static_cast<size_t>(b[at] << 8 | b[at + 1]); };
  if (pdu.size() < 74 || b[0] != 0x02) return true;
  const size_t end = 6 + (be16(2) << 16 | be16(4));
  if (pdu.size() < end) return true;
  for (size_t at = 74; at + 4 <= end;) {
    const size_t len = be16(at + 2);
    if (at + 4 + len > end) return true;
    if (b[at] == 0x50) {
      for (size_t sub = at + 4; sub + 4 <= at + 4 + len; sub += 4 + be16(sub + 2)) {
        if (b[sub] == 0x51) return true;
      }
      return false;
    }
    at += 4 + len;
  }
  return false;
}

// SSL_get_error classifies the failure, then the oldest queued OpenSSL error, if any, picks the
// text. A zero return, a syscall error with no socket error, and OpenSSL's unexpected-EOF reason
// all map to kPeerClosed. A certificate verify failure gets the verification result appended.
std::string TLSErrorText(SSL* ssl, int ret) {
  int e = SSL_get_error(ssl, ret);
  unsigned long code = ERR_get_error();
  if (e == SSL_ERROR_ZERO_RETURN) return kPeerClosed;
  if (code == 0) {
    // The socket's own error: errno on POSIX, WSAGetLastError on Windows.
    if (e == SSL_ERROR_SYSCALL && (ret == 0 || net::LastErrorCode() == 0)) return kPeerClosed;
    if (e == SSL_ERROR_SYSCALL) return net::LastErrorText();
    return "error TLS " + std::to_string(e);
  }
  if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    return kPeerClosed;
  }
  const char* reason = ERR_reason_error_string(code);
  std::string text = reason != nullptr ? reason : "error TLS " + std::to_string(code);
  if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) text += std::string(": ") + X509_verify_cert_error_string(v);
  }
  ERR_clear_error();
  return text;
}

// Retries SSL_connect, waiting for whichever direction OpenSSL asks for, with each wait bounded by
// what remains until d. The queue is cleared before each try so that TLSErrorText sees only this
// attempt's errors.
base::Error Handshake(SSL* ssl, net::Socket s, net::Deadline d) {
  for (;;) {
    ERR_clear_error();
    int r = SSL_connect(ssl);
    if (r == 1) return {};
    int e = SSL_get_error(ssl, r);
    net::Wait w;
    if (e == SSL_ERROR_WANT_READ) {
      w = net::WaitReadable(s, net::Remaining(d));
    } else if (e == SSL_ERROR_WANT_WRITE) {
      w = net::WaitWritable(s, net::Remaining(d));
    } else {
      return base::Error(TLSErrorText(ssl, r));
    }
    if (w == net::Wait::kTimeout) return base::Error("tiempo de espera agotado");
    if (w == net::Wait::kError) return base::Error(net::LastErrorText());
  }
}

// Peeks rather than reads so that any application data stays for DCMTK. Data arriving, or nothing
// within ms, both mean no refusal. An alert gives its text, and a closed connection gives
// kPeerClosed as the error.
base::Error AwaitRefusal(SSL* ssl, net::Socket s, int ms) {
  net::Deadline d = net::Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    ERR_clear_error();
    char b;
    int r = SSL_peek(ssl, &b, 1);
    if (r > 0) return {};
    int e = SSL_get_error(ssl, r);
    net::Wait w;
    if (e == SSL_ERROR_WANT_READ) {
      w = net::WaitReadable(s, net::Remaining(d));
    } else if (e == SSL_ERROR_WANT_WRITE) {
      w = net::WaitWritable(s, net::Remaining(d));
    } else {
      return base::Error(TLSErrorText(ssl, r));
    }
    if (w == net::Wait::kTimeout) return {};
    if (w == net::Wait::kError) return base::Error(net::LastErrorText());
  }
}

// Frees only what createConnection did not hand over; after a handover ssl is null and socket is
// kInvalid.
Link::~Link() {
  if (ssl != nullptr) SSL_free(ssl);
  net::Close(socket);
}

LinkConnection::LinkConnection(net::Socket s, SSL* ssl, std::shared_ptr<Link> link, net::Socket spare)
    : DcmTransportConnection(static_cast<DcmNativeSocketType>(s)), ssl_(ssl), link_(std::move(link)), spare_(spare) {
  // With no Reframer the stream reaches DCMTK unchanged.
  if (link_->input_limit != 0 && link_->announced_max > link_->input_limit) {
    reframer_ = std::make_unique<Reframer>(link_->input_limit, link_->announced_max);
  }
}

LinkConnection::~LinkConnection() { close(); }

// Only the first failure per slot is kept, so a later error caused by it does not hide it.
void LinkConnection::Fail(std::string* slot, const std::string& text) {
  if (slot->empty()) *slot = text;
  errno = ECONNRESET;  // anything but EINTR: the caller must not retry
}

// The sender only connects, so the server role is refused.
OFCondition LinkConnection::serverSideHandshake() {
  return makeOFCondition(OFM_dcmnet, 901, OF_error, "no server role");
}

// The sender completed the handshake before DCMTK had the connection.
OFCondition LinkConnection::clientSideHandshake() { return EC_Normal; }

OFCondition LinkConnection::renegotiate(const char*) {
  return makeOFCondition(OFM_dcmnet, 903, OF_error, "no renegotiation");
}

// Each successful read is also copied into link_->answer until the first PDU's length, read from
// its 6-byte header, is covered or 64 KiB is reached. Whole chunks are appended, so extra bytes
// can follow. Example: a first 200-byte read whose PDU says length 180 keeps all 200 bytes, and
// later reads add nothing since 186 < 200.
ssize_t LinkConnection::read(void* buf, size_t nbyte) {
  ssize_t r = Reframed(buf, nbyte);
  if (r > 0) {
    link_->answered = true;
    // Keep the receiver's first PDU, the association answer.
    std::string& a = link_->answer;
    const auto* p = reinterpret_cast<const unsigned char*>(a.data());
    const size_t whole = a.size() >= 6 ? 6 + (size_t{p[2]} << 24 | size_t{p[3]} << 16 | size_t{p[4]} << 8 | p[5])
                                       : SIZE_MAX;
    if (a.size() < whole && a.size() < 64 * 1024) {
      a.append(static_cast<const char*>(buf), std::min(static_cast<size_t>(r), 64 * 1024 - a.size()));
    }
  }
  if (r == 0) link_->peer_closed = true;
  return r;
}

// With a Reframer, the caller's buf serves as scratch for raw reads until re-framed output exists,
// which Get then copies over it. At end of stream, held bytes are flushed unchanged, and 0 comes
// only when nothing remains.
ssize_t LinkConnection::Reframed(void* buf, size_t nbyte) {
  if (reframer_ == nullptr || nbyte == 0) return Read(buf, nbyte);
  char* p = static_cast<char*>(buf);
  while (!reframer_->Ready()) {
    ssize_t r = Read(buf, nbyte);
    if (r < 0) return r;
    if (r == 0) {
      reframer_->Flush();
      if (!reframer_->Ready()) return 0;
      break;
    }
    reframer_->Put(p, static_cast<size_t>(r));
  }
  return static_cast<ssize_t>(reframer_->Get(p, nbyte));
}

// timed_out is set only when no earlier failure exists, so it is true only if io_error holds this
// timeout text.
bool LinkConnection::Waited(net::Wait w, const char* timeout_text, std::chrono::milliseconds bound) {
  if (w == net::Wait::kTimeout) {
    if (link_->io_error.empty()) link_->timed_out = true;
    Fail(&link_->io_error, timeout_text + Seconds(bound));
    return false;
  }
  if (w == net::Wait::kError) {
    Fail(&link_->io_error, net::LastErrorText());
    return false;
  }
  return true;
}

// Returns bytes read, 0 at end of stream (also at once while closing), or -1 with the failure
// recorded in the Link. read_wait bounds each wait on its own, not the whole call. TLS protocol
// errors go to tls_error and others to io_error, while a closed peer yields 0.
ssize_t LinkConnection::Read(void* buf, size_t nbyte) {
  if (closed_) return -1;
  if (link_->closing) return 0;
  for (;;) {
    net::Wait w;
    if (ssl_ != nullptr) {
      ERR_clear_error();
      int r = SSL_read(ssl_, buf, Clamp(nbyte));
      if (r > 0) return r;
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ) {
        w = net::WaitReadable(sock(), static_cast<int>(link_->read_wait.count()));
      } else if (e == SSL_ERROR_WANT_WRITE) {
        w = net::WaitWritable(sock(), static_cast<int>(link_->read_wait.count()));
      } else {
        std::string text = TLSErrorText(ssl_, r);
        if (text == kPeerClosed) return 0;
        Fail(e == SSL_ERROR_SSL ? &link_->tls_error : &link_->io_error, text);
        return -1;
      }
    } else {
      long r = net::Recv(sock(), buf, nbyte);
      if (r >= 0) return r;
      if (!net::WouldBlock()) {
        Fail(&link_->io_error, net::LastErrorText());
        return -1;
      }
      w = net::WaitReadable(sock(), static_cast<int>(link_->read_wait.count()));
    }
    if (!Waited(w, "el receptor no envió datos en ", link_->read_wait)) return -1;
  }
}

// hold_writes is asked before counting, so a held write neither sends nor counts. On the first
// write, buf is changed in place to announce announced_max, and a leading 0x01 (an A-ASSOCIATE-RQ)
// arms the abort in networkDataAvailable. A failure returns -1 even if part was already sent.
ssize_t LinkConnection::write(void* buf, size_t nbyte) {
  if (link_->hold_writes && link_->hold_writes()) return -1;
  ++link_->writes;
  if (closed_) return -1;
  if (first_write_ && link_->announced_max != 0) {
    SetAnnouncedMax(static_cast<unsigned char*>(buf), nbyte, link_->announced_max);
  }
  if (first_write_ && nbyte > 0 && static_cast<unsigned char*>(buf)[0] == 0x01) awaiting_answer_ = true;
  first_write_ = false;
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < nbyte) {
    net::Wait w;
    if (ssl_ != nullptr) {
      ERR_clear_error();
      int r = SSL_write(ssl_, p + done, Clamp(nbyte - done));
      if (r > 0) {
        done += static_cast<size_t>(r);
        continue;
      }
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_WRITE) {
        w = net::WaitWritable(sock(), static_cast<int>(link_->send_stall.count()));
      } else if (e == SSL_ERROR_WANT_READ) {
        w = net::WaitReadable(sock(), static_cast<int>(link_->send_stall.count()));
      } else {
        Fail(e == SSL_ERROR_SSL ? &link_->tls_error : &link_->io_error, TLSErrorText(ssl_, r));
        return -1;
      }
    } else {
      long r = net::Send(sock(), p + done, nbyte - done);
      if (r > 0) {
        done += static_cast<size_t>(r);
        continue;
      }
      // A zero return, like would-block, waits for the socket to become writable within
      // send_stall.
      if (r < 0 && !net::WouldBlock()) {
        Fail(&link_->io_error, net::LastErrorText());
        return -1;
      }
      w = net::WaitWritable(sock(), static_cast<int>(link_->send_stall.count()));
    }
    if (!Waited(w, "envío detenido: el receptor no aceptó datos en ", link_->send_stall)) return -1;
  }
  return static_cast<ssize_t>(nbyte);
}

// Repeated calls do nothing once closed_ is set. DCMTK's spare socket is closed too, and DCMTK's
// socket is set to kInvalid so that sock() no longer names the closed one.
void LinkConnection::close() {
  if (closed_) return;
  closed_ = true;
  if (ssl_ != nullptr) {
    ERR_clear_error();
    SSL_shutdown(ssl_);  // best effort, never waits: the socket is non-blocking
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  net::Close(sock());
  setSocket(static_cast<DcmNativeSocketType>(net::kInvalid));
  net::Close(spare_);
  spare_ = net::kInvalid;
  ERR_clear_error();
}

void LinkConnection::closeTransportConnection() { close(); }

// No peer certificate is reported to DCMTK.
unsigned long LinkConnection::getPeerCertificateLength() { return 0; }

unsigned long LinkConnection::getPeerCertificate(void*, unsigned long) { return 0; }

// awaiting_answer_ is cleared before the A-ABORT is written, so it goes out at most once.
// send_stall stays at abort_wait afterwards, bounding that write and any later one.
OFBool LinkConnection::networkDataAvailable(int timeout) {
  OFBool ready = Available(timeout);
  if (!ready && awaiting_answer_) {
    // No answer to the association request in time: abort it (A-ABORT,
    // service user, reason not specified) before DCMTK closes the connection.
    awaiting_answer_ = false;
    unsigned char abort_pdu[10] = {0x07, 0, 0, 0, 0, 4, 0, 0, 0, 0};
    link_->send_stall = link_->abort_wait;
    write(abort_pdu, sizeof abort_pdu);
  }
  if (ready) awaiting_answer_ = false;
  return ready;
}

// timeout is in seconds, and 0 or less polls without waiting. A socket error or TLS failure
// answers true so that the following read reports it.
OFBool LinkConnection::Available(int timeout) {
  if (closed_ || link_->closing) return OFTrue;  // let read() report it
  if (reframer_ != nullptr && reframer_->Ready()) return OFTrue;
  int ms = timeout > 0 ? timeout * 1000 : 0;
  if (ssl_ == nullptr) return net::WaitReadable(sock(), ms) != net::Wait::kTimeout;
  if (SSL_pending(ssl_) > 0) return OFTrue;
  // One deadline spans all retries, so records without data cannot stretch the wait beyond
  // timeout.
  net::Deadline d = net::Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    net::Wait w = net::WaitReadable(sock(), net::Remaining(d));
    if (w == net::Wait::kTimeout) return OFFalse;
    if (w == net::Wait::kError) return OFTrue;
    // Readable bytes may be TLS records without data (tickets): look inside.
    ERR_clear_error();
    char b;
    int r = SSL_peek(ssl_, &b, 1);
    if (r > 0) return OFTrue;
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ) continue;
    if (e == SSL_ERROR_WANT_WRITE) {
      net::WaitWritable(sock(), net::Remaining(d));
      continue;
    }
    std::string text = TLSErrorText(ssl_, r);
    if (text != kPeerClosed) Fail(e == SSL_ERROR_SSL ? &link_->tls_error : &link_->io_error, text);
    return OFTrue;
  }
}

OFBool LinkConnection::isTransparentConnection() { return ssl_ == nullptr; }

OFString& LinkConnection::dumpConnectionParameters(OFString& str) {
  str = ssl_ != nullptr ? "TLS connection" : "Transparent TCP connection";
  return str;
}

// Hands over the Link's socket and SSL once. The Link's fields are cleared so ~Link does not free
// them again, and a second call returns null. DCMTK's own socket becomes the spare, closed with
// the connection.
DcmTransportConnection* LinkLayer::createConnection(DcmNativeSocketType openSocket, OFBool) {
  if (link_->socket == net::kInvalid) return nullptr;
  auto* c = new LinkConnection(link_->socket, link_->ssl, link_, static_cast<net::Socket>(openSocket));
  link_->socket = net::kInvalid;
  link_->ssl = nullptr;
  return c;
}

}  // namespace vestrano::send

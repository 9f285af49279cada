// Internal to send: the connection under an association. The sender opens
// the connection itself, the way Check does (every address of the host, IPv4
// or IPv6, then the TLS handshake). DCMTK 3.6.7 always connects by itself and
// knows only IPv4, so it is pointed at a loopback listener (net::ListenLoopback)
// and LinkLayer gives it a LinkConnection over our connection instead of the
// socket it made. LinkConnection bounds every wait on the socket, re-frames
// what DCMTK could not take (Reframer), and keeps the first TLS or I/O failure
// so that the sender can report it in its own words.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmnet/dcmlayer.h"
#include "dcmtk/dcmnet/dcmtrans.h"
#include "dcmtk/dcmnet/cond.h"
#include "internal/base/error.h"
#include "internal/send/socket.h"

typedef struct ssl_st SSL;

namespace vestrano::send {

// What one connection's parts share.
struct Link {
  // The connection the sender opened, until LinkLayer hands it to DCMTK; then
  // kInvalid and none. Whatever is still here is closed with the Link.
  net::Socket socket = net::kInvalid;
  SSL* ssl = nullptr;                              // none for plain TCP; the handshake is done
  ~Link();
  std::chrono::milliseconds read_wait{60000};      // bound on each wait for incoming bytes
  std::chrono::milliseconds send_stall{60000};     // bound on a send that makes no progress
  // The maximum length received that the association request announces.
  // DCMTK 3.6.7 accepts at most 131072 for its own parameters; the request is
  // written with this value instead (0: as DCMTK wrote it).
  uint32_t announced_max = 0;
  // DCMTK's own limit on a received P-DATA-TF (the 131072 it was given). A
  // receiver may send up to announced_max: longer PDUs reach DCMTK cut by a
  // Reframer. 0: the stream reaches DCMTK as it comes.
  uint32_t input_limit = 0;
  // DCMTK closes the connection silently when the association answer does not
  // come in time; the receiver is told by an A-ABORT first, written within this.
  std::chrono::milliseconds abort_wait{1000};
  std::string answer;                              // the receiver's first PDU (at most 64 KiB of it)
  std::string tls_error;                           // first TLS failure (handshake, alert), if any
  std::string io_error;                            // first other failure on the socket, if any
  bool timed_out = false;                          // io_error is one of our own time bounds
  bool answered = false;                           // some bytes came from the receiver
  bool peer_closed = false;                        // the receiver closed the connection
  bool closing = false;                            // we are aborting: reads see the end at once
  uint64_t writes = 0;                             // calls of write: bytes went towards the receiver
  // While set, asked before every write: true fails the write, which then
  // sends nothing, so that a message whose data set could not be read whole
  // never reaches its end (DCMTK sends a value it cannot begin to read as
  // empty and goes on as if nothing happened).
  std::function<bool()> hold_writes;
};

// Re-frames the receiver's byte stream for DCMTK, which takes P-DATA-TF PDUs
// of at most limit bytes while the association request announces more. A
// P-DATA-TF longer than limit and at most announced is cut into several
// P-DATA-TF PDUs of at most limit bytes each (the PDU length field), its PDVs
// split where needed: every piece keeps the presentation context ID and the
// message control header, and only the final piece of a PDV keeps its
// last-fragment bit. Every other PDU, and a P-DATA-TF whose PDVs do not add up
// to its length, passes unchanged for DCMTK to judge. Needs limit >= 7.
class Reframer {
 public:
  Reframer(uint32_t limit, uint32_t announced) : limit_(limit), announced_(announced) {}
  // Takes bytes as they came from the receiver.
  void Put(const char* data, size_t n);
  // Whether re-framed bytes are waiting for Get.
  bool Ready() const { return at_ < out_.size(); }
  // Copies up to n waiting bytes to out; the count copied.
  size_t Get(char* out, size_t n);
  // The stream has ended: bytes held back pass unchanged.
  void Flush();

 private:
  void Cut();

  uint32_t limit_, announced_;
  std::string head_;   // the PDU header being gathered
  std::string held_;   // header and body of an oversized P-DATA-TF being gathered
  size_t left_ = 0;    // bytes of the current PDU body still to come
  bool holding_ = false;
  std::string out_;
  size_t at_ = 0;      // bytes of out_ already given
};

// In an A-ASSOCIATE-RQ PDU held whole in buf, sets the user information's
// maximum length received to value. Anything else is left alone.
void SetAnnouncedMax(unsigned char* buf, size_t n, uint32_t value);

// Whether the A-ASSOCIATE-AC PDU at the start of pdu names the maximum length
// its sender receives. True too when pdu is no whole A-ASSOCIATE-AC.
bool AnswerHasMaxLength(const std::string& pdu);

// The text of a failed TLS operation on ssl (ret is what it returned).
std::string TLSErrorText(SSL* ssl, int ret);

// Completes the client handshake on a connected non-blocking socket before d.
base::Error Handshake(SSL* ssl, net::Socket s, net::Deadline d);

// Waits up to ms for a TLS 1.3 receiver to refuse the client certificate after
// the handshake (an alert or a closed connection). None when nothing refused.
base::Error AwaitRefusal(SSL* ssl, net::Socket s, int ms);

class LinkConnection : public DcmTransportConnection {
 public:
  // s and ssl are ours to close; spare is DCMTK's own socket, only closed.
  LinkConnection(net::Socket s, SSL* ssl, std::shared_ptr<Link> link, net::Socket spare);
  ~LinkConnection() override;

  OFCondition serverSideHandshake() override;
  OFCondition clientSideHandshake() override;
  OFCondition renegotiate(const char* newSuite) override;
  ssize_t read(void* buf, size_t nbyte) override;
  ssize_t write(void* buf, size_t nbyte) override;
  void close() override;
  void closeTransportConnection() override;
  unsigned long getPeerCertificateLength() override;
  unsigned long getPeerCertificate(void* buf, unsigned long bufLen) override;
  OFBool networkDataAvailable(int timeout) override;
  OFBool isTransparentConnection() override;
  OFString& dumpConnectionParameters(OFString& str) override;

 private:
  void Fail(std::string* slot, const std::string& text);
  // After waiting for the socket: true when it is ready; otherwise records
  // the failure (timeout_text + the bound, or the wait's own error).
  bool Waited(net::Wait w, const char* timeout_text, std::chrono::milliseconds bound);
  OFBool Available(int timeout);
  ssize_t Read(void* buf, size_t nbyte);
  ssize_t Reframed(void* buf, size_t nbyte);
  net::Socket sock() { return static_cast<net::Socket>(getSocket()); }

  SSL* ssl_;
  std::shared_ptr<Link> link_;
  std::unique_ptr<Reframer> reframer_;
  net::Socket spare_;
  bool closed_ = false;
  bool first_write_ = true;
  bool awaiting_answer_ = false;  // the association request is out, no answer read yet
};

class LinkLayer : public DcmTransportLayer {
 public:
  // link is this association's, its connection already open.
  explicit LinkLayer(std::shared_ptr<Link> link) : link_(std::move(link)) {}
  // Takes the Link's connection (none when it has none); openSocket, the
  // socket DCMTK connected, stays open beside it until the connection closes.
  DcmTransportConnection* createConnection(DcmNativeSocketType openSocket, OFBool useSecureLayer) override;

 private:
  std::shared_ptr<Link> link_;
};

}  // namespace vestrano::send

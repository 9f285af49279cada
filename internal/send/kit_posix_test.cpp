/*
 * Test support for the sender. It makes temporary directories and synthetic DICOM files, reduces
 * datasets to canonical bytes for comparison, and generates certificates once through the openssl
 * command. It also finds loopback ports, runs storescp as a child process, and runs a scripted
 * receiver on its own thread that speaks the DICOM upper layer and records what the sender sent.
 * In the receiver, mu_ guards seen_, ended_ and stop_, which are shared between the serving thread
 * and the tests' calls to Wait and the destructor.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "dcmtk/dcmdata/dcistrmb.h"
#include "dcmtk/dcmdata/dcxfer.h"
#include "internal/send/kit_test.h"

namespace vestrano::send::testkit {

namespace fs = std::filesystem;

// mkdtemp replaces the XXXXXX in place, so the template must be a writable buffer; a failure
// throws instead of leaving path_ empty.
TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "send-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

// Errors are collected in ec and ignored, so the destructor never throws.
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// Builds a 16-bit monochrome square image whose pixel data is at least pixel_bytes long, then
// saves it; a failure to save throws.
void WriteDICOM(const std::string& path, const std::string& sop_class, const std::string& sop_instance,
                size_t pixel_bytes) {
  DcmFileFormat ff;
  DcmDataset* ds = ff.getDataset();
  ds->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
  ds->putAndInsertString(DCM_SOPClassUID, sop_class.c_str());
  ds->putAndInsertString(DCM_SOPInstanceUID, sop_instance.c_str());
  ds->putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.2.1143.1");
  ds->putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.2.1143.2");
  ds->putAndInsertString(DCM_PatientName, "Mu\xF1oz^Jos\xE9");  // Latin-1 bytes, never re-encoded
  ds->putAndInsertString(DCM_Modality, "OT");
  // Finds the smallest side with side * side * 2 >= pixel_bytes; for 1000 bytes, 22 gives 968, so
  // the side is 23 and the data is 1058 bytes.
  size_t side = 1;
  while (side * side * 2 < pixel_bytes) ++side;
  ds->putAndInsertUint16(DCM_Rows, static_cast<Uint16>(side));
  ds->putAndInsertUint16(DCM_Columns, static_cast<Uint16>(side));
  ds->putAndInsertUint16(DCM_SamplesPerPixel, 1);
  ds->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
  ds->putAndInsertUint16(DCM_BitsAllocated, 16);
  ds->putAndInsertUint16(DCM_BitsStored, 16);
  ds->putAndInsertUint16(DCM_HighBit, 15);
  ds->putAndInsertUint16(DCM_PixelRepresentation, 0);
  std::vector<Uint16> pixels(side * side);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<Uint16>(i * 2654435761u >> 7);
  ds->putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
  // Saved as explicit VR little endian.
  OFCondition c = ff.saveFile(path.c_str(), EXS_LittleEndianExplicit);
  if (c.bad()) throw std::runtime_error(std::string("saveFile: ") + c.text());
}

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Re-encodes a dataset through a temporary file and reads the bytes back, so two datasets compare
// equal as strings exactly when DCMTK writes them the same. A failure returns an error text
// instead of throwing, and that text simply fails to match.
std::string Canonical(DcmDataset& ds) {
  TempDir t;
  std::string p = t.Join("c.dcm");
  OFCondition c = ds.saveFile(p.c_str(), EXS_LittleEndianExplicit);
  if (c.bad()) return std::string("canonical: ") + c.text();
  return ReadAll(p);
}

}  // namespace

std::string CanonicalFile(const std::string& path) {
  DcmFileFormat ff;
  OFCondition c = ff.loadFile(path.c_str());
  if (c.bad()) return std::string("load: ") + c.text();
  return Canonical(*ff.getDataset());
}

// Parses a raw dataset in the given transfer syntax from memory. setEos marks the buffer as
// complete, so read does not wait for more input.
std::string CanonicalBytes(const std::string& bytes, const std::string& transfer_syntax) {
  DcmDataset ds;
  DcmInputBufferStream in;
  in.setBuffer(bytes.data(), static_cast<offile_off_t>(bytes.size()));
  in.setEos();
  ds.transferInit();
  OFCondition c = ds.read(in, DcmXfer(transfer_syntax.c_str()).getXfer());
  ds.transferEnd();
  if (c.bad()) return std::string("read: ") + c.text();
  return Canonical(ds);
}

// ---- certificates ----

namespace {

// Output is discarded; a nonzero exit status throws with the command that failed.
void Run(const std::string& cmd) {
  std::string full = cmd + " >/dev/null 2>&1";
  if (std::system(full.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

// Writes the extension file, makes a request for key, and signs it with the CA; -CAcreateserial
// creates the serial file when it does not exist yet.
void SignedBy(const std::string& dir, const std::string& out, const std::string& key, const std::string& san,
              const std::string& ca, const std::string& ca_key) {
  std::ofstream(dir + "/ext.cnf") << "subjectAltName=" << san
                                  << "\nextendedKeyUsage=serverAuth\nkeyUsage=digitalSignature,keyEncipherment\n";
  Run("openssl req -new -key " + key + " -subj /CN=receptor -out " + dir + "/req.csr");
  Run("openssl x509 -req -in " + dir + "/req.csr -CA " + ca + " -CAkey " + ca_key +
      " -CAcreateserial -days 30 -out " + out + " -extfile " + dir + "/ext.cnf");
}

void SelfSigned(const std::string& key, const std::string& crt, const std::string& cn, const std::string& ext) {
  Run("openssl ecparam -name prime256v1 -genkey -noout -out " + key);
  Run("openssl req -x509 -new -key " + key + " -subj /CN=" + cn + " -days 30 -out " + crt + " " + ext);
}

}  // namespace

const Certs& TestCerts() {
  static TempDir dir_holder;  // removed at exit
  static TempDir* dir = &dir_holder;
  static Certs certs = [] {
    Certs c;
    const std::string d = dir->path();
    c.ca = d + "/ca.crt";
    c.ca_key = d + "/ca.key";
    SelfSigned(c.ca_key, c.ca, "Test-CA",
               "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    c.other_ca = d + "/other-ca.crt";
    SelfSigned(d + "/other-ca.key", c.other_ca, "Other-CA",
               "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    c.server_key = d + "/server.key";
    Run("openssl genrsa -out " + c.server_key + " 2048");
    c.server = d + "/server.crt";
    SignedBy(d, c.server, c.server_key, "IP:127.0.0.1,DNS:localhost", c.ca, c.ca_key);
    c.misnamed = d + "/misnamed.crt";
    SignedBy(d, c.misnamed, c.server_key, "DNS:otro.example", c.ca, c.ca_key);
    const std::string client_ext =
        "-addext keyUsage=critical,digitalSignature -addext extendedKeyUsage=clientAuth";
    c.client_key = d + "/client.key";
    c.client = d + "/client.crt";
    SelfSigned(c.client_key, c.client, "station", client_ext);
    c.stranger_key = d + "/stranger.key";
    c.stranger = d + "/stranger.crt";
    SelfSigned(c.stranger_key, c.stranger, "stranger", client_ext);
    return c;
  }();
  return certs;
}

// ---- ports and storescp ----

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// True once something on loopback accepts a TCP connection on that port.
bool PortOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Binding ::1 to port 0 shows whether the host has an IPv6 loopback; the socket is closed either
// way.
bool HasIPv6Loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The port is chosen first, because storescp takes it as its last argument.
Storescp::Storescp(std::vector<std::string> extra_args) {
  port_ = FreePort();
  std::vector<std::string> args{"storescp"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  args.insert(args.end(), {"-od", out_.path(), std::to_string(port_)});
  log_ = out_.path() + ".log";
  const std::string log = log_;
  pid_ = fork();
  // In the child, stdout and stderr go to the log file and storescp is run from PATH; exit status
  // 127 marks a failed exec.
  if (pid_ == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("storescp", argv.data());
    _exit(127);
  }
  // Waits up to 500 × 10 ms = 5 s for storescp to accept connections; construction returns either
  // way.
  for (int i = 0; i < 500 && !PortOpen(port_); ++i) usleep(10000);
}

// Sends SIGTERM and polls up to 100 × 20 ms = 2 s for the child to exit, then sends SIGKILL and
// waits for it so that no zombie remains.
Storescp::~Storescp() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
      gone = waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!gone) usleep(20000);
    }
    if (!gone) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::error_code ec;
  fs::remove(log_, ec);
}

std::vector<std::string> Storescp::Files() const {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(out_.path())) out.push_back(e.path().string());
  return out;
}

// ---- the scriptable receiver ----

namespace {

// Upper-layer PDU and item headers are big-endian, and command elements are little-endian, hence
// both sets of readers and writers.
uint32_t BE32(const unsigned char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t BE16(const unsigned char* p) { return uint16_t(p[0] << 8 | p[1]); }
uint16_t LE16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t LE32(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

void PutBE16(std::string& s, uint16_t v) { s += char(v >> 8), s += char(v & 0xFF); }
void PutBE32(std::string& s, uint32_t v) { PutBE16(s, uint16_t(v >> 16)), PutBE16(s, uint16_t(v & 0xFFFF)); }
void PutLE16(std::string& s, uint16_t v) { s += char(v & 0xFF), s += char(v >> 8); }
void PutLE32(std::string& s, uint32_t v) { PutLE16(s, uint16_t(v & 0xFFFF)), PutLE16(s, uint16_t(v >> 16)); }

// Strips the trailing NUL or space padding that AE titles and UIDs carry.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.pop_back();
  return s;
}

// Fails on an error, on a receive timeout, or on an orderly close (recv returns 0), even partway
// through the buffer.
bool ReadFull(int fd, void* buf, size_t n) {
  char* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteFull(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process.
    ssize_t r = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (r <= 0) return false;
    off += static_cast<size_t>(r);
  }
  return true;
}

// The 6-byte header holds the type, a reserved byte and a 32-bit big-endian length; the body is
// then read in full.
bool ReadPDU(int fd, int* type, std::string* body) {
  unsigned char h[6];
  if (!ReadFull(fd, h, 6)) return false;
  *type = h[0];
  body->resize(BE32(h + 2));
  return body->empty() || ReadFull(fd, body->data(), body->size());
}

std::string PDU(int type, const std::string& body) {
  std::string s;
  s += char(type), s += '\0';
  PutBE32(s, static_cast<uint32_t>(body.size()));
  return s + body;
}

// Item headers carry a 16-bit length, unlike the 32-bit length of PDU headers.
std::string Item(int type, const std::string& data) {
  std::string s;
  s += char(type), s += '\0';
  PutBE16(s, static_cast<uint16_t>(data.size()));
  return s + data;
}

// UID values must have an even length, so an odd one gets a NUL: "1.2.3" becomes 6 bytes.
std::string UIDValue(std::string uid) {
  if (uid.size() % 2) uid += '\0';
  return uid;
}

// A command element in group 0000 in implicit VR form: group, element, 32-bit length, then the
// value.
std::string Element(uint16_t elem, const std::string& value) {
  std::string s;
  PutLE16(s, 0x0000), PutLE16(s, elem), PutLE32(s, static_cast<uint32_t>(value.size()));
  return s + value;
}

std::string US(uint16_t v) {
  std::string s;
  PutLE16(s, v);
  return s;
}

}  // namespace

// Listens on loopback at a port the kernel chooses and stores that port before the serving thread
// starts.
Receiver::Receiver(Script script) : script_(std::move(script)) {
  listen_fd_ = socket(script_.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (script_.ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_fd_, 8);
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin6_port);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_fd_, 8);
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  thread_ = std::thread([this] { Serve(); });
}

// Serve checks stop_ between polls of 50 ms, and the stop-reading wait checks it too, so join
// returns once the connection in progress ends.
Receiver::~Receiver() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  thread_.join();
  close(listen_fd_);
}

// Returns a copy of seen_, taken under the lock, once at least one connection has ended or the
// timeout passes.
Observed Receiver::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, timeout, [this] { return ended_ > 0; });
  return seen_;
}

// Serves one connection at a time. Connections are counted before Handle, and ended_ is raised
// after close, waking Wait.
void Receiver::Serve() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++seen_.connections;
    }
    Handle(fd);
    close(fd);
    std::lock_guard<std::mutex> lock(mu_);
    ++ended_;
    cv_.notify_all();
  }
}

void Receiver::Handle(int fd) {
  int type = 0;
  std::string body;
  // Makes ReadFull fail after 20 s of silence instead of blocking the serving thread forever.
  timeval tv{20, 0};  // no test waits longer than this on us
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Only an association request (type 0x01) is handled. Its fixed part is 68 bytes: version 2,
  // reserved 2, called AE 16, calling AE 16 and reserved 32.
  if (!ReadPDU(fd, &type, &body) || type != 0x01 || body.size() < 68) return;
  const auto* b = reinterpret_cast<const unsigned char*>(body.data());
  // Maps presentation context id to the proposed abstract syntax; std::map puts the answer's
  // contexts in ascending id order.
  std::map<int, std::string> class_of;
  {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.protocol_version = BE16(b);
    seen_.called_ae = body.substr(4, 16);
    seen_.calling_ae = body.substr(20, 16);
    // Variable items follow, each with a type byte, a reserved byte and a 16-bit length.
    for (size_t off = 68; off + 4 <= body.size();) {
      int it = b[off];
      size_t len = BE16(b + off + 2);
      std::string data = body.substr(off + 4, len);
      const auto* d = reinterpret_cast<const unsigned char*>(data.data());
      if (it == 0x10) seen_.application_context = Trim(data);
      // In a presentation context, the id is the first byte and the sub-items start after 4 header
      // bytes.
      if (it == 0x20) {
        Context ctx;
        ctx.id = d[0];
        for (size_t s = 4; s + 4 <= data.size();) {
          size_t sl = BE16(d + s + 2);
          std::string v = Trim(data.substr(s + 4, sl));
          if (d[s] == 0x30) ctx.abstract_syntax = v;
          if (d[s] == 0x40) ctx.syntaxes.push_back(v);
          s += 4 + sl;
        }
        class_of[ctx.id] = ctx.abstract_syntax;
        seen_.contexts.push_back(ctx);
      }
      // Every user-information sub-item type is recorded in order; the maximum length is read only
      // when its item is 4 bytes long.
      if (it == 0x50) {
        for (size_t s = 0; s + 4 <= data.size();) {
          size_t sl = BE16(d + s + 2);
          seen_.user_items.push_back(d[s]);
          if (d[s] == 0x51 && sl == 4) seen_.max_length = BE32(d + s + 4);
          s += 4 + sl;
        }
      }
      off += 4 + len;
    }
  }

  auto closed = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.peer_closed = true;
  };
  // These modes act before any answer: never answering, closing, or rejecting the association.
  switch (script_.mode) {
    case Script::kSilent:
      for (;;) {  // wait for the peer's abort and close
        if (!ReadPDU(fd, &type, &body)) return closed();
        if (type == 0x07) {
          std::lock_guard<std::mutex> lock(mu_);
          seen_.aborted = true;
        }
      }
    case Script::kCloseBeforeAnswer:
      return;
    case Script::kRejectAssociation:
      WriteFull(fd, PDU(0x03, std::string("\0\x01\x01\x07", 4)));  // permanent, service user, called AE not recognized
      return;
    default:
      break;
  }

  // The answer reuses the request's 68-byte fixed part, so it echoes the protocol version and both
  // AE titles.
  std::string ac = body.substr(0, 68);
  ac += Item(0x10, "1.2.840.10008.3.1.1.1");
  for (const auto& [id, cls] : class_of) {
    bool reject = script_.reject_classes.count(cls) > 0;
    std::string pc;
    // The result byte is 3 for a class listed in reject_classes, otherwise 0. Every context is
    // answered with accept_syntax, whatever the sender proposed.
    pc += char(id), pc += '\0', pc += char(reject ? 3 : 0), pc += '\0';
    pc += Item(0x40, script_.accept_syntax);
    ac += Item(0x21, pc);
  }
  std::string max;
  PutBE32(max, script_.max_pdu);
  // omit_max leaves out the maximum-length sub-item entirely.
  ac += Item(0x50, (script_.omit_max ? std::string() : Item(0x51, max)) + Item(0x52, "1.2.826.0.1.3680043.2.1143.99") + Item(0x55, "RECEPTOR_TEST"));
  if (!WriteFull(fd, PDU(0x02, ac))) return;

  // Command and data fragments build up across PDVs and PDUs until a fragment marked last
  // completes them.
  int store_no = 0;
  std::string command, data;
  Store current;
  bool in_data = false;
  for (;;) {
    if (!ReadPDU(fd, &type, &body)) return closed();
    // A release request (0x05) gets a release answer (0x06) with four reserved bytes, and the
    // connection ends.
    if (type == 0x05) {
      WriteFull(fd, PDU(0x06, std::string(4, '\0')));
      std::lock_guard<std::mutex> lock(mu_);
      seen_.released = true;
      return;
    }
    if (type == 0x07) {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.aborted = true;
      return;
    }
    // Any other PDU type ends the connection without a reply.
    if (type != 0x04) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (body.size() > seen_.largest_pdu) seen_.largest_pdu = static_cast<uint32_t>(body.size());
    }
    const auto* p = reinterpret_cast<const unsigned char*>(body.data());
    // Each PDV has a 4-byte length that also covers its context id and control byte. A length of
    // 10 gives an 8-byte fragment, and the next PDV starts 14 bytes later. Control bit 0 marks a
    // command, and bit 1 marks the last fragment.
    for (size_t off = 0; off + 6 <= body.size();) {
      uint32_t len = BE32(p + off);
      int pc_id = p[off + 4];
      int ctl = p[off + 5];
      std::string frag = body.substr(off + 6, len - 2);
      off += 4 + len;
      if (ctl & 1) {
        command += frag;
        if (!(ctl & 2)) continue;
        current = Store{};
        current.pc_id = pc_id;
        const auto* c = reinterpret_cast<const unsigned char*>(command.data());
        // Only the element number is kept from each tag; the group is skipped.
        for (size_t e = 0; e + 8 <= command.size();) {
          uint16_t el = LE16(c + e + 2);
          uint32_t vl = LE32(c + e + 4);
          std::string v = command.substr(e + 8, vl);
          current.command_tags.push_back(el);
          const auto* vp = reinterpret_cast<const unsigned char*>(v.data());
          if (el == 0x0002) current.sop_class = Trim(v);
          if (el == 0x1000) current.sop_instance = Trim(v);
          if (el == 0x0110 && vl == 2) current.message_id = LE16(vp);
          if (el == 0x0700 && vl == 2) current.priority = LE16(vp);
          if (el == 0x0100 && vl == 2) current.command_field = LE16(vp);
          if (el == 0x0800 && vl == 2) current.data_set_type = LE16(vp);
          e += 8 + vl;
        }
        command.clear();
        // store_no counts completed commands from 1 and is compared with close_at.
        ++store_no;
        in_data = true;
        if (store_no == script_.close_at) {
          if (script_.mode == Script::kCloseAtStore) return;
          if (script_.mode == Script::kAbortAtStore) {
            WriteFull(fd, PDU(0x07, std::string("\0\0\0\0", 4)));  // service user, no reason
            ReadPDU(fd, &type, &body);  // until the peer closes
            return;
          }
          // A poll with no events just sleeps, so this waits up to 400 × 50 ms = 20 s, or until
          // the receiver is stopping.
          if (script_.mode == Script::kStopReading) {
            // Hold the connection open without reading until the peer gives up.
            pollfd q{fd, 0, 0};
            for (int i = 0; i < 400; ++i) {
              poll(&q, 1, 50);
              std::lock_guard<std::mutex> lock(mu_);
              if (stop_) break;
            }
            return;
          }
        }
      } else {
        data += frag;
        // A data set completes only on a last fragment while a command is waiting for it.
        if (!(ctl & 2) || !in_data) continue;
        in_data = false;
        current.data = std::move(data);
        data.clear();
        {
          std::lock_guard<std::mutex> lock(mu_);
          // The store is recorded before any answer, so kNoStoreAnswer still shows it in seen_.
          seen_.stores.push_back(current);
        }
        if (script_.mode == Script::kNoStoreAnswer && store_no == script_.close_at) continue;
        // statuses is indexed by store number; a store beyond its end gets status 0.
        uint16_t status = store_no <= static_cast<int>(script_.statuses.size()) ? script_.statuses[store_no - 1] : 0;
        // The response elements are in ascending tag order, and the group length that precedes
        // them is computed over their bytes.
        std::string rest = Element(0x0002, UIDValue(current.sop_class)) + Element(0x0100, US(0x8001)) +
                           Element(0x0120, US(current.message_id)) + Element(0x0800, US(0x0101)) +
                           Element(0x0900, US(status));
        // comment_bytes adds an error comment of that size to make the response larger.
        if (script_.comment_bytes > 0) rest += Element(0x0902, std::string(script_.comment_bytes, 'x'));
        rest += Element(0x1000, UIDValue(current.sop_instance));
        std::string glen;
        PutLE32(glen, static_cast<uint32_t>(rest.size()));
        std::string rsp = Element(0x0000, glen) + rest;
        std::string pdv;
        // The PDV length counts the 2 header bytes; a control byte of 3 marks a command that is
        // complete in this fragment.
        PutBE32(pdv, static_cast<uint32_t>(rsp.size() + 2));
        pdv += char(current.pc_id), pdv += char(3);
        // Sets the top byte of the PDV length, so the PDV claims far more bytes than the PDU
        // holds.
        if (script_.mode == Script::kMalformedAnswer && store_no == script_.close_at) pdv[0] = 0x7F;
        if (!WriteFull(fd, PDU(0x04, pdv + rsp))) return;
      }
    }
  }
}

}  // namespace vestrano::send::testkit

// Test kit for the sender: temporary folders, DICOM files, certificates,
// DCMTK's storescp as a child process, and a scriptable receiver of our own
// that speaks the upper layer byte by byte and records what reaches it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vestrano::send::testkit {

inline constexpr const char* kSecondaryCapture = "1.2.840.10008.5.1.4.1.1.7";
inline constexpr const char* kCT = "1.2.840.10008.5.1.4.1.1.2";
inline constexpr const char* kMR = "1.2.840.10008.5.1.4.1.1.4";
inline constexpr const char* kImplicitLE = "1.2.840.10008.1.2";
inline constexpr const char* kExplicitLE = "1.2.840.10008.1.2.1";
inline constexpr const char* kExplicitBE = "1.2.840.10008.1.2.2";
inline constexpr const char* kDeflated = "1.2.840.10008.1.2.1.99";

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes a DICOM file (Explicit VR Little Endian, Latin-1 patient name) with
// pixel data of about pixel_bytes bytes.
void WriteDICOM(const std::string& path, const std::string& sop_class, const std::string& sop_instance,
                size_t pixel_bytes = 4096);

// The data set of a DICOM file, or of raw data set bytes in the given
// transfer syntax, re-encoded the same canonical way for comparison.
std::string CanonicalFile(const std::string& path);
std::string CanonicalBytes(const std::string& bytes, const std::string& transfer_syntax);

// Test certificates, made once per process with the openssl tool.
struct Certs {
  std::string ca, ca_key;          // the receiver's CA
  std::string other_ca;            // a CA that signed nothing we meet
  std::string server, server_key;  // for 127.0.0.1 and localhost, signed by ca
  std::string misnamed;            // for otro.example only, signed by ca (key: server_key)
  std::string client, client_key;  // the station: ECDSA P-256, self-signed, clientAuth
  std::string stranger;            // another station's certificate
  std::string stranger_key;
};
const Certs& TestCerts();

int FreePort();
bool PortOpen(int port);
bool HasIPv6Loopback();  // whether a socket can be bound to [::1]

// DCMTK's storescp on a free port; stopped (SIGTERM, wait, SIGKILL) on destruction.
class Storescp {
 public:
  explicit Storescp(std::vector<std::string> extra_args);
  ~Storescp();
  int port() const { return port_; }
  const std::string& dir() const { return out_.path(); }
  std::vector<std::string> Files() const;

 private:
  TempDir out_;
  std::string log_;
  int port_ = 0;
  int pid_ = -1;
};

// The receiver of our own.
struct Script {
  enum Mode {
    kAccept,             // answer every store
    kRejectAssociation,  // A-ASSOCIATE-RJ
    kSilent,             // never answer the association request
    kCloseBeforeAnswer,  // close right after the request
    kCloseAtStore,       // close when the command of store number close_at arrives
    kNoStoreAnswer,      // never answer store number close_at
    kStopReading,        // stop reading once the command of store number close_at arrives
    kAbortAtStore,       // A-ABORT when the command of store number close_at arrives
    kMalformedAnswer,    // answer store number close_at with a PDV longer than its PDU
  } mode = kAccept;
  int close_at = 1;
  std::set<std::string> reject_classes;
  std::string accept_syntax = kExplicitLE;
  uint32_t max_pdu = 16384;
  bool omit_max = false;           // no maximum length sub-item in the answer
  std::vector<uint16_t> statuses;  // per store, in order; Success after the list
  size_t comment_bytes = 0;        // an Error Comment (0000,0902) this long in every store answer
  bool ipv6 = false;               // listen on [::1] instead of 127.0.0.1
};

struct Context {
  int id = 0;
  std::string abstract_syntax;
  std::vector<std::string> syntaxes;
};

struct Store {
  int pc_id = 0;
  uint16_t message_id = 0;
  uint16_t priority = 0xFFFF;
  uint16_t command_field = 0;
  uint16_t data_set_type = 0;
  std::string sop_class, sop_instance;
  std::vector<uint16_t> command_tags;  // element numbers of group 0000, in order
  std::string data;                    // the data set bytes, defragmented
};

struct Observed {
  int connections = 0;
  std::string called_ae, calling_ae;  // 16 bytes each, as on the wire
  std::string application_context;
  int protocol_version = 0;
  std::vector<Context> contexts;
  std::vector<int> user_items;  // sub-item types, in order
  uint32_t max_length = 0;
  std::vector<Store> stores;
  uint32_t largest_pdu = 0;  // largest P-DATA-TF length received
  bool released = false;
  bool aborted = false;
  bool peer_closed = false;
};

class Receiver {
 public:
  explicit Receiver(Script script);
  ~Receiver();
  int port() const { return port_; }
  // Waits until a connection has ended (or timeout), then copies what was seen.
  Observed Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  void Serve();
  void Handle(int fd);

  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  bool stop_ = false;
  int ended_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  Observed seen_;
  std::thread thread_;
};

}  // namespace vestrano::send::testkit

// A scriptable DICOM receiver of our own for tests: it speaks the upper
// layer byte by byte, answers (or misbehaves) as its Script says and records
// what reaches it. POSIX only (receiver_posix.cpp).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"

namespace vestrano::testsupport {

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
  std::string abort_on_instance;   // A-ABORT when the command of a store of this SOP Instance UID arrives
  int receive_buffer = 0;          // when set, the receiving socket's buffer (SO_RCVBUF): a sender then stays close behind
  // Run on the receiver's thread: when the association request has arrived,
  // before it is answered; when the command of store number n (from 1) has
  // arrived, before anything more is read.
  std::function<void()> on_request;
  std::function<void(int n)> on_store;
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

}  // namespace vestrano::testsupport

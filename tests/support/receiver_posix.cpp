/*
 * Runs Receiver on one background thread: Serve polls the listening socket every 50 ms, takes one
 * connection at a time into Handle, then counts it as ended and wakes Wait. Handle reads the
 * A-ASSOCIATE-RQ and records its fields, then follows the Script: stays silent, closes, rejects,
 * or sends an A-ASSOCIATE-AC and reads P-DATA-TF PDUs, reassembling command and data fragments
 * into Store records and answering each store with a C-STORE response. seen_, stop_ and ended_ are
 * shared with the test's thread under mu_.
 */
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "tests/support/receiver.h"

namespace vestrano::testsupport {

// ---- the scriptable receiver ----

namespace {


// Upper-layer headers are big-endian; the command set elements read below are little-endian.
uint32_t BE32(const unsigned char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t BE16(const unsigned char* p) { return uint16_t(p[0] << 8 | p[1]); }
uint16_t LE16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t LE32(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

void PutBE16(std::string& s, uint16_t v) { s += char(v >> 8), s += char(v & 0xFF); }
void PutBE32(std::string& s, uint32_t v) { PutBE16(s, uint16_t(v >> 16)), PutBE16(s, uint16_t(v & 0xFFFF)); }

// Drops trailing NUL and space padding, as UIDs and AE titles arrive padded to even or fixed
// lengths.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.pop_back();
  return s;
}

// recv may return fewer bytes than asked, so it loops; end of stream, an error or the SO_RCVTIMEO
// timeout gives false.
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
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
    ssize_t r = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (r <= 0) return false;
    off += static_cast<size_t>(r);
  }
  return true;
}

// A PDU header is type, a reserved byte and a 4-byte big-endian length; example 04 00 00 00 00 10
// gives type 4 and a 16-byte body.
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

// Items carry a 16-bit length where PDUs carry a 32-bit one.
std::string Item(int type, const std::string& data) {
  std::string s;
  s += char(type), s += '\0';
  PutBE16(s, static_cast<uint16_t>(data.size()));
  return s + data;
}

// DICOM values have even length, so an odd UID gets one NUL; "1.2.3" (5 bytes) becomes 6.
std::string UIDValue(std::string uid) {
  if (uid.size() % 2) uid += '\0';
  return uid;
}

// A group 0000 element without a VR field: element number, then 32-bit length, then the value.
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

Receiver::Receiver(Script script) : script_(std::move(script)) {
  listen_fd_ = testsupport::ListenLoopback(script_.ipv6, 8, &port_);
  if (script_.receive_buffer > 0) {  // taken over by the connections it accepts
    setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &script_.receive_buffer, sizeof script_.receive_buffer);
  }
  thread_ = std::thread([this] { Serve(); });
}

// stop_ is seen within one 50 ms poll by Serve or by the kStopReading loop, so join returns soon;
// the listening socket is closed only after the thread has left.
Receiver::~Receiver() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  thread_.join();
  close(listen_fd_);
}

Observed Receiver::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // Returns after the first connection has ended or the timeout passes; the copy is taken under
  // the lock, so later changes do not reach it.
  cv_.wait_for(lock, timeout, [this] { return ended_ > 0; });
  return seen_;
}

void Receiver::Serve() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms poll bounds how long Serve takes to notice stop_.
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++seen_.connections;
    }
    // Connections are handled one at a time; a second waits in the backlog of 8 until Handle
    // returns.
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
  timeval tv{20, 0};  // no test waits longer than this on us
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // 68 bytes is the fixed part: version 2, reserved 2, called AE 16, calling AE 16, reserved 32;
  // anything else ends the connection with only the connection counted.
  if (!ReadPDU(fd, &type, &body) || type != 0x01 || body.size() < 68) return;
  const auto* b = reinterpret_cast<const unsigned char*>(body.data());
  std::map<int, std::string> class_of;
  {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.protocol_version = BE16(b);
    seen_.called_ae = body.substr(4, 16);
    seen_.calling_ae = body.substr(20, 16);
    // Variable items follow the fixed part, each type, reserved byte, 16-bit length and value, so
    // the walk moves 4 + len; 0x10 is the application context, 0x20 a presentation context, 0x50
    // user information.
    for (size_t off = 68; off + 4 <= body.size();) {
      int it = b[off];
      size_t len = BE16(b + off + 2);
      std::string data = body.substr(off + 4, len);
      const auto* d = reinterpret_cast<const unsigned char*>(data.data());
      if (it == 0x10) seen_.application_context = Trim(data);
      if (it == 0x20) {
        Context ctx;
        ctx.id = d[0];
        // Sub-items start after the context ID and three reserved bytes; 0x30 is the abstract
        // syntax, 0x40 each proposed transfer syntax.
        for (size_t s = 4; s + 4 <= data.size();) {
          size_t sl = BE16(d + s + 2);
          std::string v = Trim(data.substr(s + 4, sl));
          if (d[s] == 0x30) ctx.abstract_syntax = v;
          if (d[s] == 0x40) ctx.syntaxes.push_back(v);
          s += 4 + sl;
        }
        // std::map keeps IDs in order, so the answer lists the contexts by ascending ID.
        class_of[ctx.id] = ctx.abstract_syntax;
        seen_.contexts.push_back(ctx);
      }
      if (it == 0x50) {
        for (size_t s = 0; s + 4 <= data.size();) {
          size_t sl = BE16(d + s + 2);
          seen_.user_items.push_back(d[s]);
          // The maximum length is taken only from a 0x51 sub-item with a 4-byte value; every
          // sub-item type is still recorded.
          if (d[s] == 0x51 && sl == 4) seen_.max_length = BE32(d + s + 4);
          s += 4 + sl;
        }
      }
      off += 4 + len;
    }
  }

  // Marks that the peer's connection ended (read failure or receive timeout), as opposed to a
  // release or abort PDU.
  auto closed = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.peer_closed = true;
  };
  if (script_.on_request) script_.on_request();
  switch (script_.mode) {
    case Script::kSilent:
      // An abort is recorded but reading goes on until the stream ends.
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

  // The answer reuses the request's fixed part, so protocol version and both AE titles go back as
  // received.
  std::string ac = body.substr(0, 68);
  ac += Item(0x10, "1.2.840.10008.3.1.1.1");
  for (const auto& [id, cls] : class_of) {
    bool reject = script_.reject_classes.count(cls) > 0;
    std::string pc;
    // Result 3 refuses the abstract syntax, 0 accepts; every context names accept_syntax whatever
    // was proposed.
    pc += char(id), pc += '\0', pc += char(reject ? 3 : 0), pc += '\0';
    pc += Item(0x40, script_.accept_syntax);
    ac += Item(0x21, pc);
  }
  std::string max;
  PutBE32(max, script_.max_pdu);
  // User information holds the maximum length (unless omit_max), an implementation class UID and
  // an implementation version name.
  ac += Item(0x50, (script_.omit_max ? std::string() : Item(0x51, max)) + Item(0x52, "1.2.826.0.1.3680043.2.1143.99") + Item(0x55, "RECEPTOR_TEST"));
  if (!WriteFull(fd, PDU(0x02, ac))) return;

  int store_no = 0;
  std::string command, data;
  Store current;
  bool in_data = false;
  for (;;) {
    if (!ReadPDU(fd, &type, &body)) return closed();
    if (type == 0x05) {
      // An A-RELEASE-RQ (5) is answered with an A-RELEASE-RP (6) whose body is four reserved zero
      // bytes.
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
    // Any PDU other than P-DATA-TF ends the connection without marking peer_closed.
    if (type != 0x04) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (body.size() > seen_.largest_pdu) seen_.largest_pdu = static_cast<uint32_t>(body.size());
    }
    const auto* p = reinterpret_cast<const unsigned char*>(body.data());
    // A PDV's 4-byte length covers the context ID and control bytes plus the fragment, so the
    // fragment is len - 2 and the next PDV starts 4 + len on; length 10 gives 8 fragment bytes and
    // a step of 14.
    for (size_t off = 0; off + 6 <= body.size();) {
      uint32_t len = BE32(p + off);
      int pc_id = p[off + 4];
      int ctl = p[off + 5];
      std::string frag = body.substr(off + 6, len - 2);
      off += 4 + len;
      // Control bit 0 marks a command fragment, bit 1 the last fragment of that command or data
      // set.
      if (ctl & 1) {
        command += frag;
        if (!(ctl & 2)) continue;
        current = Store{};
        current.pc_id = pc_id;
        const auto* c = reinterpret_cast<const unsigned char*>(command.data());
        // Each command element is an 8-byte header (group, element, 32-bit length) and its value.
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
        // A store is counted when its command is complete, so on_store and close_at act before its
        // data set arrives.
        ++store_no;
        in_data = true;
        if (script_.on_store) script_.on_store(store_no);
        // A match on abort_on_instance aborts whatever mode and close_at say.
        const bool abort_here = !script_.abort_on_instance.empty() && current.sop_instance == script_.abort_on_instance;
        if (store_no == script_.close_at || abort_here) {
          // Returning leaves Serve to close the socket without any answer.
          if (script_.mode == Script::kCloseAtStore && !abort_here) return;
          if (script_.mode == Script::kAbortAtStore || abort_here) {
            WriteFull(fd, PDU(0x07, std::string("\0\0\0\0", 4)));  // service user, no reason
            // This one read returns at the peer's close or after the 20 s receive timeout.
            ReadPDU(fd, &type, &body);  // until the peer closes
            return;
          }
          if (script_.mode == Script::kStopReading) {
            // Hold the connection open without reading until the peer gives up.
            pollfd q{fd, 0, 0};
            // 400 waits of 50 ms make about 20 s; with no events asked, poll only sleeps, and
            // stop_ is checked each time so the destructor need not wait it out.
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
        // Data fragments with no command before them are kept but not recorded.
        if (!(ctl & 2) || !in_data) continue;
        in_data = false;
        current.data = std::move(data);
        data.clear();
        {
          std::lock_guard<std::mutex> lock(mu_);
          seen_.stores.push_back(current);
        }
        // The store is recorded but left unanswered.
        if (script_.mode == Script::kNoStoreAnswer && store_no == script_.close_at) continue;
        // statuses is indexed from store 1; past its end the status is 0, Success. With statuses
        // {0xA700}, store 1 gets 0xA700 and store 2 gets 0.
        uint16_t status = store_no <= static_cast<int>(script_.statuses.size()) ? script_.statuses[store_no - 1] : 0;
        // A C-STORE-RSP (command field 0x8001) echoing the message ID in 0x0120, with data set
        // type 0x0101 for no data set, elements in ascending order.
        std::string rest = Element(0x0002, UIDValue(current.sop_class)) + Element(0x0100, US(0x8001)) +
                           Element(0x0120, US(current.message_id)) + Element(0x0800, US(0x0101)) +
                           Element(0x0900, US(status));
        if (script_.comment_bytes > 0) rest += Element(0x0902, std::string(script_.comment_bytes, 'x'));
        rest += Element(0x1000, UIDValue(current.sop_instance));
        std::string glen;
        PutLE32(glen, static_cast<uint32_t>(rest.size()));
        // The group length element (0000,0000) holds the byte count of all that follows.
        std::string rsp = Element(0x0000, glen) + rest;
        std::string pdv;
        // The PDV length is the response plus the two header bytes; control 3 marks a command's
        // last fragment.
        PutBE32(pdv, static_cast<uint32_t>(rsp.size() + 2));
        pdv += char(current.pc_id), pdv += char(3);
        // Setting the length's top byte to 0x7F makes it claim about 2 GiB.
        if (script_.mode == Script::kMalformedAnswer && store_no == script_.close_at) pdv[0] = 0x7F;
        if (!WriteFull(fd, PDU(0x04, pdv + rsp))) return;
      }
    }
  }
}

}  // namespace vestrano::testsupport

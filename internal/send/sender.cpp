// DICOMSender: New, Send, Check and their internal steps (load, associate,
// store, fillMissing, dial). The association runs in DCMTK's dcmnet over the
// connection that link.cpp gives it.
#include <openssl/ssl.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcdatset.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "dcmtk/dcmdata/dcmetinf.h"
#include "dcmtk/dcmdata/dcuid.h"
#include "dcmtk/dcmdata/dcxfer.h"
#include "dcmtk/dcmnet/assoc.h"
#include "dcmtk/dcmnet/dimse.h"
#include "dcmtk/dcmnet/diutil.h"
#include "dcmtk/dcmtls/tlslayer.h"
#include "internal/dcmfile/dcmfile.h"
#include "internal/send/internal.h"
#include "internal/send/link.h"
#include "internal/sys/sys.h"

namespace vestrano::send {

namespace {

constexpr long kMaxReceive = 131072;  // the most DCMTK's upper layer takes; see Link::announced_max
constexpr uint32_t kAnnouncedMax = 4194304;
constexpr unsigned long kMaxWhenUnnamed = 16384;  // a receiver whose answer names no maximum length
constexpr Uint16 kFirstMessageID = 124;
constexpr Uint16 kWarningStatuses[] = {0xB000, 0xB006, 0xB007};
// DCMTK reads, writes and frees nested sequences recursively: a crafted file
// nested a few thousand levels deep overflows a thread's usual stack (1 MB on
// Windows). A whole Send, which reads, writes and frees the data sets, runs on
// one thread with a stack this large (reserved, not committed, on Windows).
constexpr size_t kDataSetStack = size_t{64} << 20;

std::string Hex4(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", v & 0xFFFFu);
  return buf;
}

// A condition's text on one line.
using dcmfile::Text;

// One association with everything it needs; closing it is the destructor's work.
struct Association {
  T_ASC_Network* net = nullptr;
  T_ASC_Association* assoc = nullptr;
  std::shared_ptr<Link> link;
  std::unique_ptr<LinkLayer> layer;
  std::chrono::milliseconds abort_bound{1000};

  Association() = default;
  Association(const Association&) = delete;
  Association& operator=(const Association&) = delete;
  ~Association() {
    if (assoc != nullptr) {
      ASC_dropAssociation(assoc);
      ASC_destroyAssociation(&assoc);
    }
    if (net != nullptr) ASC_dropNetwork(&net);
  }

  void Abort() {
    if (assoc == nullptr) return;
    // A-ABORT, then no wait for the receiver to close: we close at once.
    link->send_stall = abort_bound;
    link->closing = true;
    ASC_abortAssociation(assoc);
  }
};

// What Send keeps of a file between reading it and storing it.
struct Item {
  bool loaded = false;
  std::string sop_class;
  std::string sop_instance;
  int64_t size = 0;  // the file's size when it was read
};

// Reads what the proposal needs of each path into items (a failure into its
// result), and gives the SOP classes to propose; each data set is dropped
// again at once.
std::vector<std::string> survey(const std::vector<std::string>& paths, std::vector<Result>& results,
                                std::vector<Item>& items, std::vector<bool>& loaded) {
  std::vector<std::string> classes;
  for (size_t i = 0; i < paths.size(); ++i) {
    auto l = load(paths[i]);
    if (!l) {
      results[i].err = l.error();
      continue;
    }
    OFString instance;
    l->file->getMetaInfo()->findAndGetOFString(DCM_MediaStorageSOPInstanceUID, instance);
    items[i] = Item{true, l->sop_class, instance.c_str(), l->size};
    loaded[i] = true;
    bool known = false;
    for (const auto& c : classes) known = known || c == l->sop_class;
    if (!known) classes.push_back(l->sop_class);
  }
  return classes;
}

// A file whose size is no longer the one the batch read.
base::Error resized(const std::string& path, int64_t now, int64_t then) {
  return base::Errorf("leer %s: el archivo cambió de tamaño (%d bytes; tenía %d)", path, static_cast<long long>(now),
                      static_cast<long long>(then));
}

// A C-STORE response's status other than success, as a warning or a failure.
void judge(Uint16 status, Result& result) {
  if (status == STATUS_Success) return;
  std::string text = "C-STORE: estado " + Hex4(status) + " (" + DU_cstoreStatusString(status) + ")";
  bool warning = false;
  for (Uint16 w : kWarningStatuses) warning = warning || w == status;
  if (warning) {
    result.warning = text;
  } else {
    result.err = base::Error(text);
  }
}

}  // namespace

struct DICOMSender::Impl {
  Options opts;
  base::Expected<net::Address> address;  // opts.Server split, or why it cannot be
  Bounds bounds;
  std::shared_ptr<TLSSettings> tls;  // none with Insecure

  std::mutex mu;
  std::vector<std::thread> releases;  // background releases still running

  void JoinReleases() {
    std::vector<std::thread> done;
    {
      std::lock_guard<std::mutex> lock(mu);
      done.swap(releases);
    }
    for (auto& t : done) t.join();
  }
  ~Impl() { JoinReleases(); }

  // Send's work; runs on a thread with a stack of kDataSetStack bytes.
  std::vector<Result> SendBatch(const std::vector<std::string>& paths);
  // One C-STORE of path over a, told in result; the failure that ended the
  // association, or none.
  base::Error store(Association& a, const std::string& path, const Item& item, T_ASC_PresentationContextID pc_id,
                    Uint16 id, Result& result) const;
  // Reads path again and sends it in target over a, leaving DCMTK's answer in
  // c and rsp, and in unread the failure to read a value of the file that
  // DCMTK left on disk (it reads them while it sends); the failure before a
  // byte of the file is sent, or none.
  base::Error storeFile(Association& a, const std::string& path, const Item& item, T_ASC_PresentationContextID pc_id,
                        Uint16 id, E_TransferSyntax target, OFCondition& c, T_DIMSE_C_StoreRSP& rsp,
                        base::Error& unread) const;
  // Why a C-STORE that DCMTK failed (c) ended the association.
  base::Error lostAssociation(const Link& link, const OFCondition& c) const;

  base::Expected<std::unique_ptr<Association>> associate(const std::vector<std::string>& classes);
  // A new association's link, with the sender's bounds and no connection yet.
  std::unique_ptr<Association> newAssociation() const;
  // DCMTK's network, carried over a's link.
  base::Error openNetwork(Association& a) const;
  // The A-ASSOCIATE-RQ: our titles, and Verification then classes, each in
  // every transfer syntax we write. DCMTK is told to connect to peer_port.
  base::Expected<T_ASC_Parameters*> proposal(const std::vector<std::string>& classes, int peer_port) const;
  // Why an association request that DCMTK failed (c) got no association.
  base::Error refused(Association& a, const OFCondition& c) const;
  // The connection to the receiver: TCP, then with TLS the handshake, within
  // the connect bound. await_refusal: under TLS 1.3, wait a moment for the
  // receiver to refuse our certificate (Check; an association sees it anyway).
  base::Expected<net::Socket> dial(SSL** ssl, bool await_refusal);
  void Release(std::unique_ptr<Association> a);
};

// ---- load ----

Loaded::Loaded() = default;
Loaded::~Loaded() = default;
Loaded::Loaded(Loaded&&) noexcept = default;

base::Expected<Loaded> load(const std::string& path) {
  auto f = dcmfile::LoadFile(path, dcmfile::kMaxReadLength);
  if (!f) return base::Fail(base::Errorf("leer %s: %v", path, f.error()));
  Loaded out;
  out.file = std::move(f->format);
  out.size = f->size;
  out.read_failure = std::move(f->read_failure);
  DcmElement* elem = nullptr;
  if (out.file->getMetaInfo()->findAndGetElement(DCM_MediaStorageSOPClassUID, elem).bad() || elem == nullptr) {
    return base::Fail(base::Errorf("%s sin SOPClassUID", path));
  }
  OFString value;
  if (elem->getVM() != 1) return base::Fail(base::Errorf("%s sin SOPClassUID", path));
  OFCondition c = elem->getOFString(value, 0);
  if (c.bad()) return base::Fail(base::Error(Text(c)));
  out.sop_class = value.c_str();
  return out;
}

void fillMissing(std::vector<Result>& results, const std::vector<bool>& loaded, const base::Error& err) {
  for (size_t i = 0; i < results.size(); ++i) {
    if (loaded[i] && results[i].err.ok()) results[i].err = err;
  }
}

// ---- New ----

base::Expected<DICOMSender> New(const Options& opts) { return NewWithBounds(opts, Bounds{}); }

base::Expected<net::Address> serverAddress(const Options& opts) {
  auto a = net::ParseAddress(opts.Server);
  if (!a) return base::Fail(base::Errorf("servidor %q: %v", opts.Server, a.error()));
  return a;
}

base::Expected<DICOMSender> NewWithBounds(const Options& opts, const Bounds& bounds) {
  auto impl = std::make_shared<DICOMSender::Impl>();
  impl->opts = opts;
  impl->address = serverAddress(opts);
  impl->bounds = bounds;
  if (!opts.Insecure) {
    auto tls = tlsConfig(opts, impl->address);
    if (!tls) return base::Fail(tls.error());
    impl->tls = std::move(*tls);
  }
  return DICOMSender(std::move(impl));
}

// ---- associate ----

std::unique_ptr<Association> DICOMSender::Impl::newAssociation() const {
  auto a = std::make_unique<Association>();
  a->link = std::make_shared<Link>();
  a->abort_bound = bounds.abort;
  a->link->announced_max = kAnnouncedMax;
  a->link->input_limit = kMaxReceive;
  a->link->abort_wait = bounds.abort;
  a->link->send_stall = bounds.send_stall;
  a->link->read_wait = std::chrono::seconds(bounds.response_s);
  return a;
}

base::Error DICOMSender::Impl::openNetwork(Association& a) const {
  OFCondition c = ASC_initializeNetwork(NET_REQUESTOR, 0, bounds.associate_s, &a.net);
  if (c.bad()) return base::Errorf("asociación: %s", Text(c));
  a.layer = std::make_unique<LinkLayer>(a.link);
  c = ASC_setTransportLayer(a.net, a.layer.get(), 0);
  if (c.bad()) return base::Errorf("asociación: %s", Text(c));
  return {};
}

base::Expected<T_ASC_Parameters*> DICOMSender::Impl::proposal(const std::vector<std::string>& classes,
                                                              int peer_port) const {
  T_ASC_Parameters* params = nullptr;
  OFCondition c = ASC_createAssociationParameters(&params, kMaxReceive);
  if (c.bad()) return base::Fail(base::Errorf("asociación: %s", Text(c)));
  ASC_setAPTitles(params, opts.CallingAE.c_str(), opts.CalledAE.c_str(), nullptr);
  ASC_setTransportLayerType(params, tls ? OFTrue : OFFalse);
  std::string peer = "127.0.0.1:" + std::to_string(peer_port);
  ASC_setPresentationAddresses(params, "localhost", peer.c_str());

  const char* syntaxes[] = {UID_LittleEndianImplicitTransferSyntax, UID_LittleEndianExplicitTransferSyntax,
                            UID_BigEndianExplicitTransferSyntax, UID_DeflatedExplicitVRLittleEndianTransferSyntax};
  std::vector<std::string> abstract{UID_VerificationSOPClass};
  abstract.insert(abstract.end(), classes.begin(), classes.end());
  for (size_t k = 0; k < abstract.size(); ++k) {
    c = ASC_addPresentationContext(params, static_cast<T_ASC_PresentationContextID>(1 + 2 * k), abstract[k].c_str(),
                                   syntaxes, 4);
    if (c.bad() || 1 + 2 * k > 255) {
      ASC_destroyAssociationParameters(&params);
      return base::Fail(base::Errorf("asociación: demasiadas clases SOP (%d)", static_cast<long long>(classes.size())));
    }
  }
  return params;
}

base::Error DICOMSender::Impl::refused(Association& a, const OFCondition& c) const {
  const std::string& server = opts.Server;
  const Link& link = *a.link;
  if (!link.tls_error.empty()) return base::Errorf("conexión TLS con %s: %s", server, link.tls_error);
  if (tls && !link.answered && (!link.io_error.empty() || link.peer_closed)) {
    // Under TLS 1.3 a receiver that refuses our certificate may only close or
    // reset the connection once the handshake is over.
    return base::Errorf("conexión TLS con %s: %s", server,
                        !link.io_error.empty() ? link.io_error : std::string("conexión cerrada por el receptor"));
  }
  if (c == DUL_ASSOCIATIONREJECTED) {
    T_ASC_RejectParameters rej;
    ASC_getRejectParameters(a.assoc->params, &rej);
    OFString why;
    ASC_printRejectParameters(why, &rej);
    std::string text;
    for (char ch : std::string(why.c_str())) text += ch == '\n' ? std::string(", ") : std::string(1, ch);
    return base::Errorf("asociación rechazada por el receptor: %s", text);
  }
  if (c == DUL_READTIMEOUT) {
    a.Abort();
    return base::Errorf("asociación: el receptor no respondió en %d s", bounds.associate_s);
  }
  return base::Errorf("asociación: %s", !link.io_error.empty() ? link.io_error : Text(c));
}

base::Expected<std::unique_ptr<Association>> DICOMSender::Impl::associate(const std::vector<std::string>& classes) {
  std::unique_ptr<Association> a = newAssociation();

  // Our connection, made as Check makes it; DCMTK connects to a listener of
  // ours instead and is handed this one (see link.h).
  SSL* ssl = nullptr;
  auto sock = dial(&ssl, false);
  if (!sock) return base::Fail(sock.error());
  a->link->socket = *sock;
  a->link->ssl = ssl;
  int rendezvous_port = 0;
  auto rendezvous = net::ListenLoopback(&rendezvous_port);
  if (!rendezvous) return base::Fail(base::Wrap("asociación", rendezvous.error()));
  struct Closer {
    net::Socket s;
    ~Closer() { net::Close(s); }
  } close_rendezvous{*rendezvous};

  if (base::Error err = openNetwork(*a); err.failed()) return base::Fail(err);
  auto params = proposal(classes, rendezvous_port);
  if (!params) return base::Fail(params.error());

  auto connect_s = std::chrono::duration_cast<std::chrono::seconds>(bounds.connect).count();
  dcmConnectionTimeout.set(static_cast<Sint32>(connect_s > 0 ? connect_s : 1));
  OFCondition c = ASC_requestAssociation(a->net, *params, &a->assoc, nullptr, nullptr, DUL_NOBLOCK, bounds.associate_s);
  if (a->assoc == nullptr) ASC_destroyAssociationParameters(&*params);
  if (c.bad()) return base::Fail(refused(*a, c));
  // DCMTK takes a missing maximum length for no limit; the receiver means
  // the default of 16384 bytes. Fragments leave room for the PDU and PDV
  // headers (12 bytes), as DCMTK's own do.
  if (!AnswerHasMaxLength(a->link->answer) && a->assoc->sendPDVLength > kMaxWhenUnnamed - 12) {
    a->assoc->sendPDVLength = kMaxWhenUnnamed - 12;
  }
  return a;
}

void DICOMSender::Impl::Release(std::unique_ptr<Association> a) {
  a->link->read_wait = bounds.release;
  a->link->send_stall = bounds.release;
  std::thread t([a = std::move(a)]() mutable {
    ASC_releaseAssociation(a->assoc);
    a.reset();
  });
  std::lock_guard<std::mutex> lock(mu);
  releases.push_back(std::move(t));
}

// ---- Send ----

std::vector<Result> DICOMSender::Send(const std::vector<std::string>& paths) {
  std::vector<Result> results;
  base::Error ran = sys::RunOnStack(kDataSetStack, [&] { results = impl_->SendBatch(paths); });
  if (ran.failed()) {
    results.assign(paths.size(), Result{});
    for (size_t i = 0; i < paths.size(); ++i) results[i].err = base::Errorf("leer %s: %v", paths[i], ran);
  }
  return results;
}

std::vector<Result> DICOMSender::Impl::SendBatch(const std::vector<std::string>& paths) {
  JoinReleases();
  std::vector<Result> results(paths.size());
  std::vector<Item> items(paths.size());
  std::vector<bool> loaded(paths.size(), false);
  std::vector<std::string> classes = survey(paths, results, items, loaded);
  if (classes.empty()) return results;

  auto assoc = associate(classes);
  if (!assoc) {
    fillMissing(results, loaded, assoc.error());
    return results;
  }
  std::unique_ptr<Association> a = std::move(*assoc);

  Uint16 message_id = kFirstMessageID;
  base::Error lost;  // set once the association has ended
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!items[i].loaded) continue;
    if (lost.failed()) {
      results[i].err = lost;
      results[i].attempted = false;
      continue;
    }
    const Item& item = items[i];
    T_ASC_PresentationContextID pc_id = ASC_findAcceptedPresentationContextID(a->assoc, item.sop_class.c_str());
    if (pc_id == 0) {
      results[i].err = base::Errorf("el receptor rechazó el contexto de presentación de %s", item.sop_class);
      continue;
    }
    Uint16 id = message_id++;
    if (item.sop_instance.empty()) {
      results[i].err = base::Errorf("%s sin SOPInstanceUID", paths[i]);
      continue;
    }
    lost = store(*a, paths[i], item, pc_id, id, results[i]);
  }

  if (lost.ok()) Release(std::move(a));
  return results;
}

base::Error DICOMSender::Impl::store(Association& a, const std::string& path, const Item& item,
                                     T_ASC_PresentationContextID pc_id, Uint16 id, Result& result) const {
  T_ASC_PresentationContext pc;
  ASC_findAcceptedPresentationContext(a.assoc->params, pc_id, &pc);
  E_TransferSyntax target = DcmXfer(pc.acceptedTransferSyntax).getXfer();

  // Whatever fails before a byte of the file is sent fails this file alone;
  // the association goes on with the next one.
  OFCondition c = EC_Normal;
  T_DIMSE_C_StoreRSP rsp{};
  base::Error unread;
  const uint64_t writes_before = a.link->writes;
  if (base::Error alone = storeFile(a, path, item, pc_id, id, target, c, rsp, unread); alone.failed()) {
    result.err = alone;
    return {};
  }

  if (c.bad()) {
    const Link& link = *a.link;
    const bool untouched =
        link.writes == writes_before && link.io_error.empty() && link.tls_error.empty() && !link.peer_closed;
    if (unread.failed()) {
      // The file could not be read to its end: its failure, whatever the
      // receiver got of it; a message cut short ends the association.
      result.err = base::Errorf("leer %s: %v", path, unread);
      if (untouched) return {};
      a.Abort();
      return result.err;
    }
    if (untouched) {
      // DCMTK refused the message before sending any of it: the
      // association is as it was.
      result.err = base::Errorf("C-STORE: %s: %s", path, Text(c));
      return {};
    }
    base::Error lost = lostAssociation(link, c);
    result.err = lost;
    a.Abort();
    return lost;
  }
  judge(rsp.DimseStatus, result);
  return {};
}

base::Error DICOMSender::Impl::storeFile(Association& a, const std::string& path, const Item& item,
                                         T_ASC_PresentationContextID pc_id, Uint16 id, E_TransferSyntax target,
                                         OFCondition& c, T_DIMSE_C_StoreRSP& rsp, base::Error& unread) const {
  // What can be known without reading the values: the file is still there,
  // of the size it had when the batch read it, and its data set says
  // something in a syntax the receiver takes. The values themselves are read
  // from the file while they are sent, never held whole in memory.
  auto now = sys::Stat(path);
  if (!now) return base::Errorf("leer %s: %v", path, now.error());
  if (now->size != item.size) return resized(path, now->size, item.size);
  auto l = load(path);
  if (!l) return l.error();
  if (l->size != item.size) return resized(path, l->size, item.size);
  DcmDataset* ds = l->file->getDataset();
  if (ds->isEmpty()) {  // e.g. a meta group length that swallowed the whole data set
    return base::Errorf("%s: conjunto de datos vacío", path);
  }
  if (!ds->canWriteXfer(target, ds->getOriginalXfer())) {
    return base::Errorf("%s: no se puede codificar en %s", path, DcmXfer(target).getXferName());
  }
  T_DIMSE_C_StoreRQ req{};
  req.MessageID = id;
  OFStandard::strlcpy(req.AffectedSOPClassUID, item.sop_class.c_str(), sizeof req.AffectedSOPClassUID);
  OFStandard::strlcpy(req.AffectedSOPInstanceUID, item.sop_instance.c_str(), sizeof req.AffectedSOPInstanceUID);
  req.DataSetType = DIMSE_DATASET_PRESENT;
  req.Priority = DIMSE_PRIORITY_MEDIUM;
  DcmDataset* detail = nullptr;
  // A value that cannot be read from the file stops the message before its
  // end: the receiver never gets a data set with a value missing.
  a.link->hold_writes = [failure = l->read_failure] { return failure->failed(); };
  c = DIMSE_storeUser(a.assoc, pc_id, &req, nullptr, ds, nullptr, nullptr, DIMSE_NONBLOCKING, bounds.response_s, &rsp,
                      &detail);
  a.link->hold_writes = nullptr;
  delete detail;
  unread = *l->read_failure;
  // The data set leaves memory before the next file is read.
  return {};
}

base::Error DICOMSender::Impl::lostAssociation(const Link& link, const OFCondition& c) const {
  if (c == DIMSE_NODATAAVAILABLE) return base::Errorf("C-STORE: el receptor no respondió en %d s", bounds.response_s);
  if (!link.tls_error.empty()) return base::Errorf("C-STORE: %s", link.tls_error);
  if (!link.io_error.empty()) {
    return base::Errorf(link.timed_out ? "C-STORE: %s" : "C-STORE: conexión perdida: %s", link.io_error);
  }
  // DCMTK reports a closed connection as an abort of the peer.
  if (link.peer_closed) return base::Error("C-STORE: conexión perdida: conexión cerrada por el receptor");
  return base::Errorf("C-STORE: %s", Text(c));
}

// ---- Check ----

base::Expected<net::Socket> DICOMSender::Impl::dial(SSL** ssl_out, bool await_refusal) {
  const std::string& server = opts.Server;
  if (!address) return base::Fail(address.error());
  net::Deadline d = net::Clock::now() + bounds.connect;
  base::Expected<net::Socket> s = net::Connect(*address, d);
  if (!tls) return s;
  if (!s) return base::Fail(base::Errorf("conexión TLS con %s: %v", server, s.error()));
  SSL* ssl = SSL_new(tls->ctx);
  if (ssl == nullptr) {
    net::Close(*s);
    return base::Fail(base::Errorf("conexión TLS con %s: %s", server, "sin memoria"));
  }
  SSL_set_fd(ssl, static_cast<int>(*s));
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (!tls->sni.empty()) SSL_set_tlsext_host_name(ssl, tls->sni.c_str());
  base::Error err = Handshake(ssl, *s, d);
  // Under TLS 1.3 the receiver judges our certificate only after the handshake.
  if (err.ok() && await_refusal && SSL_version(ssl) == TLS1_3_VERSION)
    err = AwaitRefusal(ssl, *s, static_cast<int>(bounds.refusal_wait.count()));
  if (err.failed()) {
    SSL_free(ssl);
    net::Close(*s);
    return base::Fail(base::Errorf("conexión TLS con %s: %v", server, err));
  }
  *ssl_out = ssl;
  return s;
}

base::Error DICOMSender::Check() const {
  SSL* ssl = nullptr;
  auto s = impl_->dial(&ssl, true);
  if (!s) return s.error();
  if (ssl != nullptr) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  net::Close(*s);
  return {};
}

}  // namespace vestrano::send

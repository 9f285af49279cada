// "alta": the enrollment dialogue. Loads config.ini, stops at once when the
// station is already enrolled, checks that what it will write can be
// written, makes the station's identity, asks for the one-time code (three
// attempts), saves the identity with the receiver's CA and writes the
// receiver's settings into config.ini. Every error ends the dialogue and goes
// back to the entry unchanged; one met after the code was accepted also says
// that the code is spent.
#include "cmd/tavro-vestrano/enroll.h"

#include <optional>
#include <string>
#include <vector>

#include "cmd/tavro-vestrano/commands.h"
#include "internal/base/error.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/config/config.h"
#include "internal/enroll/enroll.h"
#include "internal/sys/sys.h"

namespace vestrano::cmd {

namespace {

constexpr int kAttempts = 3;

// The roots the enrollment client trusts: the built-in set. Only the test
// build of the program (VESTRANO_TEST_HOOKS) can point it at a test CA, read
// from the PEM file named by VESTRANO_TEST_ENROLL_CA.
std::optional<std::string> trustedRoots() {
#ifdef VESTRANO_TEST_HOOKS
  if (auto path = sys::LookupEnv("VESTRANO_TEST_ENROLL_CA")) {
    return sys::ReadFile(*path).value_or(std::string());
  }
#endif
  return std::nullopt;
}

// p relative to the folder of config.ini with "/" when it lies inside it;
// otherwise p as loaded.
std::string relativeToConfig(const std::string& cfg_path, const std::string& p) {
  auto rel = base::path::Rel(base::path::Dir(cfg_path), p);
  if (!rel || rel->starts_with("..")) return p;
  return base::path::ToSlash(*rel);
}

// Said after a failure that comes once tavro-view has accepted the code.
constexpr const char* kCodeSpent =
    "%v\nEl codigo de alta ya se uso: genera uno nuevo en tavro-view y repite el alta";

// Whether the station can keep what the enrollment gives it, asked before a
// code is spent on it: the three identity files, and config.ini rewritten
// with the longest answer the station accepts (the answer is not known yet).
base::Error checkWritable(const std::string& cfg_path, const config::Config& cfg) {
  if (base::Error err = enroll::CheckSave({cfg.CertFile, cfg.KeyFile, cfg.CAFile}); err.failed()) {
    return err;
  }
  return config::CheckSetValues(cfg_path, enrolledValues(cfg_path, cfg, enroll::Longest()));
}

}  // namespace

std::string screenSafe(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    const size_t n = base::text::DecodeRune(s, i, r);
    const bool invalid = r == 0xFFFD && n == 1;
    if (!invalid && r >= 0x20 && r != 0x7F && !(r >= 0x80 && r <= 0x9F)) {
      out.append(s, i, n);
    } else {
      for (size_t k = i; k < i + n; ++k) {
        const auto b = static_cast<unsigned char>(s[k]);
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      }
    }
    i += n;
  }
  return out;
}

std::string hostname() {
  auto name = sys::HostName();
  if (!name || name->empty()) return "PC";
  return *name;
}

std::string stationName(const config::Config& cfg) {
  return base::Sprintf("%s (%s)", cfg.SourceID, hostname());
}

base::Expected<enroll::Response> redeem(const std::string& base_url, const enroll::Identity& id,
                                        const std::string& host) {
  enroll::Client client = enroll::NewClient(base_url, trustedRoots());
  base::Error last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    sys::WriteOut("Codigo de alta (XXXX-XXXX): ");
    std::string line = sys::ReadLine().value_or("");
    if (base::text::TrimSpace(line).empty()) return base::Fail(base::Error("alta cancelada"));
    auto resp = client.Enroll(line, id.CertPEM, host, kProgramVersion);
    if (resp) return resp;
    // A refusal carries the server's own words: shown, and returned, made safe.
    last = base::Error(screenSafe(resp.error().text()));
    sys::WriteOut("   " + last.text() + "\n");
  }
  return base::Fail(last);
}

std::vector<config::KeyValue> enrolledValues(const std::string& cfg_path,
                                             const config::Config& cfg,
                                             const enroll::Response& resp) {
  return {
      {"servidor", resp.Server()},
      {"ae_destino", resp.Receiver.CalledAE},
      {"ae_origen", resp.CallingAE},
      {"certificado", relativeToConfig(cfg_path, cfg.CertFile)},
      {"llave", relativeToConfig(cfg_path, cfg.KeyFile)},
      {"ca", relativeToConfig(cfg_path, cfg.CAFile)},
  };
}

base::Error enrollStation(const std::string& cfg_path) {
  auto cfg = config::Load(cfg_path);
  if (!cfg) return cfg.error();
  if (cfg->ReadyToSend().ok()) {
    sys::WriteOut("Esta estacion ya esta dada de alta (servidor " + cfg->Server + ").\n");
    return base::Error();
  }
  if (base::Error err = checkWritable(cfg_path, *cfg); err.failed()) return err;
  sys::WriteOut("Alta de la estacion en tavro-view\n");
  sys::WriteOut("Genera el codigo en tavro-view > Configuraciones > Estaciones > Dar de alta estacion.\n");

  auto id = enroll::NewIdentity(stationName(*cfg), base::Now());
  if (!id) return id.error();
  auto resp = redeem(cfg->TavroURL, *id, hostname());
  if (!resp) return resp.error();

  enroll::Paths paths{cfg->CertFile, cfg->KeyFile, cfg->CAFile};
  if (base::Error err = enroll::Save(paths, *id, resp->ReceiverCAPEM); err.failed()) {
    return base::Errorf(kCodeSpent, err);
  }
  if (base::Error err = config::SetValues(cfg_path, enrolledValues(cfg_path, *cfg, *resp));
      err.failed()) {
    return base::Errorf(kCodeSpent, err);
  }
  sys::WriteOut(base::Sprintf("Alta lista: estacion %q, envia a %s (AE %s).\n", resp->Name,
                              screenSafe(resp->Server()), screenSafe(resp->Receiver.CalledAE)));
  return base::Error();
}

}  // namespace vestrano::cmd

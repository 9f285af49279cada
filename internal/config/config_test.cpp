/*
 * Table-driven tests pin down how Load turns config.ini into a Config: line syntax, byte order
 * marks and line ends, quoting, integer parsing and range, required keys, which error wins when
 * several apply, paths resolved against the file's folder, and the 65,535-byte line limit. Each
 * case writes its text into a fresh TempDir and loads it. It then compares either the exact error
 * text or chosen fields, read as strings through field, with $D replaced by that folder. Further
 * tests cover open and read failures, the fallback to config.ini.tmp, ReadsBack, resolve under
 * both path flavours, build with a Windows base, and ReadyToSend.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "internal/config/config_internal.h"
#include "tests/support/light.h"

namespace vestrano::config {
namespace {

namespace fs = std::filesystem;
using base::path::Flavor;

using testsupport::TempDir;

// Replaces every "$D" with dir.
std::string expand(std::string s, const std::string& dir) {
  // The search resumes just past the inserted text, so a "$D" inside dir is never expanded again;
  // with dir "/tmp/a", "$D/x" becomes "/tmp/a/x" and the next search starts at index 6.
  for (size_t at = s.find("$D"); at != std::string::npos; at = s.find("$D", at + dir.size())) {
    s.replace(at, 2, dir);
  }
  return s;
}

// Lets a case list expected values as text for any Config member: bools become "true" or "false",
// integers go through std::to_string, and an unknown name fails the test instead of comparing
// against an empty string.
std::string field(const Config& c, const std::string& name) {
  if (name == "Path") return c.Path;
  if (name == "TavroURL") return c.TavroURL;
  if (name == "SourceID") return c.SourceID;
  if (name == "WatchDir") return c.WatchDir;
  if (name == "DataDir") return c.DataDir;
  if (name == "Server") return c.Server;
  if (name == "CalledAE") return c.CalledAE;
  if (name == "CallingAE") return c.CallingAE;
  if (name == "CertFile") return c.CertFile;
  if (name == "KeyFile") return c.KeyFile;
  if (name == "CAFile") return c.CAFile;
  if (name == "AllowInsecure") return c.AllowInsecure ? "true" : "false";
  if (name == "PollSeconds") return std::to_string(c.PollSeconds);
  if (name == "StableChecks") return std::to_string(c.StableChecks);
  if (name == "GroupBy") return c.GroupBy;
  if (name == "GroupQuietMinutes") return std::to_string(c.GroupQuietMinutes);
  if (name == "RetryMaxMinutes") return std::to_string(c.RetryMaxMinutes);
  if (name == "Modality") return c.Modality;
  ADD_FAILURE() << "unknown field " << name;
  return {};
}

// Supplies the two keys whose absence Load reports as "faltan estacion, carpeta", so cases can
// append one other key and test it alone; its "Sala" is the SourceID the unknown-key case expects.
const std::string kRequired = "estacion=Sala\ncarpeta=/in\n";
// Names sondeo_segundos. The "first bad integer in table order" case expects this message even
// though reintento_max_minutos comes first in the file, so the check follows a fixed key order,
// not file order.
const std::string kNotInt = "config.ini: sondeo_segundos debe ser un número entero";
// One message for every integer key: zero, a negative value and the 32-bit minimum for
// pausa_estudio_minutos all get it.
const std::string kNotPositive = "config.ini: los tiempos y lecturas deben ser mayores que cero";

// n counts the whole line without its end, and the 9 is the length of "estacion=", so
// longLine(65535, "\n") gives 65,535 bytes before the LF; n below 9 would wrap the size_t
// subtraction.
std::string longLine(size_t n, const std::string& end) {
  // "estacion=" followed by x up to n bytes, then the line end.
  return "estacion=" + std::string(n - 9, 'x') + end;
}

// Whole-file cases run through Load, comparing either the full error text or the listed fields of
// a loaded Config.
TEST(Load, Cases) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    std::string content;
    // The full expected error text, including the "config.ini" prefix and any "línea N"; empty
    // means the file must load.
    std::string err;  // "" = loads
    // Only the listed fields are compared, with $D standing for the temporary folder; Path is
    // checked on every loaded case anyway.
    Fields want;
  };
  // Rules fixed here: defaults and relative paths are joined to the file's folder while absolute
  // ones stay as written; modalidad is upper-cased, beyond ASCII too; only "si" turns sin_tls on;
  // a CR counts toward the 65,535-byte limit but the LF does not. Reading stops at the first bad
  // line, and invalid UTF-8 is reported before a missing "=". After reading, a malformed integer
  // beats missing keys, missing keys beat agrupar and AE Title checks, and an AE Title over 16
  // bytes beats a non-positive number.
  const std::vector<Case> cases = {
      {"empty file", "", "config.ini: faltan estacion, carpeta", {}},
      {"comments and blanks only", "# uno\n; dos\n\n   \t\n", "config.ini: faltan estacion, carpeta", {}},
      {"required keys only: every default",
       "estacion=Sala 1\ncarpeta=entrada\n",
       "",
       {{"Path", "$D/config.ini"},
        {"TavroURL", VESTRANO_TAVRO_URL},
        {"SourceID", "Sala 1"},
        {"WatchDir", "$D/entrada"},
        {"DataDir", "$D/datos"},
        {"Server", ""},
        {"CalledAE", "TAVRO_STORE"},
        {"CallingAE", "TAVRO_VESTRANO"},
        {"CertFile", "$D/certs/cliente.crt"},
        {"KeyFile", "$D/certs/cliente.key"},
        {"CAFile", "$D/certs/receptor-ca.crt"},
        {"AllowInsecure", "false"},
        {"GroupBy", "carpeta"},
        {"Modality", "OT"},
        {"PollSeconds", "15"},
        {"StableChecks", "2"},
        {"GroupQuietMinutes", "10"},
        {"RetryMaxMinutes", "30"}}},
      {"every key set",
       "tavro=https://otro.example\nestacion=E\ncarpeta=/in\ndatos=/d\nservidor=h:11112\n"
       "ae_destino=DEST\nae_origen=ORIG\ncertificado=/c.crt\nllave=k.key\nca=/ca.crt\n"
       "sin_tls=si\nagrupar=tiempo\nmodalidad=us\nsondeo_segundos=5\nlecturas_estables=3\n"
       "pausa_estudio_minutos=7\nreintento_max_minutos=60\n",
       "",
       {{"TavroURL", "https://otro.example"},
        {"DataDir", "/d"},
        {"Server", "h:11112"},
        {"CalledAE", "DEST"},
        {"CallingAE", "ORIG"},
        {"CertFile", "/c.crt"},
        {"KeyFile", "$D/k.key"},
        {"AllowInsecure", "true"},
        {"GroupBy", "tiempo"},
        {"Modality", "US"},
        {"PollSeconds", "5"},
        {"StableChecks", "3"},
        {"GroupQuietMinutes", "7"},
        {"RetryMaxMinutes", "60"}}},
      {"line numbers count comments and blanks", "# c\n\npalabra\n",
       "config.ini línea 3: falta clave=valor", {}},
      {"line starting with =", kRequired + "=valor\n", "config.ini línea 3: falta clave=valor", {}},
      {"section line", "[general]\n" + kRequired, "config.ini línea 1: falta clave=valor", {}},
      {"bad line stops before later lines", "x\n" + longLine(70000, "\n"),
       "config.ini línea 1: falta clave=valor", {}},
      {"keys in any case, values keep theirs", "Estacion = Sala 1\nCARPETA=/in\n", "",
       {{"SourceID", "Sala 1"}}},
      {"BOM on first and later lines", "\xEF\xBB\xBF" "estacion=A\n\xEF\xBB\xBF" "carpeta=/in\n", "",
       {{"SourceID", "A"}, {"WatchDir", "/in"}}},
      {"only one BOM dropped per line", "\xEF\xBB\xBF\xEF\xBB\xBF" "estacion=A\ncarpeta=/in\n",
       "config.ini: faltan estacion", {}},
      {"BOM after blanks stays in the key", "  \xEF\xBB\xBF" "estacion=A\ncarpeta=/in\n",
       "config.ini: faltan estacion", {}},
      {"CR LF and a last line ending in CR", "estacion=A\r\ncarpeta=/in\r", "",
       {{"SourceID", "A"}, {"WatchDir", "/in"}}},
      {"quotes removed, blanks inside kept", kRequired + "ae_destino=\"\" A B \"\"\n", "",
       {{"CalledAE", " A B "}}},
      {"two quotes are empty", kRequired + "modalidad=\"\"\n", "", {{"Modality", "OT"}}},
      {"blanks only are empty", kRequired + "agrupar=   \n", "", {{"GroupBy", "carpeta"}}},
      {"= and # after the first = belong to the value", "estacion = a=b # c\ncarpeta=/in\n", "",
       {{"SourceID", "a=b # c"}}},
      {"later duplicate wins", kRequired + "estacion=Dos\n", "", {{"SourceID", "Dos"}}},
      {"unknown keys ignored", kRequired + "otra=cosa\n", "", {{"SourceID", "Sala"}}},
      {"Windows paths unchanged on any platform",
       kRequired + "datos=\"D:\\imagenes\"\ncertificado=\\\\srv\\share\\c.crt\nca=C:/ca.crt\n", "",
       {{"DataDir", "D:\\imagenes"}, {"CertFile", "\\\\srv\\share\\c.crt"}, {"CAFile", "C:/ca.crt"}}},
      {"relative paths joined and cleaned", "estacion=E\ncarpeta=./a//b/../c\ndatos=x/../otros/\n", "",
       {{"WatchDir", "$D/a/c"}, {"DataDir", "$D/otros"}}},
      {"empty integer takes its default", kRequired + "sondeo_segundos=\n", "", {{"PollSeconds", "15"}}},
      {"integer with +", kRequired + "sondeo_segundos=+20\n", "", {{"PollSeconds", "20"}}},
      {"integer with leading zeros", kRequired + "sondeo_segundos=007\n", "", {{"PollSeconds", "7"}}},
      {"largest 32-bit integer", kRequired + "sondeo_segundos=2147483647\n", "",
       {{"PollSeconds", "2147483647"}}},
      {"integer above the range", kRequired + "sondeo_segundos=2147483648\n", kNotInt, {}},
      {"integer far above the range", kRequired + "sondeo_segundos=99999999999999999999999\n", kNotInt, {}},
      {"decimal point", kRequired + "sondeo_segundos=1.5\n", kNotInt, {}},
      {"hexadecimal", kRequired + "sondeo_segundos=0x10\n", kNotInt, {}},
      {"blank inside a number", kRequired + "sondeo_segundos=1 2\n", kNotInt, {}},
      {"sign alone", kRequired + "sondeo_segundos=-\n", kNotInt, {}},
      {"zero", kRequired + "sondeo_segundos=0\n", kNotPositive, {}},
      {"negative", kRequired + "sondeo_segundos=-3\n", kNotPositive, {}},
      {"smallest 32-bit integer", kRequired + "pausa_estudio_minutos=-2147483648\n", kNotPositive, {}},
      {"bad integer wins over missing keys", "lecturas_estables=dos\n",
       "config.ini: lecturas_estables debe ser un número entero", {}},
      {"first bad integer in table order", kRequired + "reintento_max_minutos=x\nsondeo_segundos=y\n",
       kNotInt, {}},
      {"missing keys win over the other checks", "estacion=E\nagrupar=no\nae_origen=12345678901234567\n",
       "config.ini: faltan carpeta", {}},
      {"agrupar is case-sensitive", kRequired + "agrupar=Tiempo\n",
       "config.ini: agrupar debe ser \"carpeta\" o \"tiempo\"", {}},
      {"AE title of 16 bytes", kRequired + "ae_origen=1234567890123456\n", "",
       {{"CallingAE", "1234567890123456"}}},
      {"AE title of 17 bytes", kRequired + "ae_destino=12345678901234567\n",
       "config.ini: los AE Title tienen máximo 16 caracteres", {}},
      {"AE title counted in bytes", kRequired + "ae_origen=ÁÁÁÁÁÁÁÁÁ\n",
       "config.ini: los AE Title tienen máximo 16 caracteres", {}},
      {"AE title wins over numbers", kRequired + "ae_origen=12345678901234567\nsondeo_segundos=0\n",
       "config.ini: los AE Title tienen máximo 16 caracteres", {}},
      {"modality upper-cased beyond ASCII", kRequired + "modalidad=ñu\n", "", {{"Modality", "ÑU"}}},
      {"sin_tls SI", kRequired + "sin_tls=SI\n", "", {{"AllowInsecure", "false"}}},
      {"sin_tls sí", kRequired + "sin_tls=sí\n", "", {{"AllowInsecure", "false"}}},
      {"sin_tls 1", kRequired + "sin_tls=1\n", "", {{"AllowInsecure", "false"}}},
      {"line of 65535 bytes", "carpeta=/in\n" + longLine(65535, "\n"), "", {}},
      {"line of 65535 bytes with its CR", "carpeta=/in\n" + longLine(65534, "\r\n"), "", {}},
      {"last line of 65535 bytes without LF", "carpeta=/in\n" + longLine(65535, ""), "", {}},
      {"line of 65536 bytes", kRequired + longLine(65536, "\n"), "config.ini: línea demasiado larga", {}},
      {"line of 65536 bytes with its CR", kRequired + longLine(65535, "\r\n"),
       "config.ini: línea demasiado larga", {}},
      {"last line of 65536 bytes without LF", kRequired + longLine(65536, ""),
       "config.ini: línea demasiado larga", {}},
      // A file saved in a legacy code page (here "imágenes" in Latin-1).
      {"line not UTF-8", "# config\n\ncarpeta=C:\\im\xE1genes\nestacion=E\n",
       "config.ini línea 3: no es UTF-8 (guárdalo como UTF-8)", {}},
      {"comment not UTF-8", "; c\xF3" "digo\n" + kRequired,
       "config.ini línea 1: no es UTF-8 (guárdalo como UTF-8)", {}},
      {"not UTF-8 wins over a missing =", kRequired + "\xE1\n",
       "config.ini línea 3: no es UTF-8 (guárdalo como UTF-8)", {}},
  };
  // Each case gets its own TempDir, so one case's files never reach the next, and SCOPED_TRACE
  // puts the case name on any failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Write returns the full path of the file it made; the same string goes to Load and is
    // expected back as Path.
    const std::string file = dir.Write("config.ini", c.content);
    base::Expected<Config> got = Load(file);
    // Error cases stop after comparing the text, since a failed Load has no fields to check.
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.err);
      continue;
    }
    // Streaming the error text makes an unexpected load failure show Load's reason.
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->Path, file);
    for (const auto& [name, want] : c.want) {
      // Expected values are expanded first because defaults such as DataDir depend on the
      // temporary folder.
      EXPECT_EQ(field(*got, name), expand(want, dir.path())) << name;
    }
  }
}

// A missing file fails at open; Load puts "no se pudo abrir <path>: " before the cause that
// InputFile::Open returns on its own.
TEST(Load, OpenAndReadFailuresCarryThePlatformText) {
  TempDir dir;
  const std::string missing = dir.path() + "/no-existe.ini";
  base::Expected<Config> got = Load(missing);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "no se pudo abrir " + missing + ": No such file or directory");

  // A folder opens on POSIX but cannot be read.
  got = Load(dir.path());
  // On POSIX fopen of a folder succeeds and fread then fails, so this error comes from
  // InputFile::Read, which carries its own "read <path>: " prefix rather than Load's open wording.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "read " + dir.path() + ": Is a directory");
}

// A rewrite cut short between removing config.ini and renaming its temporary
// twin leaves the new text only in config.ini.tmp.
TEST(Load, FallsBackToAWholeTemporaryTwin) {
  // Each case builds config.ini and its twin independently, so every mix of present, missing,
  // whole and cut-short files can be tested.
  struct Case {
    std::string name;
    const char* config;  // nullptr = no config.ini
    const char* tmp;     // nullptr = no config.ini.tmp
    std::string err;     // "" = loads, with SourceID "tmp"
  };
  // The error for config.ini alone; when a twin exists but fails, its own error follows after ";
  // la copia <twin> no carga: ".
  const std::string kMissing = "no se pudo abrir $D/config.ini: No such file or directory";
  // A twin that does not load says why after the missing file.
  const std::string kTwin = kMissing + "; la copia $D/config.ini.tmp no carga: ";
  // The twin's errors still name config.ini and count its lines, because it is read in the file's
  // place. When config.ini exists, its error is returned even though the twin would load.
  const std::vector<Case> cases = {
      {"only the twin, whole", nullptr, "estacion=tmp\ncarpeta=/in\n", ""},
      {"only the twin, cut short", nullptr, "estacion=tmp\ncarp", kTwin + "config.ini línea 2: falta clave=valor"},
      {"only the twin, unreadable line", nullptr, "estacion=tmp\ncarpeta\n",
       kTwin + "config.ini línea 2: falta clave=valor"},
      {"only the twin, not UTF-8", nullptr, "estacion=tmp\ncarpeta=C:\\im\xe1genes\n",
       kTwin + "config.ini línea 2: no es UTF-8 (guárdalo como UTF-8)"},
      {"neither", nullptr, nullptr, kMissing},
      {"config.ini wins over the twin", "estacion=ini\n", "estacion=tmp\ncarpeta=/in\n",
       "config.ini: faltan carpeta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.path() + "/config.ini";
    // A null pointer leaves the file out entirely, which differs from writing an empty file that
    // exists.
    if (c.config != nullptr) dir.Write("config.ini", c.config);
    if (c.tmp != nullptr) dir.Write("config.ini.tmp", c.tmp);
    base::Expected<Config> got = Load(file);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), expand(c.err, dir.path()));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    // Path names config.ini even when the text came from the twin, and DataDir is derived from the
    // folder both share.
    EXPECT_EQ(got->Path, file);
    EXPECT_EQ(got->SourceID, "tmp");
    EXPECT_EQ(got->DataDir, dir.path() + "/datos");
  }
}

// ReadsBack says whether a value written bare as "key = value" would be read back by Load
// unchanged. Surrounding quotes, leading or trailing blanks (Unicode spaces included), line
// breaks, invalid UTF-8 or a length pushing the line past the limit all fail it; an inner quote,
// an "=" or an empty value pass.
TEST(ReadsBack, OnlyValuesLoadReadsUnchanged) {
  struct Case {
    std::string value;
    bool back;
  };
  const std::vector<Case> cases = {
      {"TAVRO_STORE", true},
      {"Sala 1", true},
      {"a=b\"c", true},
      {"", true},
      {"\"X\"", false},
      {"\"h", false},
      {"h\"", false},
      {" EST ", false},
      {"EST\t", false},
      {"EST\u3000", false},      // ideographic space
      {"\u00a0EST", false},      // no-break space
      {"a\nb", false},
      {"a\r", false},
      {"im\xE1genes", false},   // not UTF-8
      {std::string(65535, 'x'), false},
  };
  for (const Case& c : cases) {
    // Only the first 20 bytes go into the trace, keeping the 65,535-byte case readable.
    SCOPED_TRACE(c.value.substr(0, 20));
    EXPECT_EQ(ReadsBack("ae_origen", c.value), c.back);
  }
}

// Windows: drive paths, UNC paths and "C:/..." stay as given, a leading backslash or a drive
// letter without a separator is joined under the base, relative slashes become backslashes, and
// empty stays empty. POSIX: Windows forms stay as given, "\datos" and "D:" are plain names, ".."
// is cleaned, and a base of "." adds nothing.
TEST(Resolve, PathFlavours) {
  struct Case {
    Flavor flavor;
    std::string base, p, want;
  };
  const std::vector<Case> cases = {
      {Flavor::kWindows, "C:\\app", "\\datos", "C:\\app\\datos"},
      {Flavor::kWindows, "C:\\app", "..\\datos", "C:\\datos"},
      {Flavor::kWindows, "C:\\app", "certs/cliente.crt", "C:\\app\\certs\\cliente.crt"},
      {Flavor::kWindows, "C:\\app", "D:\\imagenes", "D:\\imagenes"},
      {Flavor::kWindows, "C:\\app", "\\\\srv\\share\\datos", "\\\\srv\\share\\datos"},
      {Flavor::kWindows, "C:\\app", "C:/imagenes", "C:/imagenes"},
      {Flavor::kWindows, "C:\\app", "D:datos", "C:\\app\\D:datos"},
      {Flavor::kWindows, "C:\\app", "", ""},
      {Flavor::kPosix, "/opt/app", "../datos", "/opt/datos"},
      {Flavor::kPosix, "/opt/app", "/srv/datos", "/srv/datos"},
      {Flavor::kPosix, "/opt/app", "D:\\imagenes", "D:\\imagenes"},
      {Flavor::kPosix, "/opt/app", "\\\\srv\\share", "\\\\srv\\share"},
      {Flavor::kPosix, "/opt/app", "\\datos", "/opt/app/\\datos"},
      {Flavor::kPosix, "/opt/app", "D:", "/opt/app/D:"},
      {Flavor::kPosix, ".", "datos", "datos"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve(c.base, c.p, c.flavor), c.want) << c.base << " + " << c.p;
  }
}

// build takes key and value pairs, a folder and a flavour directly, so Windows joining is tested
// on any host; the default key file path comes out with backslashes too.
TEST(Load, WindowsConfigurationFolder) {
  base::Expected<Config> got =
      build({{"estacion", "E"}, {"carpeta", "..\\entrada"}, {"datos", "\\datos"}}, "C:\\app",
            Flavor::kWindows);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->WatchDir, "C:\\entrada");
  EXPECT_EQ(got->DataDir, "C:\\app\\datos");
  EXPECT_EQ(got->KeyFile, "C:\\app\\certs\\cliente.key");
}

// An empty servidor means not enrolled, whatever files or sin_tls say. With a server, only "si"
// skips the certificate files. Otherwise they are checked in the order certificate, key, CA, and
// only the first missing one is named, by its last path part alone.
TEST(ReadyToSend, Cases) {
  const std::string kAlta = "falta dar de alta la estación: ejecuta 'tavro-vestrano.exe alta'";
  // Builds the message for one missing file, given only its last path part such as "cliente.key".
  auto missing = [](const std::string& name) {
    return "falta dar de alta la estación (no está " + name + "): ejecuta 'tavro-vestrano.exe alta'";
  };
  struct Case {
    std::string name;
    std::string extra;                // lines added to the required keys
    std::vector<std::string> files;   // created beside config.ini
    std::string err;
  };
  const std::vector<Case> cases = {
      {"not enrolled", "", {"certs/cliente.crt", "certs/cliente.key", "certs/receptor-ca.crt"}, kAlta},
      {"not enrolled even without TLS", "sin_tls=si\n", {}, kAlta},
      {"without TLS no file is needed", "servidor=h:1\nsin_tls=si\n", {}, ""},
      {"SI is not si", "servidor=h:1\nsin_tls=SI\n", {}, missing("cliente.crt")},
      {"every file present", "servidor=h:1\n",
       {"certs/cliente.crt", "certs/cliente.key", "certs/receptor-ca.crt"}, ""},
      {"only the first missing file is named", "servidor=h:1\n", {"certs/cliente.crt"},
       missing("cliente.key")},
      {"CA missing", "servidor=h:1\nca=otra/ca.pem\n", {"certs/cliente.crt", "certs/cliente.key"},
       missing("ca.pem")},
      {"a folder passes", "servidor=h:1\nllave=certs\n", {"certs/cliente.crt", "certs/receptor-ca.crt"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Each file holds one placeholder byte, since only its presence is checked; a folder at the
    // key path passes as well.
    for (const std::string& f : c.files) dir.Write(f, "x");
    // Relative certificate paths resolve against the temporary folder, where the files were just
    // written.
    base::Expected<Config> cfg = Load(dir.Write("config.ini", kRequired + c.extra));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
    EXPECT_EQ(cfg->ReadyToSend().text(), c.err);
    // ok and an empty text must agree, so a failure can never carry an empty message.
    EXPECT_EQ(cfg->ReadyToSend().ok(), c.err.empty());
  }
}

}  // namespace
}  // namespace vestrano::config

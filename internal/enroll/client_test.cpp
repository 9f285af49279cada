/*
 * Tests the enrollment client end to end against StubServer, a local HTTPS server whose URL picks
 * a canned scenario and which logs every request it receives. The parsing, proxy, status and
 * validation helpers are also called directly on hand-made inputs. Fixture tests build a Client
 * with NewClient and call Enroll once. They then compare the exact error text or the decoded
 * Response, and read stub().Requests() for methods, paths, headers and bodies. The request log is
 * shared by the whole suite, so it is cleared before each test and again inside loops that count
 * requests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "internal/enroll/enroll.h"
#include "tests/support/enroll_stub.h"

namespace vestrano::enroll {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::StubServer;

// A PEM-shaped text is enough here: the client sends it as given and never parses it, and its
// newlines show up escaped as \n in the JSON body.
constexpr char kCertPEM[] = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
// Prefix of every transport-level failure (refused connection, TLS rejection, http scheme,
// redirect limit); tests match it with StartsWith because the cause after it varies.
constexpr char kNoConnect[] = "no se pudo conectar con tavro-view: ";
// Prefix of every refusal of a 200/201 answer whose content cannot be used; Response::check
// appends ": <field> inválido" or ": falta <field>" to it.
constexpr char kIncomplete[] = "tavro-view respondió sin los datos del receptor";

class ClientTest : public ::testing::Test {
 protected:
  // Touches the shared stub before the first test, so a stub that cannot start fails the suite up
  // front.
  static void SetUpTestSuite() { StubServer::Get(); }
  // Without this, Requests() would also count what earlier tests sent.
  void SetUp() override { stub().ClearLog(); }
  static StubServer& stub() { return StubServer::Get(); }

  // One attempt against a scenario of the stub, trusting the stub's CA.
  static base::Expected<Response> enroll(const std::string& scenario) {
    // Always the stub's CA as the only root, so a TLS failure here comes from the scenario and not
    // from trust.
    Client c = NewClient(stub().URL(scenario), stub().CA());
    // Fixed code, certificate, host name and version, so a scenario's outcome depends on the
    // stub's answer alone.
    return c.Enroll("abcd-1234", kCertPEM, "pc-01", "0.2.1");
  }
};

TEST_F(ClientTest, PostsCompactJSONToTheEndpoint) {
  Client c = NewClient(stub().URL("ok") + "///", stub().CA());
  auto resp = c.Enroll(" \tab-cd\t12 3-4\r\n", kCertPEM, "pc-01", "0.2.1");
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  // Without host name and version, their keys are left out.
  ASSERT_TRUE(c.Enroll("x", kCertPEM, "", "").has_value());

  auto reqs = stub().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/s/ok/stations/enroll");
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");
  // No Expect header means the body is sent at once rather than after an interim 100 answer.
  EXPECT_FALSE(reqs[0]["headers"].contains("expect"));
  // Keys in the order code, certificatePem, hostname, version, with no spaces between tokens.
  EXPECT_EQ(reqs[0]["body"],
            R"({"code":"ABCD1234","certificatePem":"-----BEGIN CERTIFICATE-----\nMIIB\n)"
            R"(-----END CERTIFICATE-----\n","hostname":"pc-01","version":"0.2.1"})");
  // "x" becomes "X", and the empty host name and version drop their keys entirely rather than
  // sending "".
  EXPECT_EQ(reqs[1]["body"],
            R"({"code":"X","certificatePem":"-----BEGIN CERTIFICATE-----\nMIIB\n)"
            R"(-----END CERTIFICATE-----\n"})");
}

TEST_F(ClientTest, DecodesASuccessfulAnswer) {
  struct Case {
    std::string scenario;
    std::string name;
    std::string server;
  };
  // Every scenario yields the same station id and called AE; only the name and the rendered server
  // differ. ok201noname shows that 201 is accepted like 200 and that a missing name is allowed.
  // ipv6 shows the bracketed form built by Server().
  for (const Case& c : std::vector<Case>{
           {"ok", "Sala 1", "10.0.0.7:11112"},
           {"ok201noname", "", "10.0.0.7:11112"},
           {"casekeys", "Sala 1", "10.0.0.7:11112"},
           {"nulls", "", "10.0.0.7:11112"},
           {"ipv6", "Sala 1", "[fd00::5]:104"},
           {"ae16", "Sala 1", "10.0.0.7:11112"},
       }) {
    SCOPED_TRACE(c.scenario);
    auto resp = enroll(c.scenario);
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    EXPECT_EQ(resp->StationID, "st-42");
    EXPECT_EQ(resp->Name, c.name);
    EXPECT_EQ(resp->Server(), c.server);
    EXPECT_EQ(resp->Receiver.CalledAE, "TAVRO_STORE");
    EXPECT_THAT(resp->ReceiverCAPEM, StartsWith("-----BEGIN CERTIFICATE-----\n"));
  }
}

TEST_F(ClientTest, AnswersAreJudgedByStatusAndContent) {
  // std::map runs the cases sorted by scenario name, not in this order; SCOPED_TRACE names the
  // failing one.
  std::map<std::string, std::string> cases = {
      // 200 or 201 whose content the station cannot use
      {"portstring", kIncomplete},
      {"portfloat", kIncomplete},
      {"portbig", kIncomplete},
      {"port0", kIncomplete + std::string(": port inválido")},
      {"port65536", kIncomplete + std::string(": port inválido")},
      {"nocert", kIncomplete + std::string(": receiverCaPem inválido")},
      {"namenumber", kIncomplete},
      {"ae17", kIncomplete + std::string(": callingAe inválido")},
      {"hostlf", kIncomplete + std::string(": host inválido")},
      {"aecr", kIncomplete + std::string(": calledAe inválido")},
      {"hostquoted", kIncomplete + std::string(": host inválido")},
      {"hostblank", kIncomplete + std::string(": host inválido")},
      {"aequoted", kIncomplete + std::string(": callingAe inválido")},
      {"array", kIncomplete},
      {"trailing", kIncomplete},
      // refusals
      {"s204", "tavro-view respondió 204; intenta más tarde"},
      {"s400", "tavro-view rechazó el certificado o los datos: certificado vencido"},
      {"s404", "código inválido o vencido: genera otro en tavro-view › Estaciones"},
      {"s409", "tavro-view no pudo dar de alta la estación: la estación ya existe"},
      {"s410", "código inválido o vencido: genera otro en tavro-view › Estaciones"},
      {"s422", "tavro-view rechazó el certificado o los datos: falta el \"hostname\""},
      {"s422num", "tavro-view rechazó el certificado o los datos: 12.5"},
      {"s422html", "tavro-view rechazó el certificado o los datos: "},
      {"s429", "Demasiados intentos desde esta red: espera 15 minutos"},
      {"s500", "tavro-view respondió 500; intenta más tarde"},
      {"s503", "tavro-view respondió 503; intenta más tarde"},
      // the body limit comes before the status
      {"atlimit", "tavro-view respondió 500; intenta más tarde"},
      {"overlimit", "http: request body too large"},
      {"overlimit404", "http: request body too large"},
      // 3xx that are not followed
      {"r300", "tavro-view respondió 300; intenta más tarde"},
      {"r307noloc", "tavro-view respondió 307; intenta más tarde"},
  };
  // Every scenario must fail. A bare kIncomplete means decoding itself failed, while a suffix
  // comes from check.
  for (const auto& [scenario, want] : cases) {
    SCOPED_TRACE(scenario);
    auto resp = enroll(scenario);
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().text(), want);
  }
}

// A body that ends early must surface the read error itself, distinct from both the connect prefix
// and the body-limit text.
TEST_F(ClientTest, ABodyCutShortIsAReadErrorPassedUnchanged) {
  auto resp = enroll("cut");
  ASSERT_FALSE(resp.has_value());
  EXPECT_FALSE(resp.error().text().empty());
  EXPECT_THAT(resp.error().text(), ::testing::Not(StartsWith(kNoConnect)));
  EXPECT_NE(resp.error().text(), "http: request body too large");
}

// 302 and 303 turn the POST into a body-less GET without content-type; 307 and 308 repeat the POST
// with the same body and header.
TEST_F(ClientTest, FollowsRedirectsWithTheirMethodRules) {
  struct Case {
    std::string scenario;
    std::vector<std::string> methods;
  };
  for (const Case& c : std::vector<Case>{
           {"r303", {"POST", "GET"}},
           {"r302", {"POST", "GET"}},
           {"r307", {"POST", "POST"}},
           {"r308", {"POST", "POST"}},
       }) {
    SCOPED_TRACE(c.scenario);
    // Cleared per case, since the count of two requests must belong to this scenario alone.
    stub().ClearLog();
    auto resp = enroll(c.scenario);
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    auto reqs = stub().Requests();
    ASSERT_EQ(reqs.size(), c.methods.size());
    for (size_t i = 0; i < reqs.size(); ++i) EXPECT_EQ(reqs[i]["method"], c.methods[i]);
    // methods[1] is the request sent to the redirect target.
    if (c.methods[1] == "GET") {
      EXPECT_EQ(reqs[1]["body"], "");
      EXPECT_FALSE(reqs[1]["headers"].contains("content-type"));
    } else {
      EXPECT_EQ(reqs[1]["body"], reqs[0]["body"]);
      EXPECT_EQ(reqs[1]["headers"]["content-type"], "application/json");
    }
  }
}

// loop10 means ten redirects plus the final answer, so eleven requests. loop11 sends the same
// eleven and then fails on the eleventh redirect without sending a twelfth request.
TEST_F(ClientTest, TenRedirectsAreFollowedAndAnEleventhFails) {
  auto ten = enroll("loop10");
  ASSERT_TRUE(ten.has_value()) << ten.error().text();
  EXPECT_EQ(stub().Requests().size(), 11u);

  stub().ClearLog();
  auto eleven = enroll("loop11");
  ASSERT_FALSE(eleven.has_value());
  EXPECT_THAT(eleven.error().text(), StartsWith(kNoConnect));
  EXPECT_EQ(stub().Requests().size(), 11u);
}

TEST_F(ClientTest, OnlyHTTPSIsSpoken) {
  // A redirect to http and a base that is not https both fail before any
  // request leaves in the clear.
  auto redirected = enroll("tohttp");
  // One logged request: the https one that got the redirect. The http target is never contacted.
  ASSERT_FALSE(redirected.has_value());
  EXPECT_THAT(redirected.error().text(), StartsWith(kNoConnect));
  EXPECT_EQ(stub().Requests().size(), 1u);

  // A base with an http scheme, one with no scheme and an empty one; all must be refused before
  // connecting.
  for (std::string base : {"http://127.0.0.1:" + std::to_string(stub().port()) + "/s/ok",
                           "127.0.0.1:" + std::to_string(stub().port()) + "/s/ok", std::string("")}) {
    SCOPED_TRACE(base);
    auto resp = NewClient(base, stub().CA()).Enroll("abcd", kCertPEM, "pc", "0.2.1");
    ASSERT_FALSE(resp.has_value());
    EXPECT_THAT(resp.error().text(), StartsWith(kNoConnect));
  }
  EXPECT_EQ(stub().Requests().size(), 1u);
}

// Each case must fail during the TLS handshake: a root that did not sign the stub's certificate,
// the built-in roots (which do not include the stub's CA), and a host name the certificate does
// not carry.
TEST_F(ClientTest, ServerCertificateMustChainToTheTrustedRootsAndMatchTheHost) {
  struct Case {
    std::string what;
    std::string base;
    // nullopt makes NewClient fall back to BuiltinRoots.
    std::optional<std::string> roots;
  };
  for (const Case& c : std::vector<Case>{
           {"unrelated CA", stub().URL("ok"), stub().Read("other-ca.crt")},
           {"built-in roots", stub().URL("ok"), std::nullopt},
           {"name not in the certificate", stub().URL("ok", "other.test"), stub().CA()},
       }) {
    SCOPED_TRACE(c.what);
    auto resp = NewClient(c.base, c.roots).Enroll("abcd", kCertPEM, "pc", "0.2.1");
    ASSERT_FALSE(resp.has_value());
    EXPECT_THAT(resp.error().text(), StartsWith(kNoConnect));
  }
  // A rejected handshake never reaches the enroll endpoint; the only logged entries may be the
  // CONNECT the proxy saw for other.test.
  for (const auto& req : stub().Requests()) {
    EXPECT_TRUE(req.value("proxy", false)) << req.dump();  // only the proxy saw a request
  }
}

// NewClient gets no roots, so only the built-in ones apply; the stub's CA now sits where OpenSSL's
// default paths would look. Success would therefore mean the client read those defaults.
TEST_F(ClientTest, TheSystemStoreIsNeverConsulted) {
  // OpenSSL's default locations would now hold the stub's CA.
  ::setenv("SSL_CERT_FILE", stub().File("ca.crt").c_str(), 1);
  ::setenv("SSL_CERT_DIR", stub().dir().c_str(), 1);
  // The variables are unset before any ASSERT can return early, so no later test inherits them.
  auto resp = NewClient(stub().URL("ok")).Enroll("abcd", kCertPEM, "pc", "0.2.1");
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  ASSERT_FALSE(resp.has_value());
  EXPECT_THAT(resp.error().text(), StartsWith(kNoConnect));
}

TEST_F(ClientTest, NoServerListening) {
  // Port 1 on loopback is expected to have no listener, so the connection is refused rather than
  // the handshake.
  auto resp = NewClient("https://127.0.0.1:1", stub().CA()).Enroll("abcd", kCertPEM, "pc", "");
  ASSERT_FALSE(resp.has_value());
  EXPECT_THAT(resp.error().text(), StartsWith(kNoConnect));
}

// Direct requests log only the POST. Through the proxy, the log holds a CONNECT to host:port first
// and then the POST sent through the tunnel.
TEST_F(ClientTest, HostsOtherThanNoProxyGoThroughTheProxy) {
  // tavro.test resolves nowhere: only the proxy from HTTPS_PROXY reaches it.
  auto resp = enroll("ok");  // 127.0.0.1 is in NO_PROXY: direct
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(stub().Requests().size(), 1u);

  stub().ClearLog();
  Client c = NewClient(stub().URL("ok", "tavro.test"), stub().CA());
  auto proxied = c.Enroll("abcd", kCertPEM, "pc", "0.2.1");
  ASSERT_TRUE(proxied.has_value()) << proxied.error().text();
  auto reqs = stub().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["method"], "CONNECT");
  // The CONNECT target carries the name tavro.test, not an address, so the proxy does the
  // resolving.
  EXPECT_EQ(reqs[0]["path"], "tavro.test:" + std::to_string(stub().port()));
  EXPECT_EQ(reqs[1]["path"], "/s/ok/stations/enroll");
}

TEST(ProxyFromEnv, ChoosesByTheVariablesOrder) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::string proxy;
    std::string no_proxy;
  };
  for (const Case& c : std::vector<Case>{
           {{}, "", ""},
           {{{"HTTPS_PROXY", "http://a:1"}, {"https_proxy", "http://b:1"},
             {"HTTP_PROXY", "http://c:1"}}, "http://a:1", ""},
           {{{"https_proxy", "http://b:1"}, {"HTTP_PROXY", "http://c:1"}}, "http://b:1", ""},
           {{{"HTTP_PROXY", "http://c:1"}, {"http_proxy", "http://d:1"}}, "http://c:1", ""},
           {{{"http_proxy", "d:3128"}}, "http://d:3128", ""},
           {{{"HTTPS_PROXY", ""}, {"http_proxy", "socks5://e:1080"}}, "socks5://e:1080", ""},
           {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "tavro.test,.local"}, {"no_proxy", "x"}},
            "http://p:1", "tavro.test,.local"},
           {{{"no_proxy", "*"}}, "", "*"},
       }) {
    // A variable absent from the case's map reads as unset (nullopt), unlike one set to "".
    auto got = ProxyFromEnv([&](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(got.proxy, c.proxy);
    EXPECT_EQ(got.no_proxy, c.no_proxy);
  }
}

TEST(NormalizeCode, KeepsOnlyTheCodeInUpperCase) {
  // Unicode spaces (U+00A0, U+3000) are trimmed only at the ends; inside, only ASCII blanks, tabs
  // and dashes are removed. Upper-casing is one character to one, so "ß" is not expanded.
  std::map<std::string, std::string> cases = {
      {" \t ab cd-\t12-34 \r\n", "ABCD1234"},
      {"abcd-1234", "ABCD1234"},
      {"---", ""},
      {"\u00a0ñandú-7\u3000", "ÑANDÚ7"},  // Unicode white space at the ends, letters upper-cased
      {"a\u00a0b", "A\u00a0B"},             // inside, only blanks, tabs and dashes go
      {"ß", "ß"},                           // one character for one
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeCode(in), want) << in;
}

TEST(Explain, OtherStatusesAskToTryLater) {
  // 201 and 302 also get the try-later text: explain decides by the status it receives and does
  // not treat success or redirects specially.
  for (long status : {201L, 302L, 401L, 403L, 502L}) {
    EXPECT_EQ(explain(status, R"({"message":"x"})").text(),
              "tavro-view respondió " + std::to_string(status) + "; intenta más tarde");
  }
  // A message in another letter case is still the message; null is nothing.
  EXPECT_EQ(explain(409, R"({"Message":"ya existe"})").text(),
            "tavro-view no pudo dar de alta la estación: ya existe");
  EXPECT_EQ(explain(400, R"({"message":null})").text(),
            "tavro-view rechazó el certificado o los datos: ");
  // A message that is not text is shown as compact JSON, unless it nests
  // deeper than any message would (it must not bring the program down).
  EXPECT_EQ(explain(422, R"({"message":{"campo":["hostname",1]}})").text(),
            R"(tavro-view rechazó el certificado o los datos: {"campo":["hostname",1]})");
  // One million bytes of nested brackets: explain must give an empty message instead of recursing
  // that deep.
  const std::string deep = std::string(500'000, '[') + std::string(500'000, ']');
  EXPECT_EQ(explain(422, R"({"message":)" + deep + "}").text(),
            "tavro-view rechazó el certificado o los datos: ");
}

// "STATIONID" matches stationId case-insensitively and, coming later, overrides "a". The unknown
// "more" value is skipped whatever its shape, and a null receiver leaves Port at 0.
TEST(DecodeResponse, LaterKeysWinAndUnknownKeysAreIgnored) {
  auto r = DecodeResponse(
      R"({"stationId":"a","STATIONID":"b","more":{"x":[1,{"y":null}]},"receiver":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StationID, "b");
  EXPECT_EQ(r->Receiver.Port, 0);

  EXPECT_FALSE(DecodeResponse(""));
  EXPECT_FALSE(DecodeResponse(R"({"receiver":"10.0.0.7"})"));
  EXPECT_FALSE(DecodeResponse(R"({"receiver":{"port":-2147483649}})"));
  EXPECT_FALSE(DecodeResponse(R"({"callingAe":true})"));
  auto low = DecodeResponse(R"({"receiver":{"port":-2147483648}})");
  ASSERT_TRUE(low);
  EXPECT_EQ(low->Receiver.Port, -2147483648);
}

TEST(Response, CompleteNeedsEveryUsableField) {
  Response full;
  full.StationID = "s";
  full.CallingAE = "VESTRANO_01";
  full.Receiver = {"tavro.example", 104, "TAVRO_STORE"};
  // The CA text only has to contain the BEGIN CERTIFICATE marker somewhere; the text around it
  // does not matter.
  full.ReceiverCAPEM = "x-----BEGIN CERTIFICATE-----y";
  EXPECT_TRUE(full.complete());

  std::vector<std::pair<std::string, std::function<void(Response&)>>> breaks = {
      {"station id", [](Response& r) { r.StationID.clear(); }},
      {"calling AE", [](Response& r) { r.CallingAE.clear(); }},
      {"host", [](Response& r) { r.Receiver.Host.clear(); }},
      {"called AE", [](Response& r) { r.Receiver.CalledAE.clear(); }},
      {"negative port", [](Response& r) { r.Receiver.Port = -1; }},
      {"CA text", [](Response& r) { r.ReceiverCAPEM = "BEGIN CERT"; }},
      {"called AE of 17 bytes", [](Response& r) { r.Receiver.CalledAE = "ÁBCDEFGHIJKLMNOP"; }},
      {"tab in host", [](Response& r) { r.Receiver.Host = "a\tb"; }},
      {"DEL in AE", [](Response& r) { r.CallingAE = "A\x7f"; }},
      {"C1 control in AE", [](Response& r) { r.CallingAE = "A\u0085"; }},
  };
  for (auto& [what, mutate] : breaks) {
    Response r = full;
    mutate(r);
    EXPECT_FALSE(r.complete()) << what;
  }
  Response named = full;
  named.Name = "";
  // 2 + 14 = 16 bytes, exactly the limit. An empty Name and port 65535 are both allowed.
  named.Receiver.CalledAE = "ÁBCDEFGHIJKLMNO";  // 16 bytes
  named.Receiver.Port = 65535;
  EXPECT_TRUE(named.complete());
}

// What config.ini receives must be a value the station can use and one that
// reads back from there unchanged; the error names the field at fault.
TEST(Response, CheckNamesTheFieldAtFault) {
  Response full;
  full.StationID = "s";
  full.CallingAE = "VESTRANO_01";
  full.Receiver = {"tavro.example", 104, "TAVRO_STORE"};
  full.ReceiverCAPEM = "-----BEGIN CERTIFICATE-----";
  const std::string label63(63, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  struct Case {
    std::string what;
    std::function<void(Response&)> mutate;
    std::string why;  // "" = usable
  };
  // Each helper returns a mutator that sets one field, keeping the case table to one line per
  // case.
  auto host = [](std::string h) { return [h](Response& r) { r.Receiver.Host = h; }; };
  auto calling = [](std::string ae) { return [ae](Response& r) { r.CallingAE = ae; }; };
  auto called = [](std::string ae) { return [ae](Response& r) { r.Receiver.CalledAE = ae; }; };
  const std::vector<Case> cases = {
      {"no station id", [](Response& r) { r.StationID.clear(); }, "falta stationId"},
      {"no calling AE", calling(""), "falta callingAe"},
      {"calling AE in quotes", calling("\"X\""), "callingAe inválido"},
      {"calling AE with blanks around", calling(" EST "), "callingAe inválido"},
      {"calling AE with an ideographic space", calling("EST\u3000"), "callingAe inválido"},
      {"calling AE of 17 bytes", calling("ABCDEFGHIJKLMNOPQ"), "callingAe inválido"},
      {"no host", host(""), "falta host"},
      {"host with a blank", host("evil host"), "host inválido"},
      {"host in quotes", host("\"127.0.0.1\""), "host inválido"},
      {"host with a quote", host("\"h"), "host inválido"},
      {"host with a line feed", host("h\nsin_tls = si"), "host inválido"},
      {"host in brackets", host("[fd00::5]"), "host inválido"},
      {"host with a zone", host("fe80::1%eth0"), "host inválido"},
      {"empty label", host("a..b"), "host inválido"},
      {"final dot", host("tavro.example."), "host inválido"},
      {"label of 64", host(label63 + "a.example"), "host inválido"},
      {"name of 254", host(name253 + "b"), "host inválido"},
      {"not ASCII", host("ñandú.example"), "host inválido"},
      {"IPv4 out of range", host("10.0.0.256"), "host inválido"},
      {"IPv4 with a leading zero", host("010.0.0.1"), "host inválido"},
      {"IPv4 of three parts", host("10.0.1"), "host inválido"},
      {"IPv6 with two gaps", host("1::2::3"), "host inválido"},
      {"IPv6 of nine groups", host("1:2:3:4:5:6:7:8:9"), "host inválido"},
      {"IPv6 group of five digits", host("fd00::12345"), "host inválido"},
      {"IPv6 ending in one colon", host("fd00::5:"), "host inválido"},
      {"no port", [](Response& r) { r.Receiver.Port = 0; }, "port inválido"},
      {"port over 65535", [](Response& r) { r.Receiver.Port = 65536; }, "port inválido"},
      {"no called AE", called(""), "falta calledAe"},
      {"called AE ending in a quote", called("STORE\""), "calledAe inválido"},
      {"called AE with a tab at the end", called("STORE\t"), "calledAe inválido"},
      {"no CA", [](Response& r) { r.ReceiverCAPEM.clear(); }, "falta receiverCaPem"},
      {"CA without a certificate", [](Response& r) { r.ReceiverCAPEM = "x"; }, "receiverCaPem inválido"},
      // usable
      {"DNS name", host("pacs-01.hospital.example"), ""},
      {"single label", host("pacs"), ""},
      {"label of 63, name of 253", host(name253), ""},
      {"IPv4", host("10.0.0.7"), ""},
      {"IPv6", host("fd00::5"), ""},
      {"IPv6 loopback", host("::1"), ""},
      {"IPv6 in full", host("2001:db8:0:0:1:0:0:1"), ""},
      {"IPv6 gap at the end", host("1:2:3:4:5:6:7::"), ""},
      {"IPv6 with IPv4 tail", host("::ffff:10.0.0.7"), ""},
      {"AE titles with inner blanks", calling("SALA 1"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Response r = full;
    c.mutate(r);
    // An empty why means check returns no error at all, so text() must be "".
    const std::string want =
        c.why.empty() ? "" : "tavro-view respondió sin los datos del receptor: " + c.why;
    EXPECT_EQ(r.check().text(), want);
    // complete must agree with check in every case.
    EXPECT_EQ(r.complete(), c.why.empty());
  }
}

// The longest answer the station accepts: one byte more in any field that
// goes into config.ini, and it is refused.
TEST(Response, LongestIsTheLongestAccepted) {
  const Response longest = Longest();
  EXPECT_TRUE(longest.check().ok()) << longest.check().text();
  // 253-byte host, ":" and the five digits of 65535.
  EXPECT_EQ(longest.Server().size(), 253u + 1 + 5);
  EXPECT_EQ(longest.CallingAE.size(), 16u);
  EXPECT_EQ(longest.Receiver.CalledAE.size(), 16u);
  struct Case {
    std::string what;
    std::function<void(Response&)> grow;
  } cases[] = {
      {"host", [](Response& r) { r.Receiver.Host += "d"; }},
      {"port", [](Response& r) { ++r.Receiver.Port; }},
      {"callingAe", [](Response& r) { r.CallingAE += "O"; }},
      {"calledAe", [](Response& r) { r.Receiver.CalledAE += "D"; }},
  };
  // Each case grows one field by a single byte, or the port by one to 65536, and each must push
  // check over its limit.
  for (const Case& c : cases) {
    Response r = longest;
    c.grow(r);
    EXPECT_TRUE(r.check().failed()) << c.what;
  }
}

// An answer of 1 MB (the body limit) made of small members, decoded in well
// under a second: the work grows with the size of the answer alone.
TEST(DecodeResponse, AMegabyteOfMembersIsQuick) {
  // Each member "kkkk":0, is 9 bytes, so 111,844 members make 1,006,596 bytes, which leaves room
  // for the real fields under 1,048,576. Four base-36 digits give 1,679,616 distinct keys, so no
  // key repeats.
  constexpr size_t kMembers = 111'844;
  auto filler = [&](std::string_view before, std::string_view after) {
    std::string body(before);
    const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (size_t i = 0; i < kMembers; ++i) {
      body += '"';
      for (size_t n = i, k = 0; k < 4; ++k, n /= 36) body += digits[n % 36];
      body += "\":0,";
    }
    return body + std::string(after);
  };
  const std::string answer = filler(
      "{", R"("stationId":"st-42","callingAe":"VESTRANO_01","receiverCaPem":"BEGIN CERTIFICATE",)"
           R"("receiver":{"host":"10.0.0.7","port":104,"calledAe":"TAVRO_STORE"}})");
  const std::string refusal = filler("{", R"("message":"ya existe"})");
  ASSERT_LE(answer.size(), 1'048'576u);

  // The one-second budget covers both decoding the answer and explain on an equally large refusal.
  auto start = std::chrono::steady_clock::now();
  auto r = DecodeResponse(answer);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->complete()) << r->check().text();
  EXPECT_EQ(explain(409, refusal).text(), "tavro-view no pudo dar de alta la estación: ya existe");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(StatusCode, ReadsAtMostThreeDigits) {
  // More than three digits gives 0, even when the value would overflow a long; a missing blank or
  // a non-digit token also gives 0.
  const std::vector<std::pair<std::string, long>> cases = {
      {"HTTP/1.1 201 Created\r\n", 201},
      {"HTTP/1.1 200\r\n", 200},
      {"HTTP/2 404 \r\n", 404},
      {"HTTP/1.1 20000000000000000000 X\r\n", 0},
      {"HTTP/1.1 99999999999999999999999999999999999999\r\n", 0},
      {"HTTP/1.1 2000\r\n", 0},
      {"HTTP/1.1 OK\r\n", 0},
      {"HTTP/1.1\r\n", 0},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(StatusCode(line), want) << line;
}

TEST(BuiltinRoots, AreTheFivePublicRootsInOrder) {
  std::string_view pem = BuiltinRoots();
  // The five certificates together take exactly 5888 bytes, so an added, dropped or altered root
  // changes the size.
  EXPECT_EQ(pem.size(), 5888u);

  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::vector<std::string> subjects;
  // Certificates are read one after another until PEM_read_bio_X509 finds no further block, so the
  // list keeps their order in the text.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    char buf[256];
    X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
    subjects.push_back(buf);
    X509_free(cert);
  }
  BIO_free(bio);
  EXPECT_THAT(subjects,
              ::testing::ElementsAre(
                  "/C=US/O=Amazon/CN=Amazon Root CA 1", "/C=US/O=Amazon/CN=Amazon Root CA 2",
                  "/C=US/O=Amazon/CN=Amazon Root CA 3", "/C=US/O=Amazon/CN=Amazon Root CA 4",
                  "/C=US/ST=Arizona/L=Scottsdale/O=Starfield Technologies, Inc./CN=Starfield "
                  "Services Root Certificate Authority - G2"));

  // Where Debian's bundle is installed, the text is its five files joined.
  const std::string dir = "/usr/share/ca-certificates/mozilla/";
  std::string joined;
  // The built-in text must equal these five system files joined in this order, byte for byte.
  for (const char* f : {"Amazon_Root_CA_1.crt", "Amazon_Root_CA_2.crt", "Amazon_Root_CA_3.crt",
                        "Amazon_Root_CA_4.crt",
                        "Starfield_Services_Root_Certificate_Authority_-_G2.crt"}) {
    std::ifstream in(dir + f, std::ios::binary);
    // GTEST_SKIP returns from the test, so the comparison happens only where all five files exist.
    if (!in) GTEST_SKIP() << "no " << dir << f;
    std::stringstream ss;
    ss << in.rdbuf();
    joined += ss.str();
  }
  EXPECT_EQ(pem, joined);
}

}  // namespace
}  // namespace vestrano::enroll

// The enrollment client: one JSON POST over HTTPS through libcurl, with its
// redirects followed here so that the method rules and the body limit are
// ours, and the answer judged by its status.
#include <curl/curl.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/enroll/enroll.h"
#include "internal/sys/sys.h"

namespace vestrano::enroll {

namespace {

constexpr size_t kBodyLimit = 1'048'576;
constexpr auto kExchangeTimeout = std::chrono::seconds(60);
constexpr int kMaxRedirects = 10;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The environment is read once per process, at the first client.
const ProxySettings& processProxy() {
  static const ProxySettings settings = ProxyFromEnv(
      [](const std::string& name) { return sys::LookupEnv(name); });
  return settings;
}

std::optional<std::string> firstSet(const EnvLookup& lookup,
                                    std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto v = lookup(name);
    if (v && !v->empty()) return v;
  }
  return std::nullopt;
}

// What one request/answer round has seen so far.
struct Round {
  long status = 0;
  bool head_done = false;     // the answer's head (not a 1xx one) arrived whole
  bool has_location = false;  // with a non-empty Location
  bool too_large = false;
  std::string body;

  // An answer that the client follows instead of returning it.
  bool Redirect() const {
    return has_location &&
           (status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
  }
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& round = *static_cast<Round*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    round.status = StatusCode(line);
    round.head_done = false;
    round.has_location = false;
  } else if (line == "\r\n" || line == "\n") {
    if (round.status >= 200) round.head_done = true;
  } else if (line.size() > 9 && base::text::EqualFold(line.substr(0, 9), "location:")) {
    round.has_location = !base::text::TrimSpace(line.substr(9)).empty();
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& round = *static_cast<Round*>(user);
  size_t n = size * count;
  if (round.Redirect()) return n;  // a redirect's own body is dropped
  if (round.body.size() + n > kBodyLimit) {
    round.too_large = true;
    return 0;  // ends the transfer with a write error
  }
  round.body.append(data, n);
  return n;
}

base::Error connectFailure(std::string_view url, std::string_view cause) {
  return base::Errorf("no se pudo conectar con tavro-view: %v",
                      base::Sprintf("Post %q: %s", url, cause));
}

}  // namespace

long StatusCode(std::string_view line) {
  constexpr size_t kDigits = 3;
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  long status = 0;
  size_t digits = 0;
  for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    if (++digits > kDigits) return 0;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

ProxySettings ProxyFromEnv(const EnvLookup& lookup) {
  ProxySettings s;
  if (auto p = firstSet(lookup, {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"})) {
    s.proxy = p->find("://") == std::string::npos ? "http://" + *p : *p;
  }
  if (auto np = firstSet(lookup, {"NO_PROXY", "no_proxy"})) s.no_proxy = *np;
  return s;
}

// One libcurl handle, kept for the life of the client so that its
// connections serve every attempt.
struct Client::Session {
  CURL* curl = nullptr;
  curl_slist* post_headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  Session(const std::string& roots) {
    globalInit();
    curl = curl_easy_init();
    post_headers = curl_slist_append(post_headers, "Content-Type: application/json");
    post_headers = curl_slist_append(post_headers, "Expect:");
    if (curl == nullptr) return;

    curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_COPY};
    const ProxySettings& proxy = processProxy();

    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // TLS: 1.2 at least, peer and host name checked against our roots only.
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    // The proxy is ours to choose; an empty one means none, whatever
    // libcurl would read from the environment.
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  }

  ~Session() {
    if (curl != nullptr) curl_easy_cleanup(curl);
    curl_slist_free_all(post_headers);
  }

  struct Answer {
    long status = 0;
    std::string body;
  };

  // POSTs body to url and follows redirects: the final answer, or the
  // client's error (a failure before the answer's head, or the body's read error).
  base::Expected<Answer> Post(const std::string& url, const std::string& body) {
    if (curl == nullptr || post_headers == nullptr) {
      return base::Fail(connectFailure(url, "libcurl no disponible"));
    }
    const auto deadline = std::chrono::steady_clock::now() + kExchangeTimeout;
    std::string current = url;
    bool post = true;
    for (int redirects = 0;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return base::Fail(connectFailure(current, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)));
      }
      Round round;
      errbuf[0] = '\0';
      curl_easy_setopt(curl, CURLOPT_URL, current.c_str());
      if (post) {
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, post_headers);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
      } else {
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
      }
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
      curl_easy_setopt(curl, CURLOPT_HEADERDATA, &round);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &round);
      CURLcode rc = curl_easy_perform(curl);

      if (round.too_large) return base::Fail(base::Error("http: request body too large"));
      if (rc != CURLE_OK) {
        std::string cause = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
        if (round.head_done && !round.Redirect()) return base::Fail(base::Error(cause));
        return base::Fail(connectFailure(current, cause));
      }
      if (!round.Redirect()) return Answer{round.status, std::move(round.body)};

      char* next = nullptr;
      curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next);
      if (next == nullptr) {
        return base::Fail(connectFailure(current, "no se pudo leer la cabecera Location"));
      }
      if (++redirects > kMaxRedirects) {
        return base::Fail(connectFailure(current, "stopped after 10 redirects"));
      }
      // 301, 302 and 303 go on as a GET without body; 307 and 308 repeat the request.
      if (round.status != 307 && round.status != 308) post = false;
      current = next;
    }
  }
};

Client::Client(std::string base, std::string roots_pem)
    : base_(std::move(base)),
      roots_(std::move(roots_pem)),
      session_(std::make_unique<Session>(roots_)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Client NewClient(std::string_view base, std::optional<std::string> roots_pem) {
  std::string trimmed(base);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  return Client(std::move(trimmed),
                roots_pem ? std::move(*roots_pem) : std::string(BuiltinRoots()));
}

base::Expected<Response> Client::Enroll(std::string_view code, std::string_view cert_pem,
                                        std::string_view hostname, std::string_view version) {
  Request req{NormalizeCode(code), std::string(cert_pem), std::string(hostname),
              std::string(version)};
  auto answer = session_->Post(base_ + "/stations/enroll", EncodeRequest(req));
  if (!answer) return base::Fail(answer.error());
  if (answer->status == 200 || answer->status == 201) {
    base::Expected<Response> resp = DecodeResponse(answer->body);
    if (!resp) return resp;
    if (base::Error err = resp->check(); err.failed()) return base::Fail(std::move(err));
    return resp;
  }
  return base::Fail(explain(answer->status, answer->body));
}

}  // namespace vestrano::enroll

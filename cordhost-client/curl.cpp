// The platform HTTP client on libcurl: one easy handle per request, so concurrent calls share
// nothing.
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "cordhost-client/client.h"
#include "lib/config/flags.h"

namespace cord::client {

namespace detail {
void CurlInit();
}

namespace {

// Lives on the stack of one Do call. The callbacks reach it through their user pointer, so it must
// outlive curl_easy_perform.
struct Transfer {
  Response resp;
  const Context* ctx = nullptr;
};

// libcurl takes any return value other than the number of bytes it offered as a write error and
// ends the transfer.
size_t OnBody(char* p, size_t size, size_t n, void* user) {
  static_cast<Transfer*>(user)->resp.body.append(p, size * n);
  return size * n;
}

// Receives one header line per call, neither null-terminated nor stripped of its line ending,
// which is why the length comes from size * n.
size_t OnHeader(char* p, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(p, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after 100 Continue or a redirect) starts a new header block.
    t->resp.headers.clear();
    // "HTTP/1.1 404 Not Found" leaves "404 Not Found" in rest, so code becomes 404 and reason "Not
    // Found". HTTP/2 sends no reason, and StatusText supplies one.
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    int code = 0;
    for (size_t i = 0; i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])); i++) {
      code = code * 10 + (rest[i] - '0');
    }
    std::string_view reason = rest.size() > 4 ? rest.substr(4) : std::string_view();
    t->resp.status_code = code;
    t->resp.status = reason.empty() ? fmt::format("{} {}", code, StatusText(code)) : fmt::format("{} {}", code, reason);
    // With neither a reason nor a StatusText entry the format leaves "599 ", which is cut to
    // "599".
    if (t->resp.status.ends_with(' ')) t->resp.status.pop_back();
    return size * n;
  }
  // Splits at the first colon, so a value such as a URL keeps its own colons. The blank line that
  // ends a header block has none and is dropped.
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

// A nonzero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK. Do then asks the context for
// the reason.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Err() ? 1 : 0;
}

// libcurl opens its connections without close-on-exec; a program started by another thread of
// the caller would keep them (and the agent's side of them) open.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* a) {
  // The flag is set in the same system call, so no fork can fall between creating the socket and
  // marking it.
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// "Get", "Post", "Delete": the method as the error text names it.
std::string MethodWord(const std::string& m) {
  std::string w;
  for (size_t i = 0; i < m.size(); i++) {
    w += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(m[i])) : std::tolower(static_cast<unsigned char>(m[i])));
  }
  return w;
}

class CurlDoer final : public HttpRequestDoer {
 public:
  explicit CurlDoer(Transport t) : t_(std::move(t)) {}

  Result<Response> Do(const Request& req) override {
    auto fail = [&](const std::string& why) {
      return Fail(Error::System(fmt::format("{} {}: {}", MethodWord(req.method), cli::Quote(req.url), why)));
    };
    if (auto e = req.context.Err()) return fail(*e);
    CURL* h = curl_easy_init();
    if (h == nullptr) return fail("cannot create a transfer");
    Transfer t;
    t.ctx = &req.context;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
    // A header name without a value removes the one libcurl would add itself, so larger bodies do
    // not wait for a 100 Continue.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // CURLOPT_CUSTOMREQUEST changes only the word sent. Without NOBODY libcurl would wait for the
    // body that a HEAD answer's Content-Length announces.
    if (req.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    if (req.body) {
      // libcurl keeps this pointer without copying, so req.body must stay unchanged until the
      // transfer ends. The explicit size lets the body hold zero bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    } else if (req.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "cordhost-client/1.0");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    // Progress calls are off by default. Without this line OnProgress would not run and a
    // cancelled context would go unnoticed.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    if (req.context.deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*req.context.deadline - std::chrono::steady_clock::now());
      // Zero would mean no timeout at all. A deadline 0.4 ms away truncates to 0 and one 5 ms past
      // gives -5, and both become 1.
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, left.count())));
    }
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (!t_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, t_.ca_file.c_str());
    if (!t_.cert_file.empty()) curl_easy_setopt(h, CURLOPT_SSLCERT, t_.cert_file.c_str());
    if (!t_.key_file.empty()) curl_easy_setopt(h, CURLOPT_SSLKEY, t_.key_file.c_str());
    if (!t_.username.empty()) {
      // Sent to the agent's own host only, never to one a redirect names.
      curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
      curl_easy_setopt(h, CURLOPT_USERNAME, t_.username.c_str());
      curl_easy_setopt(h, CURLOPT_PASSWORD, t_.password.c_str());
    }
    CURLcode rc = curl_easy_perform(h);
    // The handle refers to this list without copying it, so it can be freed only after the
    // transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    if (rc == CURLE_ABORTED_BY_CALLBACK || (rc == CURLE_OPERATION_TIMEDOUT && req.context.deadline)) {
      auto e = req.context.Err();
      return fail(e ? *e : "aborted");
    }
    if (rc != CURLE_OK) return fail(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
    // A 404 or 500 also ends here as a normal Response, since only transfer failures become errors
    // at this level.
    return std::move(t.resp);
  }

 private:
  // Constant after construction, so concurrent Do calls can read it without a lock.
  const Transport t_;
};

}  // namespace

std::shared_ptr<HttpRequestDoer> NewCurlDoer(Transport transport) {
  detail::CurlInit();
  return std::make_shared<CurlDoer>(std::move(transport));
}

}  // namespace cord::client

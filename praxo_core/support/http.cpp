#include "praxo_core/support/http.hpp"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <vector>

#include "praxo_core/support/crypto.hpp"
#include "praxo_core/support/redact.hpp"
#include "praxo_core/support/text.hpp"

namespace praxo::support {

TransportError::TransportError(Kind kind, const std::string& message)
    : std::runtime_error(message), kind_(kind) {}

TransportError::~TransportError() = default;

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw TransportError(TransportError::Kind::other, "other: cannot initialise libcurl");
    }
  });
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

class HeaderList {
 public:
  void add(const std::string& line) {
    curl_slist* next = curl_slist_append(list_.get(), line.c_str());
    if (next == nullptr) throw std::bad_alloc();
    (void)list_.release();
    list_.reset(next);
  }
  curl_slist* get() const { return list_.get(); }

 private:
  std::unique_ptr<curl_slist, SlistDeleter> list_;
};

TransportError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return TransportError::Kind::timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return TransportError::Kind::connection;
    default:
      return TransportError::Kind::other;
  }
}

const char* kind_word(TransportError::Kind kind) {
  switch (kind) {
    case TransportError::Kind::timeout:
      return "timeout";
    case TransportError::Kind::connection:
      return "connection";
    case TransportError::Kind::too_large:
      return "too large";
    case TransportError::Kind::other:
      break;
  }
  return "other";
}

[[noreturn]] void fail(TransportError::Kind kind, std::string detail, const HttpRequest& request) {
  // Secrets can only reach the text through what curl echoes; take them out all the same.
  if (request.basic_auth) {
    redact(detail, request.basic_auth->second);
  }
  if (request.bearer_token) redact(detail, *request.bearer_token);
  for (const auto& [name, value] : request.headers) redact(detail, value);
  throw TransportError(kind, std::string(kind_word(kind)) + ": " + detail + " (" + request.method +
                                 " " + display_url(request.url) + ")");
}

struct BodySink {
  std::string* body;
  std::size_t max_bytes;  // 0: no bound
  bool overflowed = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  if (sink->max_bytes != 0 && sink->body->size() + n > sink->max_bytes) {
    sink->overflowed = true;
    return 0;  // curl ends the transfer with a write error
  }
  sink->body->append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<Headers*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A new status line starts a new response (redirect, 100 Continue): keep the last one only.
  if (line.substr(0, 5) == "HTTP/") {
    headers->clear();
    return size * count;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return size * count;
}

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// The credentials a request carries, however it carries them: each is a secret from now on.
void remember_credentials(const HttpRequest& request) {
  remember_proxy_credentials();
  if (request.basic_auth) remember_secret(request.basic_auth->second);
  if (request.bearer_token) remember_secret(*request.bearer_token);
  for (const auto& [name, value] : request.headers) {
    if (ascii_iequals(name, "PRIVATE-TOKEN") || ascii_iequals(name, "JOB-TOKEN") ||
        ascii_iequals(name, "x-api-key") || ascii_iequals(name, "api-key")) {
      remember_secret(value);
    } else if (ascii_iequals(name, "Authorization") || ascii_iequals(name, "Proxy-Authorization")) {
      remember_secret(value);
      const std::size_t space = value.find(' ');
      if (space == std::string::npos) continue;
      const std::string credentials = value.substr(space + 1);
      remember_secret(credentials);
      // Basic credentials: the password behind the user name is the secret a server may quote.
      if (ascii_iequals(value.substr(0, space), "Basic")) {
        const auto decoded = base64_decode(credentials);
        const std::size_t colon = decoded ? decoded->find(':') : std::string::npos;
        if (colon != std::string::npos) remember_secret(decoded->substr(colon + 1));
      }
    }
  }
}

HeaderList build_headers(const HttpRequest& request) {
  HeaderList list;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    // A line break would let a value forge further headers.
    if (name.empty() || has_line_break(name) || has_line_break(value) ||
        name.find(':') != std::string::npos) {
      throw std::invalid_argument("invalid HTTP header name or value for header '" +
                                  (has_line_break(name) ? std::string("?") : name) + "'");
    }
    if (ascii_iequals(name, "Content-Type")) has_content_type = true;
    // curl drops a header given as "Name:"; "Name;" sends it with an empty value.
    list.add(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!has_content_type) {
    if (!request.content_type.empty()) {
      if (has_line_break(request.content_type)) {
        throw std::invalid_argument("invalid HTTP content type");
      }
      list.add("Content-Type: " + request.content_type);
    } else {
      list.add("Content-Type:");  // no made-up form type on a body-less POST
    }
  }
  list.add("Expect:");
  return list;
}

template <class T>
void set(CURL* handle, CURLoption option, T value) {
  if (curl_easy_setopt(handle, option, value) != CURLE_OK) {
    throw TransportError(TransportError::Kind::other, "other: unsupported HTTP client option");
  }
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    if (ascii_iequals(it->first, name)) return it->second;
  }
  return std::nullopt;
}

const std::string& user_agent() {
  static const std::string agent = std::string("praxo/") + PRAXO_VERSION;
  return agent;
}

namespace {

HttpResponse perform_once(CURL* h, const HttpRequest& request) {
  if (has_line_break(request.method) || request.method.empty()) {
    throw std::invalid_argument("invalid HTTP method");
  }

  HttpResponse response;
  char error_text[CURL_ERROR_SIZE] = {0};
  remember_credentials(request);
  HeaderList headers = build_headers(request);

  set(h, CURLOPT_URL, request.url.c_str());
  set(h, CURLOPT_PROTOCOLS_STR, "http,https");
  set(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(h, CURLOPT_NOSIGNAL, 1L);
  set(h, CURLOPT_VERBOSE, 0L);  // verbose output would print request headers
  set(h, CURLOPT_SSL_VERIFYPEER, 1L);
  set(h, CURLOPT_SSL_VERIFYHOST, 2L);
  set(h, CURLOPT_USERAGENT, user_agent().c_str());
  set(h, CURLOPT_ERRORBUFFER, error_text);
  set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  // Redirects are followed here, hop by hop, never by curl: curl would decide on its own where
  // the credentials go next.
  set(h, CURLOPT_FOLLOWLOCATION, 0L);
  set(h, CURLOPT_HTTPHEADER, headers.get());
  set(h, CURLOPT_WRITEFUNCTION, on_body);
  BodySink body_sink{&response.body, request.max_body_bytes};
  set(h, CURLOPT_WRITEDATA, &body_sink);
  set(h, CURLOPT_HEADERFUNCTION, on_header);
  set(h, CURLOPT_HEADERDATA, &response.headers);

  if (request.basic_auth) {
    set(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    set(h, CURLOPT_USERNAME, request.basic_auth->first.c_str());
    set(h, CURLOPT_PASSWORD, request.basic_auth->second.c_str());
  } else if (request.bearer_token) {
    set(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER));
    set(h, CURLOPT_XOAUTH2_BEARER, request.bearer_token->c_str());
  }

  const bool has_body = !request.body.empty() || !request.content_type.empty();
  if (request.method == "GET" && !has_body) {
    set(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    set(h, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST") set(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (has_body || request.method == "POST") {
      set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      set(h, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  const CURLcode rc = curl_easy_perform(h);
  if (body_sink.overflowed) {
    fail(TransportError::Kind::too_large,
         "the answer is longer than " + std::to_string(request.max_body_bytes) + " bytes", request);
  }
  if (rc != CURLE_OK) {
    std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
    fail(kind_of(rc), std::move(detail), request);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// "scheme://host:port" of an absolute http(s) address, lower-cased, default port filled in;
// empty when it is none.
std::string origin_of(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  std::string parts[3];
  const CURLUPart which[3] = {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT};
  for (int i = 0; i < 3; ++i) {
    char* part = nullptr;
    if (curl_url_get(parsed.get(), which[i], &part, CURLU_DEFAULT_PORT) != CURLUE_OK) return "";
    parts[i] = ascii_lower(part);
    curl_free(part);
  }
  if (parts[0] != "http" && parts[0] != "https") return "";
  return parts[0] + "://" + parts[1] + ":" + parts[2];
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Follows a redirect only to the origin the request was sent to, so its credentials never reach
// another server; any other redirect is answered as received. 301, 302 and 303 are followed for
// GET and HEAD only: turning a write into a GET would report a write that never happened.
HttpResponse perform(CURL* h, const HttpRequest& request) {
  HttpResponse response = perform_once(h, request);
  if (!request.follow_redirects || !is_redirect(response.status)) return response;
  const std::string origin = origin_of(request.url);
  const bool reads = request.method == "GET" || request.method == "HEAD";
  HttpRequest hop = request;
  for (int hops = 0; hops < MAX_REDIRECTS && is_redirect(response.status); ++hops) {
    if (!reads && response.status != 307 && response.status != 308) break;
    char* target = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || target == nullptr) {
      break;
    }
    std::string next(target);
    if (origin.empty() || origin_of(next) != origin) break;
    hop.url = std::move(next);
    response = perform_once(h, hop);
  }
  return response;
}

}  // namespace

HttpResponse http_send(const HttpRequest& request) {
  global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) fail(TransportError::Kind::other, "cannot create an HTTP handle", request);
  return perform(easy.get(), request);
}

// Idle handles, each keeping its open connections; a request takes one (or a new one) for its
// own use and gives it back afterwards, so no two threads ever share a handle.
struct HttpClient::Pool {
  std::mutex lock;
  std::vector<std::unique_ptr<CURL, EasyDeleter>> idle;
  std::size_t max_idle = 0;
};

HttpClient::HttpClient(std::size_t max_idle) : pool_(std::make_shared<Pool>()) {
  pool_->max_idle = max_idle;
}

HttpClient::~HttpClient() = default;

std::size_t HttpClient::idle_handles() const {
  std::lock_guard<std::mutex> guard(pool_->lock);
  return pool_->idle.size();
}

HttpResponse HttpClient::send(const HttpRequest& request) const {
  global_init();
  std::unique_ptr<CURL, EasyDeleter> easy;
  {
    std::lock_guard<std::mutex> guard(pool_->lock);
    if (!pool_->idle.empty()) {
      easy = std::move(pool_->idle.back());
      pool_->idle.pop_back();
    }
  }
  if (!easy) easy.reset(curl_easy_init());
  if (!easy) fail(TransportError::Kind::other, "cannot create an HTTP handle", request);
  struct GiveBack {
    Pool& pool;
    std::unique_ptr<CURL, EasyDeleter>& easy;
    ~GiveBack() {
      // Forget this request's options (they point into its own buffers); the connection cache
      // stays with the handle.
      curl_easy_reset(easy.get());
      std::lock_guard<std::mutex> guard(pool.lock);
      if (pool.idle.size() < pool.max_idle) pool.idle.push_back(std::move(easy));
    }
  } give_back{*pool_, easy};
  return perform(easy.get(), request);
}

std::string trim_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += url_encode(name);
    out += '=';
    out += url_encode(value);
  }
  return out;
}

}  // namespace praxo::support

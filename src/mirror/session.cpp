#include "mirror/session.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "base/text.h"
#include "http/trust.h"
#include "mirror/url.h"

namespace zent::mirror::detail {

namespace {

using namespace std::chrono_literals;

// At most this many requests in one chain: four redirects.
constexpr size_t kMaxRequests = 5;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isRedirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

long millis(Duration d) { return static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(d).count()); }

// One request's view of its response while libcurl runs it.
struct Exchange {
  CURL* easy = nullptr;
  const Receiver* receiver = nullptr;
  bool connected = false;
  // When the request went out; the response's headers must be complete
  // within the header limit of it.
  Clock::time_point sent{};
  // The last byte of the body (or the end of the headers): the idle clock.
  Clock::time_point lastByte{};
  // The floor rate's window: when it began and the body bytes since.
  Clock::time_point windowStart{};
  int64_t windowBytes = 0;
  // The head being read.
  std::string location;
  int64_t contentLength = -1;
  std::string contentRange;
  // How it ended, when the callbacks ended it.
  bool headDone = false;
  bool redirect = false;
  bool quietStop = false;
  Error stoppedBy;

  // Until the headers are complete, the header limit counted from the
  // request; then the idle limit counted from the last byte.
  Clock::time_point deadline(const Client::Timing& t) const {
    return headDone ? lastByte + t.ReadIdle : sent + t.ResponseHeaders;
  }

  void resetHead() {
    location.clear();
    contentLength = -1;
    contentRange.clear();
  }
};

// The value of header line `line` when its name is `name` (lower case).
std::optional<std::string_view> headerValue(std::string_view line, std::string_view name) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || !EqualFoldASCII(line.substr(0, colon), name)) return std::nullopt;
  return TrimSpace(line.substr(colon + 1));
}

int prereq(void* user, char*, char*, int, int) {
  auto* x = static_cast<Exchange*>(user);
  x->connected = true;
  x->sent = Clock::now();
  return CURL_PREREQFUNC_OK;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    x->resetHead();
    return len;
  }
  if (auto v = headerValue(line, "location")) {
    x->location = std::string(*v);
  } else if (auto v = headerValue(line, "content-length")) {
    int64_t cl = 0;
    bool digits = !v->empty();
    for (char c : *v) {
      if (c < '0' || c > '9' || cl > (INT64_MAX - 9) / 10) {
        digits = false;
        break;
      }
      cl = cl * 10 + (c - '0');
    }
    x->contentLength = digits ? cl : -1;
  } else if (auto v = headerValue(line, "content-range")) {
    x->contentRange = std::string(*v);
  }
  if (line != "\r\n" && line != "\n") return len;

  long code = 0;
  curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return len;  // an interim response; the real one follows
  if (isRedirect(code) && !x->location.empty()) {
    // Judged by Session::Get; its body is not wanted.
    x->redirect = true;
    return 0;
  }
  x->headDone = true;
  x->lastByte = x->windowStart = Clock::now();
  auto go = x->receiver->head(Head{static_cast<int>(code), x->contentLength, x->contentRange});
  if (!go) {
    x->stoppedBy = go.error();
    return 0;
  }
  if (!*go) {
    x->quietStop = true;
    return 0;
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t len = size * n;
  x->lastByte = Clock::now();
  if (!x->headDone) return len;
  x->windowBytes += static_cast<int64_t>(len);
  auto go = x->receiver->body(std::string_view(data, len));
  if (!go) {
    x->stoppedBy = go.error();
    return CURL_WRITEFUNC_ERROR;
  }
  if (!*go) {
    x->quietStop = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

}  // namespace

struct Session::Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::shared_ptr<const http::ExtraCA> extraCA;
  ~Handles() {
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }
};

Result<std::unique_ptr<Session>> Session::New(const Client& client) {
  globalInit();
  auto h = std::make_unique<Handles>();
  h->easy = curl_easy_init();
  h->multi = curl_multi_init();
  if (!h->easy || !h->multi) return Fail(Error::New("cannot create a curl handle"));
  if (!client.CAFile.empty()) {
    auto ca = http::ExtraCA::Load(client.CAFile);
    if (!ca) return Fail(ca.error());
    h->extraCA = *ca;
  }
  return std::unique_ptr<Session>(new Session(client, std::move(h)));
}

Session::Session(const Client& client, std::unique_ptr<Handles> h) : client_(client), h_(std::move(h)) {}
Session::~Session() = default;

Error Session::checkRedirect(const std::string& to, const std::vector<std::string>& via) const {
  if (via.size() >= kMaxRequests) return Error::New("too many redirects");
  auto target = parseURL(to);
  if (!target || target->scheme != "https") return Error::New("redirect must use https");
  auto first = parseURL(via.front());
  bool sameHost = first && first->hostPort() == target->hostPort();
  if (!sameHost && !AllowedHost(client_.DownloadHosts, target->host)) {
    return Error::New("redirect left the allowed download hosts");
  }
  if (client_.CheckRedirect) return client_.CheckRedirect(to, via);
  return {};
}

Error Session::Get(const Context& ctx, const std::string& first, int64_t rangeFrom, const Receiver& r) {
  std::vector<std::string> via;
  std::string url = first;
  auto requestError = [&url](const Error& cause) {
    return Error::Wrap(cause, fmt::format("Get \"{}\": {}", url, cause.Message()));
  };
  const std::string range = rangeFrom > 0 ? fmt::format("Range: bytes={}-", rangeFrom) : "";
  CURL* h = h_->easy;

  for (;;) {
    if (ctx.Done()) return requestError(ctx.Err());
    Exchange x;
    x.easy = h;
    x.receiver = &r;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* headers = range.empty() ? nullptr : curl_slist_append(nullptr, range.c_str());
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millis(client_.timing.Dial));
    const long keepAlive = std::max(1L, millis(client_.timing.Dial) / 1000);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, keepAlive);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, keepAlive);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, prereq);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &x);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, curl_slist_free_all);
    if (Error err = http::ApplySSLOptions(h)) return requestError(err);
    if (h_->extraCA) {
      if (Error err = h_->extraCA->Apply(h)) return requestError(err);
    }

    via.push_back(url);
    enum class End { Done, Canceled, Idle, Slow } end = End::Done;
    const Client::Timing& t = client_.timing;
    const bool floorRate = t.MinRate > 0 && t.RateWindow > Duration::zero();
    int64_t slowBytes = 0;
    CURLcode rc = CURLE_OK;
    if (curl_multi_add_handle(h_->multi, h) != CURLM_OK) return requestError(Error::New("cannot start the transfer"));
    {
      // Wakes the wait below the moment the Context ends.
      auto reg = ctx.OnDone([m = h_->multi] { curl_multi_wakeup(m); });
      for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(h_->multi, &running);
        if (mc != CURLM_OK) {
          curl_multi_remove_handle(h_->multi, h);
          return requestError(Error::New(curl_multi_strerror(mc)));
        }
        if (running == 0) break;
        if (ctx.Done()) {
          end = End::Canceled;
          break;
        }
        Duration wait = 1s;
        if (x.connected) {
          Duration left = x.deadline(client_.timing) - Clock::now();
          if (left <= Duration::zero()) {
            end = End::Idle;
            break;
          }
          wait = std::min(wait, left);
        }
        if (x.headDone && floorRate) {
          const Clock::time_point now = Clock::now();
          if (now - x.windowStart >= t.RateWindow) {
            const double least = static_cast<double>(t.MinRate) * std::chrono::duration<double>(t.RateWindow).count();
            if (static_cast<double>(x.windowBytes) < least) {
              slowBytes = x.windowBytes;
              end = End::Slow;
              break;
            }
            x.windowStart = now;
            x.windowBytes = 0;
          }
          wait = std::min(wait, x.windowStart + t.RateWindow - now);
        }
        curl_multi_poll(h_->multi, nullptr, 0, static_cast<int>(millis(wait)), nullptr);
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(h_->multi, &left)) {
        if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
      }
    }
    curl_multi_remove_handle(h_->multi, h);

    Error cause;
    if (end == End::Canceled) {
      cause = ctx.Err();
    } else if (end == End::Slow) {
      cause = Errorf("transfer too slow: {} bytes in {} (at least {} bytes a second are needed)", slowBytes,
                     FormatDuration(t.RateWindow), t.MinRate);
    } else if (end == End::Idle) {
      cause = x.headDone ? Errorf("i/o timeout: no byte for {}", FormatDuration(client_.timing.ReadIdle))
                         : Error::New("timeout awaiting response headers");
    } else if (x.stoppedBy) {
      cause = x.stoppedBy;
    } else if (x.redirect || x.quietStop) {
      // Ended on purpose by the callbacks.
    } else if (rc != CURLE_OK) {
      cause = Error::New(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    } else if (!x.headDone) {
      cause = Error::New("no response");
    }

    if (x.redirect && !cause) {
      auto next = resolveReference(url, x.location);
      if (!next) return requestError(Errorf("failed to parse Location header {}", Quote(x.location)));
      url = *next;
      if (Error refused = checkRedirect(url, via)) return requestError(refused);
      continue;
    }
    if (!cause) return {};
    return x.headDone ? cause : requestError(cause);
  }
}

}  // namespace zent::mirror::detail

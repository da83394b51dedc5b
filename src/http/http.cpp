#include "http/http.h"

#include "http/trust.h"

#include "base/text.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace zent::http {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using ListPtr = std::unique_ptr<curl_slist, ListDeleter>;

// An easy handle with a multi handle of its own, so the wait for network
// events can be woken from another thread when the Context ends. The multi
// handle keeps the connections its transfers leave open.
struct Transfer {
  EasyPtr easy;
  MultiPtr multi;
};

// The easy handle attached to its multi handle for one request.
class Attached {
 public:
  explicit Attached(const Transfer& t) : t_(t) {
    attached_ = curl_multi_add_handle(t_.multi.get(), t_.easy.get()) == CURLM_OK;
  }
  ~Attached() {
    if (attached_) curl_multi_remove_handle(t_.multi.get(), t_.easy.get());
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  bool ok() const { return attached_; }

 private:
  const Transfer& t_;
  bool attached_ = false;
};

std::unique_ptr<Transfer> NewTransfer() {
  auto t = std::make_unique<Transfer>(Transfer{EasyPtr(curl_easy_init()), MultiPtr(curl_multi_init())});
  if (!t->easy || !t->multi) return nullptr;
  return t;
}

// What the callbacks see while the transfer runs.
struct Sink {
  size_t max_body = 0;
  Response* response = nullptr;
  // The headers of the final response (not a 1xx, not a redirect curl follows).
  bool headers_done = false;
  long code = 0;
  bool location = false;
};

bool FollowedRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    sink->headers_done = false;
    sink->location = false;
    sink->code = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      for (size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
        sink->code = sink->code * 10 + (line[i] - '0');
      }
    }
  } else if (line.size() >= 9 && std::equal(line.begin(), line.begin() + 9, "location:",
                                             [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
    sink->location = true;
  } else if (line == "\r\n" || line == "\n") {
    sink->headers_done = sink->code >= 200 && !(FollowedRedirect(sink->code) && sink->location);
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  std::string& body = sink->response->body;
  size_t room = sink->max_body - body.size();
  if (len > room) {
    body.append(data, room);
    sink->response->truncated = true;
    return CURL_WRITEFUNC_ERROR;  // stop reading: the rest is not wanted
  }
  body.append(data, len);
  return len;
}

// Go writes the method of a failed request as "Post", "Get".
std::string Op(std::string_view method) {
  std::string op(method);
  for (size_t i = 0; i < op.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(op[i]);
    op[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return op;
}

Error Describe(const Request& req, const Error& cause, std::string_view text) {
  std::string msg = fmt::format("{} \"{}\": {}", Op(req.method), req.url, text);
  return cause ? Error::Wrap(cause, std::move(msg)) : Error::New(std::move(msg));
}

// Only an exchange that began on plain HTTP may be redirected to plain
// HTTP. One begun on HTTPS stays on it: its headers and body (signed
// requests, JSON-RPC calls) must not go out again in the clear because a
// server, or whoever answers in its name, says so.
bool BeganOnPlainHTTP(std::string_view url) { return ToLowerASCII(url.substr(0, 7)) == "http://"; }

// libcurl refused to follow the redirect it was given (its scheme is not
// allowed).
bool RedirectRefused(CURLcode rc, const Sink& sink) {
  return rc == CURLE_UNSUPPORTED_PROTOCOL && sink.location && FollowedRedirect(sink.code);
}

void SetMethod(CURL* h, const Request& req) {
  if (req.method == "GET" && req.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    return;
  }
  if (req.method == "POST" || !req.body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
  }
  if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
}

}  // namespace

Error ApplySSLOptions(CURL* h) {
  if (curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, SSLOptions()) != CURLE_OK) {
    return Error::New("this libcurl cannot take the TLS options the worker needs");
  }
  return {};
}

namespace {

// One request on `t`, whose easy handle holds no options of an earlier one,
// and holds none of this one afterwards.
// `extra` is the request's ca_file, loaded; `share` the TLS sessions and
// names shared with other handles, or none.
Result<Response> Perform(const Transfer& t, const Context& ctx, const Request& req, const ExtraCA* extra,
                         CURLSH* share) {
  CURL* h = t.easy.get();
  // The handle points into this frame (the error buffer, the sink, the
  // header list): once the transfer is detached, nothing of it stays set,
  // so closing the handles later, or its next request, never reaches a
  // frame that is gone. Its connections stay open.
  struct Forget {
    CURL* h;
    ~Forget() { curl_easy_reset(h); }
  } forget{h};
  Response response;
  Sink sink{req.max_body, &response};
  char errbuf[CURL_ERROR_SIZE] = {};

  ListPtr headers;
  auto add_header = [&headers](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)headers.release();  // `grown` is the same list, extended
    headers.reset(grown);
    return true;
  };
  for (const auto& [name, value] : req.headers) {
    if (!add_header(value.empty() ? name + ";" : name + ": " + value)) return Fail(Describe(req, {}, "out of memory"));
  }
  // curl would otherwise ask large uploads to wait for "100 Continue", which
  // plain servers never send.
  if (!add_header("Expect:")) return Fail(Describe(req, {}, "out of memory"));

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, BeganOnPlainHTTP(req.url) ? "http,https" : "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (share != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, share);
  if (req.timeout > Duration::zero()) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(req.timeout).count();
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  }
  SetMethod(h, req);
  if (Error err = ApplySSLOptions(h)) return Fail(Describe(req, err, err.Message()));
  if (extra != nullptr) {
    if (Error err = extra->Apply(h)) return Fail(Describe(req, err, err.Message()));
  }

  Attached attached(t);
  if (!attached.ok()) return Fail(Describe(req, {}, "cannot start the transfer"));

  bool aborted = false;
  {
    // Wakes the wait below the moment the Context ends; unregistered (and
    // waited for) before the handles go.
    auto reg = ctx.OnDone([m = t.multi.get()] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(t.multi.get(), &running);
      if (mc != CURLM_OK) return Fail(Describe(req, {}, curl_multi_strerror(mc)));
      if (running == 0) break;
      if (ctx.Done()) {
        aborted = true;
        break;
      }
      mc = curl_multi_poll(t.multi.get(), nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) return Fail(Describe(req, {}, curl_multi_strerror(mc)));
    }
  }

  CURLcode rc = CURLE_OK;
  if (!aborted) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(t.multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
    }
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  response.status = static_cast<int>(code);

  Error failure;
  if (aborted) {
    failure = Describe(req, ctx.Err(), ctx.Err().Message());
  } else if (rc == CURLE_WRITE_ERROR && response.truncated) {
    // We stopped the body ourselves at max_body.
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    failure = Describe(req, ErrDeadlineExceeded,
                       sink.headers_done ? "context deadline exceeded (Client.Timeout exceeded while reading body)"
                                         : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  } else if (RedirectRefused(rc, sink) && !BeganOnPlainHTTP(req.url)) {
    failure = Describe(req, {}, "redirect must use https");
  } else if (rc != CURLE_OK) {
    failure = Describe(req, {}, errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  if (!sink.headers_done) {
    if (!failure) failure = Describe(req, {}, "no response");
    return Fail(failure);
  }
  response.body_error = failure;
  return response;
}

}  // namespace

Result<Response> Do(const Context& ctx, const Request& req) {
  GlobalInit();
  if (ctx.Done()) return Fail(Describe(req, ctx.Err(), ctx.Err().Message()));
  auto t = NewTransfer();
  if (!t) return Fail(Describe(req, {}, "cannot create a curl handle"));
  std::shared_ptr<const ExtraCA> extra;
  if (!req.ca_file.empty()) {
    auto loaded = ExtraCA::Load(req.ca_file);
    if (!loaded) return Fail(Describe(req, loaded.error(), loaded.error().Message()));
    extra = *loaded;
  }
  return Perform(*t, ctx, req, extra.get(), nullptr);
}

struct Channel::Impl {
  // Handles between requests, the one used last at the back: its
  // connection is the one most likely still open. More than kKeep are not
  // kept; requests seldom overlap.
  static constexpr size_t kKeep = 4;

  std::mutex mu;
  std::vector<std::unique_ptr<Transfer>> idle;
  // The trust of each ca_file a request named, read once.
  std::map<std::string, std::shared_ptr<const ExtraCA>> extra;
  // TLS sessions and resolved names, shared by the handles; curl takes
  // these locks around each use.
  CURLSH* share = nullptr;
  std::mutex shareMu[CURL_LOCK_DATA_LAST];

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->shareMu[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) { static_cast<Impl*>(self)->shareMu[data].unlock(); }

  Impl() {
    share = curl_share_init();
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Impl() {
    // The handles go before the share they use.
    idle.clear();
    if (share != nullptr) curl_share_cleanup(share);
  }

  std::unique_ptr<Transfer> take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto t = std::move(idle.back());
        idle.pop_back();
        return t;
      }
    }
    return NewTransfer();
  }

  void give(std::unique_ptr<Transfer> t) {
    std::lock_guard lock(mu);
    if (idle.size() < kKeep) idle.push_back(std::move(t));
  }

  Result<std::shared_ptr<const ExtraCA>> trust(const std::string& path) {
    std::lock_guard lock(mu);
    if (auto it = extra.find(path); it != extra.end()) return it->second;
    auto loaded = ExtraCA::Load(path);
    if (!loaded) return Fail(loaded.error());
    extra.emplace(path, *loaded);
    return *loaded;
  }
};

Channel::Channel() : impl_(std::make_unique<Impl>()) { GlobalInit(); }

Channel::~Channel() = default;

Result<Response> Channel::Do(const Context& ctx, const Request& req) {
  if (ctx.Done()) return Fail(Describe(req, ctx.Err(), ctx.Err().Message()));
  std::shared_ptr<const ExtraCA> extra;
  if (!req.ca_file.empty()) {
    auto loaded = impl_->trust(req.ca_file);
    if (!loaded) return Fail(Describe(req, loaded.error(), loaded.error().Message()));
    extra = *loaded;
  }
  auto t = impl_->take();
  if (!t) return Fail(Describe(req, {}, "cannot create a curl handle"));
  auto res = Perform(*t, ctx, req, extra.get(), impl_->share);
  impl_->give(std::move(t));
  return res;
}

}  // namespace zent::http

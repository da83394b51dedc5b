// The download module's HTTP client with its rules applied (withPolicy):
// libcurl with idle time-outs instead of an overall one, HTTP/2 when the
// server offers it, the deployment's extra CA, and redirects judged here
// rather than by libcurl.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "mirror/mirror.h"

namespace zent::mirror::detail {

// The head of the final response of a chain of redirects.
struct Head {
  int status = 0;
  int64_t contentLength = -1;  // -1 when the server gave none
  std::string contentRange;    // the Content-Range header, or empty
};

// What one request does with its response. Returning false from either
// ends the request quietly (no error); returning an error ends it with that
// error.
struct Receiver {
  std::function<Result<bool>(const Head&)> head;
  std::function<Result<bool>(std::string_view)> body;
};

class Session {
 public:
  // Errors: those of a CA file that cannot be used.
  static Result<std::unique_ptr<Session>> New(const Client& client);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // One GET of `url`, with "Range: bytes=<rangeFrom>-" when rangeFrom is
  // above 0, following redirects by the download rules. Errors before a
  // response read `Get "<url>": <cause>`; errors while the body arrives are
  // the bare cause. Cancellation keeps ErrCanceled as the cause.
  Error Get(const Context& ctx, const std::string& url, int64_t rangeFrom, const Receiver& r);

 private:
  struct Handles;
  explicit Session(const Client& client, std::unique_ptr<Handles> h);
  Error checkRedirect(const std::string& to, const std::vector<std::string>& via) const;

  Client client_;
  std::unique_ptr<Handles> h_;
};

}  // namespace zent::mirror::detail

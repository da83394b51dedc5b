// A JSON-RPC 2.0 client over the worker's HTTP client: one POST per call,
// the reply read strictly (an object with our id and either a result or an
// error object) and bounded in size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace zent::chain::rpc {

// The error object a node answered with; carried by the Error a call
// returns (Error::As<RPCError>), whose text is the node's message.
struct RPCError {
  int64_t code = 0;
  std::string message;
};

// Replies longer than this are refused: no answer of the node is that long.
inline constexpr size_t kMaxReply = 4 << 20;
// The longest a single call may take when the caller's context allows more:
// a node that accepts the connection and never answers must not hold the
// registration up for good.
inline constexpr Duration kCallTimeout = std::chrono::seconds(30);

namespace detail {
// The call's result from the node's answer to request `id`: `status` is the
// HTTP status and `body` the whole answer, read as Client::Call describes.
Result<Json> readReply(int status, std::string_view body, int64_t id);
}  // namespace detail

class Client {
 public:
  // The endpoint must be an http:// or https:// URL with a host; nothing is
  // sent yet. Errors describe what is wrong with the URL. `caFile` names PEM
  // certificates trusted besides the system's store (the deployment's
  // ca_file); empty for the system's store alone.
  static Result<Client> Dial(std::string_view url, std::string caFile = {});

  // The call's result (JSON null included); errors read like
  // "Post \"url\": ..." for the transport, the node's own message for an
  // error object, and "invalid rpc reply: ..." for anything malformed.
  Result<Json> Call(const Context& ctx, std::string_view method, Json params);

  const std::string& URL() const { return url_; }

 private:
  Client(std::string url, std::string caFile) : url_(std::move(url)), ca_file_(std::move(caFile)) {}
  std::string url_;
  std::string ca_file_;
  int64_t next_id_ = 1;
};

}  // namespace zent::chain::rpc

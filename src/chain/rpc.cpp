#include "chain/rpc.h"

#include <algorithm>

#include "base/text.h"
#include "http/http.h"

namespace zent::chain::rpc {

namespace {

// A node's words shown in an error stay short: a proxy's error page can be
// long.
std::string excerpt(std::string_view body) {
  constexpr size_t kShown = 200;
  std::string s(TrimSpace(body.substr(0, kShown)));
  return body.size() > kShown ? s + "..." : s;
}

Error invalid(std::string_view why) { return Errorf("invalid rpc reply: {}", why); }

Error nodeError(const Json& err) {
  if (!err.is_object() || !err.contains("message") || !err["message"].is_string()) {
    return invalid(fmt::format("error member is not an object with a message: {}", excerpt(err.dump())));
  }
  RPCError e{.message = err["message"].get<std::string>()};
  if (err.contains("code") && err["code"].is_number_integer()) e.code = err["code"].get<int64_t>();
  std::string text = e.message.empty() ? fmt::format("json-rpc error {}", e.code) : e.message;
  return Error::WithDetail(std::move(text), std::move(e));
}

}  // namespace

namespace detail {

Result<Json> readReply(int status, std::string_view body, int64_t id) {
  const bool ok = status >= 200 && status < 300;
  Json reply = Json::parse(body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) {
    if (!ok) return Fail(Errorf("rpc status {}: {}", status, excerpt(body)));
    return Fail(invalid(fmt::format("not a JSON object: {}", excerpt(body))));
  }
  // The node's own words win over the HTTP status: some gateways answer an
  // error object with a 4xx or 5xx.
  if (reply.contains("error") && !reply["error"].is_null()) return Fail(nodeError(reply["error"]));
  if (!ok) return Fail(Errorf("rpc status {}: {}", status, excerpt(body)));
  if (!reply.contains("id") || reply["id"] != id) {
    return Fail(invalid(fmt::format("id {} answers request {}", reply.contains("id") ? reply["id"].dump() : "(none)", id)));
  }
  if (!reply.contains("result")) return Fail(invalid("neither result nor error"));
  return std::move(reply["result"]);
}

}  // namespace detail

Result<Client> Client::Dial(std::string_view url, std::string caFile) {
  std::string lower = ToLowerASCII(url);
  size_t scheme = lower.starts_with("http://") ? 7 : lower.starts_with("https://") ? 8 : 0;
  if (scheme == 0) {
    auto colon = url.find("://");
    return Fail(Errorf("no known transport for URL {}",
                       colon == std::string_view::npos ? Quote(url) : "scheme " + Quote(url.substr(0, colon))));
  }
  if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; })) {
    return Fail(Errorf("URL {} contains a blank or control character", Quote(url)));
  }
  std::string_view rest = url.substr(scheme);
  if (rest.empty() || rest.find_first_of("/?#") == 0) return Fail(Errorf("URL {} has no host", Quote(url)));
  return Client(std::string(url), std::move(caFile));
}

Result<Json> Client::Call(const Context& ctx, std::string_view method, Json params) {
  const int64_t id = next_id_++;
  Json request = {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  auto resp = http::Do(ctx, http::Request{.method = "POST",
                                          .url = url_,
                                          .headers = {{"Content-Type", "application/json"},
                                                      {"Accept", "application/json"}},
                                          .body = MarshalJSON(request),
                                          .timeout = kCallTimeout,
                                          .max_body = kMaxReply,
                                          .ca_file = ca_file_});
  if (!resp) return Fail(resp.error());
  if (resp->truncated) return Fail(invalid(fmt::format("longer than {} bytes", kMaxReply)));
  if (resp->body_error) return Fail(resp->body_error);

  return detail::readReply(resp->status, resp->body, id);
}

}  // namespace zent::chain::rpc

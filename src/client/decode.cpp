#include "client/decode.h"

#include <sstream>

namespace zent::client {

Error DecodeReply(const http::Response& res, std::string_view type, std::initializer_list<JSONField> fields) {
  if (res.truncated) return Errorf("json: {} reply larger than {} bytes", type, res.body.size());
  OrderedJson doc;
  try {
    // The first value only, as a streaming decoder reads it.
    std::istringstream in(res.body);
    in >> doc;
  } catch (const nlohmann::json::exception& e) {
    if (res.body_error) return res.body_error;
    return JSONSyntaxError(e);
  }
  return DecodeJSONRecord(doc, JSONRecord{.type = type, .fold = FoldCase::Yes}, fields);
}

}  // namespace zent::client

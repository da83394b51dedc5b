// Reading the coordinator's JSON replies into records the way the protocol's
// peers expect: the first JSON value of the body is read, members are
// matched to fields by name (exactly, else ignoring ASCII case), unknown
// members and nulls are skipped, and a member of the wrong type is an error
// while the other fields are still filled.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "http/http.h"

namespace zent::client {

struct Field {
  std::string_view name;
  std::variant<int64_t*, std::string*, bool*> target;
};

// Decodes the body of `res` into `fields`; `type` names the record in errors.
// A body cut short by a transport failure reports that failure.
Error DecodeReply(const http::Response& res, std::string_view type, std::initializer_list<Field> fields);

}  // namespace zent::client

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

#include "base/error.h"
#include "base/jsonrecord.h"
#include "http/http.h"

namespace zent::client {

// Decodes the body of `res` into `fields`; `type` names the record in errors.
// A body cut short by a transport failure reports that failure.
Error DecodeReply(const http::Response& res, std::string_view type, std::initializer_list<JSONField> fields);

}  // namespace zent::client

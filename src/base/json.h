// The one JSON writer for everything the worker sends or stores: members in
// ascending byte order of their keys, compact, <, > and & escaped as
// \u003c \u003e \u0026, invalid UTF-8 written as \ufffd, and numbers in the
// shortest form that reads back (600 not 600.0).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zent {

using Json = nlohmann::json;

std::string MarshalJSON(const Json& value);
// A JSON string literal, quotes included.
void AppendJSONString(std::string& out, std::string_view s);
// The shortest decimal text that reads back to `v`, with an exponent only
// below 1e-6 or from 1e21 ("600", "600.001", "1e+21", "1e-7").
std::string FormatFloat(double v);

}  // namespace zent

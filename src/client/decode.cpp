#include "client/decode.h"

#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace zent::client {
namespace {

using Ordered = nlohmann::ordered_json;

std::string_view KindOf(const Ordered& v) {
  switch (v.type()) {
    case Ordered::value_t::object: return "object";
    case Ordered::value_t::array: return "array";
    case Ordered::value_t::string: return "string";
    case Ordered::value_t::boolean: return "bool";
    case Ordered::value_t::null: return "null";
    default: return "number";
  }
}

// Stores `v` in the field; false when its JSON type does not fit.
bool Store(const Ordered& v, const Field& f) {
  if (auto* i = std::get_if<int64_t*>(&f.target)) {
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      **i = v.get<int64_t>();
      return true;
    }
    if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
      **i = static_cast<int64_t>(v.get<uint64_t>());
      return true;
    }
    return false;
  }
  if (auto* s = std::get_if<std::string*>(&f.target)) {
    if (!v.is_string()) return false;
    **s = v.get<std::string>();
    return true;
  }
  auto* b = std::get<bool*>(f.target);
  if (!v.is_boolean()) return false;
  *b = v.get<bool>();
  return true;
}

const Field* Match(std::string_view key, std::initializer_list<Field> fields) {
  for (const Field& f : fields) {
    if (f.name == key) return &f;
  }
  for (const Field& f : fields) {
    if (EqualFoldASCII(f.name, key)) return &f;
  }
  return nullptr;
}

std::string_view TypeName(const Field& f) {
  if (std::holds_alternative<int64_t*>(f.target)) return "int64";
  if (std::holds_alternative<std::string*>(f.target)) return "string";
  return "bool";
}

}  // namespace

Error DecodeReply(const http::Response& res, std::string_view type, std::initializer_list<Field> fields) {
  if (res.truncated) return Errorf("json: {} reply larger than {} bytes", type, res.body.size());
  Ordered doc;
  try {
    // The first value only, as a streaming decoder reads it.
    std::istringstream in(res.body);
    in >> doc;
  } catch (const nlohmann::json::exception& e) {
    if (res.body_error) return res.body_error;
    std::string_view what = e.what();
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    return Errorf("json: {}", what);
  }
  if (doc.is_null()) return {};
  if (!doc.is_object()) return Errorf("json: cannot unmarshal {} into value of type {}", KindOf(doc), type);
  Error first;
  for (const auto& [key, value] : doc.items()) {
    const Field* f = Match(key, fields);
    if (f == nullptr || value.is_null()) continue;
    if (!Store(value, *f) && !first) {
      std::string kind = value.is_number() ? "number " + value.dump() : std::string(KindOf(value));
      first = Errorf("json: cannot unmarshal {} into field {}.{} of type {}", kind, type, f->name, TypeName(*f));
    }
  }
  return first;
}

}  // namespace zent::client

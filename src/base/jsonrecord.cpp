#include "base/jsonrecord.h"

#include <limits>
#include <string>

#include "base/text.h"

namespace zent {

namespace {

std::string_view kindOf(const OrderedJson& v) {
  switch (v.type()) {
    case OrderedJson::value_t::object: return "object";
    case OrderedJson::value_t::array: return "array";
    case OrderedJson::value_t::string: return "string";
    case OrderedJson::value_t::boolean: return "bool";
    case OrderedJson::value_t::null: return "null";
    default: return "number";
  }
}

// Stores `v` in the field; false when its JSON type does not fit. A number
// with a fraction or an exponent (1.5, 3.0) never fits an integer.
bool store(const OrderedJson& v, const JSONField& f) {
  if (auto* i = std::get_if<int64_t*>(&f.target)) {
    if (v.is_number_unsigned()) {
      if (v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return false;
      **i = static_cast<int64_t>(v.get<uint64_t>());
      return true;
    }
    if (!v.is_number_integer()) return false;
    **i = v.get<int64_t>();
    return true;
  }
  if (auto* s = std::get_if<std::string*>(&f.target)) {
    if (!v.is_string()) return false;
    **s = v.get<std::string>();
    return true;
  }
  if (!v.is_boolean()) return false;
  *std::get<bool*>(f.target) = v.get<bool>();
  return true;
}

const JSONField* match(std::string_view key, FoldCase fold, std::initializer_list<JSONField> fields) {
  for (const JSONField& f : fields) {
    if (f.name == key) return &f;
  }
  if (fold == FoldCase::No) return nullptr;
  for (const JSONField& f : fields) {
    if (EqualFoldASCII(f.name, key)) return &f;
  }
  return nullptr;
}

std::string_view typeName(const JSONField& f) {
  if (std::holds_alternative<int64_t*>(f.target)) return "int64";
  if (std::holds_alternative<std::string*>(f.target)) return "string";
  return "bool";
}

}  // namespace

Error DecodeJSONRecord(const OrderedJson& doc, const JSONRecord& record, std::initializer_list<JSONField> fields) {
  if (doc.is_null()) return {};
  if (!doc.is_object()) {
    if (record.type.empty()) return Errorf("json: cannot unmarshal {} into an object", kindOf(doc));
    return Errorf("json: cannot unmarshal {} into value of type {}", kindOf(doc), record.type);
  }
  Error first;
  for (const auto& [key, value] : doc.items()) {
    const JSONField* f = match(key, record.fold, fields);
    if (f == nullptr || value.is_null() || store(value, *f) || first) continue;
    std::string kind = value.is_number() ? "number " + value.dump() : std::string(kindOf(value));
    std::string field = record.type.empty() ? std::string(f->name) : fmt::format("{}.{}", record.type, f->name);
    first = Errorf("json: cannot unmarshal {} into field {} of type {}", kind, field, typeName(*f));
  }
  return first;
}

Error JSONSyntaxError(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string_view::npos) {
    what.remove_prefix(close + 2);
  }
  return Errorf("json: {}", what);
}

}  // namespace zent

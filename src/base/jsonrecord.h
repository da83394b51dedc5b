// Reading JSON into records the way the worker's peers expect of a Go
// program: null leaves the defaults, members are matched to fields by name,
// unknown members and nulls are skipped, and a member of the wrong JSON type
// is an error worded as Go words it, while the other fields are still
// filled. Used for the coordinator's replies and the jobs' payloads.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace zent {

// Keeps the members in the document's order, so "the first wrong member"
// means the first one in the text.
using OrderedJson = nlohmann::ordered_json;

struct JSONField {
  std::string_view name;
  std::variant<int64_t*, std::string*, bool*> target;
};

enum class FoldCase { No, Yes };

struct JSONRecord {
  // Names the record in errors: "into field Job.id", "into value of type
  // Job". Empty: "into field id", "into an object".
  std::string_view type;
  // Yes: a member that matches no field exactly may match one ignoring
  // ASCII letter case.
  FoldCase fold = FoldCase::No;
};

// Decodes `doc` into `fields`; returns the first member of the wrong type
// ("json: cannot unmarshal number 1.5 into field Job.id of type int64").
Error DecodeJSONRecord(const OrderedJson& doc, const JSONRecord& record, std::initializer_list<JSONField> fields);

// A parser failure as "json: <reason>", without the library's prefix.
Error JSONSyntaxError(const nlohmann::json::exception& e);

}  // namespace zent

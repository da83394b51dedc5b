// The JSON writer against nlohmann's reader: a value built from the input is
// written, read back and compared. The text must always read; members must
// come in ascending byte order; <, > and & never appear raw; and the value
// read back equals the one written, text that is not UTF-8 excepted (the
// writer puts U+FFFD there).
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "base/json.h"
#include "fuzz/fuzz.h"

using namespace zent;

namespace {

bool validUTF8(std::string_view s) {
  try {
    (void)Json(std::string(s)).dump();
    return true;
  } catch (const Json::type_error&) {
    return false;
  }
}

// A value of at most `depth` levels; `exact` turns false when a text that
// will be rewritten went in.
Json build(FuzzedDataProvider& in, int depth, bool& exact) {
  auto text = [&] {
    std::string s = in.ConsumeRandomLengthString(64);
    if (!validUTF8(s)) exact = false;
    return s;
  };
  switch (in.ConsumeIntegralInRange(0, depth > 0 ? 7 : 5)) {
    case 0: return nullptr;
    case 1: return in.ConsumeBool();
    case 2: return in.ConsumeIntegral<int64_t>();
    case 3: return in.ConsumeIntegral<uint64_t>();
    case 4: {
      double d = in.ConsumeFloatingPoint<double>();
      return std::isfinite(d) ? Json(d) : Json(0.5);
    }
    case 5: return text();
    case 6: {
      Json a = Json::array();
      for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) a.push_back(build(in, depth - 1, exact));
      return a;
    }
    default: {
      Json o = Json::object();
      for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) o[text()] = build(in, depth - 1, exact);
      return o;
    }
  }
}

void checkOrder(const nlohmann::ordered_json& v) {
  if (v.is_object()) {
    const std::string* last = nullptr;
    for (auto it = v.begin(); it != v.end(); ++it) {
      ZENT_FUZZ_CHECK(last == nullptr || *last < it.key());
      last = &it.key();
      checkOrder(it.value());
    }
  } else if (v.is_array()) {
    for (const auto& e : v) checkOrder(e);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  bool exact = true;
  Json value = build(in, 4, exact);
  std::string out = MarshalJSON(value);
  ZENT_FUZZ_CHECK(out.find_first_of("<>&") == std::string::npos);
  nlohmann::ordered_json back;
  try {
    back = nlohmann::ordered_json::parse(out);
  } catch (const nlohmann::json::exception& e) {
    std::fprintf(stderr, "written JSON does not read: %s\n%s\n", e.what(), out.c_str());
    std::abort();
  }
  // Texts that are not UTF-8 may meet as the same U+FFFD key, out of order.
  if (exact) {
    checkOrder(back);
    ZENT_FUZZ_CHECK(Json::parse(out) == value);
  }

  // Floats on their own: the shortest text reads back to the same double.
  double d = 0;
  std::memcpy(&d, data, std::min(size, sizeof d));
  if (std::isfinite(d)) {
    std::string f = FormatFloat(d);
    double r = 0;
    auto [ptr, ec] = std::from_chars(f.data(), f.data() + f.size(), r);
    ZENT_FUZZ_CHECK(ec == std::errc() && ptr == f.data() + f.size() && r == d);
  }
  return 0;
}

// A reader of comma-separated records as RFC 4180 quotes them: a field in
// double quotes may hold commas, line breaks and doubled quotes. Records may
// have any number of fields, blanks at the start of a field are dropped and
// empty lines are skipped. CRLF line ends read as LF, also inside quotes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zent::gpu::detail {

class CSVReader {
 public:
  explicit CSVReader(std::string_view text) : text_(text) {}

  // The next record; nullopt at the end of the text. A record that does not
  // read (a quote inside an unquoted field, text after a closing quote, a
  // quote left open at the end) is an error, and reading goes on with the
  // line after the one where the fault was found.
  std::optional<Result<std::vector<std::string>>> Next();

 private:
  // The next physical line with its "\n" (CRLF made LF); empty at the end.
  std::string_view readLine();

  std::string_view text_;
  size_t pos_ = 0;
  std::string lineBuf_;
  int line_ = 0;
};

}  // namespace zent::gpu::detail

#include "gpu/csv.h"

#include "base/text.h"

namespace zent::gpu::detail {

namespace {

// The length of a trailing "\n" (0 or 1).
size_t lengthNL(std::string_view s) { return !s.empty() && s.back() == '\n' ? 1 : 0; }

std::string_view trimLeadingSpace(std::string_view s) {
  std::string_view t = TrimSpace(s);
  return t.empty() ? s.substr(s.size()) : s.substr(static_cast<size_t>(t.data() - s.data()));
}

Error parseError(int line, std::string_view what) { return Errorf("record on line {}: {}", line, what); }

}  // namespace

std::string_view CSVReader::readLine() {
  if (pos_ >= text_.size()) return {};
  size_t end = text_.find('\n', pos_);
  size_t next = end == std::string_view::npos ? text_.size() : end + 1;
  lineBuf_.assign(text_.substr(pos_, next - pos_));
  pos_ = next;
  ++line_;
  if (end == std::string_view::npos) {
    // The last line without a line feed: a stray CR is its line end.
    if (!lineBuf_.empty() && lineBuf_.back() == '\r') lineBuf_.pop_back();
  } else if (lineBuf_.size() >= 2 && lineBuf_[lineBuf_.size() - 2] == '\r') {
    lineBuf_.erase(lineBuf_.size() - 2, 1);
  }
  return lineBuf_;
}

std::optional<Result<std::vector<std::string>>> CSVReader::Next() {
  std::string_view line;
  for (;;) {
    line = readLine();
    if (line.empty()) return std::nullopt;
    if (line.size() != lengthNL(line)) break;  // skip empty lines
  }
  const int recordLine = line_;
  std::vector<std::string> record;
  for (;;) {
    line = trimLeadingSpace(line);
    if (line.empty() || line.front() != '"') {
      size_t comma = line.find(',');
      std::string_view f = comma == std::string_view::npos ? line.substr(0, line.size() - lengthNL(line))
                                                           : line.substr(0, comma);
      if (f.find('"') != std::string_view::npos) return Fail(parseError(recordLine, "bare \" in non-quoted field"));
      record.emplace_back(f);
      if (comma == std::string_view::npos) return record;
      line.remove_prefix(comma + 1);
      continue;
    }
    // A quoted field, possibly over several lines.
    line.remove_prefix(1);
    std::string f;
    for (;;) {
      size_t q = line.find('"');
      if (q != std::string_view::npos) {
        f.append(line.substr(0, q));
        line.remove_prefix(q + 1);
        if (!line.empty() && line.front() == '"') {
          f.push_back('"');
          line.remove_prefix(1);
        } else if (!line.empty() && line.front() == ',') {
          line.remove_prefix(1);
          record.push_back(std::move(f));
          break;
        } else if (line.size() == lengthNL(line)) {
          record.push_back(std::move(f));
          return record;
        } else {
          return Fail(parseError(recordLine, "extraneous or missing \" in quoted field"));
        }
      } else if (!line.empty()) {
        // The line break belongs to the field; the field goes on.
        f.append(line);
        line = readLine();
      } else {
        return Fail(parseError(recordLine, "quoted field not closed at the end of the text"));
      }
    }
  }
}

}  // namespace zent::gpu::detail

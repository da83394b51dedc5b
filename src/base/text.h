// Text helpers for the Go-flavoured forms the worker prints: durations
// ("1m30s", "1h0m0s"), %q quoting, white-space trimming as Go's TrimSpace.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace zent {

// Hours, minutes and seconds, largest non-zero unit first: 1h0m0s, 1m30s,
// 45s, 1.5s, 250ms, 0s.
std::string FormatDuration(std::chrono::nanoseconds d);

// A text in double quotes with backslash escapes for quotes, backslashes,
// control and other non-printable characters and invalid UTF-8 bytes.
std::string Quote(std::string_view s);

// The text with everything that could steer a terminal or a reader of a log
// shown as '?': C0 and C1 control characters (tab and newline too), DEL,
// the bidirectional marks, embeddings, overrides and isolates, and bytes
// that are not UTF-8. Texts from outside the worker (a coordinator's error
// body, a child's output, a status record) pass through it before they
// reach a log line or the owner's terminal, so they can neither forge a
// line nor reorder what the owner reads.
std::string Printable(std::string_view s);

// At most `limit` bytes of `s`, cut at a character boundary and marked with
// "…" when anything was cut (the mark counts within the limit). What the
// worker keeps of a text from outside has a bound.
std::string Truncate(std::string_view s, size_t limit);

// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
std::string ToLowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Splits at every occurrence of `sep` (empty pieces kept).
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Splits at runs of Unicode white space, dropping empty pieces.
std::vector<std::string> Fields(std::string_view s);

// Decodes one UTF-8 sequence at s[i]; returns the code point or -1 for an
// invalid sequence, and sets `size` (1 for an invalid byte).
int32_t DecodeRune(std::string_view s, size_t i, size_t& size);
void AppendRune(std::string& out, int32_t r);
bool IsSpaceRune(int32_t r);

}  // namespace zent

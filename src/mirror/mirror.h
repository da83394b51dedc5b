// Pinned downloads: one artefact fetched into a local file from the two
// mirrors first and its official address last, accepted only when a
// mirror's SHA256SUMS agrees with the pinned digest and the file hashes to
// it. Transfers resume with range requests, are retried a few times when
// they break after their first byte, follow redirects only to HTTPS and to
// the deployment's download hosts, and are bounded by idle time-outs, a
// floor rate once a body flows, and for each address a deadline that grows
// with the most the fetch may bring. Progress and every fallback go to the
// log in English and Chinese.
//
// Download keeps no state between calls and starts no thread: it blocks the
// caller's task, and the Context cancels it (a transfer within about 100 ms,
// a wait at once).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "deploy/deploy.h"

namespace zent::mirror {

// Recognised by identity through any wrapping.
extern const Error errChecksum;     // "checksum mismatch"
extern const Error errTooBig;       // "archive exceeds the size cap"
extern const Error errPinMismatch;  // "sha256sums pin mismatch"

// One download, every field set by the caller.
struct Spec {
  // The artefact's name as SHA256SUMS lists it.
  std::string Name;
  // The pinned SHA-256, 64 hexadecimal digits (blanks around it and upper
  // case are accepted).
  std::string SHA256;
  // Where SHA256SUMS can be read, tried in order (never the official URL).
  std::vector<std::string> SumsURLs;
  // Where the artefact can be fetched, tried in order: the mirrors, then the
  // official URL.
  std::vector<std::string> FileURLs;
  // The file to produce; it is only ever replaced by a rename of a complete,
  // verified download.
  std::string Dest;
  // Size cap in bytes; 0 or less means 64 MiB.
  int64_t MaxBytes = 0;
};

// The HTTP client of a download: where redirects may lead, what it trusts,
// and the caller's own redirect check. Download works on a copy with the
// policy applied and never changes the caller's.
struct Client {
  // Host names (lower case, no port) a redirect may lead to, besides the
  // host the chain started on.
  std::vector<std::string> DownloadHosts;
  // A PEM file trusted besides the system's store; empty for none.
  std::string CAFile;
  // Asked last about each redirect that passed the download rules: `url` is
  // where it leads, `via` the URLs requested so far in this chain, the first
  // one first. An error refuses the redirect.
  std::function<Error(const std::string& url, const std::vector<std::string>& via)> CheckRedirect;

  // How long things may take. Tests shorten these; the worker keeps them.
  struct Timing {
    // Waits after a broken transfer; their count plus one is the number of
    // attempts of one URL.
    std::vector<Duration> RetryWaits{std::chrono::seconds(5), std::chrono::seconds(15), std::chrono::seconds(30)};
    // Once a response's headers are in, a connection that delivers no byte
    // of its body for this long fails.
    Duration ReadIdle = std::chrono::seconds(60);
    // From sending a request to the end of its response's headers, however
    // the server spreads them out: header lines trickled one at a time do
    // not extend it.
    Duration ResponseHeaders = std::chrono::seconds(60);
    // Connect, TLS handshake and TCP keep-alive period.
    Duration Dial = std::chrono::seconds(30);
    // Once a response's headers are in, every RateWindow of its body must
    // bring at least MinRate bytes a second on average: a body that
    // trickles (a byte now and then, each within ReadIdle) fails like a
    // broken transfer and is tried again. 0 turns the floor off.
    int64_t MinRate = 1024;
    Duration RateWindow = std::chrono::seconds(60);
    // Each address of a fetch, all its attempts and waits together, has
    // WholeBase plus the time the most the fetch may bring takes at
    // WholeRate bytes a second; then the next address is tried.
    Duration WholeBase = std::chrono::minutes(2);
    int64_t WholeRate = 64 * 1024;
  } timing{};
};

// The deadline of one address of a fetch of at most `maxBytes` bytes.
Duration WholeLimit(const Client::Timing& t, int64_t maxBytes);

// The client the worker downloads with: the deployment's download hosts
// and CA file, no redirect check of its own.
Client NewClient(const deploy::Network& net);

// The two mirrors' addresses of a directory's SHA256SUMS, mirror 1 first.
std::vector<std::string> SumsURLs(const deploy::Network& net, std::string_view dir);
// The two mirrors' addresses of a file; the caller appends the official URL.
std::vector<std::string> FileURLs(const deploy::Network& net, std::string_view dir, std::string_view name);

// Produces spec.Dest holding a verified copy of the artefact, or says why
// not. Nothing but the verified file (or, after a failure, what was there
// before) is left in the destination's directory.
Error Download(const Context& ctx, const Client& client, const Spec& spec);

// A small document of at most `max` bytes from the first of `urls` that
// serves it, each tried with a download's retries, a fallback logged like a
// download's; `what` names it in errors ("<what> exceeds <max> bytes",
// "read <what>: <last cause>"). Nothing is written anywhere.
Result<std::string> FetchText(const Context& ctx, const Client& client, const std::vector<std::string>& urls,
                              int64_t max, std::string_view what);

// A checksum list: file name to lower-case digest. Errors: "SHA256SUMS line
// %q", "SHA256SUMS is empty".
Result<std::map<std::string, std::string>> ParseSums(std::string_view text);

// `elements` joined onto the path of `base` as URL path segments, the path
// cleaned ("//", "." and ".." resolved); when `base` is no URL, `base`, "/"
// and the elements joined by "/".
std::string join(std::string_view base, const std::vector<std::string_view>& elements);

// The host of a URL with any port, or the whole text when it has none.
std::string hostOf(std::string_view url);

// `host` (no port) is one of `hosts`, compared in lower case.
bool AllowedHost(const std::vector<std::string>& hosts, std::string_view host);

}  // namespace zent::mirror

#include "mirror/url.h"

#include <curl/curl.h>

#include <memory>
#include <vector>

#include "base/text.h"
#include "mirror/mirror.h"

namespace zent::mirror {

namespace detail {

namespace {

struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using URLPtr = std::unique_ptr<CURLU, URLDeleter>;

URLPtr parsed(std::string_view url) {
  URLPtr u(curl_url());
  if (!u) return nullptr;
  std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return nullptr;
  return u;
}

std::string part(CURLU* u, CURLUPart which) {
  char* v = nullptr;
  if (curl_url_get(u, which, &v, 0) != CURLUE_OK || v == nullptr) return {};
  std::string out(v);
  curl_free(v);
  return out;
}

}  // namespace

std::optional<URLParts> parseURL(std::string_view url) {
  URLPtr u = parsed(url);
  if (!u) return std::nullopt;
  return URLParts{ToLowerASCII(part(u.get(), CURLUPART_SCHEME)), part(u.get(), CURLUPART_HOST),
                  part(u.get(), CURLUPART_PORT), part(u.get(), CURLUPART_PATH)};
}

std::optional<std::string> withPath(std::string_view url, const std::string& path) {
  URLPtr u = parsed(url);
  if (!u || curl_url_set(u.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::string out = part(u.get(), CURLUPART_URL);
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> resolveReference(std::string_view base, std::string_view ref) {
  URLPtr u = parsed(base);
  std::string text(ref);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string out = part(u.get(), CURLUPART_URL);
  if (out.empty()) return std::nullopt;
  return out;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string> kept;
  for (const auto& seg : Split(p, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back("..");
      }
      continue;
    }
    kept.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) out += (i ? "/" : "") + kept[i];
  return out.empty() ? "." : out;
}

}  // namespace detail

std::string join(std::string_view base, const std::vector<std::string_view>& elements) {
  std::string rest;
  for (size_t i = 0; i < elements.size(); ++i) rest += (i ? "/" : "") + std::string(elements[i]);
  if (auto u = detail::parseURL(base)) {
    std::string p = detail::cleanPath("/" + u->path + "/" + rest);
    // A last element ending in "/" keeps its slash, as a directory URL.
    if (!elements.empty() && elements.back().ends_with('/') && p != "/") p += "/";
    if (auto joined = detail::withPath(base, p)) return *joined;
  }
  return std::string(base) + "/" + rest;
}

std::string hostOf(std::string_view url) {
  auto u = detail::parseURL(url);
  if (!u || u->host.empty()) return std::string(url);
  return u->hostPort();
}

bool AllowedHost(const std::vector<std::string>& hosts, std::string_view host) {
  std::string lower = ToLowerASCII(host);
  for (const auto& h : hosts) {
    if (ToLowerASCII(h) == lower) return true;
  }
  return false;
}

std::vector<std::string> SumsURLs(const deploy::Network& net, std::string_view dir) {
  std::vector<std::string> out;
  for (const auto& base : net.Mirrors) out.push_back(join(base, {dir, "SHA256SUMS"}));
  return out;
}

std::vector<std::string> FileURLs(const deploy::Network& net, std::string_view dir, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& base : net.Mirrors) out.push_back(join(base, {dir, name}));
  return out;
}

Client NewClient(const deploy::Network& net) {
  Client c;
  c.DownloadHosts = net.DownloadHosts;
  c.CAFile = net.CAFile;
  return c;
}

}  // namespace zent::mirror

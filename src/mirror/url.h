// URL pieces through libcurl's parser, for the download module's own use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zent::mirror::detail {

struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // as written, IPv6 in brackets
  std::string port;    // empty when the URL names none
  std::string path;

  // Host and port as Go's URL.Host: "host" or "host:port".
  std::string hostPort() const { return port.empty() ? host : host + ":" + port; }
};

// nullopt when `url` is not an absolute URL.
std::optional<URLParts> parseURL(std::string_view url);

// `url` with its path replaced by `path`; nullopt when `url` is no URL.
std::optional<std::string> withPath(std::string_view url, const std::string& path);

// `ref` (a Location header: absolute, or relative to `base`) as an
// absolute URL; nullopt when it cannot be read.
std::optional<std::string> resolveReference(std::string_view base, std::string_view ref);

// Go's path.Clean for a slash-separated path.
std::string cleanPath(std::string_view p);

}  // namespace zent::mirror::detail

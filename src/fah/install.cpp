#include "fah/install.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "base/files.h"
#include "digest/digest.h"
#include "http/http.h"
#include "unpack/unpack.h"

namespace zent::fah {

namespace fs = std::filesystem;

namespace {

constexpr Duration kDirectDownloadTimeout = std::chrono::seconds(300);

// scheme and host (with any port) of an absolute URL; empty when it has none.
struct URLParts {
  std::string scheme, host;
};

std::optional<URLParts> splitURL(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  URLParts p{std::string(url.substr(0, sep)), {}};
  auto rest = url.substr(sep + 3);
  p.host = std::string(rest.substr(0, rest.find_first_of("/?#")));
  for (char c : p.scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  if (p.host.empty() || p.host.find_first_of(" \t\r\n") != std::string::npos) return std::nullopt;
  return p;
}

bool isLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// --- releases -------------------------------------------------------------------

Result<Artifact> ForGOOS(std::string_view goos, const Pins& pins) {
  if (goos.empty()) goos = "windows";
  const deploy::Pin* pin = pins.For(goos);
  if (!pin) return Fail(Errorf("fah client: unsupported GOOS {}", goos));
  return Artifact{std::string(kClientVersion), pin->URL, pin->SHA256, true, std::string(goos)};
}

Error Artifact::Validate(const Pins& pins) const {
  if (SHA256.size() != 64) return Error::New("fah client checksum must be 64 hex characters");
  if (!isLowerHex(SHA256)) return Error::New("fah client checksum must be lowercase hex");
  auto parts = splitURL(URL);
  if (URL.empty() || !parts) return Error::New("fah client url is empty");
  if (!Official) return {};
  // The official host is the one the deployment pins its releases on.
  const deploy::Pin* own = pins.For(GOOS);
  auto official = splitURL(own ? own->URL : pins.Windows.URL);
  if (parts->scheme != "https" || !official || parts->host != official->host) {
    return Error::New("refusing unofficial Folding@home url");
  }
  bool pinned = (URL == pins.Windows.URL && SHA256 == pins.Windows.SHA256) ||
                (URL == pins.Linux.URL && SHA256 == pins.Linux.SHA256);
  if (!pinned) return Error::New("refusing unpinned Folding@home package");
  return {};
}

std::string Artifact::MirrorName() const {
  return "fah-client_" + Version + (GOOS == "windows" ? "-windows-10-64bit-release.tar.bz2" : "-debian-10-64bit-release.tar.bz2");
}

std::string Artifact::CacheName() const {
  return "fah-client_" + Version + (GOOS == "windows" ? "-windows-64bit-release.tar.bz2" : "-64bit-release.tar.bz2");
}

std::string Artifact::BinaryName() const { return GOOS == "windows" ? "fah-client.exe" : "fah-client"; }

bool hashFile(const std::string& path, std::string_view want) {
  std::ifstream in(PathFromUTF8(path), std::ios::binary);
  if (!in) return false;
  digest::Sha256Hasher h;
  std::array<char, 64 * 1024> buf;
  while (in.read(buf.data(), buf.size()) || in.gcount() > 0) h.Update(std::string_view(buf.data(), in.gcount()));
  if (in.bad()) return false;
  auto sum = h.Final();
  return digest::Hex(sum) == want;
}

// --- temporary files beside their targets ---------------------------------------------

TempFile::~TempFile() {
  if (file_) std::fclose(file_);
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove(PathFromUTF8(path_), ec);
  }
}

Result<std::unique_ptr<TempFile>> TempFile::Create(const std::string& dir, std::string_view prefix) {
  thread_local std::mt19937_64 rng(std::random_device{}());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = PathToUTF8(PathFromUTF8(dir) / fmt::format("{}{:016x}", prefix, rng()));
    // "x": created here, never an existing file.
    if (FILE* f = OpenFile(path, "wbx")) {
      auto t = std::unique_ptr<TempFile>(new TempFile);
      t->file_ = f;
      t->path_ = path;
      return t;
    }
    if (errno != EEXIST) return Fail(ErrnoError("open", path, errno));
  }
  return Fail(Errorf("create temporary file in {}: too many attempts", dir));
}

Error TempFile::Write(std::string_view bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) return ErrnoError("write", path_, errno);
  return {};
}

Error TempFile::Close() {
  FILE* f = std::exchange(file_, nullptr);
  if (std::fclose(f) != 0) return ErrnoError("close", path_, errno);
  return {};
}

Error TempFile::Commit(const std::string& dest, fs::perms mode) {
  if (file_) {
    if (Error err = Close()) return err;
  }
  std::error_code ec;
  fs::permissions(PathFromUTF8(path_), mode, fs::perm_options::replace, ec);
  if (ec) return Errorf("chmod {}: {}", path_, ec.message());
  ec = RenameReplacing(PathFromUTF8(path_), PathFromUTF8(dest));
  if (ec) return Errorf("rename {} {}: {}", path_, dest, ec.message());
  path_.clear();
  return {};
}

// --- downloads ---------------------------------------------------------------------------

mirror::Spec downloadSpec(const std::string& dest, const Artifact& art, const deploy::Network& net) {
  mirror::Spec spec{.Name = art.MirrorName(),
                    .SHA256 = art.SHA256,
                    .SumsURLs = mirror::SumsURLs(net, "fah"),
                    .FileURLs = mirror::FileURLs(net, "fah", art.MirrorName()),
                    .Dest = dest,
                    .MaxBytes = 0};
  spec.FileURLs.push_back(art.URL);
  return spec;
}

Error download(const Context& ctx, const mirror::Client& client, const std::string& dest, const Artifact& art) {
  auto resp = http::Do(ctx, http::Request{.url = art.URL,
                                          .timeout = kDirectDownloadTimeout,
                                          .max_body = static_cast<size_t>(maxArchiveBytes) + 1,
                                          .ca_file = client.CAFile});
  if (!resp) return Wrapf(resp.error(), "download fah-client: {}", resp.error());
  if (resp->status != 200) return Errorf("download fah-client: status {}", resp->status);
  if (resp->body_error) return Wrapf(resp->body_error, "download fah-client: {}", resp->body_error);
  auto tmp = TempFile::Create(PathToUTF8(PathFromUTF8(dest).parent_path()), "fah-download-");
  if (!tmp) return tmp.error();
  if (Error err = (*tmp)->Write(resp->body)) return err;
  if (Error err = (*tmp)->Close()) return err;
  if (static_cast<int64_t>(resp->body.size()) > maxArchiveBytes) {
    return Errorf("fah-client archive exceeds {} bytes", maxArchiveBytes);
  }
  if (digest::Sha256Hex(resp->body) != art.SHA256) return Error::New("fah-client checksum mismatch");
  return (*tmp)->Commit(dest, fs::perms(0644));
}

Error Install(const Context& ctx, const mirror::Client& client, const deploy::Network& net,
              const std::string& cachePath, const std::string& dest, const Artifact& art) {
  if (Error err = art.Validate(net.Pins.FAHClient)) return err;
  if (Error err = MkdirAll(PathFromUTF8(cachePath).parent_path(), fs::perms(0755))) return err;
  if (Error err = MkdirAll(PathFromUTF8(dest).parent_path(), fs::perms(0755))) return err;
  if (art.Official) {
    if (Error err = mirror::Download(ctx, client, downloadSpec(cachePath, art, net))) return err;
  } else if (!hashFile(cachePath, art.SHA256)) {
    if (Error err = download(ctx, client, cachePath, art)) return err;
  }
  if (!hashFile(cachePath, art.SHA256)) return Error::New("fah-client archive checksum mismatch");
  std::ifstream in(PathFromUTF8(cachePath), std::ios::binary);
  if (!in) {
    Error err = ErrnoError("open", cachePath, errno);
    return Wrapf(err, "extract fah-client: {}", err);
  }
  if (Error err = unpackBz2(ctx, in, dest)) return Wrapf(err, "extract fah-client: {}", err);
  return {};
}

// --- the archive ---------------------------------------------------------------------

namespace {

struct Source {
  std::istream* in;
  std::array<char, 64 * 1024> buf;
};

la_ssize_t readStream(archive*, void* data, const void** buf) {
  auto* src = static_cast<Source*>(data);
  src->in->read(src->buf.data(), src->buf.size());
  *buf = src->buf.data();
  return src->in->gcount();
}

bool isClientName(std::string_view path) {
  auto base = path.substr(path.find_last_of('/') == std::string_view::npos ? 0 : path.find_last_of('/') + 1);
  return base == "fah-client" || base == "fah-client.exe";
}

Error extractEntry(const Context& ctx, archive* a, archive_entry* e, const std::string& dest) {
  // Refused before a byte is read: holes cost the archive nothing, so an
  // entry may declare far more than any disk holds.
  int64_t size = archive_entry_size(e);
  if (size < 0 || size > maxArchiveBytes) return Errorf("fah-client binary exceeds {} bytes", maxArchiveBytes);
  auto tmp = TempFile::Create(PathToUTF8(PathFromUTF8(dest).parent_path()), "fah-client-");
  if (!tmp) return tmp.error();
  unpack::EntryData data(ctx, a, size);
  std::array<char, 64 * 1024> buf;
  for (;;) {
    auto n = data.Read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) break;
    if (Error err = (*tmp)->Write(std::string_view(buf.data(), *n))) return err;
  }
  return (*tmp)->Commit(dest, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
}

Error extractClient(const Context& ctx, std::istream& in, const std::string& dest) {
  unpack::ArchivePtr a(archive_read_new());
  archive_read_support_filter_bzip2(a.get());
  archive_read_support_format_tar(a.get());
  auto src = std::make_unique<Source>(Source{&in, {}});
  if (archive_read_open(a.get(), src.get(), nullptr, readStream, nullptr) != ARCHIVE_OK) {
    return unpack::ArchiveError(a.get());
  }
  for (;;) {
    if (Error err = ctx.Err()) return err;
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) return Error::New("fah-client binary not in archive");
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return unpack::ArchiveError(a.get());
    // Only regular files count: links, directories and devices are skipped.
    if (archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e) != nullptr) continue;
    const char* name = archive_entry_pathname(e);
    std::string_view path = name ? name : "";
    if (!isClientName(path)) continue;
    // The entry's own path is never used for the output, but an archive
    // that tries ".." is not trusted at all.
    if (path.find("..") != std::string_view::npos) return Error::New("fah-client archive path is not safe");
    return extractEntry(ctx, a.get(), e, dest);
  }
}

}  // namespace

Error unpackBz2(const Context& ctx, std::istream& in, const std::string& dest) {
  return unpack::Guarded("fah-client archive", [&] { return extractClient(ctx, in, dest); });
}

// --- config.xml --------------------------------------------------------------------------

std::string xmlAttr(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

Result<std::string> writeConfig(const std::string& dir, const std::string& user, int64_t team, int port,
                                bool paused) {
  if (Error err = MkdirAll(PathFromUTF8(dir), fs::perms(0755))) return Fail(err);
  std::string text = fmt::format(
      "<config>\n"
      "  <user v={}/>\n"
      "  <team v=\"{}\"/>\n"
      "  <cpus v=\"1\"/>\n"
      "  <on-idle v=\"false\"/>\n"
      "  <open-web-control v=\"false\"/>\n"
      "  <paused v=\"{}\"/>\n"
      "  <http-addresses v=\"127.0.0.1:{}\"/>\n"
      "  <allow v=\"127.0.0.1\"/>\n"
      "  <log v=\"log.txt\"/>\n"
      "  <log-to-screen v=\"false\"/>\n"
      "  <verbosity v=\"1\"/>\n"
      "</config>\n",
      xmlAttr(user), team, paused ? "true" : "false", port);
  std::string tmp = PathToUTF8(PathFromUTF8(dir) / "config.xml.tmp");
  std::string path = PathToUTF8(PathFromUTF8(dir) / "config.xml");
  {
    std::ofstream out(PathFromUTF8(tmp), std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) return Fail(Errorf("write {}: {}", tmp, std::strerror(errno)));
  }
  std::error_code ec;
  fs::permissions(PathFromUTF8(tmp), fs::perms(0644), fs::perm_options::replace, ec);
  ec = RenameReplacing(PathFromUTF8(tmp), PathFromUTF8(path));
  if (ec) return Fail(Errorf("rename {} {}: {}", tmp, path, ec.message()));
  return path;
}

}  // namespace zent::fah

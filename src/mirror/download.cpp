#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "digest/digest.h"
#include "tempfile/tempfile.h"
#include "mirror/mirror.h"
#include "mirror/session.h"

namespace zent::mirror {

const Error errChecksum = Error::New("checksum mismatch");
const Error errTooBig = Error::New("archive exceeds the size cap");
const Error errPinMismatch = Error::New("sha256sums pin mismatch");

namespace {

namespace fs = std::filesystem;
using detail::Head;
using detail::Receiver;
using detail::Session;
using tempfile::TempFile;

constexpr int64_t kDefaultMaxBytes = 64 << 20;
constexpr int64_t kSumsMaxBytes = 1 << 20;

// A transfer that failed after its first body byte: the only failure worth
// another attempt. It reads as its cause, which it carries.
struct BrokenTransfer {
  Error cause;
};

Error brokenTransfer(const Error& cause) {
  return Error::WithDetail(cause ? cause.Message() : std::string("transfer broke"), BrokenTransfer{cause});
}

bool transient(const Error& err) { return err.As<BrokenTransfer>() != nullptr; }

struct HTTPStatus {
  int code;
};

Error httpStatusError(int code) { return Error::WithDetail(fmt::format("status {}", code), HTTPStatus{code}); }

Error tooBig(int64_t max) { return Wrapf(errTooBig, "{}: {}", errTooBig, max); }

void logFallback(const std::string& url, const Error& err) {
  const std::string host = hostOf(url);
  log::Printf("this download failed, trying the next {0}: {1} / 這個位址下載失敗，改試下一個 {0}：{1}", host, err);
}

// Logs every tenth percent of a transfer with a known total.
class Meter {
 public:
  Meter(std::string name, int64_t total, int64_t have) : name_(std::move(name)), total_(total), have_(have) {
    if (total_ > 0 && have_ > 0) next_ = static_cast<int>(have_ * 100 / total_ / 10 * 10 + 10);
    if (next_ < 10) next_ = 10;
  }

  void add(int64_t n) {
    if (n <= 0) return;
    have_ += n;
    if (total_ <= 0) return;
    int pct = static_cast<int>(std::min<int64_t>(have_ * 100 / total_, 100));
    while (pct >= next_) {
      log::Printf("download {0}% ({1}) / 下載 {0}%（{1}）", next_, name_);
      next_ += 10;
    }
  }

 private:
  std::string name_;
  int64_t total_;
  int64_t have_;
  int next_ = 10;
};

// The size the whole file will have: the total of a Content-Range, else
// what came before plus the body's length; 0 when unknown.
int64_t totalSize(const Head& h, int64_t already) {
  if (h.status == 206) {
    size_t slash = h.contentRange.rfind('/');
    if (slash != std::string::npos) {
      std::string_view text = std::string_view(h.contentRange).substr(slash + 1);
      int64_t total = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), total);
      if (ec == std::errc() && end == text.data() + text.size() && total > 0) return total;
    }
    if (h.contentLength > 0) return already + h.contentLength;
    return 0;
  }
  return h.contentLength > 0 ? h.contentLength : 0;
}

// Up to four attempts; only a broken transfer is tried again, after the
// next wait. All of them together end at `whole`: a server that answers
// just fast enough for every other limit cannot hold the fetch for hours.
// The attempt runs on the Context it is given.
Error withAttempts(const Context& parent, const std::vector<Duration>& waits, const std::string& url, Duration whole,
                   const std::function<Error(const Context&)>& attempt) {
  auto [ctx, cancel] = WithTimeout(parent, whole);
  struct Cancel {
    CancelFunc& f;
    ~Cancel() { f(); }
  } cancelAtEnd{cancel};
  auto ended = [&]() -> Error {
    if (parent.Done()) return parent.Err();
    return Errorf("not complete within {} ({})", FormatDuration(whole), hostOf(url));
  };
  for (size_t i = 0;; ++i) {
    if (ctx.Done()) return ended();
    Error err = attempt(ctx);
    if (ctx.Done() && !parent.Done()) return err ? Errorf("{}: {}", ended(), err) : ended();
    if (!err) return {};
    if (!transient(err) || i >= waits.size() || ctx.Done()) return ctx.Done() ? ended() : err;
    const std::string wait = FormatDuration(waits[i]);
    log::Printf("download interrupted, retrying in {0} ({1}): {2} / 下載中斷，稍後重試 {0}（{1}）：{2}", wait,
                hostOf(url), err);
    if (!SleepCtx(ctx, waits[i])) return ended();
  }
}

Result<std::string> getText(const Context& ctx, Session& s, const std::string& url, int64_t max,
                            std::string_view what) {
  std::string body;
  const size_t limit = static_cast<size_t>(max) + 1;
  Receiver r{
      .head = [](const Head& h) -> Result<bool> {
        if (h.status != 200) return Fail(httpStatusError(h.status));
        return true;
      },
      .body = [&](std::string_view data) -> Result<bool> {
        body.append(data.substr(0, limit - body.size()));
        return body.size() < limit;
      },
  };
  if (Error err = s.Get(ctx, url, 0, r)) return Fail(body.empty() ? err : brokenTransfer(err));
  if (static_cast<int64_t>(body.size()) > max) return Fail(Errorf("{} exceeds {} bytes", what, max));
  return body;
}

Result<std::string> getTextRetry(const Context& ctx, Session& s, const Client& c, const std::string& url,
                                 int64_t max, std::string_view what = "SHA256SUMS") {
  std::string text;
  Error err = withAttempts(ctx, c.timing.RetryWaits, url, WholeLimit(c.timing, max), [&](const Context& in) -> Error {
    auto got = getText(in, s, url, max, what);
    if (!got) return got.error();
    text = std::move(*got);
    return {};
  });
  if (err) return Fail(err);
  return text;
}

// The checksum the mirrors agree on with the pin, or why there is none.
Error loadSums(const Context& ctx, Session& s, const Client& c, const Spec& spec, const std::string& want) {
  Error lastRead, pinMismatch;
  for (const auto& url : spec.SumsURLs) {
    auto text = getTextRetry(ctx, s, c, url, kSumsMaxBytes);
    if (ctx.Done()) return ctx.Err();
    Error err;
    if (!text) {
      err = text.error();
    } else if (auto sums = ParseSums(*text); !sums) {
      err = sums.error();
    } else if (auto it = sums->find(spec.Name); it == sums->end()) {
      err = Errorf("SHA256SUMS has no {}", spec.Name);
    } else if (it->second == want) {
      return {};
    } else {
      pinMismatch = Wrapf(errPinMismatch, "{} / {}: {}: {}", "SHA256SUMS does not match the pinned checksum",
                          "SHA256SUMS 和內建校驗碼不一致", spec.Name, errPinMismatch);
      logFallback(url, pinMismatch);
      continue;
    }
    logFallback(url, err);
    lastRead = err;
  }
  if (pinMismatch) return pinMismatch;
  if (!lastRead) lastRead = Error::New("no SHA256SUMS url");
  return Wrapf(lastRead, "{} / {}: {}", "could not read SHA256SUMS; not downloading", "讀不到 SHA256SUMS，先不下載",
               lastRead);
}

// The temporary file's content as written so far, hashed as it arrives so
// the finished file need not be read again. Any write it did not see (a
// restart from byte 0 resets it) makes the file be hashed from disk.
class StreamHash {
 public:
  void restart() {
    hasher_.emplace();
    hashed_ = 0;
  }
  void wrote(int64_t at, std::string_view data) {
    if (!hasher_ || at != hashed_) {
      hasher_.reset();
      return;
    }
    hasher_->Update(data);
    hashed_ += static_cast<int64_t>(data.size());
  }
  // The digest when it covers exactly `size` bytes; spends the hasher.
  std::optional<std::string> digestOf(int64_t size) {
    if (!hasher_ || hashed_ != size) return std::nullopt;
    std::string hex = digest::Hex(hasher_->Final());
    hasher_.reset();
    return hex;
  }

 private:
  std::optional<digest::Sha256Hasher> hasher_;
  int64_t hashed_ = 0;
};

// One GET of `url` into `file` from `offset`, which it advances.
Error transfer(const Context& ctx, Session& s, const std::string& url, TempFile& file, int64_t& offset, int64_t max,
               StreamHash& hash) {
  if (Error err = file.Seek(offset)) return err;
  std::optional<Meter> meter;
  int64_t copied = 0, limit = 0;
  Receiver r{
      .head = [&](const Head& h) -> Result<bool> {
        if (h.status == 416) return false;  // nothing more to send: the checksum decides
        if (offset > 0 && h.status == 200) {
          // The server ignored the range: start again from the first byte.
          offset = 0;
          if (Error err = file.Truncate()) return Fail(err);
          hash.restart();
        } else if (offset > 0 && h.status != 206) {
          return Fail(httpStatusError(h.status));
        } else if (offset == 0 && h.status != 200) {
          return Fail(httpStatusError(h.status));
        }
        meter.emplace(hostOf(url), totalSize(h, offset), offset);
        // One byte past the cap is read, so that too much is seen.
        limit = std::max<int64_t>(max - offset, 0) + 1;
        return true;
      },
      .body = [&](std::string_view data) -> Result<bool> {
        data = data.substr(0, static_cast<size_t>(limit - copied));
        if (Error err = file.Write(data)) return Fail(err);
        hash.wrote(offset + copied, data);
        copied += static_cast<int64_t>(data.size());
        meter->add(static_cast<int64_t>(data.size()));
        return copied < limit;
      },
  };
  Error err = s.Get(ctx, url, offset, r);
  offset += copied;
  if (offset > max) return tooBig(max);
  if (err) return copied > 0 ? brokenTransfer(err) : err;
  return {};
}

bool hashFile(const std::string& path, const std::string& want) {
  std::ifstream in(fs::path(reinterpret_cast<const char8_t*>(path.c_str())), std::ios::binary);
  if (!in) return false;
  digest::Sha256Hasher h;
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) h.Update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  if (in.bad()) return false;
  return digest::Hex(h.Final()) == want;
}

std::string dirOf(const std::string& dest) {
  fs::path dir = fs::path(reinterpret_cast<const char8_t*>(dest.c_str())).parent_path();
  auto u8 = dir.u8string();
  return dir.empty() ? std::string(".") : std::string(u8.begin(), u8.end());
}

// Every attempt of one URL into a fresh temporary file; the file replaces
// `dest` only once it hashes to `want`.
Error downloadOne(const Context& ctx, Session& s, const Client& c, const std::string& url, const std::string& dest,
                  int64_t max, const std::string& want) {
  auto file = TempFile::Create(dirOf(dest), "mirror-");
  if (!file) return file.error();
  int64_t offset = 0;
  StreamHash hash;
  hash.restart();
  Error err = withAttempts(ctx, c.timing.RetryWaits, url, WholeLimit(c.timing, max), [&](const Context& in) -> Error {
    if (Error e = transfer(in, s, url, *file, offset, max, hash)) return e;
    if (offset > max) return tooBig(max);
    auto streamed = hash.digestOf(offset);
    if (streamed ? *streamed == want : hashFile(file->Path(), want)) return {};
    offset = 0;
    hash.restart();
    if (Error e = file->Truncate()) return e;
    return errChecksum;
  });
  if (err) return err;  // the TempFile removes itself
  return file->Publish(dest);
}

}  // namespace

Duration WholeLimit(const Client::Timing& t, int64_t maxBytes) {
  if (t.WholeRate <= 0) return t.WholeBase;
  const int64_t bytes = std::max<int64_t>(maxBytes, 0);
  const Duration transfer = MulSat(bytes / t.WholeRate, std::chrono::seconds(1)) +
                            MulSat(bytes % t.WholeRate * 1000 / t.WholeRate, std::chrono::milliseconds(1));
  return transfer > Duration::max() - t.WholeBase ? Duration::max() : t.WholeBase + transfer;
}

Result<std::string> FetchText(const Context& ctx, const Client& client, const std::vector<std::string>& urls,
                              int64_t max, std::string_view what) {
  auto session = Session::New(client);
  if (!session) return Fail(session.error());
  Error last = Error::New("no url");
  for (const auto& url : urls) {
    auto text = getTextRetry(ctx, **session, client, url, max, what);
    if (text) return text;
    if (ctx.Done()) return Fail(ctx.Err());
    logFallback(url, text.error());
    last = text.error();
  }
  return Fail(Wrapf(last, "read {}: {}", what, last));
}

Error Download(const Context& ctx, const Client& client, const Spec& spec) {
  const std::string want = ToLowerASCII(TrimSpace(spec.SHA256));
  if (spec.Name.empty() || want.size() != 64 || spec.Dest.empty() || spec.FileURLs.empty()) {
    return Error::New("incomplete download spec");
  }
  const int64_t max = spec.MaxBytes > 0 ? spec.MaxBytes : kDefaultMaxBytes;

  auto session = Session::New(client);
  if (!session) return session.error();

  if (Error err = MkdirAll(fs::path(reinterpret_cast<const char8_t*>(dirOf(spec.Dest).c_str())),
                           fs::perms(0755))) {
    return err;
  }

  if (Error err = loadSums(ctx, **session, client, spec, want)) {
    if (ctx.Done()) return ctx.Err();
    if (Is(err, errPinMismatch)) return err;
    if (hashFile(spec.Dest, want)) {
      log::Printf("{} / {} ({})", "SHA256SUMS is unreachable; using the copy already checked",
                  "讀不到 SHA256SUMS，沿用已核對過的檔案", spec.Name);
      return {};
    }
    return err;
  }

  if (hashFile(spec.Dest, want)) return {};

  Error last;
  for (const auto& url : spec.FileURLs) {
    Error err = downloadOne(ctx, **session, client, url, spec.Dest, max, want);
    if (!err) {
      log::Printf("downloaded and checked against SHA256SUMS {0} ({1}) / 已下載並核對 SHA256SUMS {0}（{1}）",
                  hostOf(url), spec.Name);
      return {};
    }
    if (ctx.Done()) return ctx.Err();
    logFallback(url, err);
    last = err;
  }
  if (!last) last = Error::New("no url");
  return Wrapf(last, "{} / {}: {}", "every download failed the SHA256SUMS check", "所有下載都未通過 SHA256SUMS 核對",
               last);
}

}  // namespace zent::mirror

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "instance/instance.h"

namespace zent::instance {

namespace {

// The directory of the last Acquire: where SignalFirst and WatchActivate
// find the FIFO.
struct Place {
  std::mutex mu;
  std::string dir;
  std::string card;
};
Place& place() {
  static Place* p = new Place;
  return *p;
}

// "Local\" belongs to the Windows object namespace only.
std::string lockPath(const std::string& dir, std::string_view card) {
  return dir + "/" + MutexName(currentUserSID(), card).substr(6) + ".lock";
}

std::string fifoPath(const std::string& dir, std::string_view card) {
  return dir + "/" + EventName(currentUserSID(), card).substr(6);
}

std::string fifoPath() {
  std::lock_guard lock(place().mu);
  return fifoPath(place().dir, place().card);
}

// True when `fd` is what we expect to find there and this user's own: in the
// shared temporary directory another user could have put something in place.
bool ownedBy(int fd, mode_t type) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == type && st.st_uid == ::geteuid();
}

struct flock wholeFile(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  return fl;
}

// Creates or opens the FIFO: for reading (the watcher) or writing (a later
// start). -1 when it cannot be opened; for writing also when nobody reads.
int openEvent(int flags) {
  std::string path = fifoPath();
  if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) return -1;
  int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  if (!ownedBy(fd, S_IFIFO)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string currentUserSID() { return std::to_string(::getuid()); }

Result<Lock> Acquire(const std::string& dir, std::string_view card) {
  {
    std::lock_guard lock(place().mu);
    place().dir = dir;
    place().card = card;
  }
  if (Error err = MkdirAll(dir, std::filesystem::perms::owner_all)) return Fail(err);
  std::string path = lockPath(dir, card);
  // Close-on-exec: a child that outlives the worker must not hold the lock.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // Another user's file of the same name: as with another user's mutex.
    if (errno == EACCES || errno == EPERM) return Fail(ErrAlreadyRunning);
    return Fail(ErrnoError("open", path, errno));
  }
  if (!ownedBy(fd, S_IFREG)) {
    ::close(fd);
    return Fail(ErrAlreadyRunning);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Fail(ErrAlreadyRunning);
    return Fail(ErrnoError("flock", path, err));
  }
  // The same file also carries a record lock of this open file: Held can
  // test for it through the file itself, which no process namespace or
  // file system hides, where /proc/locks lists only the locks of the
  // reader's own PID namespace and names the file by a device number that
  // some file systems (btrfs) give differently to stat. A kernel without
  // such locks leaves /proc/locks alone to tell.
  struct flock record = wholeFile(F_WRLCK);
  if (::fcntl(fd, F_OFD_SETLK, &record) != 0 && (errno == EAGAIN || errno == EACCES)) {
    ::close(fd);
    return Fail(ErrAlreadyRunning);
  }
  return Lock([fd] { ::close(fd); });
}

namespace {

// Whether one line of /proc/locks is a granted flock on device
// `major:minor` (hexadecimal there) and inode `ino`:
//   "1: FLOCK  ADVISORY  WRITE 4711 08:01:1234567 0 EOF"
// A waiter's line ("1: -> FLOCK ...") holds nothing.
bool holdsFlock(const std::string& line, unsigned major, unsigned minor, ino_t ino) {
  std::istringstream in(line);
  std::string id, kind, advisory, access, pid, where;
  if (!(in >> id >> kind >> advisory >> access >> pid >> where) || kind != "FLOCK") return false;
  unsigned maj = 0, min = 0;
  unsigned long long inode = 0;
  if (std::sscanf(where.c_str(), "%x:%x:%llu", &maj, &min, &inode) != 3) return false;
  return maj == major && min == minor && inode == ino;
}

// Whether a worker's record lock is on the file: a test that takes nothing.
// Opened without waiting, so that a FIFO in the lock's place cannot hold
// the look up.
bool recordLocked(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct flock probe = wholeFile(F_WRLCK);
  const bool locked = ownedBy(fd, S_IFREG) && ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  ::close(fd);
  return locked;
}

}  // namespace

Result<bool> Held(const std::string& dir, std::string_view card) {
  std::string path = lockPath(dir, card);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Fail(ErrnoError("stat", path, errno));
  }
  if (recordLocked(path)) return true;
  // A worker of a release that took the flock alone.
  std::ifstream locks("/proc/locks");
  if (!locks) return Fail(Errorf("read /proc/locks: cannot open"));
  for (std::string line; std::getline(locks, line);) {
    if (holdsFlock(line, ::major(st.st_dev), ::minor(st.st_dev), st.st_ino)) return true;
  }
  return false;
}

namespace {

// The abstract address of a card's lock: a NUL, then the name.
socklen_t cardAddress(std::string_view key, sockaddr_un& addr) {
  const std::string name = "zent-gpu-worker-card-" + std::string(key);
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  const size_t n = std::min(name.size(), sizeof addr.sun_path - 1);
  std::memcpy(addr.sun_path + 1, name.data(), n);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

std::string userName(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_name != nullptr) {
    return found->pw_name;
  }
  return "uid " + std::to_string(uid);
}

// Who listens at the card's address, as the kernel recorded it when the
// holder began to listen.
CardHeld cardHolder(const sockaddr_un& addr, socklen_t len) {
  CardHeld who;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return who;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
    struct ucred cred {};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0) {
      who.pid = cred.pid;
      who.user = userName(cred.uid);
    }
  }
  ::close(fd);
  return who;
}

}  // namespace

Result<Lock> AcquireCard(std::string_view key) {
  sockaddr_un addr{};
  const socklen_t len = cardAddress(key, addr);
  // Close-on-exec: a child that outlives the worker must not hold the card.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrnoError("card lock: socket", errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    const int e = errno;
    ::close(fd);
    if (e != EADDRINUSE) return Fail(ErrnoError("card lock: bind", e));
    CardHeld who = cardHolder(addr, len);
    std::string text = "another worker";
    if (!who.user.empty()) {
      text = who.pid > 0 ? fmt::format("process {} of user {}", who.pid, who.user)
                         : fmt::format("a process of user {}", who.user);
    }
    return Fail(Error::WithDetail(text, who));
  }
  if (::listen(fd, 16) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(ErrnoError("card lock: listen", e));
  }
  // A start that finds the card taken connects to learn who holds it; each
  // such connection is taken and closed at once, so they never fill the
  // queue. The thread ends when the lock is given back.
  std::thread([fd] {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        ::close(c);
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    ::close(fd);
  }).detach();
  // Shutting the listener down wakes the thread's accept, which then
  // closes it: the name is free from that moment.
  return Lock([fd] { ::shutdown(fd, SHUT_RDWR); });
}

void SignalFirst() {
  int fd = openEvent(O_WRONLY);
  if (fd < 0) return;
  char b = requestByte(Request::Show);
  (void)!::write(fd, &b, 1);
  ::close(fd);
}

Error Send(Request r, const std::string& dir, std::string_view card) {
  std::string path = fifoPath(dir, card);
  // Only an existing FIFO with a reader: opening for writing without one
  // fails (ENXIO) rather than waiting, and a missing one means no worker.
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENXIO) return Error::New("no worker is watching for requests");
    return ErrnoError("open", path, errno);
  }
  if (!ownedBy(fd, S_IFIFO)) {
    ::close(fd);
    return Errorf("{} is not this user's FIFO", path);
  }
  char b = requestByte(r);
  ssize_t n = ::write(fd, &b, 1);
  int err = errno;
  ::close(fd);
  if (n != 1) return ErrnoError("write", path, err);
  return {};
}

void WatchActivate() {
  // Open for reading and writing: the FIFO then never reports its end when
  // a later start closes its side, and the open does not wait for a writer.
  int fd = openEvent(O_RDWR);
  if (fd < 0) return;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::thread([fd] {
    // Stop signals are for the threads that handle them.
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    char buf[64];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      // Requests that arrived together make one of each kind. A byte no
      // request uses came from an older start, for which every byte was a
      // show.
      bool show = false, retry = false;
      for (ssize_t i = 0; i < n; ++i) {
        auto r = byteRequest(buf[i]);
        (r == Request::Retry ? retry : show) = true;
      }
      if (retry) fire(Request::Retry);
      if (show) fire(Request::Show);
    }
  }).detach();
}

}  // namespace zent::instance

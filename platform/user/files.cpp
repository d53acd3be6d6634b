/*
 * Reads and replaces whole files through POSIX calls, reporting failures as error codes, -1 or
 * false. WriteFileAtomic runs in a fixed order: resolve the target, fill a temporary file beside
 * it, sync, close, rename, then sync the folder. Before its create, write, sync and rename steps
 * it asks injected() whether a test has armed a failure in g_failStep and g_failError.
 * ReadOnlyFile owns one descriptor, so Size and ReadAt need a successful Open first.
 */
#include "platform/user/files.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace plat {
namespace {

test::WriteStep g_failStep = test::WriteStep::Create;
int g_failError = 0;  // 0: no failure armed

// Takes the armed failure for this step, if any.
int injected(test::WriteStep step) {
  // An armed failure is used up by the first matching step and stays armed while other steps pass.
  if (g_failError == 0 || g_failStep != step) return 0;
  const int e = g_failError;
  g_failError = 0;
  return e;
}

// Keeps a failed call from being reported as 0, which callers of WriteFileAtomic read as success.
int errOr(int fallback) { return errno != 0 ? errno : fallback; }

bool writeAll(int fd, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write that takes nothing would loop here forever, so it counts as a full disk.
    if (w == 0) {
      errno = ENOSPC;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

mode_t currentUmask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::int64_t ReadFileHead(const std::string& path, void* buffer, std::size_t n, int* error) {
  if (error) *error = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = errno;
    return -1;
  }
  auto* p = static_cast<unsigned char*>(buffer);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Taken before close(), which may change errno.
      if (error) *error = errno;
      ::close(fd);
      return -1;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  return static_cast<std::int64_t>(got);
}

int WriteFileAtomic(const std::string& path, const void* data, std::size_t n) {
  if (path.empty()) return ENOENT;
  std::string target = path;
  struct stat lst;
  // rename() would replace the link itself, so the file behind it becomes the target.
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  struct stat old;
  const bool hadOld = ::stat(target.c_str(), &old) == 0;
  if (hadOld && S_ISDIR(old.st_mode)) return EISDIR;

  const std::size_t slash = target.find_last_of('/');
  const std::string dir = folderOf(target);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // The temporary shares the target's folder because rename() cannot cross file systems: "/a/b"
  // gives "/a/.b.XXXXXX", a bare "b" gives ".b.XXXXXX".
  std::string tmpl = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + "." + base +
                     ".XXXXXX";
  std::vector<char> tmp(tmpl.begin(), tmpl.end());
  tmp.push_back('\0');

  if (int e = injected(test::WriteStep::Create)) return e;
  errno = 0;
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return errOr(EIO);
  // For failures while fd is open; the later steps unlink by themselves, since the descriptor is
  // already closed.
  const auto fail = [&](int e) {
    ::close(fd);
    ::unlink(tmp.data());
    return e;
  };

  // mkostemp() creates the file with mode 0600, so the bits are set explicitly; a new file under
  // umask 022 gets 0644.
  const mode_t mode = hadOld ? (old.st_mode & 07777) : (0666 & ~currentUmask());
  if (::fchmod(fd, mode) != 0) return fail(errOr(EIO));
  if (hadOld && ::geteuid() == 0) {
    // Root rewriting someone's file leaves it theirs.
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) return fail(errOr(EIO));
  }
  if (int e = injected(test::WriteStep::Write)) return fail(e);
  errno = 0;
  if (!writeAll(fd, static_cast<const unsigned char*>(data), n)) return fail(errOr(EIO));
  if (int e = injected(test::WriteStep::Sync)) return fail(e);
  // The data must be on disk before the rename, or a crash could leave the name on incomplete
  // content.
  if (::fsync(fd) != 0) return fail(errOr(EIO));
  if (::close(fd) != 0) {
    const int e = errOr(EIO);
    ::unlink(tmp.data());
    return e;
  }
  if (int e = injected(test::WriteStep::Rename)) {
    ::unlink(tmp.data());
    return e;
  }
  if (::rename(tmp.data(), target.c_str()) != 0) {
    const int e = errOr(EIO);
    ::unlink(tmp.data());
    return e;
  }
  // The rename itself reaches the disk with the folder's entry.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Errors are ignored from here on: the new content is already under the name, so a failure code
  // would mislead the caller.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return 0;
}

std::int64_t FileSizeOf(const std::string& path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

bool PathExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool IsReadOnlyFile(const std::string& path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  return (st.st_mode & S_IWUSR) == 0;
}

std::string SystemErrorText(int code) {
  // strerror_l() would make up a text for an unknown code, so those are sorted out first.
  if (code == 0 || ::strerrorname_np(code) == nullptr) return {};
  // Messages of the user's language, converted to UTF-8 whatever the locale's own character set.
  locale_t loc = ::newlocale(LC_ALL_MASK, "", nullptr);
  if (loc == nullptr) loc = ::newlocale(LC_ALL_MASK, "C", nullptr);
  if (loc != nullptr) {
    // On success newlocale() takes over loc, on failure loc stays valid; either way one locale is
    // left to free.
    if (locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", loc)) loc = utf8;
  }
  std::string text = loc != nullptr ? ::strerror_l(code, loc) : ::strerrordesc_np(code);
  if (loc != nullptr) ::freelocale(loc);
  return text;
}

bool ReadOnlyFile::Open(const std::string& path, int* error) {
  // A reused object drops its old file first, even when the new open fails.
  Close();
  if (error) *error = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = errno;
    return false;
  }
  struct stat st;
  int e = 0;
  // open() accepts a folder for reading, so the type is checked here.
  if (::fstat(fd, &st) != 0) e = errno;
  else if (S_ISDIR(st.st_mode)) e = EISDIR;
  if (e != 0) {
    if (error) *error = e;
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void ReadOnlyFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::uint64_t ReadOnlyFile::Size() const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

bool ReadOnlyFile::ReadAt(std::uint64_t offset, void* buffer, std::size_t n) {
  if (fd_ < 0 || offset > static_cast<std::uint64_t>(LLONG_MAX)) return false;
  auto* p = static_cast<unsigned char*>(buffer);
  std::size_t got = 0;
  while (got < n) {
    // pread() leaves the file position alone, so reads don't depend on each other's order.
    const ssize_t r = ::pread(fd_, p + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The file ended early; the buffer may already be partly filled.
    if (r == 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

namespace test {
void FailNextAtomicWrite(WriteStep step, int error) {
  g_failStep = step;
  g_failError = error;
}
}  // namespace test

}  // namespace plat

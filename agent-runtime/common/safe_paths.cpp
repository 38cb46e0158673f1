#include "agent-runtime/common/safe_paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace veko::helper {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (_fd >= 0) ::close(_fd);
    _fd = other._fd;
    other._fd = -1;
  }
  return *this;
}

Fd::~Fd() {
  if (_fd >= 0) ::close(_fd);
}

QStringList relativeSegments(const QString& path) {
  if (path.startsWith(QLatin1Char('/')) || path.contains(QChar(0))) throw HelperFailure{QStringLiteral("path_denied")};
  QStringList out;
  for (const QString& segment : path.split(QLatin1Char('/'))) {
    if (segment.isEmpty() || segment == QLatin1String(".")) continue;
    if (segment == QLatin1String("..")) throw HelperFailure{QStringLiteral("path_denied")};
    out << segment;
  }
  return out;
}

QString resolvedRoot(const QString& path) {
  char buffer[PATH_MAX];
  if (::realpath(QFile::encodeName(path).constData(), buffer)) return QFile::decodeName(buffer);
  return QDir::cleanPath(path);
}

bool within(const QString& path, const QString& root) {
  if (root == QLatin1String("/")) return path.startsWith(QLatin1Char('/'));
  return path == root || path.startsWith(root + QLatin1Char('/'));
}

bool deniedBy(const QString& path, const QStringList& deniedRoots) {
  for (const QString& root : deniedRoots) {
    if (!root.isEmpty() && within(path, root)) return true;
  }
  return false;
}

QString fdPath(int fd) {
  char buffer[PATH_MAX];
  const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
  const ssize_t n = ::readlink(link.constData(), buffer, sizeof buffer - 1);
  if (n <= 0) throw HelperFailure{QStringLiteral("path_denied")};
  return QFile::decodeName(QByteArray(buffer, int(n)));
}

Fd openRoot(const QString& root, const QStringList& deniedRoots) {
  if (!root.startsWith(QLatin1Char('/'))) throw HelperFailure{QStringLiteral("path_denied")};
  Fd fd(::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    throw HelperFailure{errno == ENOENT ? QStringLiteral("file_unavailable") : QStringLiteral("path_denied")};
  }
  if (deniedBy(fdPath(fd.get()), deniedRoots)) throw HelperFailure{QStringLiteral("path_denied")};
  return fd;
}

Fd openFolder(int rootFd, const QStringList& segments, const QStringList& deniedRoots, bool create) {
  Fd current(::dup(rootFd));
  for (const QString& segment : segments) {
    const QByteArray name = QFile::encodeName(segment);
    int next = ::openat(current.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(current.get(), name.constData(), 0755) != 0 && errno != EEXIST)
        throw HelperFailure{QStringLiteral("write_failed")};
      next = ::openat(current.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      throw HelperFailure{errno == ENOENT ? QStringLiteral("file_unavailable") : QStringLiteral("path_denied")};
    }
    current = Fd(next);
    if (deniedBy(fdPath(current.get()), deniedRoots)) throw HelperFailure{QStringLiteral("path_denied")};
  }
  return current;
}

QByteArray sha256Hex(const QByteArray& bytes) {
  return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

QByteArray readAll(int fd, qint64 limit) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) throw HelperFailure{QStringLiteral("not_a_file")};
  if (info.st_size > limit) throw HelperFailure{QStringLiteral("file_too_large")};
  QByteArray out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw HelperFailure{QStringLiteral("read_failed")};
    }
    if (n == 0) break;
    out.append(buffer, int(n));
    if (out.size() > limit) throw HelperFailure{QStringLiteral("file_too_large")};
  }
  return out;
}

}  // namespace veko::helper

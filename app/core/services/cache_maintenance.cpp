#include "app/core/services/cache_maintenance.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFile>
#include <QtConcurrent/QtConcurrentRun>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "app/platform/clock.h"

namespace veko {

namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

qint64 modifiedNs(const struct stat& st) { return qint64(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec; }

// The folder's resolved path when it exists and is itself a folder, not a link; else empty. What lies
// above it may be a link.
QString resolvedRoot(const QString& root) {
  const QByteArray absolute = QFile::encodeName(QDir::cleanPath(QDir(root).absolutePath()));
  struct stat st {};
  if (::lstat(absolute.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  char resolved[PATH_MAX];
  if (::realpath(absolute.constData(), resolved) == nullptr) return {};
  return QFile::decodeName(resolved);
}

int openFolder(const QString& path) {
  return ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

struct Walk {
  qint64 cutoffNs;
  QList<CacheEntry> entries;
};

// Lists `dirFd` (whose path is `path`) and its sub-folders; false once the limit is reached.
bool walk(int dirFd, const QString& path, Walk& state) {
  const int listFd = ::dup(dirFd);
  if (listFd < 0) throw std::runtime_error("cannot read cache folder: " + std::string(std::strerror(errno)));
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    ::close(listFd);
    throw std::runtime_error("cannot read cache folder: " + std::string(std::strerror(errno)));
  }
  struct Closer {
    DIR* dir;
    ~Closer() { ::closedir(dir); }
  } closer{dir};
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) throw std::runtime_error("cannot read cache folder: " + std::string(std::strerror(errno)));
      return true;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    const QString child = path + QLatin1Char('/') + QFile::decodeName(name);
    if (S_ISDIR(st.st_mode)) {
      Fd sub(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.fd < 0) continue;  // replaced by a link or removed since it was read
      if (!walk(sub.fd, child, state)) return false;
    } else if (S_ISREG(st.st_mode) && modifiedNs(st) < state.cutoffNs) {
      state.entries.append({child, qint64(st.st_size), modifiedNs(st)});
      if (state.entries.size() >= CacheMaintenance::kPreviewLimit) return false;
    }
  }
}

QList<CacheEntry> list(const QString& root, qint64 cutoffNs) {
  const QString base = resolvedRoot(root);
  if (base.isEmpty()) return {};
  Fd rootFd(openFolder(base));
  if (rootFd.fd < 0) return {};
  Walk state{cutoffNs, {}};
  walk(rootFd.fd, base, state);
  return state.entries;
}

// Deletes one entry when it is still the listed, stale, regular file; its size, or 0.
qint64 removeOne(int rootFd, const QString& base, const CacheEntry& entry, qint64 cutoffNs) {
  const QString prefix = base + QLatin1Char('/');
  if (!entry.path.startsWith(prefix)) return 0;  // case-sensitive: a case twin is another folder
  const QStringList parts = entry.path.mid(prefix.size()).split(QLatin1Char('/'));
  for (const QString& part : parts) {
    if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")) return 0;
  }
  // Step down folder by folder; a link anywhere on the way stops it.
  std::unique_ptr<Fd> current;
  int dirFd = rootFd;
  for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
    auto next = std::make_unique<Fd>(
        ::openat(dirFd, QFile::encodeName(parts[i]).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next->fd < 0) return 0;
    current = std::move(next);
    dirFd = current->fd;
  }
  const QByteArray name = QFile::encodeName(parts.last());
  struct stat st {};
  if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return 0;
  if (qint64(st.st_size) != entry.size || modifiedNs(st) != entry.modifiedNs) return 0;
  if (modifiedNs(st) >= cutoffNs) return 0;
  // Removes the name in this very folder: had a link taken the file's place, only the link would go.
  if (::unlinkat(dirFd, name.constData(), 0) != 0) return 0;
  return entry.size;
}

qint64 removeAll(const QString& root, const QList<CacheEntry>& entries, qint64 cutoffNs) {
  const QString base = resolvedRoot(root);
  if (base.isEmpty()) return 0;
  Fd rootFd(openFolder(base));
  if (rootFd.fd < 0) return 0;
  qint64 freed = 0;
  for (const CacheEntry& entry : entries) freed += removeOne(rootFd.fd, base, entry, cutoffNs);
  return freed;
}

}  // namespace

CacheMaintenance::CacheMaintenance(QString root, Clock* clock)
    : _root(std::move(root)), _clock(clock ? clock : &Clock::system()) {}

QCoro::Task<QList<CacheEntry>> CacheMaintenance::preview() const {
  const qint64 cutoffNs = (_clock->now().toMSecsSinceEpoch() - kMaxAgeSeconds * 1000) * 1'000'000;
  const QString root = _root;
  auto listing = QtConcurrent::run([root, cutoffNs] { return list(root, cutoffNs); });
  co_return co_await listing;
}

QCoro::Task<qint64> CacheMaintenance::remove(QList<CacheEntry> entries) const {
  const qint64 cutoffNs = (_clock->now().toMSecsSinceEpoch() - kMaxAgeSeconds * 1000) * 1'000'000;
  const QString root = _root;
  auto removing =
      QtConcurrent::run([root, entries = std::move(entries), cutoffNs] { return removeAll(root, entries, cutoffNs); });
  co_return co_await removing;
}

}  // namespace veko

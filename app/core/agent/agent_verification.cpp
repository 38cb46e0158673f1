#include "app/core/agent/agent_verification.h"

#include <QCoro/QCoroFuture>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QtConcurrent/QtConcurrentRun>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace veko {

const QStringList& agentSnapshotExcludedFolders() {
  static const QStringList folders = {QStringLiteral(".git"),         QStringLiteral(".dart_tool"),
                                      QStringLiteral("node_modules"), QStringLiteral("build"),
                                      QStringLiteral("dist"),         QStringLiteral(".gradle"),
                                      QStringLiteral(".venv"),        QStringLiteral("__pycache__"),
                                      QStringLiteral("coverage"),     QStringLiteral(".next")};
  return folders;
}

namespace {

struct SnapshotFailed {};

struct Walk {
  QStringList denied;
  QStringList entries;
  qint64 count = 0;
  qint64 bytes = 0;
  bool protectedSkipped = false;
};

QString normalized(QString path) {
  while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) path.chop(1);
  return path;
}

// An owned descriptor of the walk.
class WalkFd {
 public:
  explicit WalkFd(int fd) : _fd(fd) {}
  WalkFd(const WalkFd&) = delete;
  WalkFd& operator=(const WalkFd&) = delete;
  ~WalkFd() {
    if (_fd >= 0) ::close(_fd);
  }
  int get() const { return _fd; }

 private:
  int _fd;
};

bool sameObject(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Walks the folder open at `dirFd` (whose path is `folder`). Every name is looked at and opened below
// that descriptor without following links, and opened without blocking: a name swapped meanwhile for a
// link, a FIFO or a device is never followed or waited on; what was opened must be the very file or
// folder that was looked at, or the snapshot is incomplete.
void walk(Walk& state, int dirFd, const QString& folder, const QString& prefix) {
  DIR* stream = ::fdopendir(::dup(dirFd));
  if (!stream) throw SnapshotFailed{};
  QList<QByteArray> names;
  errno = 0;
  while (dirent* entry = ::readdir(stream)) {
    const QByteArray raw(entry->d_name);
    if (raw != "." && raw != "..") names << raw;
  }
  const bool failed = errno != 0;
  ::closedir(stream);
  if (failed) throw SnapshotFailed{};
  for (const QByteArray& raw : std::as_const(names)) {
    const QString name = QFile::decodeName(raw);
    const QString absolute = normalized(folder + QLatin1Char('/') + name);
    bool skip = false;
    for (const QString& root : std::as_const(state.denied)) {
      if (absolute == root || absolute.startsWith(root + QLatin1Char('/'))) skip = true;
    }
    if (skip) {
      state.protectedSkipped = true;
      continue;
    }
    if (++state.count > kSnapshotEntryLimit) throw SnapshotFailed{};
    const QString relative = prefix + name;
    struct stat info {};
    if (::fstatat(dirFd, raw.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) throw SnapshotFailed{};
    if (S_ISDIR(info.st_mode)) {
      if (agentSnapshotExcludedFolders().contains(name.toLower())) continue;
      WalkFd child(::openat(dirFd, raw.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat opened {};
      if (child.get() < 0 || ::fstat(child.get(), &opened) != 0 || !sameObject(opened, info)) throw SnapshotFailed{};
      walk(state, child.get(), absolute, relative + QLatin1Char('/'));
    } else if (S_ISLNK(info.st_mode)) {
      // The target as the link stores it, not resolved.
      char target[4096];
      const ssize_t n = ::readlinkat(dirFd, raw.constData(), target, sizeof target);
      if (n < 0) throw SnapshotFailed{};
      state.entries << QStringLiteral("link:") + relative + QLatin1Char(':') +
                           QFile::decodeName(QByteArray(target, int(n)));
    } else if (S_ISREG(info.st_mode)) {
      state.bytes += info.st_size;
      if (state.bytes > kSnapshotByteLimit) throw SnapshotFailed{};
      WalkFd file(::openat(dirFd, raw.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat opened {};
      if (file.get() < 0 || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || !sameObject(opened, info))
        throw SnapshotFailed{};
      QCryptographicHash hash(QCryptographicHash::Sha256);
      qint64 read = 0;
      char buffer[65536];
      for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw SnapshotFailed{};
        if (n == 0) break;
        read += n;
        if (read > info.st_size) throw SnapshotFailed{};
        hash.addData(QByteArrayView(buffer, n));
      }
      struct stat after {};
      if (::fstat(file.get(), &after) != 0 || after.st_size != info.st_size ||
          after.st_mtim.tv_sec != info.st_mtim.tv_sec || after.st_mtim.tv_nsec != info.st_mtim.tv_nsec ||
          read != info.st_size)
        throw SnapshotFailed{};
      state.entries << QStringLiteral("file:") + relative + QLatin1Char(':') +
                           QString::fromLatin1(hash.result().toHex());
    }
  }
}

}  // namespace

QJsonObject agentSourceSnapshot(const QString& root, const QStringList& deniedRoots) {
  const QJsonArray excluded = QJsonArray::fromStringList(agentSnapshotExcludedFolders());
  Walk state;
  for (const QString& denied : deniedRoots) {
    if (denied.isEmpty()) continue;
    state.denied << normalized(denied);
    const QString canonical = QFileInfo(denied).canonicalFilePath();
    if (!canonical.isEmpty()) state.denied << normalized(canonical);
  }
  try {
    const QString top = normalized(root);
    WalkFd rootFd(::open(QFile::encodeName(top).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (rootFd.get() < 0) throw SnapshotFailed{};
    walk(state, rootFd.get(), top, QString());
  } catch (const SnapshotFailed&) {
    return {{QStringLiteral("complete"), false},
            {QStringLiteral("error"), QStringLiteral("source_snapshot_unavailable")},
            {QStringLiteral("excludedDirectories"), excluded}};
  }
  std::sort(state.entries.begin(), state.entries.end());  // QString compares UTF-16 code units
  const QByteArray json = QJsonDocument(QJsonArray::fromStringList(state.entries)).toJson(QJsonDocument::Compact);
  return {{QStringLiteral("sha256"),
           QString::fromLatin1(QCryptographicHash::hash(json, QCryptographicHash::Sha256).toHex())},
          {QStringLiteral("files"), state.count},
          {QStringLiteral("bytes"), state.bytes},
          {QStringLiteral("complete"), true},
          {QStringLiteral("excludedDirectories"), excluded},
          {QStringLiteral("protectedContentExcluded"), state.protectedSkipped}};
}

QCoro::Task<QJsonObject> agentSourceSnapshotOffThread(QString root, QStringList deniedRoots) {
  // Named first: a closure built inside the co_await expression is destroyed twice by g++ 12.
  const auto work = [root, deniedRoots] { return agentSourceSnapshot(root, deniedRoots); };
  QFuture<QJsonObject> future = QtConcurrent::run(work);
  co_return co_await future;
}

std::optional<std::pair<QString, qint64>> agentReviewReference(const QJsonValue& value) {
  if (!value.isString()) return std::nullopt;
  static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("(.+):([1-9][0-9]*)")),
                                          QRegularExpression::DotMatchesEverythingOption);
  const auto match = pattern.match(value.toString());
  if (!match.hasMatch()) return std::nullopt;
  const QString path = match.captured(1);
  bool ok = false;
  const qint64 line = match.captured(2).toLongLong(&ok);
  if (!ok || path.startsWith(QLatin1Char('/')) || path.contains(QLatin1Char('\\')) || path.contains(QChar(0)) ||
      (path.size() > 1 && path.at(1) == QLatin1Char(':')))
    return std::nullopt;
  for (const QString& segment : path.split(QLatin1Char('/'))) {
    if (segment == QLatin1String("..") || segment == QLatin1String(".veko-attachments") ||
        agentSnapshotExcludedFolders().contains(segment.toLower()))
      return std::nullopt;
  }
  return std::make_pair(path, line);
}

}  // namespace veko

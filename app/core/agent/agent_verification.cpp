#include "app/core/agent/agent_verification.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <sys/stat.h>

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

bool statOf(const QByteArray& path, struct stat& info) { return ::lstat(path.constData(), &info) == 0; }

void walk(Walk& state, const QString& folder, const QString& prefix) {
  QDir dir(folder);
  if (!dir.exists()) throw SnapshotFailed{};
  const QStringList names =
      dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
  if (!QFileInfo(folder).isReadable()) throw SnapshotFailed{};
  for (const QString& name : names) {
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
    const QByteArray encoded = QFile::encodeName(absolute);
    struct stat info {};
    if (!statOf(encoded, info)) throw SnapshotFailed{};
    if (S_ISDIR(info.st_mode)) {
      if (!agentSnapshotExcludedFolders().contains(name.toLower())) walk(state, absolute, relative + QLatin1Char('/'));
    } else if (S_ISLNK(info.st_mode)) {
      // The target as the link stores it, not resolved.
      char target[4096];
      const ssize_t n = ::readlink(encoded.constData(), target, sizeof target);
      if (n < 0) throw SnapshotFailed{};
      state.entries << QStringLiteral("link:") + relative + QLatin1Char(':') +
                           QFile::decodeName(QByteArray(target, int(n)));
    } else if (S_ISREG(info.st_mode)) {
      state.bytes += info.st_size;
      if (state.bytes > kSnapshotByteLimit) throw SnapshotFailed{};
      QFile file(absolute);
      QCryptographicHash hash(QCryptographicHash::Sha256);
      if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file)) throw SnapshotFailed{};
      struct stat after {};
      if (!statOf(encoded, after) || after.st_size != info.st_size || after.st_mtim.tv_sec != info.st_mtim.tv_sec ||
          after.st_mtim.tv_nsec != info.st_mtim.tv_nsec || file.pos() != info.st_size)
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
    walk(state, normalized(root), QString());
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

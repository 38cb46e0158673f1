// veko-agent-files: the agent's only way to touch workspace files. One JSON request line on standard
// input, one JSON object on standard output: {"ok": true, "result": {...}} or {"ok": false, "code"}.
//
// Request: {"method", "root", "denyRoots", "backupRoot", "accountScope", ...the method's fields}.
// Methods: list, read, read_binary, search, write, edit, write_binary, snapshot, git_snapshot,
// git_filter, open, reveal.
//
// Every name is opened below "root" one segment at a time without following links, and every folder
// really opened is checked against "denyRoots" after resolving. Before a write, the previous state of
// the file (or the fact that there was none) is sealed with the user data protector under the account
// scope and kept in "backupRoot" under the answered "backupId".

#include "agent-runtime/common/safe_paths.h"
#include "app/platform/common/private_files.h"
#include "app/platform/common/runs_later.h"
#include "app/platform/common/text_cut.h"
#include "app/platform/common/user_data_protector.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QSet>
#include <QStringDecoder>
#include <QTimer>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>

using namespace veko::helper;

namespace {

constexpr qint64 kTextLimit = 16 * 1024 * 1024;
constexpr qint64 kBinaryLimit = 31457280;
constexpr int kListLimit = 10000;
constexpr int kSearchMatches = 200;
constexpr qint64 kSearchFileLimit = 1024 * 1024;

void answer(const QJsonObject& object) {
  QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact);
  line.append('\n');
  std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
  std::fflush(stdout);
}

struct Request {
  QJsonObject json;
  QString method;
  QStringList denied;
  Fd root;

  QString text(const char* key) const { return json.value(QLatin1String(key)).toString(); }
};

// A byte order mark is kept as the character it is: dropped here, an edit would write the file back without
// it, a change that neither the read nor the preview shows.
std::optional<QString> strictUtf8(const QByteArray& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8,
                         QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
  QString text = decoder(bytes);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

QString joined(const QStringList& segments) {
  return segments.isEmpty() ? QStringLiteral(".") : segments.join(QLatin1Char('/'));
}

// The folder and the last name of a file path.
std::pair<QStringList, QString> splitFile(const QString& path) {
  QStringList segments = relativeSegments(path);
  if (segments.isEmpty()) throw HelperFailure{QStringLiteral("path_denied")};
  const QString name = segments.takeLast();
  return {segments, name};
}

Fd openFile(const Request& request, const QString& path, QStringList* folderOut = nullptr) {
  auto [folder, name] = splitFile(path);
  Fd dir = openFolder(request.root.get(), folder, request.denied);
  Fd file(::openat(dir.get(), QFile::encodeName(name).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid())
    throw HelperFailure{errno == ENOENT ? QStringLiteral("file_unavailable") : QStringLiteral("path_denied")};
  if (deniedBy(fdPath(file.get()), request.denied)) throw HelperFailure{QStringLiteral("path_denied")};
  if (folderOut) *folderOut = folder;
  return file;
}

QJsonObject list(const Request& request) {
  const QStringList segments =
      relativeSegments(request.json.value(QStringLiteral("path")).toString(QStringLiteral(".")));
  Fd dir = openFolder(request.root.get(), segments, request.denied);
  const QString real = fdPath(dir.get());
  DIR* stream = ::fdopendir(::dup(dir.get()));
  if (!stream) throw HelperFailure{QStringLiteral("path_denied")};
  QList<std::pair<QString, bool>> found;
  bool truncated = false;
  while (dirent* entry = ::readdir(stream)) {
    const QByteArray raw(entry->d_name);
    if (raw == "." || raw == "..") continue;
    struct stat info {};
    if (::fstatat(dir.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool folder = S_ISDIR(info.st_mode);
    if (!folder && !S_ISREG(info.st_mode)) continue;  // links and devices are never offered
    const QString name = QFile::decodeName(raw);
    if (deniedBy(real + QLatin1Char('/') + name, request.denied)) continue;
    if (found.size() >= kListLimit) {
      truncated = true;
      break;
    }
    found.append({name, folder});
  }
  ::closedir(stream);
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  QJsonArray entries;
  const QString prefix = segments.isEmpty() ? QString() : segments.join(QLatin1Char('/')) + QLatin1Char('/');
  for (const auto& [name, folder] : found)
    entries.append(QJsonObject{{QStringLiteral("path"), prefix + name}, {QStringLiteral("directory"), folder}});
  return {{QStringLiteral("path"), joined(segments)},
          {QStringLiteral("entries"), entries},
          {QStringLiteral("truncated"), truncated}};
}

void checkExpected(const Request& request, const QByteArray& currentHex) {
  const QJsonValue expected = request.json.value(QStringLiteral("expectedSha256"));
  if (expected.isString() && !expected.toString().isEmpty() &&
      expected.toString().toLower() != QString::fromLatin1(currentHex))
    throw HelperFailure{QStringLiteral("file_changed_read_first")};
}

QJsonObject read(const Request& request) {
  Fd file = openFile(request, request.text("path"));
  const QByteArray bytes = readAll(file.get(), kTextLimit);
  const QByteArray hash = sha256Hex(bytes);
  checkExpected(request, hash);
  const auto text = strictUtf8(bytes);
  if (!text) throw HelperFailure{QStringLiteral("file_not_text")};
  const qint64 offset = request.json.value(QStringLiteral("offset")).toInteger(0);
  const qint64 limit = request.json.value(QStringLiteral("limit")).toInteger(16000);
  if (offset < 0 || limit < 1) throw HelperFailure{QStringLiteral("read_range_invalid")};
  const auto [start, length] = veko::platform::sliceBetweenCharacters(*text, offset, limit);
  const QString content = text->mid(start, length);
  return {{QStringLiteral("path"), request.text("path")},
          {QStringLiteral("content"), content},
          {QStringLiteral("sha256"), QString::fromLatin1(hash)},
          {QStringLiteral("offset"), qint64(start)},
          {QStringLiteral("truncated"), start + content.size() < text->size()},
          {QStringLiteral("totalChars"), qint64(text->size())}};
}

QJsonObject readBinary(const Request& request) {
  Fd file = openFile(request, request.text("path"));
  const QByteArray bytes = readAll(file.get(), kBinaryLimit);
  checkExpected(request, sha256Hex(bytes));
  return {{QStringLiteral("base64"), QString::fromLatin1(bytes.toBase64())},
          {QStringLiteral("size"), qint64(bytes.size())},
          {QStringLiteral("sha256"), QString::fromLatin1(sha256Hex(bytes))}};
}

void searchFolder(const Request& request, int dirFd, const QString& prefix, const QString& query, QJsonArray& matches,
                  int depth) {
  if (depth > 64 || matches.size() >= kSearchMatches) return;
  DIR* stream = ::fdopendir(::dup(dirFd));
  if (!stream) return;
  QStringList names;
  while (dirent* entry = ::readdir(stream)) {
    const QByteArray raw(entry->d_name);
    if (raw != "." && raw != ".." && raw != ".git") names << QFile::decodeName(raw);
  }
  ::closedir(stream);
  names.sort();
  const QString real = fdPath(dirFd);
  for (const QString& name : std::as_const(names)) {
    if (matches.size() >= kSearchMatches) return;
    if (deniedBy(real + QLatin1Char('/') + name, request.denied)) continue;
    const QByteArray encoded = QFile::encodeName(name);
    struct stat info {};
    if (::fstatat(dirFd, encoded.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      Fd child(::openat(dirFd, encoded.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.valid())
        searchFolder(request, child.get(), prefix + name + QLatin1Char('/'), query, matches, depth + 1);
    } else if (S_ISREG(info.st_mode) && info.st_size <= kSearchFileLimit) {
      Fd file(::openat(dirFd, encoded.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      if (!file.valid()) continue;
      QByteArray bytes;
      try {
        bytes = readAll(file.get(), kSearchFileLimit);
      } catch (const HelperFailure&) {
        continue;
      }
      const auto text = strictUtf8(bytes);
      if (!text || !text->contains(query)) continue;
      const QStringList lines = text->split(QLatin1Char('\n'));
      for (int i = 0; i < lines.size() && matches.size() < kSearchMatches; ++i) {
        if (lines[i].contains(query))
          matches.append(QJsonObject{{QStringLiteral("path"), prefix + name},
                                     {QStringLiteral("line"), i + 1},
                                     {QStringLiteral("text"), veko::platform::leftBetweenCharacters(lines[i], 400)}});
      }
    }
  }
}

QJsonObject search(const Request& request) {
  const QString query = request.text("query");
  if (query.isEmpty() || query.size() > 1000) throw HelperFailure{QStringLiteral("invalid_query")};
  const QStringList segments =
      relativeSegments(request.json.value(QStringLiteral("path")).toString(QStringLiteral(".")));
  Fd dir = openFolder(request.root.get(), segments, request.denied);
  QJsonArray matches;
  const QString prefix = segments.isEmpty() ? QString() : segments.join(QLatin1Char('/')) + QLatin1Char('/');
  searchFolder(request, dir.get(), prefix, query, matches, 0);
  return {{QStringLiteral("matches"), matches}, {QStringLiteral("truncated"), matches.size() >= kSearchMatches}};
}

QString newBackupId() {
  QByteArray bytes(16, Qt::Uninitialized);
  for (auto& byte : bytes) byte = char(QRandomGenerator::system()->bounded(256));
  return QString::fromLatin1(bytes.toHex());
}

// Replaces one file inside an opened folder: a new file beside it, then an atomic rename, so a reader
// never sees half a file and a link planted at the name is replaced, not followed.
void replaceFile(int dirFd, const QString& name, const QByteArray& bytes, mode_t mode) {
  const QByteArray target = QFile::encodeName(name);
  const QByteArray temp = ".veko-write-" + newBackupId().toLatin1();
  Fd out(::openat(dirFd, temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out.valid()) throw HelperFailure{QStringLiteral("write_failed")};
  qint64 written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(out.get(), bytes.constData() + written, size_t(bytes.size() - written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::unlinkat(dirFd, temp.constData(), 0);
      throw HelperFailure{QStringLiteral("write_failed")};
    }
    written += n;
  }
  if (::fsync(out.get()) != 0 || ::renameat(dirFd, temp.constData(), dirFd, target.constData()) != 0) {
    ::unlinkat(dirFd, temp.constData(), 0);
    throw HelperFailure{QStringLiteral("write_failed")};
  }
}

// The request of a write, ready to be applied once the backup is sealed. Folders the path still lacks
// are only made then, so a write refused on the way (a changed file, a denied place, no backup) leaves
// no new folder behind.
struct PlannedWrite {
  Fd dir;               // the deepest folder of the path that exists
  QStringList missing;  // the folders below it still to be made
  QString name;
  bool existed = false;
  QByteArray before;
  mode_t mode = 0644;
};

PlannedWrite planWrite(const Request& request, const QString& path) {
  auto [folder, name] = splitFile(path);
  PlannedWrite plan;
  plan.name = name;
  Fd current(::dup(request.root.get()));
  qsizetype existing = 0;
  for (; existing < folder.size(); ++existing) {
    const int next = ::openat(current.get(), QFile::encodeName(folder[existing]).constData(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) break;
    if (next < 0) throw HelperFailure{QStringLiteral("path_denied")};
    current = Fd(next);
    if (deniedBy(fdPath(current.get()), request.denied)) throw HelperFailure{QStringLiteral("path_denied")};
  }
  plan.dir = std::move(current);
  plan.missing = folder.mid(existing);
  const QString rest = (plan.missing + QStringList{name}).join(QLatin1Char('/'));
  if (deniedBy(fdPath(plan.dir.get()) + QLatin1Char('/') + rest, request.denied))
    throw HelperFailure{QStringLiteral("path_denied")};
  // A write the rule leaves to the user (runs_later.h) is refused without "confirmed", which the application
  // sets only for a write the user approved. Asked of the folder really opened, so neither a root inside
  // such a folder nor a spelling of the path hides it, and of the workspace the application named (a root
  // of its own, for a file outside it, is still outside).
  const QString workspace = request.text("workspaceRoot");
  if (request.json.value(QStringLiteral("confirmed")) != QJsonValue(true) &&
      veko::platform::writeWaitsForUser(
          fdPath(plan.dir.get()), plan.missing + QStringList{name},
          workspace.startsWith(QLatin1Char('/')) ? workspace : fdPath(request.root.get())) !=
          veko::platform::WriteWait::none)
    throw HelperFailure{QStringLiteral("approval_required")};
  const QByteArray encoded = QFile::encodeName(name);
  struct stat info {};
  if (!plan.missing.isEmpty()) {
    // A file below a folder that does not exist yet does not exist either.
  } else if (::fstatat(plan.dir.get(), encoded.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(info.st_mode)) throw HelperFailure{QStringLiteral("path_denied")};
    Fd file(::openat(plan.dir.get(), encoded.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file.valid()) throw HelperFailure{QStringLiteral("path_denied")};
    plan.before = readAll(file.get(), kBinaryLimit);
    plan.existed = true;
    plan.mode = info.st_mode & 0777;
  } else if (errno != ENOENT) {
    throw HelperFailure{QStringLiteral("path_denied")};
  }
  checkExpected(request, plan.existed ? sha256Hex(plan.before) : QByteArray());
  return plan;
}

QCoro::Task<QString> sealBackup(const Request& request, const QString& path, const PlannedWrite& plan) {
  const QString backupRoot = request.text("backupRoot");
  const QString scope = request.text("accountScope");
  if (!backupRoot.startsWith(QLatin1Char('/')) || scope.isEmpty())
    throw HelperFailure{QStringLiteral("backup_unavailable")};
  if (!veko::platform::makePrivateFolder(backupRoot)) throw HelperFailure{QStringLiteral("backup_unavailable")};
  const QString id = newBackupId();
  const QJsonObject record{{QStringLiteral("root"), request.text("root")},
                           {QStringLiteral("path"), path},
                           {QStringLiteral("existed"), plan.existed},
                           {QStringLiteral("base64"), QString::fromLatin1(plan.before.toBase64())}};
  veko::platform::UserDataProtector protector;
  QString sealed;
  try {
    sealed = co_await protector.seal(QJsonDocument(record).toJson(QJsonDocument::Compact),
                                     veko::platform::UserDataProtector::entropy(scope, QStringLiteral("backup:") + id));
  } catch (const std::exception&) {
    throw HelperFailure{QStringLiteral("backup_unavailable")};
  }
  QSaveFile file(backupRoot + QLatin1Char('/') + id + QStringLiteral(".backup"));
  if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(veko::platform::kPrivateFileMode) ||
      file.write(sealed.toLatin1()) < 0 || !file.commit())
    throw HelperFailure{QStringLiteral("backup_unavailable")};
  co_return id;
}

QCoro::Task<QJsonObject> write(const Request& request, QByteArray bytes, bool textResult, PlannedWrite plan) {
  const QString path = request.text("path");
  const QString backupId = co_await sealBackup(request, path, plan);
  if (!plan.missing.isEmpty()) plan.dir = openFolder(plan.dir.get(), plan.missing, request.denied, true);
  replaceFile(plan.dir.get(), plan.name, bytes, plan.mode);
  QJsonObject result{{QStringLiteral("path"), path},
                     {QStringLiteral("backupId"), backupId},
                     {QStringLiteral("sha256"), QString::fromLatin1(sha256Hex(bytes))},
                     {QStringLiteral("existed"), plan.existed},
                     {QStringLiteral("size"), qint64(bytes.size())}};
  if (textResult && plan.existed) {
    const auto before = strictUtf8(plan.before);
    result.insert(QStringLiteral("before"), before ? QJsonValue(*before) : QJsonValue());
  }
  co_return result;
}

// One entry of a workspace copy: its path below the root, in segments, and what it is.
struct CopyEntry {
  QStringList segments;
  bool folder = false;
};

// The stage a copy or the git worker may use: a real folder strictly below the jobs folder.
QString checkedStage(const Request& request) {
  const QString jobs = resolvedRoot(request.text("jobsRoot"));
  const QString stage = resolvedRoot(request.text("stageRoot"));
  struct stat info {};
  if (!request.text("stageRoot").startsWith(QLatin1Char('/')) || stage == jobs || !within(stage, jobs) ||
      ::lstat(QFile::encodeName(request.text("stageRoot")).constData(), &info) != 0 || !S_ISDIR(info.st_mode))
    throw HelperFailure{QStringLiteral("stage_denied")};
  return stage;
}

// Copies the workspace into a stage in one run, breadth first, with the checks of "list" and
// "read_binary": links, devices and denied places are left out, and so is every path with a segment
// among "excluded" (compared lower-cased). The whole tree is counted before a byte is read, so a
// workspace past "entryLimit" entries or "byteLimit" bytes fails with "workspace_too_large" having
// copied nothing. One process for the whole copy: a process per folder and per file made a copy of a
// thousand entries take tens of seconds.
QJsonObject snapshot(const Request& request) {
  const QString stage = checkedStage(request);
  QSet<QString> excluded;
  for (const auto& value : request.json.value(QStringLiteral("excluded")).toArray())
    excluded.insert(value.toString().toLower());
  const qint64 entryLimit = request.json.value(QStringLiteral("entryLimit")).toInteger(1500);
  const qint64 byteLimit = request.json.value(QStringLiteral("byteLimit")).toInteger(kBinaryLimit);

  QList<CopyEntry> plan;
  qint64 bytes = 0;
  QList<QStringList> queue{QStringList()};
  while (!queue.isEmpty()) {
    const QStringList folder = queue.takeFirst();
    Fd dir = openFolder(request.root.get(), folder, request.denied);
    const QString real = fdPath(dir.get());
    DIR* stream = ::fdopendir(::dup(dir.get()));
    if (!stream) throw HelperFailure{QStringLiteral("path_denied")};
    QList<std::pair<QString, struct stat>> found;
    while (dirent* entry = ::readdir(stream)) {
      const QByteArray raw(entry->d_name);
      if (raw == "." || raw == "..") continue;
      struct stat info {};
      if (::fstatat(dir.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) continue;
      const QString name = QFile::decodeName(raw);
      if (excluded.contains(name.toLower()) || deniedBy(real + QLatin1Char('/') + name, request.denied)) continue;
      found.append({name, info});
    }
    ::closedir(stream);
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, info] : found) {
      if (plan.size() + 1 > entryLimit) throw HelperFailure{QStringLiteral("workspace_too_large")};
      CopyEntry entry{folder + QStringList{name}, S_ISDIR(info.st_mode)};
      if (entry.folder) {
        queue.append(entry.segments);
      } else {
        bytes += info.st_size;
        if (bytes > byteLimit) throw HelperFailure{QStringLiteral("workspace_too_large")};
      }
      plan.append(std::move(entry));
    }
  }

  Fd stageFd(::open(QFile::encodeName(stage).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!stageFd.valid()) throw HelperFailure{QStringLiteral("stage_denied")};
  qint64 copied = 0;
  for (const CopyEntry& entry : std::as_const(plan)) {
    QStringList parent = entry.segments;
    const QByteArray name = QFile::encodeName(parent.takeLast());
    // Folders come before what they hold (breadth first), so the stage's side already exists.
    Fd target = parent.isEmpty() ? Fd(::dup(stageFd.get())) : openFolder(stageFd.get(), parent, {});
    if (entry.folder) {
      if (::mkdirat(target.get(), name.constData(), 0755) != 0)
        throw HelperFailure{QStringLiteral("stage_unavailable")};
      continue;
    }
    Fd source = openFolder(request.root.get(), parent, request.denied);
    Fd in(::openat(source.get(), name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!in.valid())
      throw HelperFailure{errno == ENOENT ? QStringLiteral("file_unavailable") : QStringLiteral("path_denied")};
    if (deniedBy(fdPath(in.get()), request.denied)) throw HelperFailure{QStringLiteral("path_denied")};
    // A file that grew since it was counted still counts against the limit.
    QByteArray content;
    try {
      content = readAll(in.get(), byteLimit - copied);
    } catch (const HelperFailure& failure) {
      throw HelperFailure{failure.code == QLatin1String("file_too_large") ? QStringLiteral("workspace_too_large")
                                                                          : failure.code};
    }
    copied += content.size();
    Fd out(::openat(target.get(), name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out.valid()) throw HelperFailure{QStringLiteral("stage_unavailable")};
    for (qint64 written = 0; written < content.size();) {
      const ssize_t n = ::write(out.get(), content.constData() + written, size_t(content.size() - written));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw HelperFailure{QStringLiteral("stage_unavailable")};
      written += n;
    }
  }
  return {{QStringLiteral("entries"), qint64(plan.size())}, {QStringLiteral("bytes"), copied}};
}

QCoro::Task<QJsonObject> dispatch(const Request& request) {
  const QString& method = request.method;
  if (method == QLatin1String("list")) co_return list(request);
  if (method == QLatin1String("read")) co_return read(request);
  if (method == QLatin1String("read_binary")) co_return readBinary(request);
  if (method == QLatin1String("search")) co_return search(request);
  if (method == QLatin1String("open") || method == QLatin1String("reveal")) {
    // Hands a checked workspace file (or, for reveal, its folder) to the desktop's opener. The opener
    // gets the path the descriptor really names, after the link and deny checks.
    Fd file = openFile(request, request.text("path"));
    checkExpected(request, sha256Hex(readAll(file.get(), kBinaryLimit)));
    const QString real = fdPath(file.get());
    const QString target = method == QLatin1String("open") ? real : QFileInfo(real).absolutePath();
    if (!QFileInfo::exists(QStringLiteral("/usr/bin/xdg-open")))
      throw HelperFailure{QStringLiteral("open_unavailable")};
    if (!QProcess::startDetached(QStringLiteral("/usr/bin/xdg-open"), {target}))
      throw HelperFailure{QStringLiteral("open_unavailable")};
    co_return QJsonObject{{QStringLiteral("opened"), true}};
  }
  if (method == QLatin1String("snapshot")) co_return snapshot(request);
  if (method == QLatin1String("git_snapshot")) {
    // The stage the git worker will see must be a real folder below the jobs folder; nothing else is
    // prepared, since the copy already holds only what the workspace tools may read.
    const QString stage = checkedStage(request);
    struct stat info {};
    const bool repository =
        ::lstat(QFile::encodeName(stage + QStringLiteral("/.git")).constData(), &info) == 0 && S_ISDIR(info.st_mode);
    co_return QJsonObject{{QStringLiteral("stage"), stage}, {QStringLiteral("repository"), repository}};
  }
  if (method == QLatin1String("git_filter")) {
    // Keeps the paths the workspace tools could read: inside the root, no link on the way, not denied.
    QJsonArray kept;
    for (const auto& value : request.json.value(QStringLiteral("paths")).toArray()) {
      try {
        auto [folder, name] = splitFile(value.toString());
        Fd dir = openFolder(request.root.get(), folder, request.denied);
        struct stat info {};
        const QByteArray encoded = QFile::encodeName(name);
        const bool exists = ::fstatat(dir.get(), encoded.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0;
        if (exists && S_ISLNK(info.st_mode)) continue;
        if (deniedBy(fdPath(dir.get()) + QLatin1Char('/') + name, request.denied)) continue;
        kept.append(value);
      } catch (const HelperFailure&) {
      }
    }
    co_return QJsonObject{{QStringLiteral("paths"), kept}};
  }
  if (method == QLatin1String("write")) {
    const QJsonValue content = request.json.value(QStringLiteral("content"));
    if (!content.isString()) throw HelperFailure{QStringLiteral("invalid_content")};
    PlannedWrite plan = planWrite(request, request.text("path"));
    co_return co_await write(request, content.toString().toUtf8(), true, std::move(plan));
  }
  if (method == QLatin1String("edit")) {
    const QString oldText = request.text("oldText");
    if (oldText.isEmpty() || !request.json.value(QStringLiteral("newText")).isString())
      throw HelperFailure{QStringLiteral("invalid_edit")};
    PlannedWrite plan = planWrite(request, request.text("path"));
    if (!plan.existed) throw HelperFailure{QStringLiteral("file_unavailable")};
    const auto text = strictUtf8(plan.before);
    if (!text) throw HelperFailure{QStringLiteral("file_not_text")};
    const qsizetype at = text->indexOf(oldText);
    if (at < 0) throw HelperFailure{QStringLiteral("edit_no_match")};
    QString edited = *text;
    edited.replace(at, oldText.size(), request.text("newText"));
    co_return co_await write(request, edited.toUtf8(), true, std::move(plan));
  }
  if (method == QLatin1String("write_binary")) {
    const auto decoded =
        QByteArray::fromBase64Encoding(request.text("base64").toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) throw HelperFailure{QStringLiteral("invalid_content")};
    PlannedWrite plan = planWrite(request, request.text("path"));
    co_return co_await write(request, *decoded, false, std::move(plan));
  }
  throw HelperFailure{QStringLiteral("method_not_found")};
}

QCoro::Task<void> serve(int* exitCode) {
  std::string line;
  std::getline(std::cin, line);
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
  try {
    if (error.error != QJsonParseError::NoError || !document.isObject())
      throw HelperFailure{QStringLiteral("invalid_json")};
    Request request;
    request.json = document.object();
    request.method = request.text("method");
    for (const auto& value : request.json.value(QStringLiteral("denyRoots")).toArray())
      if (value.isString() && !value.toString().isEmpty()) request.denied << resolvedRoot(value.toString());
    request.root = openRoot(request.text("root"), request.denied);
    const QJsonObject result = co_await dispatch(request);
    answer({{QStringLiteral("ok"), true}, {QStringLiteral("result"), result}});
    *exitCode = 0;
  } catch (const HelperFailure& failure) {
    answer({{QStringLiteral("ok"), false}, {QStringLiteral("code"), failure.code}});
    *exitCode = 1;
  }
  QCoreApplication::exit(*exitCode);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // The names under which the application keeps its user data key file.
  QCoreApplication::setApplicationName(QStringLiteral("Veko"));
  QCoreApplication::setOrganizationName(QStringLiteral("Veko"));
  int exitCode = 0;
  QTimer::singleShot(0, [&] {
    auto task = serve(&exitCode);
    Q_UNUSED(task);
  });
  app.exec();
  return exitCode;
}

#include "agent-runtime/host/host_store.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>

namespace veko::host {

namespace {

constexpr QFileDevice::Permissions kHostPrivateFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions kHostPrivateFolder = kHostPrivateFile | QFileDevice::ExeOwner;

}  // namespace

QJsonObject HostSession::toJson() const {
  return {{QStringLiteral("id"), id},
          {QStringLiteral("title"), title},
          {QStringLiteral("workspaceId"), workspaceId},
          {QStringLiteral("workspacePath"), workspacePath},
          {QStringLiteral("model"), model},
          {QStringLiteral("providerId"), providerId},
          {QStringLiteral("configId"), configId},
          {QStringLiteral("reasoningEffort"), reasoningEffort},
          {QStringLiteral("createdAt"), createdAt}};
}

HostSession HostSession::fromJson(const QJsonObject& json) {
  HostSession s;
  s.id = json.value(QStringLiteral("id")).toString();
  s.title = json.value(QStringLiteral("title")).toString();
  s.workspaceId = json.value(QStringLiteral("workspaceId")).toString();
  s.workspacePath = json.value(QStringLiteral("workspacePath")).toString();
  s.model = json.value(QStringLiteral("model"));
  s.providerId = json.value(QStringLiteral("providerId"));
  s.configId = json.value(QStringLiteral("configId"));
  s.reasoningEffort = json.value(QStringLiteral("reasoningEffort"));
  s.createdAt = json.value(QStringLiteral("createdAt")).toString();
  return s;
}

HostStore::HostStore(QString dataDir) : _root(std::move(dataDir) + QStringLiteral("/host")) {}

QString HostStore::_recordsPath(const QString& sessionId) const {
  return _root + QStringLiteral("/sessions/") + sessionId + QStringLiteral(".jsonl");
}

bool HostStore::load(QString* error) {
  // Titles, workspace paths and every prompt are the user's alone, like the chats: the folders are
  // private, narrowed too when an older version made them open.
  if (!QDir().mkpath(_root + QStringLiteral("/sessions")) || !QFile::setPermissions(_root, kHostPrivateFolder) ||
      !QFile::setPermissions(_root + QStringLiteral("/sessions"), kHostPrivateFolder)) {
    *error = QStringLiteral("data folder not writable");
    return false;
  }
  QFile index(_root + QStringLiteral("/sessions.json"));
  if (index.open(QIODevice::ReadOnly)) {
    const QJsonObject json = QJsonDocument::fromJson(index.readAll()).object();
    for (const auto& value : json.value(QStringLiteral("sessions")).toArray()) {
      const HostSession session = HostSession::fromJson(value.toObject());
      if (!session.id.isEmpty()) _sessions.append(session);
    }
    const QJsonObject workspaces = json.value(QStringLiteral("workspaces")).toObject();
    for (auto it = workspaces.begin(); it != workspaces.end(); ++it)
      _workspaces.insert(it.key(), it.value().toString());
  }
  for (const auto& session : std::as_const(_sessions)) {
    QList<QJsonObject> records;
    QFile file(_recordsPath(session.id));
    if (file.exists() && file.open(QIODevice::ReadWrite)) {
      qint64 expected = 1;
      qint64 kept = 0;  // bytes of the whole records read so far
      bool ended = true;
      while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        const QJsonDocument document = QJsonDocument::fromJson(line);
        // A line that does not parse, or breaks the sequence, can only be a torn write: stop there.
        if (!document.isObject() || document.object().value(QStringLiteral("seq")).toInteger() != expected) break;
        records.append(document.object());
        _indexToolResult(session.id, records.last(), records.size() - 1);
        ++expected;
        kept = file.pos();
        ended = line.endsWith('\n');
      }
      // Cut the torn tail off (and end the last record's line), or the next record would be appended
      // behind it and every later load would stop before it.
      if (kept < file.size()) file.resize(kept);
      if (!ended) {
        file.seek(kept);
        file.write("\n");
      }
    }
    _records.insert(session.id, records);
  }
  return true;
}

QList<HostSession> HostStore::sessions() const {
  QList<HostSession> out = _sessions;
  std::reverse(out.begin(), out.end());
  return out;
}

HostSession* HostStore::session(const QString& id) {
  for (auto& session : _sessions) {
    if (session.id == id) return &session;
  }
  return nullptr;
}

void HostStore::putSession(const HostSession& session) {
  if (auto* existing = this->session(session.id)) {
    *existing = session;
  } else {
    _sessions.append(session);
    _records.insert(session.id, {});
  }
  _writeIndex();
}

void HostStore::putWorkspace(const QString& id, const QString& path) {
  _workspaces.insert(id, path);
  _writeIndex();
}

std::optional<QString> HostStore::workspacePath(const QString& id) const {
  if (!_workspaces.contains(id)) return std::nullopt;
  return _workspaces.value(id);
}

bool HostStore::_writeIndex() {
  QJsonArray sessions;
  for (const auto& session : std::as_const(_sessions)) sessions.append(session.toJson());
  QJsonObject workspaces;
  for (auto it = _workspaces.begin(); it != _workspaces.end(); ++it) workspaces.insert(it.key(), it.value());
  QSaveFile file(_root + QStringLiteral("/sessions.json"));
  if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(kHostPrivateFile)) return false;
  file.write(QJsonDocument(QJsonObject{{QStringLiteral("version"), 1},
                                       {QStringLiteral("sessions"), sessions},
                                       {QStringLiteral("workspaces"), workspaces}})
                 .toJson(QJsonDocument::Compact));
  return file.commit();
}

std::optional<QJsonObject> HostStore::append(const QString& sessionId, const QString& type, const QString& taskId,
                                             const QJsonObject& data) {
  auto& records = _records[sessionId];
  const QJsonObject record{{QStringLiteral("seq"), qint64(records.size()) + 1},
                           {QStringLiteral("type"), type},
                           {QStringLiteral("taskId"), taskId},
                           {QStringLiteral("at"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)},
                           {QStringLiteral("data"), data}};
  QFile file(_recordsPath(sessionId));
  if (!file.open(QIODevice::Append, kHostPrivateFile)) return std::nullopt;
  if (file.permissions() != kHostPrivateFile) file.setPermissions(kHostPrivateFile);
  const qint64 before = file.size();
  QByteArray line = QJsonDocument(record).toJson(QJsonDocument::Compact);
  line.append('\n');
  if (file.write(line) != line.size() || !file.flush()) {
    // A half-written line would stop every later load right there, taking the records after it along.
    file.resize(before);
    return std::nullopt;
  }
  records.append(record);
  _indexToolResult(sessionId, record, records.size() - 1);
  return record;
}

void HostStore::_indexToolResult(const QString& sessionId, const QJsonObject& record, qsizetype index) {
  if (record.value(QStringLiteral("type")).toString() != QLatin1String("tool/result")) return;
  const QString callId = record.value(QStringLiteral("data"))
                             .toObject()
                             .value(QStringLiteral("message"))
                             .toObject()
                             .value(QStringLiteral("toolCallId"))
                             .toString();
  auto& calls = _toolResults[sessionId];
  if (!calls.contains(callId)) calls.insert(callId, index);
}

std::optional<QJsonObject> HostStore::toolResult(const QString& sessionId, const QString& callId) const {
  const auto calls = _toolResults.find(sessionId);
  if (calls == _toolResults.end()) return std::nullopt;
  const auto found = calls->find(callId);
  if (found == calls->end()) return std::nullopt;
  return records(sessionId).value(found.value());
}

const QList<QJsonObject>& HostStore::records(const QString& sessionId) const {
  static const QList<QJsonObject> none;
  const auto found = _records.find(sessionId);
  return found == _records.end() ? none : found.value();
}

qint64 HostStore::lastSeq(const QString& sessionId) const { return records(sessionId).size(); }

}  // namespace veko::host

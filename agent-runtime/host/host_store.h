#pragma once
// The host's durable state under --data-dir: one index of sessions and, per session, an append-only
// file of records, each a JSON line with a "seq" that grows by one. Records are written (and flushed)
// before they are announced, so whatever the application has seen survives a crash of the host.

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <optional>

namespace veko::host {

struct HostSession {
  QString id;
  QString title;
  QString workspaceId;
  QString workspacePath;
  QJsonValue model;
  QJsonValue providerId;
  QJsonValue configId;
  QJsonValue reasoningEffort;
  QString createdAt;

  QJsonObject toJson() const;
  static HostSession fromJson(const QJsonObject& json);
};

class HostStore {
 public:
  explicit HostStore(QString dataDir);

  // Reads the index and every record file; a torn last line (a crash mid-write) is dropped.
  bool load(QString* error);

  QList<HostSession> sessions() const;  // newest first
  HostSession* session(const QString& id);
  void putSession(const HostSession& session);  // adds or replaces, then rewrites the index
  void putWorkspace(const QString& id, const QString& path);
  std::optional<QString> workspacePath(const QString& id) const;

  // Appends one record of `type` for `taskId` to the session's file and answers it with its "seq";
  // nothing when the file cannot take the whole line (the file and the records stay as they were).
  std::optional<QJsonObject> append(const QString& sessionId, const QString& type, const QString& taskId,
                                    const QJsonObject& data);
  const QList<QJsonObject>& records(const QString& sessionId) const;
  // The first tool result recorded for the call id in the session, found without a walk of the records
  // (a model may ask to read outputs thousands of times in one answer).
  std::optional<QJsonObject> toolResult(const QString& sessionId, const QString& callId) const;
  qint64 lastSeq(const QString& sessionId) const;

 private:
  bool _writeIndex();
  void _indexToolResult(const QString& sessionId, const QJsonObject& record, qsizetype index);
  QString _recordsPath(const QString& sessionId) const;

  QString _root;
  QList<HostSession> _sessions;
  QHash<QString, QString> _workspaces;
  QHash<QString, QList<QJsonObject>> _records;
  QHash<QString, QHash<QString, qsizetype>> _toolResults;  // session -> call id -> index in its records
};

}  // namespace veko::host

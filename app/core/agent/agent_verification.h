#pragma once
// The fingerprint behind every claim that work was verified: each file's content hash and each link's
// target under its relative path, sorted and hashed as one. It reads the disk directly and never fails:
// a limit, a changed file or a read error answers {"complete": false, "error": "source_snapshot_unavailable"}.

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>
#include <optional>
#include <utility>

namespace veko {

inline constexpr qint64 kSnapshotEntryLimit = 40000;
inline constexpr qint64 kSnapshotByteLimit = 536870912;

const QStringList& agentSnapshotExcludedFolders();
QJsonObject agentSourceSnapshot(const QString& root, const QStringList& deniedRoots);
// The same on a worker thread: a large workspace takes a while to hash, and the event loop goes on.
QCoro::Task<QJsonObject> agentSourceSnapshotOffThread(QString root, QStringList deniedRoots);

// A review reference "path:line": the path must be relative, free of "..", attachment references and
// excluded folders; the line a positive number without leading zero. None when it is not one.
std::optional<std::pair<QString, qint64>> agentReviewReference(const QJsonValue& value);

}  // namespace veko

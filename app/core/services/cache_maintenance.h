#pragma once
// Lists and deletes stale files of one regenerable cache folder without ever touching a file outside
// it. The folder is walked with file descriptors (openat, O_NOFOLLOW) off the UI loop, so a link put in
// place of a folder or file after it was checked redirects nothing: links are neither listed nor
// followed nor deleted through. A link above the folder (a home folder that is itself a link) is fine:
// files are compared with the folder's resolved path. Paths compare case-sensitively.
//
//   CacheMaintenance cache(appDataDir + "/agent/" + scope + "/cache/mypy");
//   QList<CacheEntry> stale = co_await cache.preview();
//   qint64 freed = co_await cache.remove(stale);

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>

namespace veko {

class Clock;

// One stale cache file as it was when listed.
struct CacheEntry {
  QString path;           // absolute, under the folder's resolved path
  qint64 size = 0;        // bytes
  qint64 modifiedNs = 0;  // modification time, nanoseconds since the epoch
  QDateTime modified() const { return QDateTime::fromMSecsSinceEpoch(modifiedNs / 1'000'000, Qt::UTC); }
};

class CacheMaintenance {
 public:
  // Files older than this are stale.
  static constexpr qint64 kMaxAgeSeconds = 604'800;
  // Entries listed by one preview; the rest wait for the next run.
  static constexpr int kPreviewLimit = 40'000;

  // `clock` decides what "now" is; null = the system clock.
  explicit CacheMaintenance(QString root, Clock* clock = nullptr);

  const QString& root() const { return _root; }
  // Files last modified more than seven days ago; empty when the folder is missing or is a link.
  // A folder that cannot be read fails with std::runtime_error.
  QCoro::Task<QList<CacheEntry>> preview() const;
  // Deletes each entry that is still the file that was listed (same size and time, still stale, still
  // inside the folder, no link on the way); the bytes freed.
  QCoro::Task<qint64> remove(QList<CacheEntry> entries) const;

 private:
  QString _root;
  Clock* _clock;
};

}  // namespace veko

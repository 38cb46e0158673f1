#pragma once
// The page that lists and deletes the signed-in account's stale type-analysis cache, which the agent's
// module checks write and rebuild on demand. It is bound to the account that was signed in when it
// opened: a scan or a cleaning for another account fails and touches nothing. Its texts are the same
// in every language, and it speaks through its message line only (no toasts).
//
//   navigator->push(new StorageMaintenanceScreen(session));   // the platform's application folder

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QWidget>

#include "app/core/services/cache_maintenance.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace veko {

class Session;

class StorageMaintenanceScreen : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kShownRows = 50;

  // `appDataFolder`: the application-support folder; empty = the platform's.
  explicit StorageMaintenanceScreen(Session* session, QString appDataFolder = {}, QWidget* parent = nullptr);
  ~StorageMaintenanceScreen() override;

  bool busy() const { return _busy; }
  const QList<CacheEntry>& entries() const { return _entries; }
  const QString& message() const { return _message; }
  // The cache folder of the account noted when the page opened.
  QString cacheFolder() const { return folderOf(_scope); }

  QCoro::Task<void> scan();
  QCoro::Task<void> clean();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString folderOf(const QString& scope) const;
  QString scopeNow() const;
  void refresh();

  QPointer<Session> _session;
  QString _appData;
  QString _scope;
  bool _busy = true;
  bool _disposed = false;
  QList<CacheEntry> _entries;
  QString _message;
  QLabel* _summary;
  QPushButton* _rescan;
  QPushButton* _clean;
  QProgressBar* _progress;
  QLabel* _messageLabel;
  QLabel* _caption;
  QWidget* _rows;
  QVBoxLayout* _rowsLayout;
};

}  // namespace veko

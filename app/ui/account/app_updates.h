#pragma once
// The page that says whether the installed build is the public release, older or newer than it, and
// leads to the website's download page. It compares the version the host program reports with the
// server's record of the public release (asked of the HTTPS backend directly, not through the
// session's router), installs nothing, and drops a result that arrives for another account.
//
//   navigator->push(new AppUpdateScreen(session));

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QUrl>
#include <QVariant>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;

#ifndef VEKO_SITE_URL
#define VEKO_SITE_URL "https://www.veko.example"
#endif

namespace veko {

class Backend;
class Session;

// What the update page stands on; tests replace any of it.
struct AppUpdateOptions {
  // The host's `appInfo` reply. Default: the host program's channel.
  std::function<QCoro::Task<QVariant>()> appInfo;
  // Opens an address in the browser; false when it could not. Default: the desktop's handler.
  std::function<bool(const QUrl&)> openUrl;
  // The product website, to which "/#downloads" is appended.
  QString siteAddress = QStringLiteral(VEKO_SITE_URL);
};

class AppUpdateScreen : public QWidget {
  Q_OBJECT
 public:
  using Options = AppUpdateOptions;

  explicit AppUpdateScreen(Session* session, Options options = {}, QWidget* parent = nullptr);
  ~AppUpdateScreen() override;

  bool checking() const { return _checking; }
  const QString& status() const { return _status; }
  std::optional<QString> installedName() const { return _installedName; }
  QUrl downloadPage() const;

  QCoro::Task<void> check();
  void openDownloads();

 protected:
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void refresh();

  QPointer<Session> _session;
  Options _options;
  bool _checking = false;
  bool _disposed = false;
  QString _status;
  std::optional<QString> _installedName;
  QLabel* _icon;
  QLabel* _installed;
  QProgressBar* _progress;
  QLabel* _statusLabel;
  QPushButton* _check;
  QPushButton* _download;
};

}  // namespace veko

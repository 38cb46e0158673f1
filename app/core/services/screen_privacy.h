#pragma once
// The application's side of the window's capture protection. The protection and its saved setting
// live in the host program (channel app.veko/screen_privacy); this controller reads the host's status,
// asks it to change the setting or to apply the protection again after a return to the foreground, and
// tells the root and the settings screen what state it is in. A host that cannot protect the window
// (X11 and Wayland) says so, and the controller shows that instead of claiming protection.
//
// One change at a time: a second setEnabled is refused, not queued. Every host call raises the
// generation, and a reply that arrives after a newer call began changes nothing.

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <optional>
#include <stdexcept>

namespace veko {

// A change that did not take: its message is the user's text.
class ScreenPrivacyError : public std::logic_error {
 public:
  explicit ScreenPrivacyError(const QString& message) : std::logic_error(message.toStdString()), _message(message) {}
  const QString& message() const noexcept { return _message; }

 private:
  QString _message;
};

class ScreenPrivacy : public QObject {
  Q_OBJECT
 public:
  static inline const QString kChannel = QStringLiteral("app.veko/screen_privacy");
  static inline const QString kUnsupportedText = QStringLiteral("当前平台不支持本机屏幕保护");
  static inline const QString kLoadFailedText = QStringLiteral("无法读取本机屏幕保护状态");
  static inline const QString kInvalidStatusText = QStringLiteral("无法确认本机屏幕保护状态");
  static inline const QString kReapplyFailedText = QStringLiteral("无法确认本机屏幕保护状态，请重试");
  static inline const QString kBusyText = QStringLiteral("请等待上一步操作完成");
  static inline const QString kNotOnText = QStringLiteral("屏幕保护未生效，请重试");
  static inline const QString kNotOffText = QStringLiteral("屏幕保护未能关闭，请重试");
  static inline const QString kSaveFailedText = QStringLiteral("未能保存本机屏幕保护设置");

  using QObject::QObject;

  bool enabled() const { return _enabled; }
  bool applied() const { return _applied; }
  bool temporary() const { return _temporary; }
  bool supported() const { return _supported; }
  bool loaded() const { return _loaded; }
  bool changing() const { return _changing; }
  std::optional<QString> errorMessage() const { return _error; }
  // The host's code of the failure behind the error text, when the host gave one.
  std::optional<QString> errorCode() const { return _errorCode; }
  int generation() const { return _generation; }
  bool disposed() const { return _disposed; }

  // Reads the host's status; a missing host or a host error ends as a message, not a failure.
  QCoro::Task<void> load();
  // Changes the setting; fails with ScreenPrivacyError (its message is the user's text) or passes the
  // host's failure on after recording it.
  QCoro::Task<void> setEnabled(bool on);
  // Asks the host to apply the protection again (after a return to the foreground).
  QCoro::Task<void> reapply();
  void dispose();

 signals:
  void changed();

 private:
  struct Status {
    bool enabled = false;
    bool applied = false;
    bool temporary = false;
  };
  QCoro::Task<Status> _status(QString method, std::optional<bool> enabled = std::nullopt);
  QCoro::Task<void> _resync();
  void _take(const Status& status);
  void _notify();
  bool _current(int generation) const { return !_disposed && generation == _generation; }

  bool _enabled = false;
  bool _applied = false;
  bool _temporary = false;
  bool _supported = true;
  bool _loaded = false;
  bool _changing = false;
  std::optional<QString> _error;
  std::optional<QString> _errorCode;
  int _generation = 0;
  bool _disposed = false;
};

}  // namespace veko

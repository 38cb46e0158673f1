#pragma once
// The page that shows or hides the account's online status on the server. It keeps nothing of its
// own: the switch shows the session's value, and a change goes through the session, one at a time.
//
//   navigator->push(new PresencePrivacyScreen(session));

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

class QLabel;
class QProgressBar;

namespace veko {

class Session;
class SettingSwitch;

class PresencePrivacyScreen : public QWidget {
  Q_OBJECT
 public:
  explicit PresencePrivacyScreen(Session* session, QWidget* parent = nullptr);
  ~PresencePrivacyScreen() override;

  bool busy() const { return _busy; }
  QCoro::Task<void> setPresenceVisible(bool visible);

 protected:
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void refresh();

  QPointer<Session> _session;
  bool _busy = false;
  bool _disposed = false;
  SettingSwitch* _switch;
  QLabel* _title;
  QLabel* _subtitle;
  QLabel* _note;
  QProgressBar* _progress;
};

}  // namespace veko

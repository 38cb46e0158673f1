#pragma once
// The page of the account's encrypted cloud backup of chat history: its state, creating (or showing
// again) the recovery code with a backup, backing up now, checking a code against the server's backup,
// and recovering the chat identity and history on this installation. While the page is open the host
// is asked to keep the window out of screen captures.
//
//   Navigator::of(this)->push(new ChatRecoveryScreen(session));
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QJsonValue>
#include <QWidget>
#include <optional>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace veko {
namespace ui {
class InlineError;
}

class Session;

class ChatRecoveryScreen : public QWidget {
  Q_OBJECT
 public:
  enum class Action { create, refreshBackup, verify, recover };

  explicit ChatRecoveryScreen(Session* session, QWidget* parent = nullptr);
  ~ChatRecoveryScreen() override;

  bool busy() const { return _busy; }
  const QString& error() const { return _error; }
  bool noEncryption() const { return _missing; }
  const QString& notice() const { return _notice; }
  const std::optional<QString>& shownCode() const { return _shownCode; }
  const std::optional<QJsonObject>& status() const { return _status; }
  QLineEdit* codeEntry() const { return _entry; }

  // Reloads the backup status; the previous one stays shown when that fails.
  QCoro::Task<void> refresh();
  // Runs one action (nothing while another runs), then reloads the status.
  QCoro::Task<void> run(Action action);

  // "yyyy-MM-dd HH:mm" in local time (the year with all its digits); "时间未知" when the value's text
  // is not an ISO 8601 date-time.
  static QString displayTime(const QJsonValue& value);

 protected:
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void restyle();
  void showState();
  bool sameAccount() const;

  Session* _session;
  std::optional<QString> _account;  // whose backup this page shows: results for another are dropped
  std::optional<QString> _shownCode;
  QString _error;
  QString _notice;
  std::optional<QJsonObject> _status;
  bool _busy = false;
  bool _missing = false;  // the last status read found no end-to-end encryption on the server
  QString _announcedStatus;

  QWidget* _card;
  QLabel* _statusLine;
  QLabel* _usage;
  QLabel* _summary;
  QLabel* _verified;
  QLabel* _backupError;
  QPushButton* _refresh;
  QPushButton* _create;
  QLabel* _code;
  QPushButton* _backupNow;
  QLineEdit* _entry;
  QPushButton* _verify;
  QPushButton* _recover;
  QProgressBar* _progress;
  ui::InlineError* _errorLine;
  QLabel* _noticeLine;
  QList<QLabel*> _mutedTexts;
};

}  // namespace veko

#pragma once
// The account security pages. AccountSecurityScreen is a hub: the handle and login e-mail, and the
// ways to the password change, the signed-in devices, the chat-encryption devices and the chat
// recovery page; it keeps nothing and asks nothing itself. EmailPasswordChangeScreen changes the
// password after a six-digit code sent to the login e-mail: this computer stays signed in with the
// new token, the server signs the others out.
//
//   navigator->push(new AccountSecurityScreen(session, routes));
//
// Entries whose page is not part of this build (an empty route) are left out.

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QPointer>
#include <QSet>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/core/session/auth_challenge.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/shell_facts.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace veko {

namespace ui {
class StripColumn;
}  // namespace ui

class Session;
class TimerHandle;

class AccountSecurityScreen : public QWidget {
  Q_OBJECT
 public:
  AccountSecurityScreen(Session* session, ShellRoutes routes, QWidget* parent = nullptr);
  ~AccountSecurityScreen() override;

 protected:
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void rebuild();
  QWidget* content();
  // Sets what the rows show from the session on the rows standing, so the one with the keyboard keeps it.
  void follow();
  QPointer<Session> _session;
  ShellRoutes _routes;
  QVBoxLayout* _column = nullptr;
  std::unique_ptr<ui::StripColumn> _strips;
};

class EmailPasswordChangeScreen : public QWidget, public ui::BackHandler {
  Q_OBJECT
 public:
  explicit EmailPasswordChangeScreen(Session* session, QWidget* parent = nullptr);
  ~EmailPasswordChangeScreen() override;

  bool busy() const { return _busy; }
  bool hasChallenge() const { return _challenge.has_value(); }
  // Whole seconds until a new code may be asked for, 0..60.
  int seconds() const;
  // The rule of a new password: 8 characters without the blanks around them, at most 128 as typed;
  // the source text of what is wrong, or empty.
  static QString passwordProblem(const QString& password);

  QCoro::Task<void> request();
  QCoro::Task<void> submit();

  // No leaving while a request runs.
  bool handleBack() override { return _busy; }

 protected:
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QCoro::Task<bool> run(std::function<QCoro::Task<void>()> action);
  bool sameAccount() const;
  QString fieldProblem(const QString& key) const;
  void refresh();
  void wipe();

  QPointer<Session> _session;
  std::optional<QString> _account;
  std::optional<QString> _server;
  bool _busy = false;
  bool _shown = false;  // the new password is shown
  bool _disposed = false;
  std::optional<AuthChallenge> _challenge;
  std::optional<QDateTime> _resendAt;
  std::unique_ptr<TimerHandle> _countdown;
  QString _error;  // shown as it came
  QSet<QString> _touched;
  QLabel* _heading;
  QLabel* _email;
  QLabel* _note;
  QPushButton* _codeButton;
  QWidget* _form;
  QLabel* _codeLabel;
  QLineEdit* _code;
  QLabel* _codeError;
  QLabel* _passwordLabel;
  QLineEdit* _password;
  QToolButton* _visibility;
  QLabel* _passwordNote;
  QLabel* _passwordError;
  QLabel* _repeatLabel;
  QLineEdit* _repeat;
  QLabel* _repeatError;
  QPushButton* _submit;
  QLabel* _errorLabel;
  QLabel* _footer;
};

}  // namespace veko

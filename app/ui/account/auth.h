#pragma once
// The sign-in page: sign in, create an account, verify the address with a six-digit code, reset a
// password, choose the server, or enter the offline demo. At the root it stays until the session signs
// someone in (the root then replaces it); in add-account mode it is pushed above the app and closes
// itself with true after a sign-in. It keeps no account data: every request goes through the Session.
//
//   navigator->setHome(new AuthScreen(session));                                       // root
//   auto added = co_await nav->push(new AuthScreen(session, /*addAccount=*/true, email));

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QSet>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/session/auth_challenge.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/navigator.h"

class QLabel;
class QVBoxLayout;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace veko {

class Session;
class TimerHandle;

class AuthScreen : public QWidget, public ui::BackHandler {
  Q_OBJECT
 public:
  enum class Stage { login, registration, verify, resetRequest, resetConfirm };

  AuthScreen(Session* session, bool addAccount = false, const QString& email = {}, QWidget* parent = nullptr);
  ~AuthScreen() override;

  Stage stage() const { return _stage; }
  bool busy() const { return _busy; }
  bool addAccount() const { return _addAccount; }
  // The main button's action.
  void submit();
  // Seconds until a new code may be asked for: 0..60.
  int resendSeconds() const;
  QString title() const;

  // Valid when the trimmed text looks like an address and has at most 200 characters; else the
  // translated refusal for `context`.
  static std::optional<QString> validateEmail(const QObject* context, const QString& text);
  static bool isModuleCode(const QString& trimmed);

  bool handleBack() override;

 protected:
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  using Action = std::function<QCoro::Task<void>()>;

  void build();
  void buildHeading(QWidget* page, QVBoxLayout* column);
  void buildFields(QWidget* page, QVBoxLayout* column);
  void buildActions(QWidget* page, QVBoxLayout* column);
  void buildRootControls(QWidget* page, QVBoxLayout* column);
  void connectControls();
  void refresh();
  void refreshResend();
  void launch(Action action);
  QCoro::Task<void> run(Action action);
  void switchTo(Stage stage);
  void openChallenge(const AuthChallenge& challenge, Stage stage);
  void resend();
  void requestVerification();
  void authenticated();
  void close(bool result);
  void renewForm();
  // Shows the rule of one field (touched or forced) and answers whether it passes.
  bool checkField(QLineEdit* field, bool force);
  std::optional<QString> fieldError(QLineEdit* field) const;
  bool fieldVisible(QLineEdit* field) const;
  // After busy: the keyboard back on `left` when it still shows, else on the stage's first field.
  void giveBackFocus(QWidget* left);
  QCoro::Task<void> configure();
  QCoro::Task<void> enterDemo();

  Session* _session;
  const bool _addAccount;
  Stage _stage = Stage::login;
  std::optional<AuthChallenge> _challenge;
  QString _error;
  QString _notice;
  bool _busy = false;
  bool _obscured = true;
  bool _needsVerification = false;
  std::optional<QDateTime> _resendAt;
  std::unique_ptr<TimerHandle> _countdown;
  // The fields that show their rule: touched by the person, or all visible ones once submitted. A
  // renewed form (every stage change) starts with none.
  QSet<QLineEdit*> _touched;

  QWidget* _appBar = nullptr;
  QLabel* _title = nullptr;
  QLabel* _subtitle = nullptr;
  QWidget* _nameBox = nullptr;
  QLabel* _nameCaption = nullptr;
  QLineEdit* _name = nullptr;
  QLabel* _nameCounter = nullptr;
  ui::InlineError* _nameError = nullptr;
  QWidget* _emailBox = nullptr;
  QLabel* _emailCaption = nullptr;
  QLineEdit* _email = nullptr;
  ui::InlineError* _emailError = nullptr;
  QWidget* _codeBox = nullptr;
  QLabel* _codeCaption = nullptr;
  QLineEdit* _code = nullptr;
  QLabel* _codeNote = nullptr;
  ui::InlineError* _codeError = nullptr;
  QWidget* _passwordBox = nullptr;
  QLabel* _passwordCaption = nullptr;
  QLineEdit* _password = nullptr;
  QToolButton* _passwordToggle = nullptr;
  ui::InlineError* _passwordError = nullptr;
  QLabel* _feedback = nullptr;
  QPushButton* _submit = nullptr;
  QWidget* _ring = nullptr;
  QPushButton* _resend = nullptr;
  QPushButton* _forgot = nullptr;
  QPushButton* _verification = nullptr;
  QPushButton* _toggle = nullptr;
  QWidget* _rootControls = nullptr;
  QPushButton* _switchAccount = nullptr;
  QPushButton* _demo = nullptr;
  QPushButton* _configure = nullptr;
  QLabel* _demoCaption = nullptr;
};

}  // namespace veko

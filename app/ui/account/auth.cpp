/*
 * Runs sign-in, registration, e-mail verification and password reset as one form, whose _stage
 * decides which fields, texts and action apply. submit() checks the fields of the stage and hands
 * a coroutine to launch(); run() sets _busy, awaits it and turns an exception into the feedback
 * line. The coroutine moves the form on: openChallenge() enters a stage that asks for a mailed
 * code, switchTo() changes to the others, and authenticated() ends a sign-in. Handlers change
 * members and then call refresh(), which derives the widgets from them. An action may outlive the
 * screen, so each tests a QPointer after its await before touching a member.
 */
#include "app/ui/account/auth.h"

#include <QAccessible>
#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

#include "app/core/backend/api.h"
#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/platform/clock.h"
#include "app/ui/account/account_manager.h"
#include "app/ui/account/account_parts.h"
#include "app/ui/display_elements.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/progress_ring.h"
#include "app/ui/kit/theme.h"
#include "app/ui/opened_account.h"

namespace veko {

namespace {

constexpr int kResendSeconds = 60;
constexpr int kNameLimit = 30;
// Matched word for word against the message of a 403 in run(), so a change of the server's wording
// would end the offer to send a verification mail.
const char* const kVerifyFirst = "请先完成邮箱验证";

QPushButton* textButton(QWidget* parent, const char* name) {
  auto* button = new QPushButton(parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setProperty("variant", "text");
  return button;
}

// One field with its caption above and its rule's message below.
QWidget* fieldBox(QWidget* parent, QLabel*& caption, QLineEdit*& edit, const char* key, ui::InlineError*& error) {
  // The caption, edit and error pointers are results: they are set to new widgets that the
  // returned box owns. The error's object name derives from the key, so "auth-code" gives
  // "auth-code-error".
  auto* box = new QWidget(parent);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  caption = new QLabel(box);
  caption->setProperty("role", "muted");
  column->addWidget(caption);
  edit = new QLineEdit(box);
  edit->setObjectName(QString::fromLatin1(key));
  column->addWidget(edit);
  error = new ui::InlineError(box);
  error->belongsTo(edit);
  error->setObjectName(QString::fromLatin1(key) + QStringLiteral("-error"));
  column->addWidget(error);
  return box;
}

}  // namespace

AuthScreen::AuthScreen(Session* session, bool addAccount, const QString& email, QWidget* parent)
    : QWidget(parent), _session(session), _addAccount(addAccount) {
  setObjectName(QStringLiteral("AuthScreen"));
  // The widgets must exist before the signal is connected and refresh() runs, since refresh() uses
  // them without a test. The address is filled in with setText(), which does not emit textEdited,
  // so a prefilled field is not marked as touched and shows no error yet.
  build();
  _email->setText(email);
  connect(_session, &Session::changed, this, &AuthScreen::refresh);
  refresh();
}

AuthScreen::~AuthScreen() = default;

void AuthScreen::build() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  // _appBar is created only on a screen opened to add an account, so refresh() tests it before
  // setting its title.
  if (_addAccount) {
    _appBar = accountAppBar(this, QString());
    outer->addWidget(_appBar);
  }
  auto* page = centredScrollPage(this, outer, QMargins(24, 32, 24, 32), 430);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  column->addStretch();
  buildHeading(page, column);
  buildFields(page, column);
  buildActions(page, column);
  buildRootControls(page, column);
  column->addStretch();
  connectControls();
}

// The mark and name of the program, then the stage's title and subtitle.
void AuthScreen::buildHeading(QWidget* page, QVBoxLayout* column) {
  auto* header = new QHBoxLayout();
  header->setSpacing(12);
  header->addWidget(new VekoMark(48, page));
  auto* word = new QLabel(QStringLiteral("VEKO"), page);
  word->setProperty("role", "headline-large");
  header->addWidget(word);
  header->addStretch();
  column->addLayout(header);
  column->addSpacing(8);

  _title = new QLabel(page);
  _title->setObjectName(QStringLiteral("auth-title"));
  _title->setProperty("role", "headline-small");
  column->addWidget(_title);
  _subtitle = plainLabel({}, page);
  _subtitle->setObjectName(QStringLiteral("auth-subtitle"));
  _subtitle->setProperty("role", "muted");
  column->addWidget(_subtitle);
  column->addSpacing(8);
}

// The four fields; each stage shows the ones it asks for.
void AuthScreen::buildFields(QWidget* page, QVBoxLayout* column) {
  _nameBox = fieldBox(page, _nameCaption, _name, "auth-name", _nameError);
  _name->setMaxLength(kNameLimit);
  _nameCounter = new QLabel(_nameBox);
  _nameCounter->setProperty("role", "muted");
  _nameCounter->setAlignment(Qt::AlignRight);
  _nameBox->layout()->addWidget(_nameCounter);
  column->addWidget(_nameBox);

  _emailBox = fieldBox(page, _emailCaption, _email, "auth-email", _emailError);
  _email->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
  column->addWidget(_emailBox);

  _codeBox = fieldBox(page, _codeCaption, _code, "auth-code", _codeError);
  _code->setMaxLength(6);
  // The pattern accepts zero to six digits on purpose: QLineEdit holds back returnPressed until
  // its validator accepts the text. With exactly six demanded here, Return on "123" would do
  // nothing; as it is, submit() runs and checkField() shows the rule.
  _code->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,6}")), _code));
  _code->setInputMethodHints(Qt::ImhDigitsOnly);
  _codeNote = new QLabel(_codeBox);
  _codeNote->setProperty("role", "muted");
  _codeBox->layout()->addWidget(_codeNote);
  column->addWidget(_codeBox);

  _passwordBox = fieldBox(page, _passwordCaption, _password, "auth-password", _passwordError);
  // The visibility button sits inside the field, at its end.
  _passwordToggle = new QToolButton(_password);
  _passwordToggle->setObjectName(QStringLiteral("auth-password-visibility"));
  _passwordToggle->setAutoRaise(true);
  _passwordToggle->setCursor(Qt::ArrowCursor);
  _passwordToggle->setFixedSize(36, 36);
  _passwordToggle->setIconSize(QSize(20, 20));
  // Keeps typed text from running under the button, which is 36 wide. The button is in no layout,
  // so eventFilter() places it whenever the field is resized.
  _password->setTextMargins(0, 0, 36, 0);
  _password->installEventFilter(this);
  _password->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
  column->addWidget(_passwordBox);
}

// The answer line, the submit button with its busy ring, and the links between stages.
void AuthScreen::buildActions(QWidget* page, QVBoxLayout* column) {
  _feedback = plainLabel({}, page);
  _feedback->setObjectName(QStringLiteral("auth-feedback"));
  column->addWidget(_feedback);

  _submit = new QPushButton(page);
  _submit->setObjectName(QStringLiteral("auth-submit"));
  _submit->setProperty("variant", "filled");
  // The ring lies in a layout inside the button itself. While busy, refresh() empties the button's
  // text and shows the ring in its place.
  auto* ringRow = new QHBoxLayout(_submit);
  ringRow->setContentsMargins(0, 0, 0, 0);
  _ring = new ui::ProgressRing(22, _submit);
  ringRow->addWidget(_ring, 0, Qt::AlignCenter);
  column->addWidget(_submit);

  _resend = textButton(page, "auth-resend");
  column->addWidget(_resend, 0, Qt::AlignLeft);
  auto* links = new QHBoxLayout();
  _forgot = textButton(page, "auth-forgot");
  _verification = textButton(page, "auth-request-verification");
  links->addWidget(_forgot);
  links->addWidget(_verification);
  links->addStretch();
  column->addLayout(links);
  _toggle = textButton(page, "auth-toggle");
  column->addWidget(_toggle, 0, Qt::AlignLeft);
}

// What the first sign-in page offers besides signing in: saved accounts, the demo, the server.
void AuthScreen::buildRootControls(QWidget* page, QVBoxLayout* column) {
  // Built on every screen, but refresh() shows it only in the login and registration stages of a
  // screen that was not opened to add an account.
  _rootControls = new QWidget(page);
  auto* rootColumn = new QVBoxLayout(_rootControls);
  rootColumn->setContentsMargins(0, 8, 0, 0);
  rootColumn->setSpacing(8);
  _switchAccount = new QPushButton(_rootControls);
  _switchAccount->setObjectName(QStringLiteral("SwitchSavedAccount"));
  _switchAccount->setProperty("variant", "outlined");
  rootColumn->addWidget(_switchAccount);
  _demo = new QPushButton(_rootControls);
  _demo->setObjectName(QStringLiteral("EnterDemo"));
  _demo->setProperty("variant", "outlined");
  rootColumn->addWidget(_demo);
  auto* serverRow = new QHBoxLayout();
  _configure = textButton(_rootControls, "ConfigureServer");
  serverRow->addWidget(_configure);
  serverRow->addStretch();
  rootColumn->addLayout(serverRow);
  _demoCaption = new QLabel(_rootControls);
  _demoCaption->setProperty("role", "muted");
  _demoCaption->setAlignment(Qt::AlignCenter);
  rootColumn->addWidget(_demoCaption);
  column->addWidget(_rootControls);
}

void AuthScreen::connectControls() {
  // Any edit clears the verification offer; a touched field shows its rule from then on.
  for (QLineEdit* field : {_name, _email, _code, _password}) {
    // textEdited comes from typing only, not from setText() or clear(). The clearing done by
    // switchTo() and openChallenge() therefore does not mark a field as touched and leaves no
    // error on an empty new form.
    connect(field, &QLineEdit::textEdited, this, [this, field] {
      _touched.insert(field);
      checkField(field, false);
    });
  }
  // The offer concerns the address whose login was refused, so typing another address withdraws
  // it. Typing in the password field leaves it standing.
  connect(_email, &QLineEdit::textEdited, this, [this] {
    if (!_needsVerification) return;
    _needsVerification = false;
    refresh();
  });
  // textChanged rather than textEdited, so the counter below the name also follows changes made by
  // code.
  connect(_name, &QLineEdit::textChanged, this, [this] { refresh(); });
  connect(_name, &QLineEdit::returnPressed, this, [this] { _email->setFocus(); });
  connect(_email, &QLineEdit::returnPressed, this, [this] {
    if (_stage == Stage::resetRequest)
      submit();
    else
      _password->setFocus();
  });
  // With a code to verify, the code is the last field and Return submits. In the reset stage the
  // new password still follows, so Return moves there.
  connect(_code, &QLineEdit::returnPressed, this, [this] {
    if (_stage == Stage::verify)
      submit();
    else
      _password->setFocus();
  });
  connect(_password, &QLineEdit::returnPressed, this, &AuthScreen::submit);
  connect(_passwordToggle, &QToolButton::clicked, this, [this] {
    _obscured = !_obscured;
    refresh();
  });
  connect(_submit, &QPushButton::clicked, this, &AuthScreen::submit);
  connect(_resend, &QPushButton::clicked, this, &AuthScreen::resend);
  connect(_forgot, &QPushButton::clicked, this, [this] { switchTo(Stage::resetRequest); });
  connect(_verification, &QPushButton::clicked, this, &AuthScreen::requestVerification);
  // From login the button leads to registration, from any other stage back to login; refresh()
  // words it by the same test.
  connect(_toggle, &QPushButton::clicked, this,
          [this] { switchTo(_stage == Stage::login ? Stage::registration : Stage::login); });
  connect(_switchAccount, &QPushButton::clicked, this, [this] {
    auto* nav = ui::Navigator::of(this);
    if (!nav) return;
    spawn(nav->push(new AccountManagerScreen(_session)));
  });
  connect(_demo, &QPushButton::clicked, this, [this] { spawn(enterDemo()); });
  connect(_configure, &QPushButton::clicked, this, [this] { spawn(configure()); });
}

QString AuthScreen::title() const {
  switch (_stage) {
    case Stage::login:
      return veko::tr(this, QStringLiteral("欢迎回来"));
    case Stage::registration:
      return veko::tr(this, QStringLiteral("从一个新朋友开始"));
    case Stage::verify:
      return veko::tr(this, QStringLiteral("验证你的邮箱"));
    case Stage::resetRequest:
    case Stage::resetConfirm:
      return veko::tr(this, QStringLiteral("找回密码"));
  }
  return {};
}

// Sets the whole form from _stage, _busy, _error, _notice, _challenge and the session. It can run
// at any moment, also on a session change or a keystroke in the name field, so it must stay
// repeatable: it changes no stage and clears no input.
void AuthScreen::refresh() {
  const bool login = _stage == Stage::login;
  const bool registration = _stage == Stage::registration;
  const bool coded = _stage == Stage::verify || _stage == Stage::resetConfirm;
  if (_appBar) {
    if (auto* label = _appBar->findChild<QLabel*>(QStringLiteral("account-app-bar-title"))) {
      label->setText(veko::tr(this, QStringLiteral("添加账号")));
    }
  }
  _title->setText(title());
  switch (_stage) {
    case Stage::verify:
      _subtitle->setText(veko::tr(this, QStringLiteral("验证码已发送至 {0}"), {_email->text()}));
      break;
    case Stage::resetConfirm:
      _subtitle->setText(veko::tr(this, QStringLiteral("如果 {0} 已注册，我们会发送验证码。"), {_email->text()}));
      break;
    case Stage::resetRequest:
      _subtitle->setText(veko::tr(this, QStringLiteral("输入注册邮箱，验证后设置新密码。")));
      break;
    case Stage::login:
    case Stage::registration:
      _subtitle->setText(veko::tr(this, QStringLiteral("消息、友人，还有你的 AI 助手。\n在同一个地方，保持联系。")));
      break;
  }

  // These four conditions must agree with fieldVisible(). A field shown here but missing there
  // would go unchecked on submit; the reverse would block the form with an error nobody can see.
  _nameBox->setVisible(registration);
  _emailBox->setVisible(login || registration || _stage == Stage::resetRequest);
  _codeBox->setVisible(coded);
  _passwordBox->setVisible(login || registration || _stage == Stage::resetConfirm);
  _nameCaption->setText(veko::tr(this, QStringLiteral("昵称")));
  _nameCounter->setText(QStringLiteral("%1/%2").arg(_name->text().size()).arg(kNameLimit));
  _emailCaption->setText(veko::tr(this, QStringLiteral("邮箱")));
  _codeCaption->setText(veko::tr(this, QStringLiteral("邮件验证码")));
  const qint64 expires = _challenge ? _challenge->expiresInSeconds : 0;
  // Rounds up to whole minutes: 600 seconds give 10, and 61 give 2. The note states the lifetime
  // the challenge came with and does not count down.
  _codeNote->setText(veko::tr(this, QStringLiteral("验证码 {0} 分钟内有效"), {(expires + 59) / 60}));
  _passwordCaption->setText(_stage == Stage::resetConfirm ? veko::tr(this, QStringLiteral("新密码 · 至少8位"))
                                                          : veko::tr(this, QStringLiteral("密码 · 至少8位")));
  _name->setAccessibleName(_nameCaption->text());
  _email->setAccessibleName(_emailCaption->text());
  _code->setAccessibleName(_codeCaption->text());
  _password->setAccessibleName(_passwordCaption->text());
  _password->setEchoMode(_obscured ? QLineEdit::Password : QLineEdit::Normal);
  const QString visibility =
      _obscured ? veko::tr(this, QStringLiteral("显示密码")) : veko::tr(this, QStringLiteral("隐藏密码"));
  _passwordToggle->setToolTip(visibility);
  _passwordToggle->setAccessibleName(visibility);
  _passwordToggle->setIcon(
      accountIcon(_obscured ? AccountIcon::eye : AccountIcon::eyeOff, 20, ui::VekoPalette::of(this).mutedText()));
  for (QWidget* control : std::initializer_list<QWidget*>{_name, _email, _code, _password, _passwordToggle}) {
    control->setEnabled(!_busy);
  }

  // Rules already shown follow the language and the theme.
  for (QLineEdit* field : {_name, _email, _code, _password}) {
    if (_touched.contains(field)) checkField(field, false);
  }

  // A refusal takes precedence over a notice. Both are held untranslated and translated here, so
  // the line follows a change of language.
  const QString& line = _error.isEmpty() ? _notice : _error;
  _feedback->setVisible(!line.isEmpty());
  const QString said = line.isEmpty() ? QString() : veko::tr(this, line);
  // Compared first, so that a refresh for another reason does not announce the same line again. A
  // repeated refusal is still heard, because run() clears _error and refreshes before it starts,
  // which changes the label in between.
  if (_feedback->text() != said) {
    _feedback->setText(said);
    // Heard as it comes, without moving the keyboard: the line reads as an alert named by what it says.
    _feedback->setAccessibleName(said);
    if (!said.isEmpty()) ui::announce(_feedback, QAccessible::Alert);
  }
  // A refusal stays on the button whose work it refused, for a keyboard user who comes back to it.
  _submit->setAccessibleDescription(_error.isEmpty() ? QString() : said);
  const QColor colour = _error.isEmpty() ? ui::VekoPalette::of(this).text() : accountErrorColour(this);
  _feedback->setStyleSheet(QStringLiteral("color: %1;").arg(colour.name()));

  _ring->setVisible(_busy);
  if (_busy) {
    _submit->setText(QString());
    _submit->setAccessibleName(veko::tr(this, QStringLiteral("正在处理")));
  } else {
    QString text;
    switch (_stage) {
      case Stage::login:
        text = veko::tr(this, QStringLiteral("登录"));
        break;
      case Stage::registration:
        text = veko::tr(this, QStringLiteral("创建账号"));
        break;
      case Stage::verify:
        text = veko::tr(this, QStringLiteral("验证并登录"));
        break;
      case Stage::resetRequest:
        text = veko::tr(this, QStringLiteral("发送验证码"));
        break;
      case Stage::resetConfirm:
        text = veko::tr(this, QStringLiteral("设置新密码"));
        break;
    }
    _submit->setText(text);
    _submit->setAccessibleName(text);
  }
  // The busy button stays enabled-looking but does nothing: submit() refuses while busy.
  _submit->setProperty("busy", _busy);

  _resend->setVisible(coded);
  refreshResend();
  _forgot->setVisible(login);
  _forgot->setText(veko::tr(this, QStringLiteral("忘记密码？")));
  _forgot->setEnabled(!_busy);
  _verification->setVisible(login && _needsVerification);
  _verification->setText(veko::tr(this, QStringLiteral("发送邮箱验证邮件")));
  _verification->setEnabled(!_busy);
  _toggle->setText(login ? veko::tr(this, QStringLiteral("还没有账号？创建一个"))
                         : veko::tr(this, QStringLiteral("返回登录")));
  _toggle->setEnabled(!_busy);

  _rootControls->setVisible(!_addAccount && (login || registration));
  // The button appears only when an account is saved for the server now configured; accounts saved
  // for another server do not count.
  const bool saved = !_session->accounts().forServer(_session->serverUrl()).isEmpty();
  _switchAccount->setVisible(saved);
  _switchAccount->setText(veko::tr(this, QStringLiteral("切换已添加账号")));
  const QColor accent = ui::VekoPalette::of(this).accent();
  _switchAccount->setIcon(accountIcon(AccountIcon::switchAccount, 20, accent));
  _demo->setText(veko::tr(this, QStringLiteral("体验离线演示")));
  _configure->setText(veko::tr(this, QStringLiteral("连接设置")));
  _configure->setIcon(accountIcon(AccountIcon::server, 18, accent));
  _demoCaption->setText(veko::tr(this, QStringLiteral("演示与真实账号分开保存")));
  for (QPushButton* control : {_switchAccount, _demo, _configure}) control->setEnabled(!_busy);
}

// Kept apart from refresh() so that the tick each second updates just this button, without going
// through the whole form and its rules.
void AuthScreen::refreshResend() {
  const int seconds = resendSeconds();
  if (seconds > 0) {
    _resend->setText(veko::tr(this, QStringLiteral("{0} 秒后可重新发送"), {seconds}));
  } else {
    _resend->setText(veko::tr(this, QStringLiteral("重新发送验证码")));
  }
  _resend->setEnabled(seconds == 0 && !_busy);
}

int AuthScreen::resendSeconds() const {
  if (!_resendAt) return 0;
  const qint64 left = _session->clock().now().msecsTo(*_resendAt);
  // Rounds up, so zero is reached only when the wait is really over: 59001 ms give 60, 1 ms gives
  // 1, and 0 ms or less give 0. The clamp keeps the text at 60 or below should the clock be set
  // back.
  const qint64 seconds = left <= 0 ? 0 : (left + 999) / 1000;
  return static_cast<int>(std::clamp<qint64>(seconds, 0, kResendSeconds));
}

std::optional<QString> AuthScreen::validateEmail(const QObject* context, const QString& text) {
  static const QRegularExpression pattern(
      QRegularExpression::anchoredPattern(QStringLiteral("[^\\s@]+@[^\\s@]+\\.[^\\s@]+")));
  const QString trimmed = text.trimmed();
  if (trimmed.size() <= 200 && pattern.match(trimmed).hasMatch()) return std::nullopt;
  return veko::tr(context, QStringLiteral("请输入有效邮箱"));
}

// Takes text already trimmed and must match it as a whole: one of the two prefixes followed by
// exactly 48 lower-case hexadecimal digits. One digit more or an upper-case A makes it an ordinary
// entry, which then has to pass as an e-mail address.
bool AuthScreen::isModuleCode(const QString& trimmed) {
  static const QRegularExpression pattern(
      QRegularExpression::anchoredPattern(QStringLiteral("VEKO-(FOUNDER|P0)-[a-f0-9]{48}")));
  return pattern.match(trimmed).hasMatch();
}

std::optional<QString> AuthScreen::fieldError(QLineEdit* field) const {
  const QString text = field->text();
  if (field == _email) return validateEmail(this, text);
  if (field == _name) {
    if (text.trimmed().isEmpty()) return veko::tr(this, QStringLiteral("请填写昵称"));
  } else if (field == _code) {
    static const QRegularExpression six(QRegularExpression::anchoredPattern(QStringLiteral("\\d{6}")));
    if (!six.match(text).hasMatch()) return veko::tr(this, QStringLiteral("请输入6位验证码"));
  } else if (field == _password) {
    // Counted as typed: blanks are characters of a password.
    if (text.size() < 8) return veko::tr(this, QStringLiteral("密码至少8个字符"));
    if (text.size() > 128) return veko::tr(this, QStringLiteral("密码不能超过128个字符"));
  }
  return std::nullopt;
}

// Answers from the stage alone, not from the widget, so the result holds even when the screen
// itself is hidden.
bool AuthScreen::fieldVisible(QLineEdit* field) const {
  switch (_stage) {
    case Stage::login:
      return field == _email || field == _password;
    case Stage::registration:
      return field == _name || field == _email || field == _password;
    case Stage::verify:
      return field == _code;
    case Stage::resetRequest:
      return field == _email;
    case Stage::resetConfirm:
      return field == _code || field == _password;
  }
  return false;
}

// The return value tells whether the field meets its rule, whether or not the message is shown.
// The message appears only on a touched field, and force makes it one, which is how submit()
// reveals errors in fields nobody has typed in. A met rule sets an empty message and so clears an
// earlier one.
bool AuthScreen::checkField(QLineEdit* field, bool force) {
  ui::InlineError* error = field == _name    ? _nameError
                           : field == _email ? _emailError
                           : field == _code  ? _codeError
                                             : _passwordError;
  const std::optional<QString> problem = fieldError(field);
  if (force) _touched.insert(field);
  if (_touched.contains(field)) {
    error->setStyleSheet(QStringLiteral("color: %1;").arg(accountErrorColour(this).name()));
    error->setError(problem.value_or(QString()));
  }
  return !problem;
}

void AuthScreen::renewForm() {
  _touched.clear();
  for (ui::InlineError* error : {_nameError, _emailError, _codeError, _passwordError}) error->setError({});
}

void AuthScreen::launch(Action action) { spawn(run(std::move(action))); }

// The action is taken by value on purpose. The coroutines passed in are lambdas with captures, and
// a running lambda coroutine reads those captures from the lambda object; here it lives in this
// frame until the await has ended. A reference would dangle at the first suspension.
QCoro::Task<void> AuthScreen::run(Action action) {
  if (_busy) co_return;
  QPointer<AuthScreen> self(this);
  // Disabling the fields while busy takes the keyboard away; it comes back to the same place after, straight,
  // not through the controls Qt would hand it to as each field greys.
  QWidget* focused = QApplication::focusWidget();
  const QPointer<QWidget> left(focused && isAncestorOf(focused) ? focused : nullptr);
  ui::KeyboardHandover handover(this);
  _busy = true;
  // Clearing the old refusal and refreshing before the action starts disables the fields and shows
  // the ring from the beginning of the wait.
  _error.clear();
  refresh();
  QString failure;
  bool refusedUnverified = false;
  bool failed = false;
  try {
    auto running = action();
    co_await running;
  } catch (const ApiException& e) {
    failed = true;
    failure = errorText(std::current_exception());
    // Status and message must both match: a 403 for another reason is shown as a refusal, without
    // the offer of a verification mail.
    refusedUnverified = e.status() == 403 && e.message() == QString::fromUtf8(kVerifyFirst);
  } catch (...) {
    failed = true;
    failure = utf8Text("暂时无法完成，请稍后再试");
  }
  // The screen can be destroyed during the await, after which neither its members nor refresh()
  // may be used.
  if (!self) co_return;
  if (failed) {
    _error = failure;
    if (refusedUnverified && _stage == Stage::login) _needsVerification = true;
  }
  // The order matters: refresh() enables the fields again only once _busy is false, and a disabled
  // widget cannot take the keyboard that giveBackFocus() hands over.
  _busy = false;
  refresh();
  giveBackFocus(left);
}

void AuthScreen::giveBackFocus(QWidget* left) {
  if (!isVisible()) return;  // signed in: the screen has gone
  // The earlier field gets the keyboard only if the current stage still shows it. Otherwise the
  // loop below picks the first field of the stage: the name for registration, the e-mail for
  // login, the code once one has been sent.
  if (left && left->isVisibleTo(this) && left->isEnabled()) {
    left->setFocus(Qt::OtherFocusReason);
    return;
  }
  // The stage changed under the field (a code was sent): the new stage's first field takes it.
  for (QLineEdit* field : {_name, _email, _code, _password}) {
    if (fieldVisible(field) && field->isEnabled()) {
      field->setFocus(Qt::OtherFocusReason);
      return;
    }
  }
}

// Reads the fields once and passes copies into the coroutine, so the request carries the values
// that were checked, even if the form is cleared while it runs.
void AuthScreen::submit() {
  if (_busy) return;
  QPointer<AuthScreen> self(this);
  Session* session = _session;
  const QString email = _email->text();
  const QString password = _password->text();
  // Must come before the field checks: a module code has no @ and would be refused as an e-mail
  // address. It is recognised only while adding an account, in the login stage.
  if (_addAccount && _stage == Stage::login && isModuleCode(email.trimmed())) {
    launch([this, self, session, code = email.trimmed(), password]() -> QCoro::Task<void> {
      // A module is bound to the account now signed in, so the demo or a missing user id ends
      // here, before a request is made.
      if (session->demo() || !session->userId()) throw ApiException(utf8Text("请先登录要绑定模块的个人账号"), 0);
      const OpenedAccount from(session);
      co_await session->bindModule(code, password);
      if (!self) co_return;
      // The typed password is cleared whatever account is open by now. The success message and the
      // closing of the page follow only if the account is still the one the binding began with.
      _password->clear();
      if (!from.sameAsOpened(session)) co_return;
      toast(this, utf8Text("添加成功"));
      close(true);
    });
    return;
  }
  bool valid = true;
  for (QLineEdit* field : {_name, _email, _code, _password}) {
    // checkField() runs for each visible field even after one has failed, so one press shows all
    // the errors at once.
    if (fieldVisible(field) && !checkField(field, true)) valid = false;
  }
  if (!valid) return;
  const QString code = _code->text();
  // The action gets its own copy, which stays valid if switchTo() or openChallenge() replaces the
  // member.
  const std::optional<AuthChallenge> challenge = _challenge;
  switch (_stage) {
    case Stage::login:
      launch([this, self, session, email, password]() -> QCoro::Task<void> {
        co_await session->login(email, password);
        if (self) authenticated();
      });
      break;
    case Stage::registration:
      launch([this, self, session, email, password, name = _name->text()]() -> QCoro::Task<void> {
        // The answer decides the next step: a challenge means the address must be verified first,
        // no challenge means the registration has already signed the user in.
        const std::optional<AuthChallenge> needed = co_await session->registerAccount(email, password, name);
        if (!self) co_return;
        if (needed)
          openChallenge(*needed, Stage::verify);
        else
          authenticated();
      });
      break;
    case Stage::verify:
      if (!challenge) return;
      launch([this, self, session, challenge, code]() -> QCoro::Task<void> {
        co_await session->verifyEmail(*challenge, code);
        if (self) authenticated();
      });
      break;
    case Stage::resetRequest:
      launch([this, self, session, email]() -> QCoro::Task<void> {
        const AuthChallenge sent = co_await session->requestAuthCode(email, AuthCodePurpose::resetPassword);
        if (self) openChallenge(sent, Stage::resetConfirm);
      });
      break;
    case Stage::resetConfirm:
      if (!challenge) return;
      launch([this, self, session, challenge, code, password]() -> QCoro::Task<void> {
        co_await session->resetPassword(*challenge, code, password);
        if (!self) co_return;
        // switchTo() clears the notice, so the success line has to be set after it and needs a
        // refresh of its own. The e-mail field is not cleared, so only the new password has to be
        // typed.
        switchTo(Stage::login);
        _notice = utf8Text("密码已更新，请使用新密码登录");
        refresh();
      });
      break;
  }
}

void AuthScreen::switchTo(Stage stage) {
  QWidget* focused = QApplication::focusWidget();
  // Noted before the focus is cleared. No focused widget at all counts as ours too; only when the
  // keyboard is in a widget outside this screen is it left where it is.
  const bool hadFocus = !focused || isAncestorOf(focused);
  // Let go before refresh() hides fields, because Qt passes the keyboard of a hidden widget on to
  // the next one in the tab order.
  if (focused && isAncestorOf(focused)) focused->clearFocus();
  _countdown.reset();
  _stage = stage;
  renewForm();
  _error.clear();
  _notice.clear();
  // A challenge belongs to the stage that is left. Dropping it with the code, the password and the
  // resend time means that coming back to a code stage requires a new mail. The name and the
  // e-mail are kept.
  _challenge.reset();
  _needsVerification = false;
  _resendAt.reset();
  _code->clear();
  _password->clear();
  refresh();
  // The new form's first field takes the keyboard that the switch let go of.
  if (hadFocus) giveBackFocus(nullptr);
}

// Used for the first code and for a resent one alike. It replaces the old challenge and empties
// the code field, since a code typed so far was meant for the previous challenge, and the wait for
// the next mail starts again.
void AuthScreen::openChallenge(const AuthChallenge& challenge, Stage stage) {
  if (QWidget* focused = QApplication::focusWidget(); focused && isAncestorOf(focused)) focused->clearFocus();
  _countdown.reset();
  _challenge = challenge;
  _stage = stage;
  renewForm();
  // The trimmed address is what the subtitle shows and what resend() reads from the field later.
  _email->setText(_email->text().trimmed());
  _code->clear();
  _password->clear();
  Clock& clock = _session->clock();
  // Has to be set before refresh(), which asks resendSeconds() for the button's text and state. It
  // uses the session's clock, the same one resendSeconds() measures with.
  _resendAt = clock.now().addSecs(kResendSeconds);
  // The timer belongs to the screen: it goes with it, and stops itself once the countdown is over.
  _countdown = clock.periodic(std::chrono::seconds(1), [this] {
    refreshResend();
    if (resendSeconds() == 0) _countdown.reset();
  });
  refresh();
}

void AuthScreen::resend() {
  // Repeats what the disabled button already says, so a call from elsewhere cannot ask for a code
  // before the wait is over.
  if (_busy || resendSeconds() != 0) return;
  QPointer<AuthScreen> self(this);
  Session* session = _session;
  const Stage stage = _stage;
  // The new code must serve the same purpose as the first. The stage is copied as well, so
  // openChallenge() returns to the form from which the code was asked for.
  const AuthCodePurpose purpose =
      stage == Stage::verify ? AuthCodePurpose::verifyEmail : AuthCodePurpose::resetPassword;
  launch([this, self, session, email = _email->text(), purpose, stage]() -> QCoro::Task<void> {
    const AuthChallenge sent = co_await session->requestAuthCode(email, purpose);
    if (self) openChallenge(sent, stage);
  });
}

// Starts from the login form after a refusal for an unverified address. Only the e-mail is
// checked, as a code can be sent without a password; the stage changes to verify once the server
// has answered with a challenge.
void AuthScreen::requestVerification() {
  if (_busy) return;
  if (validateEmail(this, _email->text())) {
    // The source text and not the translation validateEmail() returned, because refresh()
    // translates _error when it shows it.
    _error = QStringLiteral("请输入有效邮箱");
    refresh();
    return;
  }
  QPointer<AuthScreen> self(this);
  Session* session = _session;
  launch([this, self, session, email = _email->text()]() -> QCoro::Task<void> {
    const AuthChallenge sent = co_await session->requestAuthCode(email, AuthCodePurpose::verifyEmail);
    if (self) openChallenge(sent, Stage::verify);
  });
}

void AuthScreen::authenticated() {
  // Only a page opened to add an account closes itself, with true as its result. The first sign-in
  // page is not closed from here.
  if (_addAccount) close(true);
}

void AuthScreen::close(bool result) {
  if (auto* nav = ui::Navigator::of(this)) nav->popRoute(this, QVariant(result));
}

// True means the step back has been dealt with here. A running request swallows it, the login form
// lets the navigator leave, and every other stage goes to login, so the code stage of a reset does
// not return to the e-mail stage.
bool AuthScreen::handleBack() {
  if (_busy) return true;
  if (_stage == Stage::login) return false;
  switchTo(Stage::login);
  return true;
}

// Goes through guarded() rather than run(), so _busy stays false and the form shows no ring
// meanwhile.
QCoro::Task<void> AuthScreen::enterDemo() {
  Session* session = _session;
  auto demo = [session]() -> QCoro::Task<void> { co_await session->enterDemo(); };
  auto running = guarded(this, std::move(demo));
  co_await running;
}

// Asks for the server address in a dialog and applies it after the dialog has closed. The screen
// may be gone by then, so self is tested before the session is read from it.
QCoro::Task<void> AuthScreen::configure() {
  QPointer<AuthScreen> self(this);
  auto* nav = ui::Navigator::of(this);
  if (!nav) co_return;
  auto* content = new QWidget();
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  column->addWidget(
      ui::DialogCard::message(veko::tr(this, utf8Text("请输入要连接的 VEKO 服务地址。正式安装包仅支持 HTTPS。"))));
  auto* caption = new QLabel(veko::tr(this, utf8Text("服务地址")), content);
  caption->setProperty("role", "muted");
  column->addWidget(caption);
  auto* field = new QLineEdit(_session->serverUrl(), content);
  field->setObjectName(utf8Text("auth-server-address"));
  field->setAccessibleName(caption->text());
  field->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoPredictiveText);
  column->addWidget(field);
  auto* card = new ui::DialogCard(veko::tr(this, utf8Text("连接服务")), content);
  card->setObjectName(utf8Text("auth-server-dialog"));
  card->addAction(veko::tr(this, utf8Text("取消")), utf8Text("text"), std::nullopt);
  QPushButton* save = card->addAction(veko::tr(this, utf8Text("保存")), utf8Text("filled"), QVariant(true));
  // Read the field while it still exists: the button's own handler closes the dialog.
  auto typed = std::make_shared<std::optional<QString>>();
  QObject::connect(save, &QPushButton::pressed, field, [typed, field] { *typed = field->text(); });
  const std::optional<QVariant> answer = co_await nav->showDialog(card);
  // Cancelling gives no answer, and the dialog's field is not read any more from here on; only the
  // copy taken at the press counts.
  if (!self || !answer || !*typed) co_return;
  Session* session = _session;
  const QString address = **typed;
  auto apply = [session, address]() -> QCoro::Task<void> {
    session->configure(address);
    co_return;
  };
  auto running = guarded(this, std::move(apply));
  co_await running;
}

bool AuthScreen::eventFilter(QObject* watched, QEvent* event) {
  // Keeps the button 4 pixels from the right edge and centred in height: a field 380 by 40 puts
  // the 36-pixel button at 340, 2. The event is passed on, so the field still handles its own
  // resize.
  if (watched == _password && event->type() == QEvent::Resize) {
    _passwordToggle->move(_password->width() - _passwordToggle->width() - 4,
                          (_password->height() - _passwordToggle->height()) / 2);
  }
  return QWidget::eventFilter(watched, event);
}

void AuthScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Texts are translated and icons and error colours are computed when refresh() runs, so neither
  // would follow a new language or theme without it.
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) refresh();
}

}  // namespace veko

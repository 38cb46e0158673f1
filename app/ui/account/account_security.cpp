#include "app/ui/account/account_security.h"

#include <QAccessible>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <chrono>

#include "app/core/backend/api.h"
#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/platform/clock.h"
#include "app/ui/account/account_handle.h"
#include "app/ui/account/account_parts.h"
#include "app/ui/account/screen_privacy.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/strip_column.h"
#include "app/ui/kit/theme.h"
#include "app/ui/page_parts.h"
#include "app/ui/profile_surfaces.h"

namespace veko {

namespace {

QString text(const QJsonObject& user, const char* key) {
  const QJsonValue value = user.value(QLatin1String(key));
  return value.isString() ? value.toString() : QString();
}

}  // namespace

// ---- AccountSecurityScreen ----

AccountSecurityScreen::AccountSecurityScreen(Session* session, ShellRoutes routes, QWidget* parent)
    : QWidget(parent), _session(session), _routes(std::move(routes)) {
  setObjectName(QStringLiteral("account-security-screen"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->addWidget(makeAppBar(this, QStringLiteral("账号与安全")));
  QWidget* page = centredScrollPage(this, outer, QMargins(16, 12, 16, 32), 680);
  _column = new QVBoxLayout(page);
  _column->setContentsMargins(0, 0, 0, 0);
  _strips = std::make_unique<ui::StripColumn>(_column, 1);
  // The session notifies often; what it changes here is a value or the rows' state, set in place.
  if (session) connect(session, &Session::changed, this, &AccountSecurityScreen::follow);
  rebuild();
}

AccountSecurityScreen::~AccountSecurityScreen() = default;

void AccountSecurityScreen::follow() {
  QWidget* content = _strips->at(0);
  if (!content) return;
  const QJsonObject user = _session && _session->user() ? *_session->user() : QJsonObject();
  const bool demo = _session && _session->demo();
  auto row = [content](const char* key) {
    return content->findChild<ProfileSettingRow*>(QStringLiteral("security-row-") + QLatin1String(key));
  };
  if (auto* handle = row("handle")) handle->setValue(text(user, "accountNumber"));
  const QString email = text(user, "email");
  if (auto* shown = row("email")) shown->setValue(email.isEmpty() ? veko::tr(this, QStringLiteral("演示账号")) : email);
  if (auto* encryption = row("encryption"))
    encryption->setDescription(_session ? veko::tr(this, _session->encryptionStatus()) : QString());
  // In the demo only the local protection opens; every other page belongs to a real account.
  for (const char* key : {"handle", "email", "password", "devices", "encryption", "recovery"})
    if (auto* r = row(key)) r->setEnabled(!demo);
}

void AccountSecurityScreen::rebuild() {
  // Made again only for a new language or theme; the session's facts are set on the rows by follow().
  _strips->forget();
  _strips->show(0, {}, [this] { return content(); });
  follow();
}

QWidget* AccountSecurityScreen::content() {
  auto* made = new QWidget();
  auto* column = new QVBoxLayout(made);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(20);
  QPointer<AccountSecurityScreen> self(this);
  auto push = [self](std::function<QWidget*()> make) -> std::function<void()> {
    return [self, make] {
      if (!self) return;
      if (auto* nav = ui::Navigator::of(self)) {
        spawn(nav->push(make()));
      }
    };
  };
  // Made with the session's facts as they are; follow() keeps them up to date on these rows.
  const QJsonObject user = _session && _session->user() ? *_session->user() : QJsonObject();
  const bool demo = _session && _session->demo();
  auto row = [&](const char* key, ProfileIcon icon, const QString& title, std::function<void()> open,
                 const QString& value = {}, const QString& description = {}) -> QWidget* {
    auto* r = new ProfileSettingRow(icon, title, std::move(open), value, description);
    r->setObjectName(QStringLiteral("security-row-") + QLatin1String(key));
    if (demo) r->setEnabled(false);
    return r;
  };
  QPointer<Session> session = _session;

  QList<QWidget*> login;
  login << row("handle", ProfileIcon::accountCircle, veko::tr(this, QStringLiteral("VEKO 账号")),
               push([session] { return new AccountHandleScreen(session); }), text(user, "accountNumber"));
  const QString email = text(user, "email");
  login << row("email", ProfileIcon::info, veko::tr(this, QStringLiteral("登录邮箱")), {},
               email.isEmpty() ? veko::tr(this, QStringLiteral("演示账号")) : email);
  login << row("password", ProfileIcon::lock, veko::tr(this, QStringLiteral("通过邮箱验证修改密码")),
               push([session] { return new EmailPasswordChangeScreen(session); }), {},
               veko::tr(this, QStringLiteral("验证码将发送到登录邮箱，修改后其他设备需要重新登录。")));
  if (_routes.openLoginDevices)
    login << row("devices", ProfileIcon::widgets, veko::tr(this, QStringLiteral("已登录设备")),
                 _routes.openLoginDevices, {},
                 veko::tr(this, QStringLiteral("手机与电脑同时登录、聊天同步与历史迁移")));
  if (_routes.openEncryptionDevices)
    login << row("encryption", ProfileIcon::shield, veko::tr(this, QStringLiteral("加密设备")),
                 _routes.openEncryptionDevices, {},
                 _session ? veko::tr(this, _session->encryptionStatus()) : QString());
  column->addWidget(new ProfileSettingGroup(veko::tr(this, QStringLiteral("登录账号")), login));

  // The local protection belongs to this computer: it opens in the demo too.
  auto* protection = new ProfileSettingRow(
      ProfileIcon::shield, veko::tr(this, QStringLiteral("本机屏幕保护")),
      push([session]() -> QWidget* { return new ScreenPrivacyScreen(session ? session->screenPrivacy() : nullptr); }),
      {}, veko::tr(this, QStringLiteral("减少截图、录屏或最近任务预览暴露，只作用于这台设备。")));
  protection->setObjectName(QStringLiteral("security-row-screen-privacy"));
  column->addWidget(new ProfileSettingGroup(veko::tr(this, QStringLiteral("本机保护")), {protection}));

  auto* reset = new QWidget();
  auto* resetColumn = new QVBoxLayout(reset);
  resetColumn->setContentsMargins(8, 0, 8, 0);
  auto* resetHeading = pageText(reset, QStringLiteral("security-reset-heading"), "title-medium");
  resetHeading->setText(veko::tr(this, QStringLiteral("找回密码")));
  resetColumn->addWidget(resetHeading);
  auto* resetText = pageText(reset, QStringLiteral("security-reset-text"), "muted");
  resetText->setText(veko::tr(this, QStringLiteral("无法登录时，在登录页选择“找回密码”，通过邮箱验证码设置新密码。")));
  resetColumn->addWidget(resetText);
  column->addWidget(reset);

  QList<QWidget*> recovery;
  if (_routes.openChatRecovery)
    recovery << row("recovery", ProfileIcon::lock, veko::tr(this, QStringLiteral("聊天恢复与备份")),
                    _routes.openChatRecovery);
  if (!recovery.isEmpty())
    column->addWidget(new ProfileSettingGroup(veko::tr(this, QStringLiteral("账号密码与聊天恢复")), recovery));
  auto* recoveryText = pageText(made, QStringLiteral("security-recovery-text"), "muted");
  recoveryText->setContentsMargins(8, 0, 8, 0);
  recoveryText->setText(
      veko::tr(this, QStringLiteral("修改密码不会删除聊天、头像或 AI "
                                    "配置。找回账号密码不等于恢复加密聊天；换机时需要可信旧设备或聊天恢复凭据。")));
  column->addWidget(recoveryText);
  return made;
}

void AccountSecurityScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) rebuild();
}

void AccountSecurityScreen::paintEvent(QPaintEvent*) { paintDetailsBackground(this); }

// ---- EmailPasswordChangeScreen ----

EmailPasswordChangeScreen::EmailPasswordChangeScreen(Session* session, QWidget* parent)
    : QWidget(parent), _session(session) {
  setObjectName(QStringLiteral("password-change-screen"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->addWidget(makeAppBar(this, QStringLiteral("修改密码")));
  QWidget* page = centredScrollPage(this, outer, QMargins(24, 16, 24, 32), 560);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  _heading = pageText(page, QStringLiteral("password-heading"), "title-medium");
  column->addWidget(_heading);
  _email = pageText(page, QStringLiteral("password-email"), "body");
  column->addWidget(_email);
  _note = pageText(page, QStringLiteral("password-note"), "muted");
  column->addWidget(_note);
  _codeButton = new QPushButton(page);
  _codeButton->setObjectName(QStringLiteral("password-send-code"));
  _codeButton->setProperty("variant", "outlined");
  connect(_codeButton, &QPushButton::clicked, this, [this] { spawn(request()); });
  column->addWidget(_codeButton);

  _form = new QWidget(page);
  auto* form = new QVBoxLayout(_form);
  form->setContentsMargins(0, 8, 0, 0);
  form->setSpacing(6);
  auto field = [&](QLineEdit*& edit, QLabel*& label, QLabel*& error, const QString& key) {
    label = pageText(_form, key + QStringLiteral("-label"), "label");
    form->addWidget(label);
    edit = new QLineEdit(_form);
    edit->setObjectName(key);
    form->addWidget(edit);
    error = errorLine(_form, key + QStringLiteral("-error"), edit);
    form->addWidget(error);
    connect(edit, &QLineEdit::textEdited, this, [this, key] {
      _touched.insert(key);
      refresh();
    });
  };
  field(_code, _codeLabel, _codeError, QStringLiteral("password-code"));
  _code->setMaxLength(6);
  _code->setInputMethodHints(Qt::ImhDigitsOnly | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
  connect(_code, &QLineEdit::textEdited, this, [this](const QString& typed) {
    QString digits;
    for (const QChar ch : typed)
      if (ch >= u'0' && ch <= u'9') digits += ch;
    if (digits != typed) _code->setText(digits.left(6));
  });
  field(_password, _passwordLabel, _passwordError, QStringLiteral("password-new"));
  _password->setMaxLength(4096);
  _passwordNote = pageText(_form, QStringLiteral("password-new-note"), "muted");
  form->insertWidget(form->indexOf(_password) + 1, _passwordNote);
  _visibility = new QToolButton(_password);
  _visibility->setObjectName(QStringLiteral("password-visibility"));
  _visibility->setCursor(Qt::PointingHandCursor);
  _visibility->setAutoRaise(true);
  connect(_visibility, &QToolButton::clicked, this, [this] {
    _shown = !_shown;
    refresh();
  });
  auto* inField = new QHBoxLayout(_password);
  inField->setContentsMargins(0, 0, 4, 0);
  inField->addStretch(1);
  inField->addWidget(_visibility);
  field(_repeat, _repeatLabel, _repeatError, QStringLiteral("password-repeat"));
  _repeat->setEchoMode(QLineEdit::Password);
  connect(_repeat, &QLineEdit::returnPressed, this, [this] {
    if (_busy) return;
    spawn(submit());
  });
  for (QLineEdit* secret : {_password, _repeat})
    secret->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhHiddenText | Qt::ImhNoPredictiveText |
                                Qt::ImhNoAutoUppercase);
  _submit = new QPushButton(_form);
  _submit->setObjectName(QStringLiteral("password-submit"));
  _submit->setProperty("variant", "filled");
  connect(_submit, &QPushButton::clicked, this, [this] { spawn(submit()); });
  form->addSpacing(8);
  form->addWidget(_submit);
  column->addWidget(_form);
  _errorLabel = errorLine(page, QStringLiteral("password-error"), _submit);
  _errorLabel->setAccessibleDescription(QStringLiteral("alert"));
  column->addWidget(_errorLabel);
  _footer = pageText(page, QStringLiteral("password-footer"), "muted");
  column->addWidget(_footer);
  column->addStretch(1);
  if (session) connect(session, &Session::changed, this, &EmailPasswordChangeScreen::refresh);
  refresh();
}

EmailPasswordChangeScreen::~EmailPasswordChangeScreen() {
  _disposed = true;
  if (_countdown) _countdown->cancel();
  wipe();
}

void EmailPasswordChangeScreen::wipe() {
  for (QLineEdit* secret : {_code, _password, _repeat}) {
    if (secret) secret->clear();
  }
}

int EmailPasswordChangeScreen::seconds() const {
  if (!_resendAt || !_session) return 0;
  const qint64 left = _session->clock().now().msecsTo(*_resendAt);
  // Whole seconds that are still fully ahead: the instant of the request has passed already.
  if (left <= 0) return 0;
  return static_cast<int>(qBound(qint64(0), (left - 1) / 1000, qint64(60)));
}

QString EmailPasswordChangeScreen::passwordProblem(const QString& password) {
  if (password.trimmed().size() < 8 || password.size() > 128) return QStringLiteral("密码需为 8 至 128 个字符");
  return {};
}

bool EmailPasswordChangeScreen::sameAccount() const {
  return _session && !_session->demo() && _session->userId() == _account && _session->serverUrl() == _server;
}

QCoro::Task<bool> EmailPasswordChangeScreen::run(std::function<QCoro::Task<void>()> action) {
  QPointer<EmailPasswordChangeScreen> self(this);
  if (_busy) co_return false;
  // The account and server the page works for, taken at the first action.
  if (!_account && _session) {
    _account = _session->userId();
    _server = _session->serverUrl();
  }
  if (!sameAccount()) {
    _error = veko::tr(this, QStringLiteral("登录状态已改变，请返回账号页面"));
    refresh();
    co_return false;
  }
  _busy = true;
  _error.clear();
  refresh();
  bool done = false;
  try {
    auto running = action();
    co_await running;
    done = true;
  } catch (const ApiException&) {
    if (self) _error = errorText(std::current_exception());
  } catch (...) {
    if (self) _error = veko::tr(this, QStringLiteral("暂时无法完成，请稍后再试"));
  }
  if (!self) co_return false;
  _busy = false;
  refresh();
  announceErrorLine(_errorLabel);
  co_return done;
}

QCoro::Task<void> EmailPasswordChangeScreen::request() {
  QPointer<EmailPasswordChangeScreen> self(this);
  QPointer<Session> session = _session;
  if (seconds() > 0) co_return;
  auto challenge = std::make_shared<std::optional<AuthChallenge>>();
  auto running = run([session, challenge]() -> QCoro::Task<void> {
    if (!session) co_return;
    auto asking = session->requestPasswordChange();
    *challenge = co_await asking;
  });
  const bool done = co_await running;
  // A reply for another account is dropped without a word.
  if (!done || !self || !sameAccount() || !*challenge) co_return;
  _challenge = **challenge;
  _code->clear();
  _resendAt = session->clock().now().addSecs(60);
  if (_countdown) _countdown->cancel();
  _countdown = session->clock().periodic(std::chrono::seconds(1), [self] {
    if (!self) return;
    self->refresh();
    if (self->seconds() == 0 && self->_countdown) self->_countdown->cancel();
  });
  refresh();
}

QString EmailPasswordChangeScreen::fieldProblem(const QString& key) const {
  if (key == QLatin1String("password-code")) {
    static const QRegularExpression six(QRegularExpression::anchoredPattern(QStringLiteral("\\d{6}")));
    return six.match(_code->text()).hasMatch() ? QString() : QStringLiteral("请输入 6 位验证码");
  }
  if (key == QLatin1String("password-new")) return passwordProblem(_password->text());
  if (key == QLatin1String("password-repeat"))
    return _repeat->text() == _password->text() ? QString() : QStringLiteral("两次输入的密码不一致");
  return {};
}

QCoro::Task<void> EmailPasswordChangeScreen::submit() {
  QPointer<EmailPasswordChangeScreen> self(this);
  QPointer<Session> session = _session;
  if (!_challenge || _busy) co_return;
  for (const char* key : {"password-code", "password-new", "password-repeat"}) _touched.insert(QLatin1String(key));
  refresh();
  for (const char* key : {"password-code", "password-new", "password-repeat"}) {
    if (!fieldProblem(QLatin1String(key)).isEmpty()) co_return;
  }
  const AuthChallenge challenge = *_challenge;
  const QString code = _code->text();
  const QString password = _password->text();
  auto running = run([session, challenge, code, password]() -> QCoro::Task<void> {
    if (!session) co_return;
    auto changing = session->changePassword(challenge, code, password);
    co_await changing;
  });
  const bool done = co_await running;
  if (!done || !self) co_return;
  if (auto* nav = ui::Navigator::of(this)) {
    toast(nav, QStringLiteral("密码已修改，其他设备已退出登录"));
    wipe();
    nav->popRoute(this);
  }
}

void EmailPasswordChangeScreen::refresh() {
  if (_disposed) return;
  const QJsonObject user = _session && _session->user() ? *_session->user() : QJsonObject();
  _heading->setText(veko::tr(this, QStringLiteral("验证登录邮箱")));
  _email->setText(text(user, "email"));
  _note->setText(veko::tr(this, QStringLiteral("我们会发送 6 位验证码。验证码 10 分钟内有效，请勿告诉其他人。")));
  const int left = seconds();
  if (left > 0) {
    _codeButton->setText(veko::tr(this, QStringLiteral("{0} 秒后重新发送"), {left}));
  } else {
    _codeButton->setText(veko::tr(this, _challenge ? QStringLiteral("重新发送验证码") : QStringLiteral("发送验证码")));
  }
  _codeButton->setEnabled(left == 0 && !_busy);
  _form->setVisible(_challenge.has_value());
  _codeLabel->setText(veko::tr(this, QStringLiteral("邮箱验证码")));
  _passwordLabel->setText(veko::tr(this, QStringLiteral("新密码")));
  _passwordNote->setText(veko::tr(this, QStringLiteral("8 至 128 个字符")));
  _repeatLabel->setText(veko::tr(this, QStringLiteral("再次输入新密码")));
  for (auto [edit, label] :
       {std::pair{_code, _codeLabel}, std::pair{_password, _passwordLabel}, std::pair{_repeat, _repeatLabel}}) {
    edit->setAccessibleName(label->text());
    edit->setEnabled(!_busy);
  }
  _password->setEchoMode(_shown ? QLineEdit::Normal : QLineEdit::Password);
  _visibility->setToolTip(veko::tr(this, _shown ? QStringLiteral("隐藏密码") : QStringLiteral("显示密码")));
  _visibility->setAccessibleName(_visibility->toolTip());
  _visibility->setIcon(
      accountIcon(_shown ? AccountIcon::eyeOff : AccountIcon::eye, 20, ui::VekoPalette::of(this).mutedText()));
  _visibility->setEnabled(!_busy);
  for (auto [key, error] : {std::pair{QStringLiteral("password-code"), _codeError},
                            std::pair{QStringLiteral("password-new"), _passwordError},
                            std::pair{QStringLiteral("password-repeat"), _repeatError}}) {
    const QString problem = _touched.contains(key) ? fieldProblem(key) : QString();
    setErrorLine(error, problem.isEmpty() ? QString() : veko::tr(this, problem));
  }
  _submit->setText(veko::tr(this, _busy ? QStringLiteral("正在修改…") : QStringLiteral("验证并修改密码")));
  _submit->setEnabled(!_busy);
  // The server's words (or the page's own), as they came.
  setErrorLine(_errorLabel, _error);
  _footer->setText(
      veko::tr(this, QStringLiteral("修改后当前设备保持登录，其他设备需要重新登录。聊天、头像和 AI 配置会保留。")));
}

void EmailPasswordChangeScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) refresh();
}

void EmailPasswordChangeScreen::paintEvent(QPaintEvent*) { paintDetailsBackground(this); }

}  // namespace veko

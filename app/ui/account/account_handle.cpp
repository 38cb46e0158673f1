/*
 * Builds the page that edits the account's handle and runs its two requests. load() asks /me when
 * the next change is allowed and save() sends the typed handle; both leave their results in
 * members, and refresh() turns those members into texts, visibility and enabled states. Changes of
 * session, language or palette, and the timer for the next allowed change, lead to refresh() as
 * well. Both coroutines keep a QPointer to the page and test it after waiting, because the page
 * can be deleted while a request runs.
 */
#include "app/ui/account/account_handle.h"

#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "app/core/backend/api.h"
#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/platform/clock.h"
#include "app/ui/account/account_parts.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/page_parts.h"

namespace veko {

// The session may be null: the page is then built with an empty field, and load() returns before
// it clears _loading, so the field and the button stay disabled.
AccountHandleScreen::AccountHandleScreen(Session* session, QWidget* parent)
    : QWidget(parent), _session(session), _opened(session) {
  setObjectName(QStringLiteral("account-handle-screen"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->addWidget(makeAppBar(this, QStringLiteral("修改 VEKO 账号")));
  QWidget* page = centredScrollPage(this, outer, QMargins(24, 16, 24, 32), 560);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);

  _intro = pageText(page, QStringLiteral("account-handle-intro"), "body");
  column->addWidget(_intro);
  column->addSpacing(8);
  _caption = pageText(page, QStringLiteral("account-handle-label"), "label");
  column->addWidget(_caption);
  _input = new QLineEdit(page);
  _input->setObjectName(QStringLiteral("account-handle-input"));
  _input->setMaxLength(kMaxLength);
  _input->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase | Qt::ImhPreferLatin);
  // The field is filled before its signals are connected, so neither the filter nor the counter
  // reacts to this text; the counter gets its first value further down, where it is created.
  if (session && session->user()) {
    const QJsonValue number = session->user()->value(QLatin1String("accountNumber"));
    if (number.isString()) _input->setText(number.toString());
  }
  // Filtered as typed or pasted, so a pasted "ab-c d" keeps "abcd" (a validator would refuse the
  // whole paste); the rule itself is checked only on saving.
  connect(_input, &QLineEdit::textEdited, this, [this](const QString& typed) {
    const QString kept = filtered(typed);
    if (kept != typed) {
      // setText() would leave the cursor at the end, so its place is worked out by filtering only
      // what stood before it: in "ab-cd" with the cursor at 3, "ab-" becomes "ab" and the cursor
      // goes to 2. setText() emits textChanged but not textEdited, so the counter follows and this
      // handler does not run again.
      const int cursor = static_cast<int>(filtered(typed.left(_input->cursorPosition())).size());
      _input->setText(kept);
      _input->setCursorPosition(cursor);
    }
  });
  connect(_input, &QLineEdit::textChanged, this,
          [this] { _counter->setText(QStringLiteral("%1/%2").arg(_input->text().size()).arg(kMaxLength)); });
  connect(_input, &QLineEdit::returnPressed, this, [this] { spawn(save()); });
  column->addWidget(_input);
  _fieldErrorLabel = errorLine(page, QStringLiteral("account-handle-input-error"), _input);
  column->addWidget(_fieldErrorLabel);
  auto* noteRow = new QHBoxLayout();
  _rule = pageText(page, QStringLiteral("account-handle-rule"), "muted");
  noteRow->addWidget(_rule, 1);
  _counter = new QLabel(page);
  _counter->setObjectName(QStringLiteral("account-handle-counter"));
  _counter->setProperty("role", "muted");
  _counter->setText(QStringLiteral("%1/%2").arg(_input->text().size()).arg(kMaxLength));
  noteRow->addWidget(_counter, 0, Qt::AlignTop);
  column->addLayout(noteRow);
  column->addSpacing(8);
  _note = pageText(page, QStringLiteral("account-handle-note"), "muted");
  column->addWidget(_note);
  _next = pageText(page, QStringLiteral("account-handle-next"), "body");
  column->addWidget(_next);
  _switched = errorLine(page, QStringLiteral("account-handle-switched"));
  column->addWidget(_switched);
  _errorLabel = errorLine(page, QStringLiteral("account-handle-error"));
  column->addWidget(_errorLabel);
  column->addSpacing(12);
  _save = new QPushButton(page);
  // The cast is unchecked: it relies on errorLine() having made a ui::InlineError.
  static_cast<ui::InlineError*>(_errorLabel)->belongsTo(_save);
  _save->setObjectName(QStringLiteral("account-handle-save"));
  _save->setProperty("variant", "filled");
  connect(_save, &QPushButton::clicked, this, [this] { spawn(save()); });
  column->addWidget(_save);
  column->addStretch(1);

  if (session) connect(session, &Session::changed, this, &AccountHandleScreen::refresh);
  // Must come after all the widgets above are made, since refresh() uses them without checking.
  refresh();
  spawn(load());
}

// Lets a refresh() that still arrives during destruction return before it touches a widget.
AccountHandleScreen::~AccountHandleScreen() { _disposed = true; }

bool AccountHandleScreen::current() const { return _opened.matches(_session); }

// The pattern is anchored at both ends, so the whole text has to match: "ab" fails for its length
// and "ab-c" for its dash, though parts of longer texts would fit. The expression is static and so
// compiled once.
bool AccountHandleScreen::valid(const QString& handle) {
  static const QRegularExpression rule(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_]{3,32}")));
  return rule.match(handle).hasMatch();
}

// Compares against ASCII ranges because QChar's own letter test would also accept other scripts.
// The cut to kMaxLength comes last, so dropped characters do not use up room: 35 characters with 5
// dashes among them keep 30.
QString AccountHandleScreen::filtered(const QString& text) {
  QString kept;
  for (const QChar ch : text) {
    const char16_t c = ch.unicode();
    if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_') kept += ch;
  }
  return kept.left(kMaxLength);
}

// A reply that arrives after an account switch returns with _loading still true, which keeps the
// page disabled. A failed request clears _loading but leaves _nextChange unset, so the page itself
// does not hold saving back then.
QCoro::Task<void> AccountHandleScreen::load() {
  QPointer<AccountHandleScreen> self(this);
  QPointer<Session> session = _session;
  if (!session) co_return;
  try {
    auto asking = session->api(QStringLiteral("/me"));
    const QJsonObject reply = co_await asking;
    // Another account's reply: the page stays as it is, showing the switched text.
    if (!self || !current()) co_return;
    const QJsonValue at =
        reply.value(QLatin1String("user")).toObject().value(QLatin1String("accountNumberNextChangeAt"));
    _nextChange = at.isString() ? parseTimestamp(at.toString()) : std::nullopt;
    _loading = false;
    _nextChangeTimer.reset();
    const QDateTime clockNow = session->clock().now();
    if (_nextChange && *_nextChange > clockNow) {
      // refresh() treats the page as waiting while the moment is strictly later than the clock.
      // The added millisecond puts the callback just past it: with 5000 ms left the timer is set
      // to 5001.
      _nextChangeTimer =
          session->clock().singleShot(std::chrono::milliseconds(clockNow.msecsTo(*_nextChange) + 1), [self] {
            if (self) self->refresh();
          });
    }
  } catch (...) {
    if (!self) co_return;
    _loading = false;
    _error = errorText(std::current_exception());
  }
  refresh();
}

QCoro::Task<void> AccountHandleScreen::save() {
  QPointer<AccountHandleScreen> self(this);
  QPointer<Session> session = _session;
  // Returning here shows no message, since refresh() already has the button disabled in these
  // states. _saving also keeps a second Enter from sending the handle twice.
  if (_saving || _loading || !current() || !session || session->demo()) co_return;
  // Enter in the field reaches here too: the same rule as the button's, read at this moment.
  if (_nextChange && *_nextChange > session->clock().now()) co_return;
  const QString handle = _input->text();
  if (!valid(handle)) {
    _fieldError = QStringLiteral("请输入 3—32 位数字、英文字母或下划线");
    refresh();
    co_return;
  }
  _fieldError.clear();
  _saving = true;
  _error.clear();
  refresh();
  try {
    auto saving = session->updateAccountNumber(handle);
    co_await saving;
    // The toast and the closing are only for the account the page opened for; after a switch the
    // page stays and shows its switched text.
    if (self && current()) {
      if (auto* nav = ui::Navigator::of(this)) {
        toast(nav, QStringLiteral("账号已更新"));
        nav->popRoute(this);
      }
    }
  } catch (...) {
    if (self) _error = errorText(std::current_exception());
  }
  // Tested again because popRoute() above may already have ended the page, besides what could
  // happen during the request.
  if (!self) co_return;
  _saving = false;
  refresh();
}

void AccountHandleScreen::refresh() {
  if (_disposed) return;
  const bool now = current();
  const bool demo = _session && _session->demo();
  // The session's clock is the one save() and the timer use, so all three agree on whether the
  // wait is over.
  const QDateTime clockNow = _session ? _session->clock().now() : QDateTime::currentDateTimeUtc();
  const bool waiting = _nextChange && *_nextChange > clockNow;
  _intro->setText(veko::tr(this, QStringLiteral("昵称可以重名，VEKO 账号用于唯一识别和添加友人。")));
  _caption->setText(veko::tr(this, QStringLiteral("VEKO 账号")));
  _input->setAccessibleName(_caption->text());
  _rule->setText(veko::tr(this, QStringLiteral("3—32 位数字、英文字母或下划线，不区分大小写。")));
  _note->setText(
      veko::tr(this, QStringLiteral("修改后一年内不可再次修改。别人需要使用新账号搜索你，聊天和关注关系保留。")));
  // Waiting for the next allowed change does not lock the field, only the button below.
  _input->setEnabled(!_saving && !_loading && now && !demo);
  // _fieldError is kept as source text and translated here, so a message already on show follows a
  // language change.
  setErrorLine(_fieldErrorLabel, _fieldError.isEmpty() ? QString() : veko::tr(this, _fieldError));
  _next->setVisible(waiting);
  // The date is that of the user's own time zone: 2030-03-01 20:00 UTC reads as 2030-03-02 at
  // UTC+8.
  if (waiting)
    _next->setText(veko::tr(this, QStringLiteral("下次可修改：{0}"),
                            {_nextChange->toLocalTime().date().toString(QStringLiteral("yyyy-MM-dd"))}));
  setErrorLine(_switched, now ? QString() : veko::tr(this, QStringLiteral("账号已切换，请重新打开此页面")));
  // The server's own words, as they came.
  setErrorLine(_errorLabel, _error);
  _save->setText(veko::tr(this, _saving ? QStringLiteral("正在保存…") : QStringLiteral("保存账号")));
  _save->setEnabled(!_saving && !_loading && !waiting && now && !demo);
}

void AccountHandleScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) refresh();
}

void AccountHandleScreen::paintEvent(QPaintEvent*) { paintDetailsBackground(this); }

}  // namespace veko

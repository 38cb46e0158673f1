/*
 * Shows the logins saved for the session's server and lets the user switch to one, remove one or
 * add another. Activating a row goes through select(), which either switches with the saved token
 * or opens the login page; removal asks for confirmation first. The _busy flag is shared by
 * switching and removal, so one of them runs at a time, and refresh() rebuilds the whole list from
 * the session whenever something changes. Each coroutine holds a QPointer to the page and stops if
 * the page is gone after a wait.
 */
#include "app/ui/account/account_manager.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "app/core/backend/api.h"
#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/account/account_parts.h"
#include "app/ui/account/auth.h"
#include "app/ui/display_elements.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/theme.h"
#include "app/ui/spoken.h"

namespace veko {

namespace {

// One line cut with an ellipsis at its end when it does not fit.
class ElidedLabel : public QLabel {
 public:
  ElidedLabel(const QString& full, QWidget* parent) : QLabel(parent), _full(full) {
    setTextFormat(Qt::PlainText);
    // Ignoring the width hint keeps a long name from widening the row; the layout alone decides
    // the width, and the text is cut to it.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setMinimumWidth(1);
    setText(full);
  }

 protected:
  // Each cut starts from _full, not from the text on show, so a name shortened in a narrow window
  // comes back whole when the window widens.
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    setText(fontMetrics().elidedText(_full, Qt::ElideRight, width()));
  }

 private:
  QString _full;
};

// A saved login's row: the whole row is the switch action, Enter and Space included.
class AccountRow : public QFrame {
 public:
  AccountRow(std::function<void()> activate, QWidget* parent) : QFrame(parent), _activate(std::move(activate)) {
    // refresh() compares this name with that of the focused widget to tell the row itself from a
    // control inside it.
    setObjectName(QStringLiteral("account-row"));
    // The kit's row: read as the button it is, pressed by a screen reader too, ringed while it has the keyboard.
    ui::makePressable(this, [this] { _activate(); });
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    // A press that is dragged off the row and let go outside it does nothing, as with an ordinary
    // button.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) _activate();
  }
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
      // Activation can reach refresh(), which replaces this very row. It is deleted there with
      // deleteLater(), so it outlives this handler.
      _activate();
      return;
    }
    QFrame::keyPressEvent(event);
  }

 private:
  std::function<void()> _activate;
};

}  // namespace

// The session must not be null: the connection, the loading of saved accounts and refresh() all
// use it unchecked.
AccountManagerScreen::AccountManagerScreen(Session* session, QWidget* parent) : QWidget(parent), _session(session) {
  setObjectName(QStringLiteral("AccountManagerScreen"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  QWidget* bar = accountAppBar(this, QString());
  // Found by object name inside the bar that accountAppBar() builds; refresh() sets its text
  // without a check, so the two names have to stay the same.
  _title = bar->findChild<QLabel*>(QStringLiteral("account-app-bar-title"));
  outer->addWidget(bar);
  _progress = new QProgressBar(this);
  _progress->setObjectName(QStringLiteral("account-manager-progress"));
  // An empty range makes the bar a running busy indicator with no percentage.
  _progress->setRange(0, 0);
  _progress->setTextVisible(false);
  _progress->setFixedHeight(3);
  outer->addWidget(_progress);

  auto* page = centredScrollPage(this, outer, QMargins(24, 16, 24, 24), 640);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  _message = plainLabel({}, page);
  _message->setObjectName(QStringLiteral("account-manager-message"));
  column->addWidget(_message);
  _rows = new QWidget(page);
  _rowsLayout = new QVBoxLayout(_rows);
  _rowsLayout->setContentsMargins(0, 0, 0, 0);
  _rowsLayout->setSpacing(4);
  column->addWidget(_rows);
  _add = new QPushButton(page);
  _add->setObjectName(QStringLiteral("account-add"));
  _add->setProperty("variant", "filled");
  connect(_add, &QPushButton::clicked, this, [this] { add(); });
  column->addWidget(_add);
  _caption = new QLabel(page);
  _caption->setProperty("role", "muted");
  _caption->setWordWrap(true);
  column->addWidget(_caption);
  column->addStretch();

  connect(_session, &Session::changed, this, &AccountManagerScreen::refresh);
  spawn(_session->loadSavedAccounts());
  refresh();
}

// In demo mode no row counts as current, so each one can be chosen, whatever user id the session
// reports.
bool AccountManagerScreen::isCurrent(const SavedAccount& row) const {
  return !_session->demo() && _session->userId() == row.id;
}

QWidget* AccountManagerScreen::rowWidget(const SavedAccount& row) {
  // The row is captured by value, because the callbacks outlive the loop in refresh() that passes
  // it in.
  auto* widget = new AccountRow([this, row] { select(row); }, _rows);
  // Read back by refresh() to find the same login among the new rows.
  widget->setProperty("accountId", row.id);
  auto* line = new QHBoxLayout(widget);
  line->setContentsMargins(12, 10, 8, 10);
  line->setSpacing(12);
  line->addWidget(
      new PersonAvatar({{QStringLiteral("id"), row.id}, {QStringLiteral("name"), row.name}}, 20, nullptr, widget));
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  // The name the server gave the account when it was saved: bounded as every name is, and its tool tip, as
  // every tool tip, reads it as written.
  const QString shown = shownName(row.name);
  auto* name = new ElidedLabel(shown, widget);
  name->setObjectName(QStringLiteral("account-row-name"));
  name->setProperty("role", "label");
  name->setToolTip(shown);
  texts->addWidget(name);
  const bool current = isCurrent(row);
  QString second;
  // Being current is tested before the token, so the signed-in account is never described as
  // needing a new login. For the others the token decides: a login with one and the handle "ab_1"
  // reads "@ab_1".
  if (current)
    second = veko::tr(this, QStringLiteral("当前账号"));
  else if (row.hasToken)
    second = QStringLiteral("@") + row.accountNumber.value_or(QString());
  else
    second = veko::tr(this, QStringLiteral("需要重新登录"));
  auto* detail = plainLabel(second, widget);
  detail->setObjectName(QStringLiteral("account-row-detail"));
  detail->setWordWrap(false);
  detail->setProperty("role", "muted");
  texts->addWidget(detail);
  line->addLayout(texts, 1);
  const ui::VekoPalette palette = ui::VekoPalette::of(this);
  // The current account gets a check mark in place of the removal button, so this page offers no
  // way to remove the login in use.
  if (current) {
    auto* check = new QLabel(widget);
    check->setObjectName(QStringLiteral("account-row-current"));
    check->setPixmap(accountIcon(AccountIcon::check, 22, palette.accent()).pixmap(22, 22));
    check->setAccessibleName(second);
    line->addWidget(check);
  } else {
    auto* close = new QToolButton(widget);
    close->setObjectName(QStringLiteral("account-row-remove"));
    const QString removeText = veko::tr(this, QStringLiteral("移除已保存的登录"));
    close->setToolTip(removeText);
    close->setAccessibleName(removeText);
    close->setAutoRaise(true);
    close->setFixedSize(36, 36);
    close->setIconSize(QSize(18, 18));
    close->setIcon(ui::glyphIcon(ui::Glyph::close, 18, palette.mutedText()));
    // _busy is read when the row is built, so each change of it needs a refresh() to reach this
    // button.
    close->setEnabled(!_busy);
    connect(close, &QToolButton::clicked, this, [this, row] { remove(row); });
    line->addWidget(close);
  }
  // Joined by the comma of the row's language: an English comma read inside Chinese is a stray pause.
  widget->setAccessibleName(shown + spokenComma(this) + second);
  return widget;
}

void AccountManagerScreen::refresh() {
  _title->setText(veko::tr(this, QStringLiteral("切换账号")));
  _progress->setVisible(_busy);
  // A failed switch takes precedence over the vault's warning, which shows again once _error is
  // cleared.
  const QString message = !_error.isEmpty() ? _error : _session->vaultWarning().value_or(QString());
  _message->setVisible(!message.isEmpty());
  _message->setText(veko::tr(this, message));
  _message->setStyleSheet(QStringLiteral("color: %1;").arg(accountErrorColour(this).name()));
  // Every row is made again: the keyboard on one (or on its removal) goes straight to that login's row as made
  // again, else (the login removed) to the row made in its place, else to adding one, through the kit's
  // handover: not down the window's chain past each control a screen reader speaks.
  QString heldAccount, heldPart;
  int heldAt = -1;
  // Climbs from the focused widget to the row that holds it, a direct child of _rows; the ancestor
  // test guarantees that the climb ends. With the keyboard on a removal button, heldPart is
  // "account-row-remove" and heldAt is the index of its row.
  if (QWidget* focus = window()->focusWidget(); focus && _rows->isAncestorOf(focus)) {
    QWidget* held = focus;
    while (held->parentWidget() != _rows) held = held->parentWidget();
    heldAccount = held->property("accountId").toString();
    heldPart = focus->objectName();
    heldAt = _rowsLayout->indexOf(held);
  }
  // Made while the old rows still stand, because hiding a focused widget moves the focus
  // elsewhere.
  ui::KeyboardHandover handover(_rows);
  // takeAt() hands over the layout item but not its widget, so each is disposed of separately. The
  // widget is hidden at once and deleted later, since this can run from inside that row's own
  // click or key handler.
  while (QLayoutItem* item = _rowsLayout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  QList<QWidget*> made;
  QWidget* again = nullptr;
  for (const SavedAccount& row : _session->accounts().forServer(_session->serverUrl())) {
    made << rowWidget(row);
    _rowsLayout->addWidget(made.last());
    if (row.id == heldAccount) again = made.last();
  }
  if (handover.released()) {
    QWidget* part = nullptr;
    if (again) {
      part = again->objectName() == heldPart ? again : again->findChild<QWidget*>(heldPart);
      // Its removal is off while a switch runs: the row itself takes it then.
      if (!part || !part->isEnabled()) part = again;
    } else if (!made.isEmpty()) {
      // Keeps the position within the new list: if the last of three rows, index 2, was removed,
      // two remain and index 1 takes the keyboard.
      part = made.at(std::min<qsizetype>(std::max(heldAt, 0), made.size() - 1));
    }
    // Shown now, as the layout would a moment later, so that it takes the keyboard at once.
    if (part) {
      (again ? again : part)->show();
      // Before this the whole row is shown, even when the target is a button inside it, because a
      // child of a hidden row cannot take the keyboard yet.
      part->setFocus(Qt::OtherFocusReason);
    } else if (_add->isVisible() && _add->isEnabled()) {
      _add->setFocus(Qt::OtherFocusReason);
    }
  }
  _add->setText(veko::tr(this, QStringLiteral("添加账号")));
  _add->setIcon(accountIcon(AccountIcon::addPerson, 20,
                            ui::VekoPalette::of(this).dark() ? QColor(0x10, 0x10, 0x10) : QColor(Qt::white)));
  // While the vault reports a warning no login can be added, though the existing rows stay usable.
  _add->setEnabled(!_busy && !_session->vaultWarning());
  _caption->setText(veko::tr(this, QStringLiteral("已添加账号可在这台设备上快速切换。登录过期后需重新验证；聊天记录与加"
                                                  "密设备资料按账号分别保留，不保存密码。")));
}

void AccountManagerScreen::select(const SavedAccount& row) {
  if (_busy || isCurrent(row)) return;
  // Without a token there is nothing to switch with, so the login page opens with this row's email
  // passed along.
  if (!row.hasToken) {
    add(row.email);
    return;
  }
  spawn(selecting(row));
}

// Takes the row by value: the first refresh() here already discards the widget whose callback
// holds the original, while this coroutine still needs it after the wait.
QCoro::Task<void> AccountManagerScreen::selecting(SavedAccount row) {
  QPointer<AccountManagerScreen> self(this);
  _busy = true;
  _error.clear();
  refresh();
  bool switched = false;
  bool refused = false;
  QString failure;
  try {
    co_await _session->switchSavedAccount(row);
    switched = true;
  } catch (const ApiException& e) {
    failure = errorText(std::current_exception());
    // A 401 means the saved token is no longer accepted. The message is shown and the login page
    // opens for this email; another status, such as 500, only shows the message.
    refused = e.status() == 401;
  } catch (...) {
    failure = utf8Text("暂时无法切换，原账号仍可使用");
  }
  if (!self) co_return;
  // Cleared before what follows: refresh() would otherwise build the rows with their buttons off,
  // and add() would return without opening the login page.
  _busy = false;
  if (switched) {
    // Runs before the route is popped, since the page may not outlast that call.
    refresh();
    if (auto* nav = ui::Navigator::of(this)) nav->popRoute(this);
    co_return;
  }
  _error = failure;
  refresh();
  if (refused) add(row.email);
}

// Checks _busy without setting it, so the login page alone does not block the list.
void AccountManagerScreen::add(const std::optional<QString>& email) {
  if (_busy) return;
  spawn(adding(email));
}

QCoro::Task<void> AccountManagerScreen::adding(std::optional<QString> email) {
  QPointer<AccountManagerScreen> self(this);
  auto* nav = ui::Navigator::of(this);
  if (!nav) co_return;
  // Created only once a navigator is found to take it, as it is made without a parent.
  auto* screen = new AuthScreen(_session, /*addAccount=*/true, email.value_or(QString()));
  // Resumes when the login page closes. No result, or false, means that no account was added and
  // the list stays open; true closes this page too.
  const std::optional<QVariant> added = co_await nav->push(screen);
  if (!self || !added || !added->toBool()) co_return;
  // The navigator is looked up afresh, because the page's place may have changed during the wait.
  if (auto* navigator = ui::Navigator::of(this)) navigator->popRoute(this);
}

void AccountManagerScreen::remove(const SavedAccount& row) {
  if (_busy) return;
  spawn(removing(row));
}

QCoro::Task<void> AccountManagerScreen::removing(SavedAccount row) {
  QPointer<AccountManagerScreen> self(this);
  const QString title = veko::tr(this, utf8Text("移除已保存的登录"));
  const QString message = veko::tr(this, utf8Text("只移除这台设备上的快捷登录，不会注销账号或删除聊天数据。"));
  const bool confirmed = co_await confirm(this, title, message);
  // _busy is tested a second time because it is not set while the question is open, so a switch
  // may have started in the meantime.
  if (!confirmed || !self || _busy) co_return;
  _busy = true;
  refresh();
  Session* session = _session;
  // Captures the session and a copy of the row instead of the page, so the removal itself does not
  // depend on the page still being there.
  auto drop = [session, row]() -> QCoro::Task<void> { co_await session->removeSavedAccount(row); };
  auto running = guarded(this, std::move(drop));
  co_await running;
  if (!self) co_return;
  _busy = false;
  refresh();
}

// Texts are translated and icons coloured when refresh() builds them, so a new language or palette
// reaches the rows only by rebuilding.
void AccountManagerScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) refresh();
}

}  // namespace veko

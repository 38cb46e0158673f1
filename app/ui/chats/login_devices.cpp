/*
 * Draws two screens: the list of the account's logins, where a login can be signed out or a
 * computer locked, and the screen that covers a locked desktop until its password is accepted.
 * Session holds the logins; when it reports a change that differs from what was last drawn,
 * rebuild() turns the list into keys and records, and pageRow() makes a widget from a key when the
 * list asks for one. Server actions run as coroutines that may outlast the screen, so they check a
 * QPointer after waiting and before touching members again. Sign-out and unlock set _busy, which
 * refuses a second run and disables their controls at the next redraw.
 */
#include "app/ui/chats/login_devices.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/backend/api.h"
#include "app/core/base/json_id.h"
#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/chats/chat_recovery.h"
#include "app/ui/chats/device_page_parts.h"
#include "app/ui/chats/encryption_devices.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/strip_column.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"
#include "app/ui/page_parts.h"

namespace veko {

using ui::VekoPalette;

namespace {

QColor errorColour(const QWidget* widget) { return VekoPalette::of(widget).error(); }

// A label for text from the server (device names): never read as markup.
QLabel* plain(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  // QLabel otherwise guesses the format from the text: a device named "<b>PC</b>" would appear as
  // a bold PC instead of as it was typed.
  label->setTextFormat(Qt::PlainText);
  return label;
}

// A row that opens its page on a click anywhere, or from the keyboard (Tab, then Space or Enter): a
// button, so that keyboard and screen-reader users reach the pages behind it too.
class TapRow : public QAbstractButton {
 public:
  // The callback is moved into the connection and lives as long as the row. An empty one leaves a
  // row that takes focus and clicks but does nothing.
  TapRow(std::function<void()> onTap, QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    connect(this, &QAbstractButton::clicked, this, [onTap = std::move(onTap)] {
      if (onTap) onTap();
    });
  }

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    // Enter and Return go through animateClick(), so they reach the same clicked signal as the
    // mouse. Returning here keeps the base class from handling the same press again; other keys,
    // Space among them, are left to it.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
      animateClick();
      return;
    }
    QAbstractButton::keyPressEvent(event);
  }
  // Only the highlight is painted here; the texts and the arrow are child widgets that draw
  // themselves on top of it. Focus wins over hover, so a focused row under the mouse gets the 0.10
  // wash, not 0.05.
  void paintEvent(QPaintEvent*) override {
    if (!hasFocus() && !underMouse()) return;
    QPainter p(this);
    QColor wash = VekoPalette::of(this).text();
    wash.setAlphaF(hasFocus() ? 0.10 : 0.05);
    p.fillRect(rect(), wash);
  }
  // The wash depends on underMouse(), so entering and leaving must each ask for a repaint, or the
  // highlight would appear late or linger.
  void enterEvent(QEnterEvent* event) override {
    QAbstractButton::enterEvent(event);
    update();
  }
  void leaveEvent(QEvent* event) override {
    QAbstractButton::leaveEvent(event);
    update();
  }
};

}  // namespace

// A missing, null or non-string value and a string that does not parse give the same "unknown"
// text. A parsed time is shown on this computer's clock: 10:00:00 UTC reads 18:00:00 at UTC+8.
QString loginLastSeenText(const QJsonValue& value, const QObject* context) {
  const std::optional<QDateTime> at = value.isString() ? parseTimestamp(value.toString()) : std::nullopt;
  if (!at) return veko::tr(context, QStringLiteral("未知"));
  return at->toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

LoginDevicesScreen::LoginDevicesScreen(Session* session, Links links, QWidget* parent)
    : QWidget(parent), _session(session), _links(std::move(links)) {
  setObjectName(QStringLiteral("login-devices-screen"));
  // Links supplied by the caller are kept; only empty ones get a default. They must be filled in
  // before the first rebuild(), because linkRow() hands a copy to the row. The navigator is looked
  // up at the click, not now, since the screen may not yet sit inside one; without one the click
  // does nothing.
  if (!_links.openEncryptionDevices)
    _links.openEncryptionDevices = [this] {
      if (auto* nav = ui::Navigator::of(this)) {
        spawn(nav->push(new EncryptionDevicesScreen(_session)));
      }
    };
  if (!_links.openChatRecovery)
    _links.openChatRecovery = [this] {
      if (auto* nav = ui::Navigator::of(this)) {
        spawn(nav->push(new ChatRecoveryScreen(_session)));
      }
    };
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* barRow = new QVBoxLayout();
  barRow->setContentsMargins(0, 0, 0, 0);
  column->addLayout(barRow);
  _bar = std::make_unique<ui::StripColumn>(barRow, 1);
  // The list calls back with a key when it needs that row. The widget passes through
  // _rowRecords.made(), which is how rebuild() can later reach the rows that exist.
  _list = new ui::LazyList([this](const QString& key) { return _rowRecords.made(key, pageRow(key)); }, this);
  _list->setObjectName(QStringLiteral("login-devices-content"));
  _list->setAccessibleName(veko::tr(this, QStringLiteral("已登录设备")));
  _list->setFrameShape(QFrame::NoFrame);
  _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _list->setEstimatedRowHeight(64);
  _list->setPadding(0, 24);
  _list->viewport()->setAutoFillBackground(false);
  _rowRecords.setList(_list);
  column->addWidget(_list, 1);

  if (_session)
    connect(_session, &Session::changed, this, [this] {
      // The signal also fires for changes that have nothing to do with logins. _shown is the list
      // last drawn, so comparing with it keeps the page from being rebuilt for those.
      if (_session->loginSessions() != _shown) rebuild();
    });
  // Draws what the session already holds, so the page is filled at once; the refresh started next
  // brings newer data in through the connection above.
  rebuild();
  spawn(refresh());
}

LoginDevicesScreen::~LoginDevicesScreen() = default;

// Nothing of the screen is used after the wait, so closing it meanwhile does no harm here.
// Redrawing is left to the Session::changed handler.
QCoro::Task<void> LoginDevicesScreen::refresh() {
  if (!_session) co_return;
  auto listing = _session->refreshLoginDevices();
  co_await listing;
}

void LoginDevicesScreen::paintEvent(QPaintEvent*) {
  // A page of its own above the shell: it draws the theme's background itself.
  paintDetailsBackground(this);
}

void LoginDevicesScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Built once the theme above is known; made again for a new language or theme.
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) {
    // rebuild() passes the bar the same empty second argument each time, so nothing in that call
    // shows that the language or colours changed. Forgetting the bar first makes it be built
    // again.
    _bar->forget();
    rebuild();
    // Once the event loop turns: rows made while the new style is still being handed down the window
    // keep the look of the old one.
    QMetaObject::invokeMethod(
        _list,
        [list = QPointer<ui::LazyList>(_list)] {
          if (list) list->refreshAll();
        },
        Qt::QueuedConnection);
  }
}

namespace {

// Keys of the page's own rows; a login's key is its id after kSession, and no id makes one of these.
const QString kNote = ui::LazyList::ownKey(QStringLiteral("note"));
const QString kEmpty = ui::LazyList::ownKey(QStringLiteral("empty"));
const QString kDivider = ui::LazyList::ownKey(QStringLiteral("divider"));
const QString kEncryption = ui::LazyList::ownKey(QStringLiteral("encryption"));
const QString kRecovery = ui::LazyList::ownKey(QStringLiteral("recovery"));
const QString kWarning = ui::LazyList::ownKey(QStringLiteral("warning"));
const QString kSession = QStringLiteral("session-");

}  // namespace

void LoginDevicesScreen::rebuild() {
  // Keys and records only: the server lists the logins, as many as it likes, and a row is made as it
  // scrolls into view. A made row is kept while what it shows is unchanged, so the control a keyboard
  // user is on stays; the sign-out buttons a running sign-out disables give the keyboard back when it ends.
  _shown = _session ? _session->loginSessions() : QList<QJsonObject>();
  _bar->show(0, {}, [this] {
    return devicePageBar(this, nullptr, QStringLiteral("login-devices"), QStringLiteral("已登录设备"),
                         QStringLiteral("刷新登录设备"), true, [this] { spawn(refresh()); });
  });
  QJsonObject current;
  for (const QJsonObject& row : _shown) {
    // Only a JSON true counts; a missing field, 1 or "true" does not. If no login is marked,
    // current stays an empty object, and sessionRow() then offers no computer menu.
    if (row.value(QLatin1String("current")) == QJsonValue(true)) {
      current = row;
      break;
    }
  }
  QStringList keys{kNote};
  QHash<QString, QJsonObject> records;
  // Six covers the fixed rows at most: note, empty text, divider, two links and warning. With
  // three logins there are 1 + 3 + 4 = 8 keys, within the 9 reserved; with none there are exactly
  // 6.
  keys.reserve(_shown.size() + 6);
  for (const QJsonObject& row : _shown) {
    const QString key = kSession + idOf(row);
    if (records.contains(key)) continue;  // a login listed twice is shown once
    keys.append(key);
    records.insert(key, row);
  }
  if (_shown.isEmpty()) keys.append(kEmpty);
  keys << kDivider << kEncryption << kRecovery << kWarning;
  // What each row offers depends on the login this one is: all made rows are made again when it changes.
  const bool currentMoved = current != std::exchange(_current, current);
  // Rows may be made from here on, and pageRow() reads _current, so the exchange above has to come
  // first. Otherwise a new row would be given actions chosen for the previous current login.
  _rowRecords.show(keys, std::move(records));
  // A login's own record can be unchanged while its actions are not. If this login's slot goes
  // from phone to computer, another computer's row must lose its menu, and comparing that row's
  // record alone would not show it.
  if (currentMoved) _list->refreshAll();
  // Brings rows that already exist in line with _busy; pageRow() does the same for rows made
  // later. Looking for a QPushButton leaves out the menu's sign-out, which is a QAction with the
  // same object name.
  _rowRecords.forEachMade([this](const QString&, QWidget* made) {
    if (auto* signOut = made->findChild<QPushButton*>(QStringLiteral("login-session-sign-out")))
      _held.setEnabled(signOut, !_busy);
  });
}

// Makes the widget for one key. The fixed keys are tested first and whatever remains is taken for
// a login, so a new fixed row needs a branch here as well as its key in rebuild(). The colours are
// read now, which is why a theme change has to make the rows again.
QWidget* LoginDevicesScreen::pageRow(const QString& key) {
  const VekoPalette palette = VekoPalette::of(this);
  if (key == kNote) {
    auto* note = new QLabel(veko::tr(this, QStringLiteral("同一账号可同时登录一台手机、一台平板和一台电脑。手机可以锁定"
                                                          "电脑上的 VEKO，电脑重新联网后也会收到锁定。")));
    note->setWordWrap(true);
    note->setContentsMargins(20, 8, 20, 12);
    note->setStyleSheet(QStringLiteral("color:%1;").arg(css(palette.mutedText())));
    return note;
  }
  if (key == kEmpty) {
    auto* empty = new QLabel(veko::tr(this, QStringLiteral("尚未获取到设备信息，可稍后刷新。")));
    empty->setObjectName(QStringLiteral("login-devices-empty"));
    empty->setWordWrap(true);
    empty->setStyleSheet(QStringLiteral("padding:12px 16px;"));
    return empty;
  }
  if (key == kDivider) {
    auto* box = new QWidget();
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 8, 0, 0);
    auto* divider = new QFrame(box);
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background:%1;").arg(css(palette.line())));
    layout->addWidget(divider);
    return box;
  }
  if (key == kEncryption) {
    auto* row =
        linkRow(QStringLiteral("login-devices-encryption"), veko::tr(this, QStringLiteral("批准新设备 · 同步新消息")),
                veko::tr(this, QStringLiteral("在原可信设备核对新设备编号与批准码")), _links.openEncryptionDevices);
    // The gap above belongs to this box, not to the row: the row highlights its whole rectangle
    // and answers clicks anywhere in it, and the 8 pixels should do neither.
    auto* box = new QWidget();
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 8, 0, 0);
    layout->addWidget(row);
    return box;
  }
  if (key == kRecovery) {
    return linkRow(QStringLiteral("login-devices-recovery"), veko::tr(this, QStringLiteral("迁移已有聊天历史")),
                   veko::tr(this, QStringLiteral("原设备备份后，在新设备使用独立恢复凭据恢复")),
                   _links.openChatRecovery);
  }
  if (key == kWarning) {
    auto* warning = new QLabel(veko::tr(
        this, QStringLiteral(
                  "历史记录不会因新设备登录而自动解密。恢复凭据请只在自己的设备上输入；恢复保留新设备的独立密钥。")));
    warning->setWordWrap(true);
    warning->setContentsMargins(20, 12, 20, 0);
    ui::setScaledStyleSheet(warning, QStringLiteral("font-size:13px;color:%1;").arg(css(palette.mutedText())));
    return warning;
  }
  QWidget* row = sessionRow(_rowRecords.record(key), _current);
  // A row can scroll into view for the first time while a sign-out is running, after rebuild() has
  // gone through the existing ones, so it must start out disabled. A row with a menu has no such
  // button; there revoke() itself turns the request away.
  if (auto* signOut = row->findChild<QPushButton*>(QStringLiteral("login-session-sign-out")))
    signOut->setEnabled(!_busy);
  return row;
}

QWidget* LoginDevicesScreen::sessionRow(const QJsonObject& row, const QJsonObject& current) {
  const VekoPalette palette = VekoPalette::of(this);
  auto* widget = new QWidget();
  widget->setObjectName(QStringLiteral("login-session-") + idOf(row));
  widget->setMinimumHeight(64);
  auto* line = new QHBoxLayout(widget);
  line->setContentsMargins(20, 8, 12, 8);
  line->setSpacing(16);
  // The platform chooses only the icon and its spoken name; any value but "windows" gets the
  // phone. Which actions are offered depends on deviceSlot further down, a separate field.
  const bool computer = row.value(QLatin1String("platform")) == QJsonValue(QStringLiteral("windows"));
  auto* icon = new QLabel(widget);
  icon->setPixmap(ui::glyphPixmap(computer ? ui::Glyph::desktop : ui::Glyph::smartphone, 24, palette.text(),
                                  devicePixelRatioF(), 1.8));
  icon->setAccessibleName(computer ? veko::tr(this, QStringLiteral("电脑")) : veko::tr(this, QStringLiteral("手机")));
  line->addWidget(icon);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  const bool isCurrent = row.value(QLatin1String("current")) == QJsonValue(true);
  // The server names each login (after what the signing-in device said of itself): a name's length at most.
  QString name = shownName(row.value(QLatin1String("label")).toString());
  // Added after shownName() has limited the server's text, so a long device name cannot cut off
  // the mark.
  if (isCurrent) name += QStringLiteral(" · ") + veko::tr(this, QStringLiteral("当前设备"));
  auto* title = plain(name, widget);
  title->setObjectName(QStringLiteral("login-session-title"));
  // A name of a name's length in wide letters (emoji, Chinese) is wider than the page: it wraps within the
  // row, so the row's actions and the current-device mark stay on the page.
  title->setWordWrap(true);
  // Ignored keeps the title's own preferred width out of the layout. The text column has stretch 1
  // and takes what the icon and the actions leave, and the title wraps within that.
  title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  ui::setScaledStyleSheet(title, QStringLiteral("font-size:15px;font-weight:600;"));
  texts->addWidget(title);
  auto* seen = plain(
      veko::tr(this, QStringLiteral("最近活动：")) + loginLastSeenText(row.value(QLatin1String("lastSeenAt")), this),
      widget);
  seen->setObjectName(QStringLiteral("login-session-seen"));
  ui::setScaledStyleSheet(seen, QStringLiteral("font-size:13px;color:%1;").arg(css(palette.mutedText())));
  texts->addWidget(seen);
  line->addLayout(texts, 1);

  // The actions depend on both logins. Seen from the phone, a computer's row gets the menu with
  // lock and sign-out, and a tablet's row gets the plain sign-out button. Seen from a computer,
  // the phone's row gets the plain button too. The current login gets no action here.
  const bool computerRow = row.value(QLatin1String("deviceSlot")) == QJsonValue(QStringLiteral("computer"));
  const bool fromPhone = current.value(QLatin1String("deviceSlot")) == QJsonValue(QStringLiteral("phone"));
  if (computerRow && fromPhone) {
    auto* menuButton = new QToolButton(widget);
    menuButton->setObjectName(QStringLiteral("login-session-menu"));
    menuButton->setAutoRaise(true);
    menuButton->setIcon(ui::glyphIcon(ui::Glyph::moreVert, 24, palette.text()));
    menuButton->setIconSize(QSize(24, 24));
    menuButton->setMinimumSize(44, 44);
    menuButton->setToolTip(veko::tr(this, QStringLiteral("管理电脑")));
    menuButton->setAccessibleName(menuButton->toolTip());
    ui::actsOn(menuButton, shownName(row.value(QLatin1String("label")).toString()));
    auto* menu = new QMenu(menuButton);
    const bool locked = row.value(QLatin1String("locked")) == QJsonValue(true);
    QAction* lockAction = menu->addAction(locked ? veko::tr(this, QStringLiteral("电脑已锁定"))
                                                 : veko::tr(this, QStringLiteral("锁定电脑界面")));
    lockAction->setObjectName(QStringLiteral("login-session-lock"));
    // A computer already locked keeps the entry as a statement of its state, but it cannot be
    // chosen.
    lockAction->setEnabled(!locked);
    // The record is captured by value: the list may be refreshed, and this row replaced, before
    // the action has finished with it.
    connect(lockAction, &QAction::triggered, this, [this, row] { spawn(lock(row)); });
    QAction* signOut = menu->addAction(veko::tr(this, QStringLiteral("退出登录")));
    signOut->setObjectName(QStringLiteral("login-session-sign-out"));
    connect(signOut, &QAction::triggered, this, [this, row] { spawn(revoke(row)); });
    ui::attachMenu(menuButton, menu);
    line->addWidget(menuButton);
  } else if (!isCurrent) {
    auto* signOut = new QPushButton(veko::tr(this, QStringLiteral("退出登录")), widget);
    signOut->setObjectName(QStringLiteral("login-session-sign-out"));
    signOut->setProperty("variant", "text");
    // The button's text is the same in each row, so the device it acts on is given to it
    // separately.
    ui::actsOn(signOut, shownName(row.value(QLatin1String("label")).toString()));
    connect(signOut, &QPushButton::clicked, this, [this, row] { spawn(revoke(row)); });
    line->addWidget(signOut);
  }
  return widget;
}

// Builds a two-line row around a TapRow. The labels are plain children that do not take mouse
// presses, so a click on the text reaches the button behind them.
QWidget* LoginDevicesScreen::linkRow(const QString& key, const QString& title, const QString& subtitle,
                                     std::function<void()> open) {
  const VekoPalette palette = VekoPalette::of(this);
  auto* row = new TapRow(std::move(open), nullptr);
  row->setObjectName(key);
  // The visible text sits in child labels and the button's own text is empty, so without this a
  // screen reader would have no name for it.
  row->setAccessibleName(title);
  row->setMinimumHeight(64);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(20, 8, 16, 8);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  auto* head = new QLabel(title, row);
  ui::setScaledStyleSheet(head, QStringLiteral("font-size:15px;font-weight:600;"));
  texts->addWidget(head);
  auto* sub = new QLabel(subtitle, row);
  sub->setWordWrap(true);
  ui::setScaledStyleSheet(sub, QStringLiteral("font-size:13px;color:%1;").arg(css(palette.mutedText())));
  texts->addWidget(sub);
  line->addLayout(texts, 1);
  auto* chevron = new QLabel(row);
  chevron->setPixmap(ui::glyphIcon(ui::Glyph::chevronRight, 20, palette.mutedText()).pixmap(20, 20));
  line->addWidget(chevron);
  return row;
}

// Asks first, then deletes the login and fetches the list again. The record is taken by value
// because the coroutine goes on after the click handler that started it has returned.
QCoro::Task<void> LoginDevicesScreen::revoke(QJsonObject row) {
  if (!_session || _busy) co_return;
  auto* nav = ui::Navigator::of(this);
  if (!nav) co_return;
  QPointer<LoginDevicesScreen> self(this);
  // Remembers whose login the question is about, to be compared after the answer. Holding the
  // shared pointer keeps the old backend alive, so a new one cannot have the same address and pass
  // for it.
  const std::shared_ptr<Backend> backend = _session->backend();
  const std::optional<QString> userId = _session->userId();
  // Set apart from the sentence around it: the device's name comes from the server, and a direction control
  // in it must not turn the program's own words.
  const QString label = isolatedName(row.value(QLatin1String("label")).toString());
  auto* card =
      new ui::DialogCard(veko::tr(this, QStringLiteral("退出 {0} 的登录？"), {label}),
                         ui::DialogCard::message(veko::tr(
                             this, QStringLiteral("仅退出这条登录会话。其他设备继续使用，本机已保存的记录不会被远程删除"
                                                  "。加密设备的批准与撤销在“聊天加密与历史”中管理。"))));
  card->titleLabel()->setTextFormat(Qt::PlainText);  // the device name comes from the server
  card->addAction(veko::tr(this, QStringLiteral("取消")), QStringLiteral("text"), false);
  card->addAction(veko::tr(this, QStringLiteral("退出此登录")), QStringLiteral("filled"), true);
  // The dialog can stay open for any length of time, so everything checked before it is checked
  // again: the screen may be closed, the account switched, or another sign-out started. The self
  // check comes first because the later ones read members. No answer counts as a refusal.
  const std::optional<QVariant> answer = co_await nav->showDialog(card);
  // An answer given after an account switch belongs to a session that is gone.
  if (!self || !answer || !answer->toBool() || _busy || _session->backend() != backend || _session->userId() != userId)
    co_return;
  _busy = true;
  // Redraws with _busy set, which disables the sign-out buttons while the request runs.
  rebuild();
  // The request works with this copy and the path, not with members of the screen, so it can
  // finish after the page is closed.
  Session* session = _session;
  const QString path = QStringLiteral("/auth/sessions/") + encodePathSegment(idOf(row));
  auto running = guarded(this, [session, path]() -> QCoro::Task<void> {
    auto request = session->api(path, QStringLiteral("DELETE"));
    co_await request;
    // Reached only if the deletion did not throw, so a refused sign-out does not fetch the list
    // again.
    auto listing = session->refreshLoginDevices();
    co_await listing;
  });
  co_await running;
  if (!self) co_return;
  // Cleared before rebuild(), which reads it to enable the buttons again and give the keyboard its
  // place back.
  _busy = false;
  rebuild();
}

// Locks a computer from the phone without asking first, unlike revoke(). The list is fetched again
// so that the menu shows the new locked state.
QCoro::Task<void> LoginDevicesScreen::lock(QJsonObject row) {
  if (!_session) co_return;
  QPointer<LoginDevicesScreen> self(this);
  Session* session = _session;
  const std::shared_ptr<Backend> backend = session->backend();
  const std::optional<QString> userId = session->userId();
  const QString path = QStringLiteral("/auth/sessions/") + encodePathSegment(idOf(row)) + QStringLiteral("/lock");
  // Set by the last statement of the request, so a failure in either call leaves it false and no
  // success message appears. It can be captured by reference because this coroutine waits for the
  // request to end.
  bool done = false;
  auto running = guarded(this, [session, path, &done]() -> QCoro::Task<void> {
    auto request = session->api(path, QStringLiteral("POST"), QJsonObject());
    co_await request;
    auto listing = session->refreshLoginDevices();
    co_await listing;
    done = true;
  });
  co_await running;
  // The backend and user are compared so that the message does not appear under another account
  // switched to in the meantime.
  if (!self || !done || _session->backend() != backend || _session->userId() != userId) co_return;
  toast(this, QStringLiteral("已锁定电脑上的 VEKO"));
}

// ---------------------------------------------------------------------------------------------

DesktopLockScreen::DesktopLockScreen(Session* session, QWidget* parent) : QWidget(parent), _session(session) {
  // Only the structure is built here. Texts, colours, the icon and the enabled state come from
  // restyle(), so they can be set again when the language, theme or state changes.
  setObjectName(QStringLiteral("desktop-lock-screen"));
  // Stored before the connection below is made, so the first change signal is compared with the
  // account this screen was opened for.
  _account = accountKey();
  auto* outer = new QVBoxLayout(this);
  outer->addStretch(1);
  auto* column = new QVBoxLayout();
  column->setSpacing(12);
  _icon = new QLabel(this);
  _icon->setAlignment(Qt::AlignHCenter);
  column->addWidget(_icon);
  _title = new QLabel(this);
  _title->setAlignment(Qt::AlignHCenter);
  ui::setScaledStyleSheet(_title, QStringLiteral("font-size:22px;font-weight:700;"));
  column->addWidget(_title);
  column->addSpacing(12);
  // A label that stays in view once the placeholder gives way to the dots being typed.
  _fieldLabel = new QLabel(this);
  _fieldLabel->setObjectName(QStringLiteral("desktop-lock-password-label"));
  _fieldLabel->setFixedWidth(320);
  column->addWidget(_fieldLabel, 0, Qt::AlignHCenter);
  _password = new QLineEdit(this);
  _password->setObjectName(QStringLiteral("desktop-lock-password"));
  _fieldLabel->setBuddy(_password);
  _password->setEchoMode(QLineEdit::Password);
  // Asks input methods not to store what is typed or offer predictions from it.
  _password->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhHiddenText);
  _password->setMinimumHeight(44);
  _password->setFixedWidth(320);
  // Enter and the button both lead to unlock(), whose _busy check makes a second press during a
  // request do nothing.
  connect(_password, &QLineEdit::returnPressed, this, [this] { spawn(unlock()); });
  column->addWidget(_password, 0, Qt::AlignHCenter);
  _errorLabel = new QLabel(this);
  _errorLabel->setObjectName(QStringLiteral("desktop-lock-error"));
  _errorLabel->setTextFormat(Qt::PlainText);
  _errorLabel->setWordWrap(true);
  _errorLabel->setFixedWidth(320);
  _errorLabel->hide();
  column->addWidget(_errorLabel, 0, Qt::AlignHCenter);
  _unlock = new QPushButton(this);
  _unlock->setObjectName(QStringLiteral("desktop-lock-unlock"));
  _unlock->setProperty("variant", "filled");
  _unlock->setMinimumHeight(44);
  _unlock->setFixedWidth(320);
  connect(_unlock, &QPushButton::clicked, this, [this] { spawn(unlock()); });
  column->addWidget(_unlock, 0, Qt::AlignHCenter);
  outer->addLayout(column);
  outer->addStretch(1);
  restyle();
  // Another locked account keeps this screen: what was typed for the first one goes.
  if (_session)
    connect(_session, &Session::changed, this, [this] {
      const QString now = accountKey();
      // The session reports many kinds of change. Without this comparison each of them would wipe
      // a password being typed.
      if (now == _account) return;
      _account = now;
      _password->clear();
      _error.clear();
      restyle();
    });
}

// The server is part of the key because user 7 on one server is not user 7 on another. The line
// break keeps the parts apart: "x1" with "2" and "x" with "12" would otherwise both read "x12".
QString DesktopLockScreen::accountKey() const {
  if (!_session) return {};
  return _session->serverUrl() + u'\n' + _session->userId().value_or(QString());
}

// Puts the whole state, _error and _busy included, on the widgets. It can be called at any time,
// and must be called after either of those changes for the change to be seen.
void DesktopLockScreen::restyle() {
  const VekoPalette palette = VekoPalette::of(this);
  _icon->setPixmap(ui::glyphPixmap(ui::Glyph::padlockClosed, 56, palette.accent(), devicePixelRatioF(), 1.8));
  _icon->setAccessibleName(veko::tr(this, QStringLiteral("已锁定")));
  _title->setText(veko::tr(this, QStringLiteral("此电脑上的 VEKO 已锁定")));
  _fieldLabel->setText(veko::tr(this, QStringLiteral("账号密码")));
  ui::setScaledStyleSheet(_fieldLabel, QStringLiteral("font-size:13px;color:%1;").arg(css(palette.mutedText())));
  _password->setPlaceholderText(_fieldLabel->text());
  _password->setAccessibleName(_password->placeholderText());
  _unlock->setText(veko::tr(this, QStringLiteral("解锁")));
  ui::setScaledStyleSheet(_errorLabel, QStringLiteral("font-size:13px;color:%1;").arg(css(errorColour(this))));
  _errorLabel->setText(_error);
  _errorLabel->setVisible(!_error.isEmpty());
  // The field gets the focus back after a failure: a screen reader reads the error with it.
  _password->setAccessibleDescription(_error);
  // Disabling the field takes the keyboard focus away from it, which is why unlock() gives it back
  // after a failure.
  _password->setEnabled(!_busy);
  _unlock->setEnabled(!_busy);
}

void DesktopLockScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) restyle();
}

void DesktopLockScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The icon was drawn for the pixel ratio and palette known at construction; by the time it is
  // shown, the screen may sit in a window with others.
  restyle();
  // Waits for the next turn of the event loop, when showing is done, so the focus is not set in
  // the middle of it. The field may be gone by then.
  QTimer::singleShot(0, _password, [field = QPointer<QLineEdit>(_password)] {
    if (field) field->setFocus(Qt::OtherFocusReason);
  });
}

void DesktopLockScreen::setBusy(bool busy) {
  _busy = busy;
  restyle();
}

// Unlocks with the typed password, signing in again first if the session has expired. A failure of
// either step ends in the same error label, and the typed text is left in the field for
// correction.
QCoro::Task<void> DesktopLockScreen::unlock() {
  if (!_session || _busy) co_return;
  // Used exactly as typed: spaces are part of a password.
  const QString password = _password->text();
  if (password.isEmpty()) co_return;
  QPointer<DesktopLockScreen> self(this);
  Session* session = _session;
  const QString account = accountKey();
  // Cleared before setBusy(), whose restyle() then removes the old error and disables the controls
  // in one redraw.
  _error.clear();
  setBusy(true);
  QString failure;
  bool failed = false;
  try {
    // An expired session has to be renewed before the unlock request. If the sign-in throws, the
    // unlock is not attempted.
    if (session->expired()) {
      const QString email = session->user() ? session->user()->value(QLatin1String("email")).toString() : QString();
      // Only the locked account itself may open this computer again.
      auto signingIn = session->login(email, password, session->userId());
      co_await signingIn;
    }
    auto unlocking = session->unlockDesktop(password);
    co_await unlocking;
  } catch (...) {
    // Only locals are written here, because the screen may have been destroyed during the wait;
    // the members follow after the self check.
    failed = true;
    failure = errorText(std::current_exception());
  }
  // On success the root removes this screen once the session's lock flag clears.
  if (!self) co_return;
  // A refusal without a text would look as if nothing happened. One for an account that has been
  // switched away from meanwhile is not this account's.
  if (failed && account == accountKey())
    _error = failure.isEmpty() ? veko::tr(this, QStringLiteral("解锁未完成，请重试")) : veko::tr(this, failure);
  // Runs after success and failure alike, and comes after _error is set so that its restyle()
  // shows the message.
  setBusy(false);
  // Has to follow setBusy(false), since a disabled field cannot take the focus.
  if (!_error.isEmpty()) _password->setFocus(Qt::OtherFocusReason);
}

}  // namespace veko

/*
 * Shows social notifications in tabs, one for each kind and a last one for report tickets.
 * NotificationCenterScreen makes a tab's page when it is first shown; a NotificationList loads one
 * kind page by page, and its lazy list turns each index into a NotificationRow. A press on a row
 * comes back to the list's open(), which shows a greeting in a sheet or hands a profile or post to
 * the SocialLinks callbacks. A list belongs to the account it was opened with, and a generation
 * number drops replies that were outrun. Loading and marking as read refresh the SocialInbox,
 * whose signal redraws the badges.
 */
#include "app/ui/reports/notification_center.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/backend/api.h"
#include "app/core/base/spawn.h"
#include "app/core/reports/reports.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/core/session/social_inbox.h"
#include "app/ui/display_elements.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/layout_parts.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/progress_ring.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"
#include "app/ui/page_parts.h"
#include "app/ui/reports/report_parts.h"
#include "app/ui/reports/report_tickets.h"
#include "app/ui/spoken.h"

namespace veko {

namespace {

// How close to the end of the scroll range the next page is asked for: with a maximum of 1000, a
// value of 760 leaves exactly 240 and does nothing yet, while 761 starts the load.
constexpr int kNextPageDistance = 240;
// Kept as the source text and translated at each use, so that it follows a change of language.
const QString kSwitchedText = QStringLiteral("账号已切换，请重新打开通知");

QLabel* clamped(const QString& text, int lines, QWidget* parent) {
  auto* label = textLabel(text, QStringLiteral("body"), parent);
  ui::capLines(label, lines, 2);
  return label;
}

}  // namespace

// ---- one row ----

NotificationRow::NotificationRow(const QJsonObject& record, const QString& kind, ShellFacts* facts,
                                 std::function<void()> onTap, QWidget* parent)
    : QFrame(parent), _onTap(std::move(onTap)) {
  setObjectName(QStringLiteral("notification-row"));
  // The kit's row: read as the button it is, pressed by a screen reader too, ringed while it has the keyboard.
  ui::makePressable(this, [this] {
    if (_onTap) _onTap();
  });
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  auto* line = new QHBoxLayout(this);
  line->setContentsMargins(16, 10, 16, 10);
  line->setSpacing(12);
  // A record without an actor gives an empty map here.
  const QVariantMap actor = record.value(QLatin1String("actor")).toObject().toVariantMap();
  line->addWidget(new PersonAvatar(actor, 22, facts, this), 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(3);
  // The actor's name is set apart, so that direction controls in it never turn the action after it.
  _title = textLabel(
      isolatedName(PersonAvatar::nameOf(actor)) + QLatin1Char(' ') + veko::tr(this, socialNotificationAction(kind)),
      QStringLiteral("body-large"), this);
  _title->setObjectName(QStringLiteral("notification-title"));
  texts->addWidget(_title);
  if (kind == QLatin1String("comments")) {
    // What three lines of a row hold, as the chat list's last message: more is never shown.
    _lines << clamped(excerptText(record.value(QLatin1String("comment")).toString(), 200, 3), 3, this);
    _lines.last()->setObjectName(QStringLiteral("notification-comment"));
  }
  // A message row shows this fixed line instead of any text; the greeting itself is fetched only
  // when the row is opened.
  if (kind == QLatin1String("messages")) {
    _lines << textLabel(veko::tr(this, QStringLiteral("端到端加密，点击查看")), QStringLiteral("body"), this);
  }
  // Both kinds point to a post, so both show its preview. A comment row thus holds comment,
  // preview and time, a like row preview and time, and a follower row the time alone.
  if (kind == QLatin1String("likes") || kind == QLatin1String("comments")) {
    _lines << clamped(excerptText(record.value(QLatin1String("postPreview")).toString(), 200, 2), 2, this);
    _lines.last()->setObjectName(QStringLiteral("notification-preview"));
    _lines.last()->setProperty("role", "muted");
  }
  const QString createdAt = record.value(QLatin1String("createdAt")).toString();
  // With a creation time the label starts empty and is filled at the end of the constructor, where
  // followRelativeTime() runs its callback at once. Without one it keeps this fixed text and is
  // not followed.
  auto* time = textLabel(createdAt.isEmpty() ? veko::tr(this, QStringLiteral("较早互动")) : QString(),
                         QStringLiteral("muted"), this);
  time->setObjectName(QStringLiteral("notification-time"));
  QFont small = time->font();
  small.setPixelSize(12);
  time->setFont(small);
  ui::setScaledStyleSheet(time, QStringLiteral("font-size: 12px;"));
  // _lines keeps the texts in reading order: the layout below and the spoken name both follow it.
  _lines << time;
  for (QLabel* label : _lines) texts->addWidget(label);
  line->addLayout(texts, 1);
  _dot = new QLabel(this);
  _dot->setObjectName(QStringLiteral("notification-unread"));
  _dot->setFixedSize(8, 8);
  _dot->setStyleSheet(
      QStringLiteral("background: %1; border-radius: 4px;").arg(ui::VekoPalette::of(this).accent().name()));
  _dot->setAccessibleName(veko::tr(this, QStringLiteral("未读")));
  line->addWidget(_dot, 0, Qt::AlignVCenter);
  // Comes after the title, the lines and the dot are made, because setRead() changes the title and
  // the dot and then has speak() read all three.
  setRead(literallyTrue(record.value(QLatin1String("read"))));
  // The record's age moves on while the list stands; what a reader hears follows.
  if (!createdAt.isEmpty()) {
    // The time label is the owner, so the minute tick drops this callback once the label is gone.
    // The label is a child of the row, so the captured row lives as long as the callback can run.
    followRelativeTime(time, [this, time, createdAt] {
      time->setText(relativeTime(createdAt));
      speak();
    });
  }
}

// Read from the labels rather than the record, so the age is the one on screen now.
QStringList NotificationRow::lines() const {
  QStringList out;
  for (QLabel* label : _lines) out << label->text();
  return out;
}

// Restyles the standing row in place, so markRead() need not have it made again. The spoken name
// changes with it, since the word for unread is part of it only while the row is unread.
void NotificationRow::setRead(bool read) {
  _read = read;
  QFont font = _title->font();
  font.setBold(!read);
  _title->setFont(font);
  // A font set in a style sheet wins over setFont(), so the weight is changed in both places to
  // keep them in agreement.
  _title->setStyleSheet(read ? QStringLiteral("font-weight: 400;") : QStringLiteral("font-weight: 700;"));
  _dot->setVisible(!read);
  speak();
}

// Joins the title, the lines in order and, while unread, the dot's name into one text, because the
// whole row is read out as a single button.
void NotificationRow::speak() {
  QStringList parts{_title->text()};
  parts << lines();
  if (!_read) parts << _dot->accessibleName();
  // Told again only when it reads differently (the age's minute tick calls this too).
  if (const QString spoken = parts.join(spokenComma(this)); spoken != accessibleName()) setAccessibleName(spoken);
}

void NotificationRow::mouseReleaseEvent(QMouseEvent* event) {
  QFrame::mouseReleaseEvent(event);
  // The release must still lie over the row: a press that is dragged off it does nothing.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && _onTap) _onTap();
}

void NotificationRow::keyPressEvent(QKeyEvent* event) {
  // Return, Enter and Space are used up here; any other key goes to the base class, which leaves
  // it to the parent widget.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) && _onTap) {
    _onTap();
    return;
  }
  QFrame::keyPressEvent(event);
}

// ---- one kind's list ----

NotificationList::NotificationList(Session* session, QString kind, SocialLinks links, ShellFacts* facts,
                                   QWidget* parent)
    : QWidget(parent),
      _session(session),
      _kind(std::move(kind)),
      _links(std::move(links)),
      _facts(facts),
      _opened(session) {
  setObjectName(QStringLiteral("notification-list-") + _kind);
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);
  // The notice and the content share one layout, and showState() shows exactly one of them,
  // depending on the account.
  _switched = textLabel(QString(), QStringLiteral("body-large"), this);
  _switched->setObjectName(QStringLiteral("notification-switched"));
  _switched->setAlignment(Qt::AlignCenter);
  page->addWidget(_switched, 1);
  _content = new QWidget(this);
  auto* column = new QVBoxLayout(_content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* header = new QHBoxLayout();
  header->setContentsMargins(16, 4, 8, 4);
  _order = textLabel(QString(), QStringLiteral("muted"), _content);
  header->addWidget(_order, 1);
  _markRead = variantButton(QString(), QStringLiteral("text"), QStringLiteral("notification-mark-read"), _content);
  connect(_markRead, &QPushButton::clicked, this, [this] { spawn(markRead()); });
  header->addWidget(_markRead);
  column->addLayout(header);
  _banner = new QWidget(_content);
  _banner->setObjectName(QStringLiteral("notification-banner"));
  auto* bannerLine = new QHBoxLayout(_banner);
  bannerLine->setContentsMargins(16, 4, 8, 4);
  _bannerText = textLabel(QString(), QStringLiteral("body"), _banner);
  _bannerText->setProperty("tone", "error");
  bannerLine->addWidget(_bannerText, 1);
  _retry = variantButton(QString(), QStringLiteral("text"), QStringLiteral("notification-retry"), _banner);
  connect(_retry, &QPushButton::clicked, this, [this] { spawn(load()); });
  bannerLine->addWidget(_retry);
  column->addWidget(_banner);

  // Rows are built from _records by index and take their read state from there, which is why
  // markRead() has to change the records as well as the rows on screen.
  _list = new ui::LazyList(
      [this](const QString& key) -> QWidget* {
        const int index = key.toInt();
        if (index < 0 || index >= _records.size()) return nullptr;
        QPointer<NotificationList> self(this);
        // The tap carries the index only; open() checks its range and looks the record up at the
        // time of the press.
        return new NotificationRow(_records.at(index), _kind, _facts, [self, index] {
          if (self) spawn(self->open(index));
        });
      },
      _content);
  _list->setObjectName(QStringLiteral("notification-rows"));
  _list->setEstimatedRowHeight(76);
  _list->setRefresh([this]() { return load(); });
  _footer = new QWidget();
  auto* footerLine = new QHBoxLayout(_footer);
  footerLine->setContentsMargins(16, 12, 16, 16);
  _ring = new ui::ProgressRing(24, _footer);
  footerLine->addWidget(_ring, 0, Qt::AlignCenter);
  _footerText = textLabel(QString(), QStringLiteral("muted"), _footer);
  _footerText->setObjectName(QStringLiteral("notification-footer"));
  _footerText->setAlignment(Qt::AlignCenter);
  footerLine->addWidget(_footerText, 1);
  _list->setFooter(_footer);
  // The footer also carries the texts for an empty list and for the end of one, so paging stays at
  // `more` even when there is no further page. _hasMore alone decides whether nearEnd() loads.
  _list->setPaging(ui::LazyList::Paging::more);
  connect(_list->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { nearEnd(); });
  column->addWidget(_list, 1);
  page->addWidget(_content, 1);

  if (_session) connect(_session, &Session::changed, this, [this] { follow(); });
  // load() returns at once when the account is not current, without touching the widgets, so the
  // first state is shown here.
  showState();
  spawn(load());
}

// Outruns any load still waiting, so that its number no longer matches even while the object is
// being taken down.
NotificationList::~NotificationList() { ++_generation; }

bool NotificationList::current() const { return _opened.sameAsOpened(_session); }

void NotificationList::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) {
    showState();
    // The rows in their new words or colours, where the reader is.
    _list->refreshAll();
  }
}

// Runs on every change of the session but acts only when the account is no longer the one opened
// with, and not again while the notice is up. isVisibleTo() is asked because isVisible() would be
// false on a tab that is not in front.
void NotificationList::follow() {
  if (current() || _switched->isVisibleTo(this)) return;
  // A reply still on its way belongs to the other account.
  ++_generation;
  // The outrun load returns before it reaches the line that clears this flag, so it has to be
  // cleared here.
  _loading = false;
  showState();
}

void NotificationList::nearEnd() {
  QScrollBar* bar = _list->verticalScrollBar();
  // load() sets _loading before its first wait, so the scroll steps that follow right after do not
  // ask for the same page again.
  if (bar->maximum() - bar->value() < kNextPageDistance && _hasMore && !_loading) spawn(load(true));
}

// Writes every text and visibility from _records, _error, _loading, _hasMore and the account, so
// it can be called after any change of them and also serves a change of language.
void NotificationList::showState() {
  const bool here = current();
  _switched->setText(veko::tr(this, kSwitchedText));
  _switched->setVisible(!here);
  _content->setVisible(here);
  _order->setText(veko::tr(this, QStringLiteral("按时间排序")));
  _markRead->setText(veko::tr(this, QStringLiteral("本类全部已读")));
  // markRead() names the first record in its request, so there must be one.
  _markRead->setEnabled(!_records.isEmpty());
  _bannerText->setText(veko::tr(this, _error));
  _retry->setText(veko::tr(this, QStringLiteral("重试")));
  ui::bindRetryToNotice(_banner, _bannerText->text(), _retry);
  // The list holds the keyboard while no row can: it says which notifications it lists.
  for (const SocialNotificationKind& kind : socialNotificationKinds())
    if (kind.key == _kind) _list->setAccessibleName(veko::tr(this, kind.label));
  _banner->setVisible(!_error.isEmpty());
  _ring->setVisible(_loading);
  // After a failed load the list is unknown, not empty: the banner speaks, the footer says nothing.
  _footerText->setVisible(!_loading && _error.isEmpty());
  // The empty text comes first in the choice: no records gives "none yet", 20 records with more to
  // come gives "keep scrolling", and 20 without more gives "all seen".
  _footerText->setText(_records.isEmpty() ? veko::tr(this, QStringLiteral("还没有这类通知"))
                       : _hasMore         ? veko::tr(this, QStringLiteral("继续下拉加载"))
                                          : veko::tr(this, QStringLiteral("已经看完了")));
}

// Loads the first page, or with `older` the page after the last record held; while nothing is
// held, `older` asks for the first page too. It does nothing while another load runs or when the
// account has changed. A failure keeps the records held and shows the banner.
QCoro::Task<void> NotificationList::load(bool older) {
  if (_loading || !current()) co_return;
  QPointer<NotificationList> self(this);
  // Each load takes its own number. If this one takes 4 and follow() then raises the count to 5,
  // the reply to 4 finds a different number and is dropped.
  const int generation = ++_generation;
  _loading = true;
  showState();
  // Decided before the wait: the reply must be handled as the page that was asked for.
  const bool append = older && !_records.isEmpty();
  QString path = QStringLiteral("/social/notifications?kind=") + encodeQueryValue(_kind);
  if (append)
    path += QStringLiteral("&before=") + encodeQueryValue(_records.last().value(QLatin1String("id")).toString());
  Session* session = _session;
  try {
    auto asking = session->api(path);
    const QJsonObject reply = co_await asking;
    // The order matters: `self` is tested first because the other two tests read members of the
    // list.
    if (!self || !current() || generation != _generation) co_return;
    const QList<QJsonObject> page = rows(reply.value(QLatin1String("items")));
    if (append) {
      _records << page;
    } else {
      _records = page;
      // The new records come under the same index keys as the old ones, 0, 1, 2 and so on, so the
      // list could not tell them apart by key. Emptying it first has every row made again.
      _list->setKeys({});
    }
    _hasMore = literallyTrue(reply.value(QLatin1String("hasMore")));
    _error.clear();
    // The badge counts belong to the inbox, not to this list, so they are asked for separately.
    spawn(session->socialInbox().refresh());
  } catch (...) {
    if (self && current() && generation == _generation) _error = errorText(std::current_exception());
  }
  // An outrun load must leave _loading alone, as the flag may by now belong to a newer load. A
  // load that failed under its own number goes on, so that the flag is cleared and the banner
  // shows.
  if (!self || generation != _generation) co_return;
  _loading = false;
  QStringList keys;
  for (int i = 0; i < _records.size(); ++i) keys << QString::number(i);
  // For an appended page the earlier keys stay the same and only the new indexes are added behind
  // them.
  _list->setKeys(keys);
  _list->setPaging(ui::LazyList::Paging::more);
  showState();
}

// Marks this kind as read on the server first and on screen after. If the request fails, it throws
// past the lines that change the records, so no row looks read that the server did not take.
QCoro::Task<void> NotificationList::markRead() {
  if (_records.isEmpty() || !current()) co_return;
  QPointer<NotificationList> self(this);
  Session* session = _session;
  // The first record held bounds the mark. Older pages are asked for with the last record, so the
  // first is the newest one here, and what arrived after the load is not named as read.
  const QJsonObject body{{QStringLiteral("kind"), _kind},
                         {QStringLiteral("through"), _records.first().value(QLatin1String("id"))}};
  auto work = [self, session, body]() -> QCoro::Task<void> {
    auto posting = session->api(QStringLiteral("/social/notifications/read"), QStringLiteral("POST"), body);
    co_await posting;
    if (!self || !self->current()) co_return;
    for (QJsonObject& record : self->_records) record.insert(QStringLiteral("read"), true);
    // The rows on screen restyle in place; the others are made read when they come into view.
    for (const QString& key : self->_list->madeKeys()) {
      if (auto* row = qobject_cast<NotificationRow*>(self->_list->rowWidget(key))) row->setRead(true);
    }
    spawn(session->socialInbox().refresh());
  };
  auto running = guarded(this, work);
  co_await running;
}

// Opens what a record points to: the greeting for messages, the actor's profile for followers, and
// the post for the remaining kinds. An index out of range, or an account that has changed, does
// nothing.
QCoro::Task<void> NotificationList::open(int index) {
  if (!current() || index < 0 || index >= _records.size()) co_return;
  QPointer<NotificationList> self(this);
  Session* session = _session;
  // Copied before any wait: a reload meanwhile may replace _records, and the index would then mean
  // another record.
  const QJsonObject record = _records.at(index);
  const SocialLinks links = _links;
  const QString kind = _kind;
  auto work = [self, session, record, links, kind]() -> QCoro::Task<void> {
    const QJsonObject actor = record.value(QLatin1String("actor")).toObject();
    if (kind == QLatin1String("messages")) {
      // The record holds only the ids of the chat and the message, so the chat's messages are
      // fetched and searched for the one meant.
      const QString path = QStringLiteral("/chats/") +
                           encodePathSegment(record.value(QLatin1String("chatId")).toString()) +
                           QStringLiteral("/messages");
      auto asking = session->api(path);
      const QJsonObject reply = co_await asking;
      if (!self || !self->current()) co_return;
      // An id missing from both the record and a message would compare as equal, so the match
      // below also requires that each id is there.
      const QJsonValue messageId = record.value(QLatin1String("messageId"));
      const QJsonValue actorId = actor.value(QLatin1String("id"));
      std::optional<QJsonObject> greeting;
      for (const QJsonValue& value : reply.value(QLatin1String("messages")).toArray()) {
        const QJsonObject message = value.toObject();
        // Only the actor's own message is their greeting: any other message of the chat (the user's
        // own included) would be shown as if they had sent it.
        if (message.value(QLatin1String("id")) == messageId && !messageId.isUndefined() &&
            message.value(QLatin1String("senderId")) == actorId && !actorId.isUndefined()) {
          greeting = message;
          break;
        }
      }
      // Thrown as an ApiException, so a greeting that cannot be found leaves by the same way as a
      // failed request.
      if (!greeting) throw ApiException(QStringLiteral("私信暂不可用，请稍后重试"), 0);
      auto showing = self->showGreeting(*greeting);
      co_await showing;
    } else if (kind == QLatin1String("followers")) {
      if (!links.openUserProfile) co_return;
      auto opening = links.openUserProfile(self, actor.toVariantMap(), false);
      co_await opening;
    } else {
      // Tested before the request, so no post is fetched that nothing could show.
      if (!links.openPostDetail) co_return;
      const QString path =
          QStringLiteral("/posts/") + encodePathSegment(record.value(QLatin1String("postId")).toString());
      auto asking = session->api(path);
      const QJsonObject reply = co_await asking;
      if (!self || !self->current()) co_return;
      // The record has only a preview, so the callback gets the post as just fetched. The last
      // argument is true for a comment notification and false for a like.
      auto opening = links.openPostDetail(self, reply.value(QLatin1String("post")).toObject().toVariantMap(),
                                          kind == QLatin1String("comments"));
      co_await opening;
    }
  };
  auto running = guarded(this, work);
  co_await running;
}

// Shows the greeting in a sheet and waits until the sheet is closed. Without a navigator it ends
// before anything is built.
QCoro::Task<void> NotificationList::showGreeting(QJsonObject message) {
  auto* nav = ui::Navigator::of(this);
  if (!nav) co_return;
  auto* sheet = new QWidget();
  sheet->setObjectName(QStringLiteral("notification-greeting"));
  auto* column = new QVBoxLayout(sheet);
  column->setContentsMargins(24, 8, 24, 24);
  column->setSpacing(12);
  column->addWidget(textLabel(veko::tr(this, QStringLiteral("关注私信")), QStringLiteral("title-large"), sheet));
  auto* body = textLabel(excerptText(message.value(QLatin1String("body")).toString(), kBlockLetters, kBlockLines),
                         QStringLiteral("body-large"), sheet);
  body->setObjectName(QStringLiteral("notification-greeting-body"));
  body->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  column->addWidget(body);
  column->addWidget(textLabel(veko::tr(this, QStringLiteral("此处只接收一条关注私信，互相关注后可在聊天中回复。")),
                              QStringLiteral("muted"), sheet));
  auto* close = variantButton(veko::tr(this, QStringLiteral("关闭")), QStringLiteral("filled"),
                              QStringLiteral("notification-greeting-close"), sheet);
  connect(close, &QPushButton::clicked, sheet, [sheet] {
    if (auto* navigator = ui::Navigator::of(sheet)) navigator->popRoute(sheet);
  });
  column->addWidget(close, 0, Qt::AlignRight);
  QPointer<NotificationList> self(this);
  // If the account changes while the sheet is open, the message text is replaced by the notice, so
  // one account's greeting does not stay readable under the next.
  const auto follow = [self, body] {
    if (!self || self->current()) return;
    body->setText(veko::tr(body, kSwitchedText));
  };
  // The body label is the context object, so the connection ends with the sheet's contents; the
  // list may go sooner, which is what `self` is for.
  connect(_session, &Session::changed, body, follow);
  auto showing = nav->showSheet(sheet);
  co_await showing;
}

// ---- the center ----

NotificationCenterScreen::NotificationCenterScreen(Session* session, SocialLinks links, ShellFacts* facts,
                                                   QWidget* parent)
    : QWidget(parent), _session(session), _links(std::move(links)), _facts(facts) {
  setObjectName(QStringLiteral("notification-center-screen"));
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);
  QWidget* bar = makeAppBar(this, QStringLiteral("通知管理"));
  // Made without a name; restyle() gives it the tooltip and the accessible name, and colours the
  // icon again when the palette changes.
  _tune = iconButton(ui::glyphIcon(ui::Glyph::tune, 22, ui::VekoPalette::of(this).text()), QString(),
                     QStringLiteral("notification-settings"), bar);
  connect(_tune, &QToolButton::clicked, this, [this] { spawn(openSettings()); });
  bar->layout()->addWidget(_tune);
  page->addWidget(bar);

  auto* strip = new QScrollArea(this);
  strip->setObjectName(QStringLiteral("notification-tabs"));
  strip->setFixedHeight(56);
  strip->setFrameShape(QFrame::NoFrame);
  strip->setWidgetResizable(true);
  strip->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  strip->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  strip->viewport()->setAutoFillBackground(false);
  auto* tabsHolder = new QWidget(strip);
  auto* tabsRow = new QHBoxLayout(tabsHolder);
  tabsRow->setContentsMargins(12, 4, 12, 4);
  tabsRow->setSpacing(4);
  // One tab more than there are kinds: the indexes below kinds.size() are notification lists, and
  // the last one is the report tickets. setIndex() and restyle() draw the same line.
  const int count = int(socialNotificationKinds().size()) + 1;
  for (int i = 0; i < count; ++i) {
    auto* tab = new ui::PageTab(tabsHolder);
    tab->setObjectName(QStringLiteral("notification-tab"));
    tab->setCheckable(true);
    tab->setCursor(Qt::PointingHandCursor);
    auto* inner = new QHBoxLayout(tab);
    inner->setContentsMargins(14, 0, 14, 0);
    inner->setSpacing(8);
    auto* label = new QLabel(tab);
    label->setObjectName(QStringLiteral("notification-tab-label"));
    // Label and badge let the mouse through, so a press on either reaches the tab beneath.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    inner->addWidget(label, 0, Qt::AlignVCenter);
    auto* badge = new QLabel(tab);
    badge->setObjectName(QStringLiteral("notification-tab-badge"));
    badge->setAttribute(Qt::WA_TransparentForMouseEvents);
    badge->setAlignment(Qt::AlignCenter);
    badge->setMinimumHeight(18);  // grows with a larger text size
    badge->hide();
    inner->addWidget(badge, 0, Qt::AlignVCenter);
    connect(tab, &QPushButton::clicked, this, [this, i] { setIndex(i); });
    tabsRow->addWidget(tab);
    _tabs.push_back(tab);
    _badges.push_back(badge);
    // An empty place for the page, so that _tabs, _badges and _pages share one index from the
    // start.
    _pages.emplace_back();
  }
  tabsRow->addStretch(1);
  strip->setWidget(tabsHolder);
  page->addWidget(strip);
  _stack = new QStackedWidget(this);
  page->addWidget(_stack, 1);
  // Each refresh of the inbox, also one started by a list after loading or marking as read,
  // reaches the badges through this signal.
  if (_session) connect(&_session->socialInbox(), &SocialInbox::changed, this, [this] { restyle(); });
  restyle();
  setIndex(0);
  if (_session) spawn(_session->socialInbox().refresh());
}

void NotificationCenterScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) restyle();
}

void NotificationCenterScreen::paintEvent(QPaintEvent*) { paintDetailsBackground(this); }

// Null for an index out of range and for a tab whose page has not been made yet.
QWidget* NotificationCenterScreen::page(int index) const {
  return index >= 0 && index < int(_pages.size()) ? _pages.at(index).data() : nullptr;
}

// Null for the report tickets tab as well, since its page is another type.
NotificationList* NotificationCenterScreen::list(int index) const {
  return qobject_cast<NotificationList*>(page(index));
}

void NotificationCenterScreen::setIndex(int index) {
  if (index < 0 || index >= int(_tabs.size())) return;
  _index = index;
  // A list is made when its tab is first shown and kept, with its rows and scroll position, while the
  // center is open.
  if (!_pages.at(index)) {
    const QList<SocialNotificationKind>& kinds = socialNotificationKinds();
    // The two branches make different types, so both are cast to the common base for the
    // conditional to compile.
    QWidget* made = index < kinds.size()
                        ? static_cast<QWidget*>(new NotificationList(_session, kinds.at(index).key, _links, _facts))
                        : static_cast<QWidget*>(new ReportTicketsScreen(_session));
    _pages[index] = made;
    _stack->addWidget(made);
  }
  _stack->setCurrentWidget(_pages.at(index));
  // A checkable button toggles itself on a click, so pressing the tab already shown would leave it
  // unchecked; setting every tab here puts that right.
  for (int i = 0; i < int(_tabs.size()); ++i) _tabs.at(i)->setChecked(i == index);
}

// Sets the texts, colours and badge counts of all tabs again. It serves the constructor, each
// change of the inbox, and a change of language or palette.
void NotificationCenterScreen::restyle() {
  const ui::VekoPalette palette = ui::VekoPalette::of(this);
  _tune->setIcon(ui::glyphIcon(ui::Glyph::tune, 22, palette.text()));
  _tune->setToolTip(veko::tr(this, QStringLiteral("通知设置")));
  _tune->setAccessibleName(_tune->toolTip());
  const QList<SocialNotificationKind>& kinds = socialNotificationKinds();
  for (int i = 0; i < int(_tabs.size()); ++i) {
    QPushButton* tab = _tabs.at(i);
    const QString title =
        i < kinds.size() ? veko::tr(this, kinds.at(i).label) : veko::tr(this, QStringLiteral("举报工单"));
    // The report tickets tab has no count, and without a session no tab has one; 0 hides the
    // badge.
    const int count = i < kinds.size() && _session ? _session->socialInbox().counts.value(kinds.at(i).key) : 0;
    tab->findChild<QLabel*>(QStringLiteral("notification-tab-label"))->setText(title);
    QLabel* badge = _badges.at(i);
    // A count of 99 is shown as it is and 100 as "99+"; the accessible name below still tells the
    // whole number.
    badge->setText(count > 99 ? QStringLiteral("99+") : QString::number(count));
    badge->setVisible(count > 0);
    badge->setMinimumWidth(20);
    ui::setScaledStyleSheet(
        badge, QStringLiteral("background: %1; color: %2; border-radius: 9px; padding: 0px 6px; font-size: 11px; "
                              "font-weight: 700;")
                   .arg(palette.error().name(), QStringLiteral("#FFFFFF")));
    tab->setStyleSheet(
        QStringLiteral("QPushButton { border: none; border-bottom: 2px solid transparent; border-radius: 0; "
                       "background: transparent; padding: 0; }"
                       "QPushButton:checked { border-bottom: 2px solid %1; }")
            .arg(palette.accent().name()));
    // Measured only now, after the label and the badge have their new texts, so that a longer
    // title or a badge that just appeared is counted in.
    tab->setMinimumSize(tab->layout()->sizeHint().width(), 44);
    tab->setAccessibleName(count > 0 ? title + spokenComma(this) + QString::number(count) : title);
  }
}

// Reads the settings first and builds the sheet from the reply, so a failed request opens no
// sheet.
QCoro::Task<void> NotificationCenterScreen::openSettings() {
  QPointer<NotificationCenterScreen> self(this);
  Session* session = _session;
  auto work = [self, session]() -> QCoro::Task<void> {
    // Taken before the request; the same value later guards each switch, as the sheet can stay
    // open across a change of account.
    const OpenedAccount asked(session);
    auto reading = session->api(QStringLiteral("/social/notifications/settings"));
    const QJsonObject reply = co_await reading;
    if (!self || !asked.sameAsOpened(session)) co_return;
    const QJsonObject settings = reply.value(QLatin1String("settings")).toObject();
    auto* nav = ui::Navigator::of(self);
    if (!nav) co_return;
    auto* sheet = new QWidget();
    sheet->setObjectName(QStringLiteral("notification-settings-sheet"));
    auto* column = new QVBoxLayout(sheet);
    column->setContentsMargins(24, 8, 24, 24);
    column->setSpacing(8);
    column->addWidget(textLabel(veko::tr(self, QStringLiteral("未读提醒")), QStringLiteral("title-large"), sheet));
    for (const SocialNotificationKind& kind : socialNotificationKinds()) {
      auto* row = new QWidget(sheet);
      auto* line = new QHBoxLayout(row);
      line->setContentsMargins(0, 4, 0, 4);
      auto* texts = new QVBoxLayout();
      texts->setSpacing(2);
      const QString title = veko::tr(self, kind.label);
      texts->addWidget(textLabel(title, QStringLiteral("body-large"), row));
      texts->addWidget(textLabel(veko::tr(self, QStringLiteral("关闭后保留通知记录")), QStringLiteral("muted"), row));
      line->addLayout(texts, 1);
      auto* toggle = new ConfirmedSwitch(row);
      toggle->setObjectName(QStringLiteral("notification-setting-") + kind.key);
      toggle->setAccessibleName(title);
      toggle->setChecked(literallyTrue(settings.value(kind.key)));
      // A copy for the lambda to capture, since the press comes long after the loop has moved on.
      const QString key = kind.key;
      QObject::connect(toggle, &ConfirmedSwitch::clicked, toggle, [toggle, session, asked, key] {
        if (!asked.sameAsOpened(session)) return;
        // The switch has not moved by itself at this point, so the wish is the opposite of what it
        // shows: pressed while on, it sends enabled=false and stays on until the reply.
        const bool enabled = !toggle->isChecked();
        // The sheet may be closed before the server answers; the change is still sent, and only
        // the switch is left alone.
        QPointer<ConfirmedSwitch> alive(toggle);
        auto change = [alive, session, key, enabled]() -> QCoro::Task<void> {
          const QJsonObject body{{QStringLiteral("kind"), key}, {QStringLiteral("enabled"), enabled}};
          auto patching = session->api(QStringLiteral("/social/notifications/settings"), QStringLiteral("PATCH"), body);
          co_await patching;
          // The switch shows the new value only once the server took it.
          if (alive) alive->setChecked(enabled);
          // Turning a kind off or on can change its unread count, so the inbox is read again even
          // when the switch is gone.
          spawn(session->socialInbox().refresh());
        };
        spawn(guarded(toggle, change));
      });
      line->addWidget(toggle);
      column->addWidget(row);
    }
    auto showing = nav->showSheet(sheet);
    co_await showing;
  };
  auto running = guarded(this, work);
  co_await running;
}

}  // namespace veko

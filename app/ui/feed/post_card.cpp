/*
 * Shows one post as a card and runs what a person does with it. PostCard holds the post's JSON
 * record and hands it to four parts: the author row and the body, kept as strips, and the options
 * menu and the action bar, which outlive a change of record. A newer record comes in through
 * PostCard::setPost(), which either refreshes the bar and the menu or runs build(), where a strip
 * is remade when the facts it shows differ. Presses go the other way: a coroutine started with
 * spawn() calls a link or a session function and then awaits the owner's reload. Widgets can be
 * destroyed while such a coroutine waits, so the code holds them by QPointer and tests that before
 * touching them again.
 */
#include "app/ui/feed/post_card.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/base/json_count.h"
#include "app/core/base/spawn.h"
#include "app/core/feed/feed_posts.h"
#include "app/core/reports/reports.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/appearance_scope.h"
#include "app/ui/display_elements.h"
#include "app/ui/feed/feed_icons.h"
#include "app/ui/feed/feed_text.h"
#include "app/ui/group_identity_badge.h"
#include "app/ui/helpers.h"
#include "app/ui/image_viewer.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/motion.h"
#include "app/ui/kit/strip_column.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"
#include "app/ui/layout_cost.h"
#include "app/ui/opened_account.h"
#include "app/ui/shell_facts.h"
#include "app/ui/spoken.h"

namespace veko {

using ui::VekoPalette;

namespace {

// A body equal to this text counts as no text: makeBody() adds no text widget for it and build()
// leaves the spoken description empty.
const QString kImageOnly = QStringLiteral("[图片]");
constexpr int kWideFrom = 600;
constexpr int kBodyIndent = 52;

// Strict on type: a number 1, the string "true" or a missing key all read as false.
bool isTrue(const QJsonValue& value) { return value.isBool() && value.toBool(); }

// An interaction the post allows: only an explicit false refuses.
bool allowed(const QJsonObject& post, const QString& kind) {
  // A missing `interactions` object or kind gives an undefined value, which differs from false and
  // so allows the action; null allows it too.
  return post.value(QLatin1String("interactions")).toObject().value(kind) != QJsonValue(false);
}

QString authorName(const QJsonObject& post) {
  return post.value(QLatin1String("author")).toObject().value(QLatin1String("name")).toString();
}

}  // namespace

// The order of the tests is the rule: the server's answer first, then the group check, then the
// author's id. A `canDelete` that is not a real boolean, such as null or a string, counts as no
// answer and falls through to the local tests.
bool canDeletePost(const QJsonObject& post, const QString& userId) {
  const QJsonValue server = post.value(QLatin1String("canDelete"));
  if (server.isBool()) return server.toBool();
  const QJsonValue publisher = post.value(QLatin1String("publisherId"));
  if (!publisher.isUndefined() && !publisher.isNull()) return false;
  const QJsonValue author = post.value(QLatin1String("author"));
  // The test for an empty `userId` matters: an author without an id reads as an empty string,
  // which would otherwise equal the id of a signed-out user.
  return !userId.isEmpty() && author.isObject() && author.toObject().value(QLatin1String("id")).toString() == userId;
}

// Dividing by 1000.0 keeps the fraction: 12345 becomes 12.345 and shows as 12.3k. There is no
// larger unit, so 1500000 shows as 1500.0k.
QString postCountText(qint64 count) {
  if (count < 1000) return QString::number(count);
  return QString::number(count / 1000.0, 'f', 1) + QLatin1Char('k');
}

namespace {

// Where a block of `body` starting at `from` ends: after the last line feed, else the last space, of the
// next kPostTextBlock letters; at the limit when there is neither.
qsizetype blockEnd(const QString& body, qsizetype from) {
  // The view is cut to kPostTextBlock code units before it is measured, so the cost of one call
  // does not grow with the rest of the body. `end` is an index into `body`, not into the view.
  qsizetype end = from + layoutCostWithin(QStringView(body).mid(from, kPostTextBlock), kPostTextBlock);
  if (end >= body.size()) return body.size();
  // The limit may fall between the two code units of one letter; stepping back leaves the whole
  // letter to the next block.
  if (body.at(end - 1).isHighSurrogate()) --end;
  const QStringView window = QStringView(body).mid(from, end - from);
  // The line feed is tried over the whole window before the space, so an early line feed wins over
  // a space near the end. In a window "ab\ncd ef" the last line feed is at 2 and the block ends at
  // from + 3, which keeps the line feed with the text before it. A break at index 0 is passed
  // over, as it would make a block of that one character.
  for (const QChar breakAt : {QChar(QLatin1Char('\n')), QChar(QLatin1Char(' '))}) {
    const qsizetype at = window.lastIndexOf(breakAt);
    if (at > 0) return from + at + 1;
  }
  return end;
}

}  // namespace

// Two limits apply in turn: the layout cost, then the number of lines within what passed the
// first, so `end` is the tighter of the two. Both are measured on the raw text; boundedText()
// shortens long letters afterwards, and that alone adds no "…".
QString postExcerpt(const QString& body) {
  qsizetype end = layoutCostWithin(QStringView(body).left(kPostTextBlock), kPostTextBlock);
  end = linesWithin(QStringView(body).left(end), kBlockLines);
  if (end >= body.size()) return boundedText(body);
  if (end > 0 && body.at(end - 1).isHighSurrogate()) --end;
  return boundedText(body.left(end)) + QChar(0x2026);
}

// Letters are bounded before the split, so the blocks joined together give the bounded text, which
// can be shorter than `text`. The loop tests at its end: an empty text still gives one empty
// block, and callers can rely on a first element.
QStringList postTextBlocks(const QString& text) {
  const QString body = boundedText(text);
  QStringList blocks;
  qsizetype from = 0;
  do {
    const qsizetype end = blockEnd(body, from);
    blocks << body.mid(from, end - from);
    from = end;
  } while (from < body.size());
  return blocks;
}

int postReplyCount(const QJsonObject& post) {
  const QJsonValue comments = post.value(QLatin1String("comments"));
  return comments.isArray() ? static_cast<int>(comments.toArray().size()) : 0;
}

// ---- action bar ----

PostActionBar::PostActionBar(const QJsonObject& post, Actions actions, QWidget* parent)
    : QWidget(parent), _post(post), _actions(std::move(actions)) {
  setObjectName(QStringLiteral("post-action-bar"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  // `underBusy` decides whether run() switches the bar off while the action lasts. The click
  // handler keeps its own copy of the action; the one in `_actions` tells update() whether the
  // button has anything to do.
  auto make = [&](const QString& kind, const Action& action, bool underBusy) {
    auto* b = new QToolButton(this);
    b->setObjectName(QStringLiteral("post-") + kind);
    b->setAutoRaise(true);
    b->setMinimumSize(64, 48);
    b->setIconSize(QSize(21, 21));
    b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    b->setCursor(Qt::PointingHandCursor);
    // The style draws no focus on a flat button: after a like from the keyboard nothing showed where it was.
    ui::ringWhileFocused(b);
    QFont f = b->font();
    f.setPixelSize(13);
    b->setFont(f);
    connect(b, &QToolButton::clicked, this, [this, action, underBusy] { spawn(run(action, underBusy)); });
    row->addWidget(b);
    return b;
  };
  // Reply runs outside the busy state, so the other buttons stay usable while the page it opens is
  // being awaited. The other three hold the bar until they finish.
  _reply = make(QStringLiteral("reply"), _actions.reply, false);
  _like = make(QStringLiteral("like"), _actions.like, true);
  _bookmark = make(QStringLiteral("bookmark"), _actions.bookmark, true);
  _forward = make(QStringLiteral("forward"), _actions.forward, true);
  row->addStretch(1);
  update();
}

QToolButton* PostActionBar::button(const QString& kind) const {
  if (kind == QLatin1String("reply")) return _reply;
  if (kind == QLatin1String("like")) return _like;
  if (kind == QLatin1String("bookmark")) return _bookmark;
  if (kind == QLatin1String("forward")) return _forward;
  return nullptr;
}

// The card passes the record as world control decorated it, so a change of permission alone makes
// the two records differ and gets the buttons refreshed.
void PostActionBar::setPost(const QJsonObject& post) {
  if (post == _post) return;
  _post = post;
  update();
}

void PostActionBar::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The labels are translated and the icons coloured when update() runs, so both kinds of change
  // need it again.
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) update();
}

// Hides QWidget::update(): inside this class the name means setting icons, texts and enabled
// states from `_post`, `_busy` and `_actions`, not asking for a repaint. Run it after changing any
// of those three.
void PostActionBar::update() {
  const VekoPalette palette = VekoPalette::of(this);
  const bool liked = isTrue(_post.value(QLatin1String("liked")));
  const bool saved = isTrue(_post.value(QLatin1String("bookmarked")));
  const qint64 likes = jsonCount(_post.value(QLatin1String("likes")));
  auto show = [&](QToolButton* b, const QString& label, FeedIcon icon, bool accent, std::optional<qint64> count,
                  const QString& kind, const Action& action) {
    const QString text = veko::tr(this, label);
    b->setIcon(feedIcon(icon, 21, accent ? palette.accent() : palette.mutedText()));
    b->setText(count ? postCountText(*count) : QString());
    b->setToolTip(text);
    // A screen reader gets the full number while the button shows the short one: 12345 likes are
    // drawn as 12.3k and read out as 12345. Without a count the name is the label alone.
    b->setAccessibleName(count ? text + spokenComma(this) + QString::number(*count) : text);
    // The button that holds the keyboard stays enabled while its action runs (a second press finds the
    // bar busy): disabling it would throw the keyboard to the next control on the page.
    b->setEnabled((!_busy || b->hasFocus()) && action && allowed(_post, kind));
  };
  // The permission for the reply button is filed under "comment" in `interactions`, unlike the
  // other three, whose kind matches the button's name.
  show(_reply, QStringLiteral("回复"), FeedIcon::reply, false, postReplyCount(_post), QStringLiteral("comment"),
       _actions.reply);
  show(_like, liked ? QStringLiteral("取消点赞") : QStringLiteral("点赞"),
       liked ? FeedIcon::heartFilled : FeedIcon::heart, liked, likes, QStringLiteral("like"), _actions.like);
  show(_bookmark, saved ? QStringLiteral("取消收藏") : QStringLiteral("收藏动态"),
       saved ? FeedIcon::bookmarkFilled : FeedIcon::bookmark, saved, std::nullopt, QStringLiteral("bookmark"),
       _actions.bookmark);
  show(_forward, QStringLiteral("转发动态"), FeedIcon::forward, false, std::nullopt, QStringLiteral("forward"),
       _actions.forward);
}

// `action` is taken by value, so the coroutine owns a copy that lasts even if the bar is destroyed
// meanwhile. A press that arrives while the bar is busy is dropped, not queued, and that goes for
// reply too.
QCoro::Task<void> PostActionBar::run(Action action, bool underBusy) {
  if (_busy || !action) co_return;
  QPointer<PostActionBar> self(this);
  if (!underBusy) {
    auto opening = guarded(this, action);
    co_await opening;
    co_return;
  }
  _busy = true;
  update();
  auto running = guarded(this, action);
  co_await running;
  // The action may have led to the card's removal; `_busy` and the buttons are gone with it, so
  // nothing of the bar may be touched past this point.
  if (!self) co_return;
  _busy = false;
  update();
}

// ---- options menu ----

PostMenu::PostMenu(Session* session, const QJsonObject& post, SocialLinks links,
                   std::function<QCoro::Task<void>()> onDeleted, std::function<QCoro::Task<void>()> onChanged,
                   QWidget* parent)
    : QToolButton(parent),
      _session(session),
      _post(post),
      _links(std::move(links)),
      _onDeleted(std::move(onDeleted)),
      _onChanged(std::move(onChanged)) {
  setObjectName(QStringLiteral("post-menu"));
  setAutoRaise(true);
  setFixedSize(40, 40);
  setIconSize(QSize(22, 22));
  setCursor(Qt::PointingHandCursor);
  ui::ringWhileFocused(this);
  connect(this, &QToolButton::clicked, this, [this] { showMenu(); });
  restyle();
}

// Runs restyle() even for an equal record, because entries() also depends on the signed-in user
// and on world control, which can change while the record stays the same.
void PostMenu::setPost(const QJsonObject& post) {
  _post = post;
  restyle();
}

void PostMenu::changeEvent(QEvent* event) {
  QToolButton::changeEvent(event);
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) restyle();
}

void PostMenu::restyle() {
  setIcon(feedIcon(FeedIcon::moreHoriz, 22, VekoPalette::of(this).mutedText()));
  setToolTip(veko::tr(this, QStringLiteral("动态选项")));
  setAccessibleName(toolTip());
  // With no entry to offer the button is disabled, so a press cannot open an empty popup.
  setEnabled(!_busy && !entries().isEmpty());
}

// Worked out afresh on each call from the record, the session and the links. Delete needs both the
// right to delete and world control's consent; report needs just its link; the warning needs its
// link and a `canModerate` that is really true.
QStringList PostMenu::entries() const {
  QStringList out;
  const QString userId = _session ? _session->userId().value_or(QString()) : QString();
  if (_session && canDeletePost(_post, userId) && _session->worldControl().allows(_post, QStringLiteral("delete")))
    out << QStringLiteral("delete");
  if (_links.openReport) out << QStringLiteral("report");
  if (_links.warnPost && isTrue(_post.value(QLatin1String("canModerate")))) out << QStringLiteral("moderation-warning");
  return out;
}

void PostMenu::showMenu() {
  if (_busy) return;
  auto* menu = new QMenu(this);
  // Each press makes a new popup, which deletes itself on closing; without this they would pile up
  // as children of the button.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->setObjectName(QStringLiteral("post-menu-popup"));
  static const std::pair<const char*, const char*> labels[] = {
      {"delete", "删除"}, {"report", "举报"}, {"moderation-warning", "警告动态"}};
  const QStringList shown = entries();
  // The table fixes the order and the wording, and entries() decides which rows appear. A value
  // added to entries() without a row here would not show up in the menu.
  for (const auto& [value, label] : labels) {
    if (!shown.contains(QLatin1String(value))) continue;
    QAction* action = menu->addAction(veko::tr(this, QString::fromUtf8(label)));
    action->setObjectName(QStringLiteral("post-menu-") + QLatin1String(value));
    const QString chosen = QLatin1String(value);
    connect(action, &QAction::triggered, this, [this, chosen] { spawn(act(chosen)); });
  }
  // popup() returns at once, so the choice arrives later through triggered(); the handler carries
  // its own copy of the value and needs nothing from the menu.
  menu->popup(mapToGlobal(QPoint(0, height())));
}

QCoro::Task<void> PostMenu::act(QString value) {
  // This method is public, so a caller can get here without the button; the test of isEnabled()
  // holds such a call to the same rule as a press.
  if (_busy || !isEnabled() || !_session) co_return;
  QPointer<PostMenu> self(this);
  Session* session = _session;
  // The account, the record, the links and the callbacks are copied before the first wait.
  // setPost() may replace `_post` while the confirmation is open, and the action must still
  // concern the post it was chosen for.
  const OpenedAccount asked(session);
  const QJsonObject post = _post;
  const SocialLinks links = _links;
  auto onDeleted = _onDeleted;
  auto onChanged = _onChanged;
  _busy = true;
  restyle();
  // The captures of a coroutine lambda live in the closure object, not in the coroutine's own
  // frame. `work` is therefore a named local that lasts until the await below is over; a temporary
  // closure could die at the first suspension.
  auto work = [self, session, asked, post, links, value, onDeleted, onChanged]() -> QCoro::Task<void> {
    if (value == QLatin1String("delete")) {
      auto asking =
          confirm(self, veko::tr(self, QStringLiteral("删除动态")), veko::tr(self, QStringLiteral("删除后无法恢复。")));
      // A refusal ends the work here, before onChanged, so cancelling causes no reload.
      if (!co_await asking) co_return;
    }
    // A confirmation can outlive the account it was asked under.
    if (!self || !asked.sameAsOpened(session)) co_return;
    const QString id = post.value(QLatin1String("id")).toString();
    if (value == QLatin1String("moderation-warning")) {
      auto warning = links.warnPost(self, post.toVariantMap());
      co_await warning;
    } else if (value == QLatin1String("delete")) {
      auto deleting = deletePost(*session, id);
      co_await deleting;
      // `onDeleted` is skipped when the button has gone, whereas `onChanged` below is called
      // either way and has to check for itself what it touches. A deletion runs both, in this
      // order.
      if (self && onDeleted) co_await onDeleted();
    } else if (links.openReport) {
      auto reporting = links.openReport(self, QStringLiteral("post"), id);
      co_await reporting;
    }
    if (onChanged) co_await onChanged();
  };
  auto running = guarded(this, work);
  co_await running;
  if (!self) co_return;
  _busy = false;
  restyle();
}

// ---- author row ----

PostAuthorRow::PostAuthorRow(ShellFacts* facts, const QJsonObject& post, Options options, SocialLinks links,
                             QWidget* menu, QWidget* badge, QWidget* parent)
    : QWidget(parent), _post(post), _options(options), _links(std::move(links)) {
  // The row is laid out once from `post` and has no setter: its words, colours and cursor are
  // fixed here. To show a changed record or another language the owner has to make a new row, as
  // PostCard::build() does.
  setObjectName(QStringLiteral("post-author-row"));
  const QJsonObject author = post.value(QLatin1String("author")).toObject();
  const bool group = author.value(QLatin1String("kind")).toString() == QLatin1String("group");
  const VekoPalette palette = VekoPalette::of(this);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  auto* avatar = new PersonAvatar(author.toVariantMap(), options.compact ? 20 : 22, facts, this);
  row->addWidget(avatar, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(1);
  auto* nameLine = new QHBoxLayout();
  nameLine->setSpacing(4);
  auto* name = new QLabel(this);
  name->setObjectName(QStringLiteral("post-author-name"));
  name->setTextFormat(Qt::PlainText);
  QFont bold = name->font();
  bold.setBold(true);
  bold.setPixelSize(15);
  name->setFont(bold);
  name->setText(shownName(author.value(QLatin1String("name")).toString()));
  name->setMinimumWidth(0);
  // With the Ignored policy and a minimum width of 0 a long name gives way to the space there is,
  // instead of forcing the row and the card wider.
  name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  nameLine->addWidget(name, 1);
  if (group) nameLine->addWidget(new GroupIdentityBadge(this));
  texts->addLayout(nameLine);
  if (badge) texts->addWidget(badge, 0, Qt::AlignLeft);
  QString line;
  if (options.showHandle) {
    // The account number may come as a number or as a string; going through a variant turns either
    // into text. A missing or null one gives the general wording.
    const QJsonValue number = author.value(QLatin1String("accountNumber"));
    line = number.isUndefined() || number.isNull() ? veko::tr(this, QStringLiteral("VEKO 用户"))
                                                   : QStringLiteral("@") + shownName(number.toVariant().toString());
  } else {
    // Any scope other than exactly "public", a missing one included, is shown as friends only.
    line = veko::tr(this, post.value(QLatin1String("scope")).toString() == QLatin1String("public")
                              ? QStringLiteral("公开动态")
                              : QStringLiteral("仅好友可见"));
  }
  auto* muted = new QLabel(line, this);
  muted->setObjectName(QStringLiteral("post-author-line"));
  muted->setTextFormat(Qt::PlainText);
  ui::setScaledStyleSheet(muted, QStringLiteral("font-size:%1px;color:%2;")
                                     .arg(options.compact ? 11 : 12)
                                     .arg(palette.mutedText().name(QColor::HexArgb)));
  texts->addWidget(muted);
  // The post's age moves on while the card stands.
  if (!options.showHandle && options.showTime) {
    // `line` is captured without a time, so each refresh builds the text anew as age, dot,
    // audience; reading the label's own text back would add one more age each time.
    followRelativeTime(muted, [muted, line, createdAt = post.value(QLatin1String("createdAt")).toVariant()] {
      muted->setText(relativeTime(createdAt) + QStringLiteral(" · ") + line);
    });
  }
  const QJsonObject moderation = post.value(QLatin1String("moderation")).toObject();
  if (moderation.value(QLatin1String("state")).toString() == QLatin1String("warning")) {
    QString warning = veko::tr(this, QStringLiteral("此动态已被警告"));
    // The server's words, laid out on every card that shows the post: a reason's length at most.
    const QString reason =
        excerptText(moderation.value(QLatin1String("reason")).toString(), kModerationReasonMaxChars, kBlockLines);
    if (!reason.isEmpty()) warning += QStringLiteral("：") + reason;
    auto* warned = new QLabel(warning, this);
    warned->setObjectName(QStringLiteral("post-warning"));
    warned->setTextFormat(Qt::PlainText);
    warned->setWordWrap(true);
    ui::setScaledStyleSheet(warned,
                            QStringLiteral("font-size:12px;color:%1;").arg(palette.error().name(QColor::HexArgb)));
    texts->addWidget(warned);
  }
  row->addLayout(texts, 1);
  if (menu) {
    // Being its parent, the row now owns the menu and would delete it along with itself. A card
    // that replaces its row must hand the menu to the new row before the old one is destroyed.
    menu->setParent(this);
    row->addWidget(menu, 0, Qt::AlignTop);
  }
  // A row that opens nothing gets no hand cursor of its own, no accessible name and no keyboard
  // stop, and its taps are left to the card.
  if (opens()) {
    avatar->setCursor(Qt::PointingHandCursor);
    name->setCursor(Qt::PointingHandCursor);
    // The keyboard's and a screen reader's way to the author, beside the tap.
    setAccessibleName(veko::tr(this, QStringLiteral("查看{0}的主页"),
                               {isolatedName(author.value(QLatin1String("name")).toString())}));
    setAccessibleDescription(line);
    QPointer<PostAuthorRow> self(this);
    ui::makePressable(this, [self] {
      if (self) self->open();
    });
  }
}

// Depends on the kind of author: a group needs openPublisherProfile and a person needs
// openUserProfile. With one of the two links set, some rows of the same list open and others do
// not.
bool PostAuthorRow::opens() const {
  const QJsonObject author = _post.value(QLatin1String("author")).toObject();
  const bool group = author.value(QLatin1String("kind")).toString() == QLatin1String("group");
  return _options.tappable && (group ? bool(_links.openPublisherProfile) : bool(_links.openUserProfile));
}

void PostAuthorRow::mouseReleaseEvent(QMouseEvent* event) {
  if (!opens() || event->button() != Qt::LeftButton) {
    event->ignore();  // the card's own tap
    return;
  }
  // The event stays accepted, so it does not travel on to the card, which would open the post on
  // top of the author's page.
  open();
}

void PostAuthorRow::open() {
  if (!opens()) return;
  const QJsonObject author = _post.value(QLatin1String("author")).toObject();
  const bool group = author.value(QLatin1String("kind")).toString() == QLatin1String("group");
  QPointer<PostAuthorRow> self(this);
  // The links and the author are copied into the work, as the row can be replaced by its card
  // while the author's page is open.
  const SocialLinks links = _links;
  auto work = [self, links, author, group]() -> QCoro::Task<void> {
    if (!self) co_return;
    if (group) {
      auto opening =
          links.openPublisherProfile(self, author.value(QLatin1String("id")).toString(), author.toVariantMap());
      co_await opening;
    } else {
      auto opening = links.openUserProfile(self, author.toVariantMap(), false);
      co_await opening;
    }
  };
  spawn(guarded(this, work));
}

// ---- card ----

PostCard::PostCard(Session* session, ShellFacts* facts, SocialLinks links, const QJsonObject& post, Options options,
                   QWidget* parent)
    : QWidget(parent),
      _session(session),
      _facts(facts),
      _links(std::move(links)),
      _post(post),
      _options(std::move(options)) {
  setObjectName(QStringLiteral("post-open-") + postId());
  setCursor(Qt::PointingHandCursor);
  _column = new QVBoxLayout(this);
  _column->setContentsMargins(16, 12, 16, 4);
  _column->setSpacing(8);
  QPointer<PostCard> self(this);
  auto onChanged = [self]() -> QCoro::Task<void> {
    if (self) co_await self->changed();
  };
  // The deletion callback is left empty, so in a card a deletion reports through onChanged alone.
  // The card is the menu's parent just until build() puts it into the author row.
  _menu = new PostMenu(session, post, _links, {}, onChanged, this);
  PostActionBar::Actions actions;
  // Like and bookmark keep this id for the life of the card, and the object name holds it as well.
  // That is why setPost() must be given a record of the same post.
  const QString id = postId();
  if (_links.openPostDetail) {
    actions.reply = [self]() -> QCoro::Task<void> {
      if (self) co_await self->openPost(true);
    };
  }
  // Without a session these two stay empty functions, which the bar shows as disabled buttons; a
  // missing link does the same to reply and forward. The actions hold a plain pointer, so the
  // session has to outlive a running toggle.
  if (session) {
    actions.like = [self, session, id]() -> QCoro::Task<void> {
      auto liking = togglePost(*session, id, QStringLiteral("like"));
      co_await liking;
      if (self) co_await self->changed();
    };
    actions.bookmark = [self, session, id]() -> QCoro::Task<void> {
      auto saving = togglePost(*session, id, QStringLiteral("bookmark"));
      co_await saving;
      if (self) co_await self->changed();
    };
  }
  if (_links.forwardPost) {
    const SocialLinks links = _links;
    actions.forward = [self, links]() -> QCoro::Task<void> {
      if (!self) co_return;
      // Reads `_post` at the moment of the press, so what is forwarded is the newest record the
      // card was given.
      auto forwarding = links.forwardPost(self, self->_post.toVariantMap());
      co_await forwarding;
    };
  }
  // The bar needs the decorated record, since it reads `interactions` alone. The menu is given the
  // plain record and asks world control itself in entries().
  const QJsonObject decorated = session ? session->worldControl().decorate(post) : post;
  _bar = new PostActionBar(decorated, std::move(actions), this);
  _content = new QWidget(this);
  auto* content = new QVBoxLayout(_content);
  content->setContentsMargins(0, 0, 0, 0);
  content->setSpacing(8);
  // Slot 0 is the author row and slot 1 the body. The strips, the bar and the menu must all exist
  // before build(), which uses each of them without a test.
  _strips = std::make_unique<ui::StripColumn>(content, 2);
  _column->addWidget(_content);
  _column->addWidget(_bar);
  // The card is one control for the keyboard and a screen reader: it opens the post, as a tap does. A
  // stop before build() puts its parts in Tab order after it.
  ui::makePressable(this, [self] {
    if (self) spawn(self->openPost(false));
  });
  build();
}

QString PostCard::postId() const { return _post.value(QLatin1String("id")).toString(); }

QCoro::Task<void> PostCard::changed() {
  if (_options.onChanged) co_await _options.onChanged();
}

// Brings the whole card in line with `_post`; also run after a change of language. It can be
// repeated freely, since strips with equal facts are kept.
void PostCard::build() {
  const bool visible = !_session || _session->worldControl().visible(_post);
  // A card made before its list takes it has no parent yet: showing it then would open it as a window
  // of its own and take the keyboard from the main window.
  if (parentWidget() || !visible) setVisible(visible);
  // Each strip is made again only when what it shows changed: a like or a bookmark changes the action
  // bar alone, so the author row and the body keep their widgets (and the card its height).
  const QJsonObject author = _post.value(QLatin1String("author")).toObject();
  const QString language = VekoStrings::languageOf(this);
  // These facts decide whether the row is made again, so whatever the row reads from the post must
  // be listed, or a change would leave the old row standing. The links and the tappable option are
  // left out because they stay the same for the card's life.
  const QVariantList rowFacts{author.toVariantMap(), _post.value(QLatin1String("createdAt")).toVariant(),
                              _post.value(QLatin1String("scope")).toString(),
                              _post.value(QLatin1String("moderation")).toVariant(), language};
  _strips->show(0, rowFacts, [this] {
    PostAuthorRow::Options row;
    row.tappable = _options.authorTappable;
    return new PostAuthorRow(_facts, _post, row, _links, _menu, nullptr, _content);
  });
  const QString text = _post.value(QLatin1String("body")).toString();
  const QString imageId = _post.value(QLatin1String("imageId")).toString();
  // The language is among the facts here too, so a switch of language remakes the body as well as
  // the row.
  _strips->show(1, QVariantList{text, imageId, language}, [this, text, imageId] { return makeBody(text, imageId); });
  // Read out as whose post it is and what it says; pressing it opens the post.
  setAccessibleName(veko::tr(this, QStringLiteral("{0}的动态"), {isolatedName(authorName(_post))}));
  setAccessibleDescription(text == kImageOnly ? QString() : postExcerpt(text));
  _bar->setPost(_session ? _session->worldControl().decorate(_post) : _post);
  _menu->setPost(_post);
  // Tab goes as the card reads: the options and the action bar are made before the author row that holds
  // the options (and a part made again joins the window's Tab order at its end).
  ui::orderTabStops(this);
}

QWidget* PostCard::makeBody(const QString& text, const QString& imageId) {
  // `_body` is pointed at the newest body's layout so that resizeEvent() can move its margin
  // later. The margin starts from `_wide`, which gives a body remade on a wide card its indent at
  // once.
  auto* body = new QWidget(_content);
  _body = new QVBoxLayout(body);
  _body->setContentsMargins(_wide ? kBodyIndent : 0, 0, 0, 0);
  _body->setSpacing(8);
  // A card lays out a bounded excerpt: a very long post would hold up the whole feed; the post page
  // shows all of it.
  const QString shown = postExcerpt(text);
  if (!text.isEmpty() && text != kImageOnly) {
    QPointer<PostCard> self(this);
    auto open = [self] {
      if (!self) return;
      spawn(self->openPost(false));
    };
    if (_options.feedText) {
      _body->addWidget(new FeedText(shown, open, body));
    } else {
      auto* plain = new QLabel(shown, body);
      plain->setObjectName(QStringLiteral("post-text"));
      plain->setTextFormat(Qt::PlainText);
      plain->setWordWrap(true);
      plain->setTextInteractionFlags(Qt::TextSelectableByMouse);
      QFont f = plain->font();
      f.setPixelSize(16);
      plain->setFont(f);
      _body->addWidget(plain);
    }
  }
  if (!imageId.isEmpty()) {
    QPointer<PostCard> self(this);
    auto onOpen = [self](const QByteArray& bytes) {
      // The photo needs a session to open in the viewer; without one a press on it does nothing.
      if (!self || !self->_session) return;
      ViewerOptions viewer;
      viewer.post = self->_post.toVariantMap();
      viewer.onChanged = self->_options.onChanged;
      viewer.links = self->_links;
      viewer.facts = self->_facts;
      spawn(openImageViewer(self, self->_session, bytes, std::move(viewer)));
    };
    auto* photo = new RemotePhoto(_facts, imageId, QString(), 210, RemotePhoto::Fit::cover, onOpen, body);
    photo->setObjectName(QStringLiteral("post-photo"));
    _body->addWidget(photo);
  }
  return body;
}

void PostCard::setPost(const QJsonObject& post) {
  // An equal record takes the short way unless world control now wants the card shown or hidden.
  // isVisible() is also false while a parent is hidden; an equal record then goes through build(),
  // which costs little as the unchanged strips are kept.
  if (post == _post && (!_session || isVisible() == _session->worldControl().visible(post))) {
    // The same record: only world control may have changed what the bar allows.
    _bar->setPost(_session ? _session->worldControl().decorate(_post) : _post);
    _menu->setPost(_post);
    return;
  }
  _post = post;
  build();
}

int PostCard::heightForWidth(int width) const {
  // A post hidden by world control takes no height, so a list that asks for it leaves no gap.
  if (_session && !_session->worldControl().visible(_post)) return 0;
  // A card without wrapping text (a picture only) has a height of its own, whatever the width.
  return _column->hasHeightForWidth() ? _column->heightForWidth(width) : _column->sizeHint().height();
}

bool PostCard::opaque() const { return !AppearanceScope::hasArtwork(this) || ui::Motion::highContrast(); }

void PostCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The two colours below are function statics: each theme is built at the first opaque paint and
  // its surface colour reused by later paints of all cards.
  if (opaque()) {
    // The theme's card colour, by the theme's brightness: the palette a row inherits inside a
    // styled list is not always the theme's own.
    static const QColor light = ui::buildVekoTheme(false).surface;
    static const QColor dark = ui::buildVekoTheme(true).surface;
    p.fillRect(rect(), VekoPalette::of(this).dark() ? dark : light);
  }
  // The hairline between cards.
  p.fillRect(QRect(0, height() - 1, width(), 1), VekoPalette::of(this).line());
}

void PostCard::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A show event comes each time the card reappears; the flag keeps the connections below from
  // being made twice.
  if (_followsLook) return;
  // The look is known once the card is in its window: a theme with artwork lets it show through.
  _followsLook = true;
  connect(ui::Motion::instance(), &ui::Motion::highContrastChanged, this, [this] { update(); });
  if (auto* prefs = AppearanceScope::maybeOf(this))
    connect(prefs, &AppearancePreferences::changed, this, [this] { update(); });
}

void PostCard::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A width of 599 is narrow and 600 is wide. The margin is touched just when the card crosses
  // that line, so dragging a window's edge does not reset the layout at each step, and the body is
  // not rebuilt.
  const bool wide = width() >= kWideFrom;
  if (wide != _wide && _body) {
    _wide = wide;
    _body->setContentsMargins(_wide ? kBodyIndent : 0, 0, 0, 0);
  }
}

void PostCard::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) build();
}

// Defined here because the header merely declares ui::StripColumn, and destroying the unique_ptr
// needs the complete type.
PostCard::~PostCard() = default;

// `focusReply` is true from the reply button and false from a tap on the card or its text. The
// record and the links are copied first, because the card may be gone while the post's page is
// open; if it still stands afterwards, the owner's reload follows.
QCoro::Task<void> PostCard::openPost(bool focusReply) {
  if (!_links.openPostDetail) co_return;
  QPointer<PostCard> self(this);
  const QVariantMap post = _post.toVariantMap();
  const SocialLinks links = _links;
  auto work = [self, links, post, focusReply]() -> QCoro::Task<void> {
    if (!self) co_return;
    auto opening = links.openPostDetail(self, post, focusReply);
    co_await opening;
    if (self) co_await self->changed();
  };
  auto running = guarded(this, work);
  co_await running;
}

void PostCard::mouseReleaseEvent(QMouseEvent* event) {
  // Qt sends the release to the widget that took the press, even when the pointer has left it, so
  // the test of the position lets a person cancel by dragging off the card. Taps a child has
  // accepted do not arrive here.
  if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint())) return;
  spawn(openPost(false));
}

}  // namespace veko

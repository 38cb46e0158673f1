#include "app/ui/feed/post_detail.h"

#include <QAbstractAnimation>
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPixmapCache>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyleOptionProgressBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/base/json_count.h"
#include "app/core/base/json_id.h"
#include "app/core/base/spawn.h"
#include "app/core/feed/feed_posts.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/chat_icons.h"
#include "app/ui/display_elements.h"
#include "app/ui/feed/feed_icons.h"
#include "app/ui/feed/feed_text.h"
#include "app/ui/feed/follow_controls.h"
#include "app/ui/feed/post_card.h"
#include "app/ui/feed/post_icons.h"
#include "app/ui/feed/post_text_limit.h"
#include "app/ui/helpers.h"
#include "app/ui/image_viewer.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"
#include "app/ui/page_parts.h"
#include "app/ui/shell_facts.h"
#include "app/ui/spoken.h"

namespace veko {

using ui::VekoPalette;

namespace {

const QString kImageOnly = QStringLiteral("[图片]");

bool isTrue(const QJsonValue& value) { return value.isBool() && value.toBool(); }

// Selectable text with the given size and a line height of 1.5.
QLabel* bodyLabel(const QString& text, int px, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::RichText);
  label->setText(lineSpacedHtml(text, 150));
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  ui::setScaledStyleSheet(label, QStringLiteral("font-size:%1px;").arg(px));
  label->setAccessibleName(text);
  return label;
}

// The page's busy bar, as the style draws it, from pictures kept by size, look and phase. The style strokes
// some sixty wide lines for every frame of its stripes' animation: about 3 ms for a window's width, a
// fifth of a frame, in every frame the page was busy. Here a frame is a copy of a kept picture, and the
// bar is painted only when its phase moves on.
class PostPageBusyBar final : public QProgressBar {
 public:
  explicit PostPageBusyBar(QWidget* parent) : QProgressBar(parent) {
    setRange(0, 0);
    setTextVisible(false);
    _ticks.setInterval(1000 / kFps);
    connect(&_ticks, &QTimer::timeout, this, [this] {
      if (phase() != _paintedPhase) update();
    });
  }

 protected:
  void showEvent(QShowEvent* event) override {
    QProgressBar::showEvent(event);
    _shown.start();
    _ticks.start();
  }
  void hideEvent(QHideEvent* event) override {
    QProgressBar::hideEvent(event);
    _ticks.stop();
  }
  void paintEvent(QPaintEvent*) override {
    QStyleOptionProgressBar option;
    initStyleOption(&option);
    _paintedPhase = phase();
    const qreal ratio = devicePixelRatioF();
    const QString key = QStringLiteral("post-busy-bar:%1x%2@%3:%4:%5:%6")
                            .arg(width())
                            .arg(height())
                            .arg(ratio)
                            .arg(option.palette.cacheKey())
                            .arg(int(option.state))
                            .arg(_paintedPhase);
    QPixmap frame;
    if (!QPixmapCache::find(key, &frame)) {
      frame = QPixmap((QSizeF(size()) * ratio).toSize());
      frame.setDevicePixelRatio(ratio);
      frame.fill(Qt::transparent);
      QPainter painter(&frame);
      // The style animates the stripes of the object the option names by time: this one's animation is
      // set to the phase asked for (a style that does not animate draws the same picture for each).
      option.styleObject = &_phaseClock;
      if (!_phaseClock.findChild<QAbstractAnimation*>()) {
        // The first picture starts the style's animation of that object, at its first phase.
        QPixmap scratch(1, 1);
        QPainter first(&scratch);
        style()->drawControl(QStyle::CE_ProgressBar, &option, &first, this);
      }
      if (auto* animation = _phaseClock.findChild<QAbstractAnimation*>()) {
        animation->stop();
        animation->setCurrentTime(_paintedPhase * 1000 / kFps + 1000 / kFps / 2);
      }
      style()->drawControl(QStyle::CE_ProgressBar, &option, &painter, this);
      painter.end();
      QPixmapCache::insert(key, frame);
    }
    QPainter(this).drawPixmap(0, 0, frame);
  }

 private:
  // The stripes move a pixel a frame at 60 frames a second and repeat every 22 pixels.
  static constexpr int kFps = 60;
  static constexpr int kPhases = 22;
  int phase() const { return _shown.isValid() ? int(_shown.elapsed() * kFps / 1000 % kPhases) : 0; }

  QObject _phaseClock;
  QTimer _ticks;
  QElapsedTimer _shown;
  int _paintedPhase = -1;
};

QLabel* mutedLabel(const QString& text, int px, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  ui::setScaledStyleSheet(
      label, QStringLiteral("font-size:%1px;color:%2;").arg(px).arg(css(VekoPalette::of(parent).mutedText())));
  return label;
}

QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setProperty("role", "divider");
  line->setFixedHeight(1);
  return line;
}

// The author of a reply: its own record, else one made of its `userId` and `name`.
QJsonObject replyAuthor(const QJsonObject& reply) {
  const QJsonValue author = reply.value(QLatin1String("author"));
  if (author.isObject()) return author.toObject();
  return {{QStringLiteral("id"), reply.value(QLatin1String("userId"))},
          {QStringLiteral("name"), reply.value(QLatin1String("name"))}};
}

}  // namespace

QString postFullTime(const QVariant& createdAt) {
  const std::optional<QDateTime> parsed = parseTimestamp(createdAt.toString());
  if (!parsed) return relativeTime(createdAt);
  const QDateTime local = parsed->toLocalTime();
  return veko::tr(
      nullptr, QStringLiteral("{0}年{1}月{2}日 · {3}:{4}"),
      {QString::number(local.date().year()), QString::number(local.date().month()), QString::number(local.date().day()),
       QStringLiteral("%1").arg(local.time().hour(), 2, 10, QLatin1Char('0')),
       QStringLiteral("%1").arg(local.time().minute(), 2, 10, QLatin1Char('0'))});
}

PostDetailScreen::PostDetailScreen(Session* session, ShellFacts* facts, SocialLinks links, const QJsonObject& post,
                                   bool focusReply, QWidget* parent)
    : QWidget(parent),
      _session(session),
      _facts(facts),
      _links(std::move(links)),
      _opened(post),
      _focusReply(focusReply),
      _account(session),
      _post(post) {
  setObjectName(QStringLiteral("post-detail-screen"));
  if (session) _controlRevision = session->worldControl().revision;
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  // One post: "Post" in English, where the feed's tab of the same Chinese word reads "Posts".
  outer->addWidget(makeAppBar(this, QStringLiteral("动态@@post page")));
  _progress = new PostPageBusyBar(this);
  _progress->setFixedHeight(2);
  outer->addWidget(_progress);

  auto* centre = new QHBoxLayout();
  auto* column = new QWidget(this);
  column->setMaximumWidth(680);
  column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  centre->addStretch(1);
  centre->addWidget(column, 1000);
  centre->addStretch(1);
  outer->addLayout(centre, 1);
  auto* inner = new QVBoxLayout(column);
  inner->setContentsMargins(0, 0, 0, 0);
  inner->setSpacing(0);

  _placeholder = new QWidget(column);
  auto* place = new QVBoxLayout(_placeholder);
  place->addStretch(1);
  auto* icon = new QLabel(_placeholder);
  icon->setPixmap(ui::glyphIcon(ui::Glyph::article, 40, VekoPalette::of(this).mutedText()).pixmap(40, 40));
  place->addWidget(icon, 0, Qt::AlignHCenter);
  _placeholderText = new QLabel(_placeholder);
  _placeholderText->setObjectName(QStringLiteral("post-detail-message"));
  _placeholderText->setTextFormat(Qt::PlainText);
  _placeholderText->setWordWrap(true);
  _placeholderText->setAlignment(Qt::AlignCenter);
  place->addWidget(_placeholderText);
  _retry = new QPushButton(_placeholder);
  _retry->setObjectName(QStringLiteral("post-detail-retry"));
  _retry->setProperty("variant", "outlined");
  connect(_retry, &QPushButton::clicked, this, [this] { spawn(load()); });
  place->addWidget(_retry, 0, Qt::AlignHCenter);
  place->addStretch(1);
  inner->addWidget(_placeholder, 1);

  QPointer<PostDetailScreen> self(this);
  _list =
      new ui::LazyList([self](const QString& key) -> QWidget* { return self ? self->makeRow(key) : nullptr; }, column);
  _list->setObjectName(QStringLiteral("post-detail-list"));
  _list->setEstimatedRowHeight(96);
  _list->setRefresh([self]() -> QCoro::Task<void> {
    if (self) co_await self->load();
  });
  inner->addWidget(_list, 1);

  auto* composer = new QWidget(column);
  composer->setObjectName(QStringLiteral("post-reply-composer"));
  auto* composerColumn = new QVBoxLayout(composer);
  composerColumn->setContentsMargins(12, 6, 12, 10);
  composerColumn->setSpacing(4);
  _errorLabel = new ui::InlineError(composer);
  _errorLabel->setObjectName(QStringLiteral("post-reply-error"));
  composerColumn->addWidget(_errorLabel);
  auto* row = new QHBoxLayout();
  row->setSpacing(8);
  const QVariantMap me = session && session->user() ? session->user()->toVariantMap() : QVariantMap();
  _ownAvatar = new PersonAvatar(me, 18, facts, composer);
  row->addWidget(_ownAvatar, 0, Qt::AlignBottom);
  _input = new QPlainTextEdit(composer);
  _input->setObjectName(QStringLiteral("post-reply-input"));
  _input->setTabChangesFocus(true);
  _input->installEventFilter(this);
  limitLength(_input, kReplyMax);
  // A reply that failed is about the words in the field: the keyboard on it hears why.
  _errorLabel->belongsTo(_input);
  connect(_input, &QPlainTextEdit::textChanged, this, [this] {
    // Any edit clears the last reply error.
    if (!_replyError.isEmpty()) _replyError.clear();
    updateControls();
  });
  row->addWidget(_input, 1);
  _send = new QToolButton(composer);
  _send->setObjectName(QStringLiteral("post-reply-send"));
  _send->setFixedSize(40, 40);
  _send->setIconSize(QSize(20, 20));
  _send->setCursor(Qt::PointingHandCursor);
  connect(_send, &QToolButton::clicked, this, [this] { spawn(act(true, false)); });
  row->addWidget(_send, 0, Qt::AlignBottom);
  composerColumn->addLayout(row);
  inner->addWidget(composer);

  if (session) connect(session, &Session::changed, this, [this] { sessionChanged(); });
  showPost();
  spawn(load());
}

PostDetailScreen::~PostDetailScreen() {
  _disposed = true;
  ++_generation;
}

bool PostDetailScreen::sameAccount() const { return _account.matches(_session); }

bool PostDetailScreen::allows(const QString& action) const {
  return _post && _session && _session->worldControl().allows(*_post, action);
}

const QList<QJsonObject>& PostDetailScreen::replies() const { return _replies; }

QStringList PostDetailScreen::replyBodies() const {
  QStringList out;
  const QList<QJsonObject> list = replies();
  for (qsizetype i = 0; i < list.size(); ++i)
    out.append(list[_newestFirst ? list.size() - 1 - i : i].value(QLatin1String("body")).toString());
  return out;
}

void PostDetailScreen::setNewestFirst(bool newestFirst) {
  if (_newestFirst == newestFirst) return;
  _newestFirst = newestFirst;
  showPost();
}

QCoro::Task<void> PostDetailScreen::load() {
  if (_busy || !sameAccount()) co_return;
  QPointer<PostDetailScreen> self(this);
  Session* session = _session;
  const int generation = ++_generation;
  _loading = true;
  _message.clear();
  updateControls();
  const QString path = QStringLiteral("/posts/") + encodePathSegment(idOf(_opened));
  std::exception_ptr failure;
  int status = 0;
  QJsonObject reply;
  try {
    auto asking = session->api(path);
    reply = co_await asking;
  } catch (const ApiException& e) {
    failure = std::current_exception();
    status = e.status();
  } catch (...) {
    failure = std::current_exception();
  }
  const auto still = [&] { return self && self->_generation == generation && self->sameAccount(); };
  if (!still()) co_return;
  if (!failure) {
    _post = reply.value(QLatin1String("post")).toObject();
    showPost();
    if (_focusReply && !_focusDone) {
      _focusDone = true;
      QTimer::singleShot(0, this, [self] {
        if (self && self->allows(QStringLiteral("comment")) && self->sameAccount()) self->focusComposer();
      });
    }
  } else {
    _post.reset();
    _message = errorText(failure);
    if (status == 403 || status == 404) {
      _input->clear();
      _input->clearFocus();
    }
    showPost();
  }
  _loading = false;
  updateControls();
}

QCoro::Task<void> PostDetailScreen::act(bool commenting, bool bookmarking) {
  const QString action = commenting    ? QStringLiteral("comment")
                         : bookmarking ? QStringLiteral("bookmark")
                                       : QStringLiteral("like");
  if (_busy || _loading || !_post || !sameAccount() || !allows(action)) co_return;
  const QString text = _input->toPlainText().trimmed();
  if (commenting && text.isEmpty()) co_return;
  QPointer<PostDetailScreen> self(this);
  Session* session = _session;
  const int generation = ++_generation;
  _busy = true;
  _replyError.clear();
  updateControls();
  const QString write = commenting ? QStringLiteral("comments") : action;
  QJsonObject body;
  if (commenting) body.insert(QStringLiteral("body"), text);
  const auto still = [&] { return self && self->_generation == generation && self->sameAccount(); };
  std::exception_ptr failure;
  int status = 0;
  try {
    auto writing = writePost(*session, idOf(_opened), write, body);
    const QJsonObject post = co_await writing;
    if (still()) {
      if (!post.isEmpty()) _post = post;
      if (commenting) _input->clear();
      showPost();
      auto reloading = session->refresh(true);
      co_await reloading;
    }
  } catch (const ApiException& e) {
    failure = std::current_exception();
    status = e.status();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!still()) co_return;
  if (failure) {
    const QString message = errorText(failure);
    if (status == 403 || status == 404) {
      dropPost(message, true);
    } else if (commenting) {
      _replyError = message;
    } else {
      toast(this, message);
    }
  }
  _busy = false;
  updateControls();
  // A reply sent from its button leaves that button off with the box empty, so the keyboard it let go of while
  // the reply was written has nowhere to come back to: it goes on in the box, ready for the next reply.
  const QWidget* focus = window()->focusWidget();
  if (commenting && (!focus || focus == this) && _input->isEnabled() && _input->isVisible())
    _input->setFocus(Qt::OtherFocusReason);
}

QCoro::Task<void> PostDetailScreen::share() {
  if (!_post || !sameAccount() || _busy || _loading || !_links.forwardPost) co_return;
  auto forwarding = _links.forwardPost(this, _post->toVariantMap());
  co_await forwarding;
}

void PostDetailScreen::dropPost(const QString& message, bool clearComposer) {
  _post.reset();
  _message = message;
  if (clearComposer) _input->clear();
  _input->clearFocus();
  showPost();
}

void PostDetailScreen::sessionChanged() {
  if (_disposed || !_session) return;
  Session* session = _session;
  if (!sameAccount()) {
    ++_generation;
    _input->clear();
    _loading = false;
    _busy = false;
    dropPost(veko::tr(this, QStringLiteral("会话已变更，请返回后重新打开。")), true);
    updateControls();
    return;
  }
  if (!session->worldControl().visible(_opened)) {
    ++_generation;
    _loading = false;
    _busy = false;
    dropPost(veko::tr(this, QStringLiteral("这条世界动态已暂时封存，重新开放后可查看。")), false);
    updateControls();
    return;
  }
  if (session->worldControl().revision != _controlRevision) {
    _controlRevision = session->worldControl().revision;
    spawn(load());
  }
  const QJsonObject author = _opened.value(QLatin1String("author")).toObject();
  const QString authorId = idOf(author);
  if (_opened.value(QLatin1String("scope")).toString() == QLatin1String("friends") &&
      authorId != _account.userId.value_or(QString()) && !session->demo() &&
      std::none_of(session->friends().begin(), session->friends().end(),
                   [&](const QJsonObject& row) { return idOf(row) == authorId; })) {
    ++_generation;
    // A load or a write under way would otherwise keep its spinner for ever.
    _loading = false;
    _busy = false;
    dropPost(veko::tr(this, QStringLiteral("这条动态已不可见。")), true);
    updateControls();
    return;
  }
  // World control may have changed what the actions allow. The header is not made again: the session
  // tells of changes every few seconds, and a new header would drop a selection, an open menu or focus.
  if (_post) updateControls();
}

void PostDetailScreen::showPost() {
  // The rows made now and what each shows: a row whose record is the same after the new post is kept as it
  // is, with its measured height, its place under the reader and the control a keyboard user is on.
  QHash<QString, QJsonValue> before;
  for (const QString& key : _list->madeKeys()) {
    const auto made = _madeRecords.constFind(key);
    if (made != _madeRecords.constEnd()) before.insert(key, *made);
  }
  _madeRecords = before;
  // Read once per record: rows are made from this list as they scroll into view.
  _replies = _post ? rows(_post->value(QLatin1String("comments"))) : QList<QJsonObject>();
  const QString text = _post ? _post->value(QLatin1String("body")).toString() : QString();
  _bodyBlocks = !text.isEmpty() && text != kImageOnly ? postTextBlocks(text) : QStringList();
  _replyAt.clear();
  QStringList keys;
  if (_post) {
    keys.append(ui::LazyList::ownKey(QStringLiteral("h")));
    for (qsizetype i = 1; i < _bodyBlocks.size(); ++i) keys.append(ui::LazyList::ownKey(QStringLiteral("b:%1").arg(i)));
    if (_bodyBlocks.size() > 1) keys.append(ui::LazyList::ownKey(QStringLiteral("t")));
    // A reply is the same row whenever it is shown again, by its id; one without an id of its own (none, or
    // one an earlier reply took) by its place.
    const qsizetype n = _replies.size();
    _replyAt.reserve(n);
    QStringList replyKeys;
    replyKeys.reserve(n);
    for (qsizetype i = 0; i < n; ++i) {
      const QString id = idOf(_replies.at(i));
      QString key = ui::LazyList::itemKey(id);
      if (id.isEmpty() || _replyAt.contains(key)) key = ui::LazyList::ownKey(QStringLiteral("r:%1").arg(i));
      _replyAt.insert(key, i);
      replyKeys.append(key);
    }
    if (_newestFirst) std::reverse(replyKeys.begin(), replyKeys.end());
    keys += replyKeys;
  }
  _list->setKeys(keys);
  for (const QString& key : _list->madeKeys()) {
    const auto old = before.constFind(key);
    if (old != before.constEnd() && *old != rowRecord(key)) _list->refresh(key);
  }
  updateControls();
}

QJsonValue PostDetailScreen::rowRecord(const QString& key) const {
  if (!_post) return QJsonValue();
  if (const auto reply = _replyAt.constFind(key); reply != _replyAt.constEnd())
    return QJsonArray{_replies.value(*reply), allows(QStringLiteral("comment")) && sameAccount()};
  const QString own = key.mid(1);
  if (own.startsWith(QLatin1String("b:"))) return _bodyBlocks.value(own.mid(2).toInt());
  // The header and the tail show the post but for its replies (their number, and where the header ends).
  QJsonObject post = *_post;
  post.remove(QStringLiteral("comments"));
  return QJsonArray{post, postReplyCount(*_post), _newestFirst, _bodyBlocks.value(0), _bodyBlocks.size() <= 1};
}

QWidget* PostDetailScreen::makeRow(const QString& key) {
  if (!_post) return new QWidget();
  _madeRecords.insert(key, rowRecord(key));
  if (const auto reply = _replyAt.constFind(key); reply != _replyAt.constEnd())
    return makeReply(_replies.value(*reply));
  const QString own = key.mid(1);
  if (own == QLatin1String("h")) {
    QWidget* header = makeHeader();
    header->setObjectName(QStringLiteral("post-detail-header"));
    _header = header;
    return header;
  }
  if (own.startsWith(QLatin1String("b:"))) return makeBodyBlock(own.mid(2).toInt());
  if (own == QLatin1String("t")) {
    QWidget* tail = makeTail();
    tail->setObjectName(QStringLiteral("post-detail-tail"));
    _tail = tail;
    return tail;
  }
  return new QWidget();
}

QWidget* PostDetailScreen::makeHeader() {
  const QJsonObject post = *_post;
  const bool enabled = !_loading && !_busy && sameAccount();
  auto* box = new QWidget();
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(16, 12, 16, 8);
  column->setSpacing(10);
  addPostContent(box, column, post, enabled);
  if (_bodyBlocks.size() <= 1) addPostEnd(box, column, post, enabled);
  // The post's options and the follow badge are made before the author row that holds them; Tab goes as
  // the header reads.
  ui::orderTabStops(box);
  return box;
}

// One block of a long text after the first, joined to the blocks around it.
QWidget* PostDetailScreen::makeBodyBlock(int index) {
  auto* box = new QWidget();
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(16, 0, 16, 0);
  QString text = _bodyBlocks.value(index);
  if (text.endsWith(QLatin1Char('\n'))) text.chop(1);
  auto* body = new PostBodyText(text, 20, box);
  body->setObjectName(QStringLiteral("post-detail-body-more"));
  column->addWidget(body);
  return box;
}

QWidget* PostDetailScreen::makeTail() {
  const QJsonObject post = *_post;
  const bool enabled = !_loading && !_busy && sameAccount();
  auto* box = new QWidget();
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(16, 10, 16, 8);
  column->setSpacing(10);
  addPostEnd(box, column, post, enabled);
  return box;
}

// What follows the text, below its only block or its last: the foot, the actions as world control lets
// them, and the replies' heading.
void PostDetailScreen::addPostEnd(QWidget* box, QVBoxLayout* column, const QJsonObject& post, bool enabled) {
  addPostFoot(box, column, post, enabled);
  column->addWidget(divider(box));
  column->addLayout(makeActions(box, post, enabled));
  column->addWidget(divider(box));
  column->addLayout(makeRepliesHeading(box, post));
  if (postReplyCount(post) == 0) {
    auto* none = mutedLabel(veko::tr(this, QStringLiteral("还没有回复，来聊聊你的想法。")), 14, box);
    none->setObjectName(QStringLiteral("post-detail-no-replies"));
    column->addWidget(none);
  }
}

// The author with the post's menu and the text (its first block).
void PostDetailScreen::addPostContent(QWidget* box, QVBoxLayout* column, const QJsonObject& post, bool enabled) {
  QPointer<PostDetailScreen> self(this);
  auto onDeleted = [self]() -> QCoro::Task<void> {
    if (!self) co_return;
    if (auto* nav = ui::Navigator::of(self)) nav->popRoute(self);
  };
  auto* menu = new PostMenu(_session, post, _links, onDeleted, {}, box);
  if (!enabled) menu->setEnabled(false);
  const QJsonObject author = post.value(QLatin1String("author")).toObject();
  QWidget* badge = nullptr;
  if (author.value(QLatin1String("kind")).toString() != QLatin1String("group") &&
      idOf(author) != _account.userId.value_or(QString()) && _session)
    badge = new FollowBadge(_session, author.toVariantMap(), box);
  PostAuthorRow::Options options;
  options.tappable = true;
  options.compact = false;
  options.showHandle = true;
  column->addWidget(new PostAuthorRow(_facts, post, options, _links, menu, badge, box));
  if (!_bodyBlocks.isEmpty()) {
    QString text = _bodyBlocks.first();
    if (_bodyBlocks.size() > 1 && text.endsWith(QLatin1Char('\n'))) text.chop(1);
    auto* body = new PostBodyText(text, 20, box);
    body->setObjectName(QStringLiteral("post-detail-body"));
    column->addWidget(body);
  }
}

// The picture, the time and who may see it.
void PostDetailScreen::addPostFoot(QWidget* box, QVBoxLayout* column, const QJsonObject& post, bool enabled) {
  Q_UNUSED(enabled);
  QPointer<PostDetailScreen> self(this);
  const QString imageId = post.value(QLatin1String("imageId")).toString();
  if (!imageId.isEmpty()) {
    auto open = [self](const QByteArray& bytes) {
      if (!self || !self->_post || !self->_session) return;
      ViewerOptions viewer;
      viewer.post = self->_post->toVariantMap();
      viewer.links = self->_links;
      viewer.facts = self->_facts;
      auto viewing = [self, bytes, viewer]() -> QCoro::Task<void> {
        if (!self) co_return;
        auto opening = openImageViewer(self, self->_session, bytes, viewer);
        co_await opening;
        if (self) co_await self->load();
      };
      spawn(guarded(self, viewing));
    };
    auto* photo = new RemotePhoto(_facts, imageId, QString(), 320, RemotePhoto::Fit::contain, open, box);
    photo->setObjectName(QStringLiteral("post-detail-photo"));
    column->addWidget(photo);
  }
  auto* time = mutedLabel(postFullTime(post.value(QLatin1String("createdAt")).toVariant()), 13, box);
  time->setObjectName(QStringLiteral("post-detail-time"));
  column->addWidget(time);
  QString audience = veko::tr(this, post.value(QLatin1String("scope")).toString() == QLatin1String("public")
                                        ? QStringLiteral("公开动态")
                                        : QStringLiteral("仅好友可见"));
  const qsizetype excluded = post.value(QLatin1String("excludedUserIds")).toArray().size();
  if (excluded > 0) audience += veko::tr(this, QStringLiteral(" · 不给{0}人看"), {QString::number(excluded)});
  auto* audienceLine = mutedLabel(audience, 12, box);
  audienceLine->setObjectName(QStringLiteral("post-detail-audience"));
  column->addWidget(audienceLine);
}

// Reply, like, bookmark and share, each with its count where it has one.
QHBoxLayout* PostDetailScreen::makeActions(QWidget* box, const QJsonObject& post, bool enabled) {
  QPointer<PostDetailScreen> self(this);
  const QJsonObject decorated = _session ? _session->worldControl().decorate(post) : post;
  const QJsonObject interactions = decorated.value(QLatin1String("interactions")).toObject();
  const VekoPalette palette = VekoPalette::of(this);
  auto* actions = new QHBoxLayout();
  actions->setSpacing(4);
  auto action = [&](const QString& key, const QString& label, const QIcon& icon, std::optional<qint64> count,
                    std::function<void()> run) {
    auto* b = new QToolButton(box);
    b->setObjectName(QStringLiteral("post-detail-") + key);
    b->setAutoRaise(true);
    b->setMinimumSize(64, 44);
    b->setIconSize(QSize(21, 21));
    b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    b->setIcon(icon);
    b->setText(count ? postCountText(*count) : QString());
    b->setToolTip(label);
    b->setAccessibleName(count ? label + spokenComma(this) + QString::number(*count) : label);
    b->setEnabled(enabled && interactions.value(key) != QJsonValue(false));
    b->setCursor(Qt::PointingHandCursor);
    connect(b, &QToolButton::clicked, box, std::move(run));
    actions->addWidget(b);
  };
  const bool liked = isTrue(post.value(QLatin1String("liked")));
  const bool saved = isTrue(post.value(QLatin1String("bookmarked")));
  const QColor muted = palette.mutedText();
  action(QStringLiteral("comment"), veko::tr(this, QStringLiteral("回复")), feedIcon(FeedIcon::reply, 21, muted),
         postReplyCount(post), [self] {
           if (self) self->focusComposer();
         });
  action(QStringLiteral("like"), veko::tr(this, liked ? QStringLiteral("取消点赞") : QStringLiteral("点赞")),
         feedIcon(liked ? FeedIcon::heartFilled : FeedIcon::heart, 21, liked ? palette.accent() : muted),
         jsonCount(post.value(QLatin1String("likes"))), [self] {
           if (self) spawn(self->act());
         });
  action(QStringLiteral("bookmark"), veko::tr(this, saved ? QStringLiteral("取消收藏") : QStringLiteral("收藏动态")),
         feedIcon(saved ? FeedIcon::bookmarkFilled : FeedIcon::bookmark, 21, saved ? palette.accent() : muted),
         std::nullopt, [self] {
           if (self) spawn(self->act(false, true));
         });
  action(QStringLiteral("forward"), veko::tr(this, QStringLiteral("分享动态")), postIcon(PostIcon::share, 21, muted),
         std::nullopt, [self] {
           if (self)
             spawn(guarded(self, [self]() -> QCoro::Task<void> {
               if (self) co_await self->share();
             }));
         });
  actions->addStretch(1);
  return actions;
}

// The count of replies and the menu that orders them.
QHBoxLayout* PostDetailScreen::makeRepliesHeading(QWidget* box, const QJsonObject& post) {
  QPointer<PostDetailScreen> self(this);
  auto* heading = new QHBoxLayout();
  auto* count = new QLabel(veko::tr(this, QStringLiteral("回复 {0}"), {QString::number(postReplyCount(post))}), box);
  count->setObjectName(QStringLiteral("post-detail-replies-heading"));
  ui::setScaledStyleSheet(count, QStringLiteral("font-size:15px;font-weight:600;"));
  heading->addWidget(count, 1);
  auto* order = new QToolButton(box);
  order->setObjectName(QStringLiteral("post-detail-order"));
  order->setAutoRaise(true);
  order->setText(veko::tr(this, _newestFirst ? QStringLiteral("最新回复") : QStringLiteral("最早回复")) +
                 QStringLiteral(" ▾"));
  order->setToolTip(veko::tr(this, QStringLiteral("回复排序")));
  order->setAccessibleName(order->toolTip() + spokenComma(this) +
                           veko::tr(this, _newestFirst ? QStringLiteral("最新回复") : QStringLiteral("最早回复")));
  auto* orders = new QMenu(order);
  for (const bool newest : {false, true}) {
    QAction* entry =
        orders->addAction(veko::tr(this, newest ? QStringLiteral("最新回复") : QStringLiteral("最早回复")));
    entry->setCheckable(true);
    entry->setChecked(newest == _newestFirst);
    connect(entry, &QAction::triggered, this, [self, newest] {
      // After the menu has closed: the choice remakes the row that holds it.
      QTimer::singleShot(0, self, [self, newest] {
        if (self) self->setNewestFirst(newest);
      });
    });
  }
  ui::attachMenu(order, orders);
  heading->addWidget(order);
  return heading;
}

QWidget* PostDetailScreen::makeReply(const QJsonObject& reply) {
  auto* box = new QWidget();
  box->setObjectName(QStringLiteral("post-reply"));
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(16, 8, 16, 8);
  row->setSpacing(10);
  const QJsonObject author = replyAuthor(reply);
  const QString name = reply.value(QLatin1String("name")).toString();
  const QString userId = reply.value(QLatin1String("userId")).toVariant().toString();
  auto* avatar = new QToolButton(box);
  avatar->setObjectName(QStringLiteral("post-reply-avatar"));
  avatar->setAutoRaise(true);
  avatar->setFixedSize(40, 40);
  auto* face = new PersonAvatar(author.toVariantMap(), 18, _facts, avatar);
  face->setAttribute(Qt::WA_TransparentForMouseEvents);
  face->move(2, 2);
  // The commenter's name is theirs: shown as written, never read as markup, and set apart from our words.
  avatar->setToolTip(veko::tr(this, QStringLiteral("查看{0}的主页"), {isolatedName(name)}));
  avatar->setAccessibleName(veko::tr(this, QStringLiteral("查看{0}的主页"), {isolatedName(name)}));
  QPointer<PostDetailScreen> self(this);
  const SocialLinks links = _links;
  if (!userId.isEmpty() && links.openUserProfile) {
    avatar->setCursor(Qt::PointingHandCursor);
    connect(avatar, &QToolButton::clicked, box, [self, links, author] {
      if (!self) return;
      spawn(guarded(self, [self, links, author]() -> QCoro::Task<void> {
        if (self) co_await links.openUserProfile(self, author.toVariantMap(), false);
      }));
    });
  }
  row->addWidget(avatar, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(0);
  auto* line = new QHBoxLayout();
  line->setSpacing(6);
  auto* title = new QLabel(shownName(name), box);
  title->setTextFormat(Qt::PlainText);
  title->setStyleSheet(QStringLiteral("font-weight:700;"));
  line->addWidget(title);
  QString handle;
  const QJsonValue number = author.value(QLatin1String("accountNumber"));
  if (!number.isUndefined() && !number.isNull())
    handle = QStringLiteral("@") + shownName(number.toVariant().toString());
  const QJsonValue created = reply.value(QLatin1String("createdAt"));
  const bool dated = !created.isUndefined() && !created.isNull();
  if (!handle.isEmpty() || dated) {
    QLabel* metaLabel = mutedLabel(handle, 12, box);
    line->addWidget(metaLabel);
    // The reply's age moves on while the page stands.
    if (dated) {
      followRelativeTime(metaLabel, [metaLabel, handle, createdAt = created.toVariant()] {
        metaLabel->setText((handle.isEmpty() ? QString() : handle + QLatin1Char(' ')) + QStringLiteral("· ") +
                           relativeTime(createdAt));
      });
    }
  }
  line->addStretch(1);
  texts->addLayout(line);
  const QString words = excerptText(reply.value(QLatin1String("body")).toString(), kBlockLetters, kBlockLines);
  QLabel* body = bodyLabel(words, 16, box);
  body->setObjectName(QStringLiteral("post-reply-body"));
  texts->addWidget(body);
  auto* answer = new QPushButton(veko::tr(this, QStringLiteral("回复")), box);
  answer->setObjectName(QStringLiteral("post-reply-answer"));
  // Heard among many replies, the button says whom it answers; the reply itself is a stop read by its
  // author and words, as a message is.
  answer->setAccessibleName(veko::tr(this, QStringLiteral("回复{0}"), {isolatedName(name)}));
  box->setAccessibleName(isolatedName(name) + spokenComma(this) + words);
  ui::makeListItem(box);
  answer->setProperty("variant", "text");
  answer->setIcon(chatIcon(ChatIcon::chatBubble, 16, VekoPalette::of(this).mutedText()));
  answer->setEnabled(allows(QStringLiteral("comment")) && sameAccount());
  connect(answer, &QPushButton::clicked, box, [self, name] {
    if (!self) return;
    if (self->_input->toPlainText().isEmpty())
      self->_input->setPlainText(QStringLiteral("@") + name + QLatin1Char(' '));
    self->focusComposer();
  });
  texts->addWidget(answer, 0, Qt::AlignLeft);
  row->addLayout(texts, 1);
  return box;
}

void PostDetailScreen::answer(int index) {
  const QList<QJsonObject> list = replies();
  if (index < 0 || index >= list.size()) return;
  const QJsonObject& reply = list[_newestFirst ? list.size() - 1 - index : index];
  if (!allows(QStringLiteral("comment")) || !sameAccount()) return;
  if (_input->toPlainText().isEmpty())
    _input->setPlainText(QStringLiteral("@") + reply.value(QLatin1String("name")).toString() + QLatin1Char(' '));
  focusComposer();
}

void PostDetailScreen::focusComposer() {
  if (!_input->isEnabled()) return;
  _input->setFocus(Qt::OtherFocusReason);
  _input->moveCursor(QTextCursor::End);
}

void PostDetailScreen::fitReplyField() {
  // The field grows with its lines up to its limit; the style's border and padding (the field's contents
  // margins once polished) and the document margins come on top, and the focused border is a pixel wider
  // on each side. Never lower than the send button beside it.
  _input->ensurePolished();
  const int line = _input->fontMetrics().lineSpacing();
  const QMargins margins = _input->contentsMargins();
  const int chrome = margins.top() + margins.bottom() + 2 * int(_input->document()->documentMargin()) + 2;
  const int lines = std::clamp(int(_input->document()->size().height()), 1, _compact ? 2 : 8);
  _input->setFixedHeight(std::max(_send->height(), line * lines + chrome));
}

void PostDetailScreen::updateControls() {
  const bool same = sameAccount();
  const bool repliesAllowed = allows(QStringLiteral("comment"));
  const VekoPalette palette = VekoPalette::of(this);
  _progress->setVisible(_loading);
  _placeholder->setVisible(!_post);
  _list->setVisible(_post.has_value());
  _placeholderText->setText(_message.isEmpty() ? veko::tr(this, QStringLiteral("正在加载动态…")) : _message);
  _placeholderText->setStyleSheet(QStringLiteral("color:%1;").arg(css(palette.mutedText())));
  _retry->setText(veko::tr(this, QStringLiteral("重试")));
  _retry->setVisible(!_post && !_loading && same);
  _errorLabel->setError(_replyError);
  ui::setScaledStyleSheet(_errorLabel, QStringLiteral("font-size:12px;color:%1;").arg(css(palette.error())));
  _ownAvatar->setVisible(!_compact);
  _input->setPlaceholderText(veko::tr(
      this, !_post || repliesAllowed ? QStringLiteral("发布你的回复") : QStringLiteral("这条动态暂未开放评论")));
  _input->setAccessibleName(_input->placeholderText());
  const bool inputOn = repliesAllowed && !_loading && !_busy && same;
  _held.setEnabled(_input, inputOn);
  fitReplyField();
  _send->setToolTip(veko::tr(this, QStringLiteral("发送回复")));
  _send->setAccessibleName(_send->toolTip());
  _send->setIcon(postIcon(PostIcon::arrowUp, 20, Qt::white));
  _send->setStyleSheet(QStringLiteral("QToolButton{background:%1;border:none;border-radius:20px;}"
                                      "QToolButton:disabled{background:%2;}")
                           .arg(css(palette.accent()), css(palette.line())));
  _held.setEnabled(
      _send, _post && repliesAllowed && !_loading && !_busy && same && !_input->toPlainText().trimmed().isEmpty());
  for (QWidget* part : {_header.data(), _tail.data()}) {
    // A header or tail let go of (no post, or a post of one block) may wait for its deletion.
    if (!part || !_post || part->isHidden()) continue;
    // The header's controls follow loading and busy.
    const bool enabled = !_loading && !_busy && same;
    for (auto* b : part->findChildren<QToolButton*>()) {
      if (b->objectName().startsWith(QLatin1String("post-detail-")) &&
          b->objectName() != QLatin1String("post-detail-order")) {
        const QString key = b->objectName().mid(12);
        const QJsonObject decorated = _session ? _session->worldControl().decorate(*_post) : *_post;
        b->setEnabled(enabled &&
                      decorated.value(QLatin1String("interactions")).toObject().value(key) != QJsonValue(false));
      }
    }
    if (auto* menu = part->findChild<PostMenu*>()) menu->setEnabled(enabled && !menu->entries().isEmpty());
  }
}

bool PostDetailScreen::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _input && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    // Ctrl+Enter sends; in the compact form, where the field is a single line, Enter alone does.
    if (enter && ((key->modifiers() & Qt::ControlModifier) || (_compact && !(key->modifiers() & Qt::ShiftModifier)))) {
      spawn(act(true, false));
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void PostDetailScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const bool compact = height() < kCompactBelow;
  if (compact != _compact) {
    _compact = compact;
    updateControls();
  }
}

void PostDetailScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) {
    showPost();
    _list->refreshAll();
  }
  // A page made and loaded before it joins its window (the demo answers at once) was measured without the
  // window's style sheet, whose padding the field only gets now: measured as it was, the field cut its
  // line and placeholder in half.
  if (event->type() == QEvent::StyleChange) fitReplyField();
}

void PostDetailScreen::paintEvent(QPaintEvent*) { paintDetailsBackground(this); }

QCoro::Task<void> openPostDetail(QWidget* from, Session* session, ShellFacts* facts, SocialLinks links,
                                 QVariantMap post, bool focusReply, std::function<QCoro::Task<void>()> onChanged) {
  auto* nav = from ? ui::Navigator::of(from) : nullptr;
  // Only from the page on top: a tap that lands while another page opens over it opens nothing.
  QWidget* top = nav ? nav->top() : nullptr;
  if (!nav || !session || (top && top != from && !top->isAncestorOf(from) && nav->isAncestorOf(from))) {
    co_return;
  }
  QPointer<QWidget> opener(from);
  auto* page = new PostDetailScreen(session, facts, std::move(links), QJsonObject::fromVariantMap(post), focusReply);
  auto pushing = nav->push(page);
  co_await pushing;
  if (opener && onChanged) co_await onChanged();
}

}  // namespace veko

#include "app/ui/image_viewer.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QScrollArea>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <iterator>

#include "app/core/backend/api.h"
#include "app/core/base/json_count.h"
#include "app/core/base/spawn.h"
#include "app/core/feed/feed_posts.h"
#include "app/core/services/image_actions.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/display_elements.h"
#include "app/ui/group_identity_badge.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/spoken.h"
#include "app/ui/zoomable_photo.h"

namespace veko {

namespace {

enum Icon { back, more, download, shareIcon, comment, repeat, heart, heartFilled, bookmark, bookmarkFilled };

const QColor kHighlight(0x7F, 0xC8, 0xFF);

QIcon drawn(int icon, int size, const QColor& colour) {
  using ui::Glyph;
  if (icon == back) return ui::glyphIcon(Glyph::arrowBack, size, colour);
  // In the order of Icon.
  static constexpr Glyph kGlyphs[] = {Glyph::arrowBack,  Glyph::moreHoriz,     Glyph::download, Glyph::shareFilled,
                                      Glyph::chatBubble, Glyph::repeat,        Glyph::heart,    Glyph::heartFilled,
                                      Glyph::bookmark,   Glyph::bookmarkFilled};
  static_assert(std::size(kGlyphs) == bookmarkFilled + 1);
  // The conversation's icons keep their thicker line.
  const qreal stroke = icon == download || icon == comment || icon == bookmark ? 2.0 : 1.8;
  return ui::glyphIcon(kGlyphs[icon], size, colour, stroke, ui::GlyphDensity::doubleOnly);
}

bool isTrue(const QVariant& value) { return value.typeId() == QMetaType::Bool && value.toBool(); }

// Letters of a post's text the viewer's two lines look at; they hold far fewer.
constexpr int kBodyLetters = 400;
// Set on a control the viewer holds back while an action runs: whether it is offered at all.
constexpr char kOffered[] = "viewerOffered";

}  // namespace

ImageViewerScreen::ImageViewerScreen(Session* session, QByteArray bytes, ViewerOptions options, QWidget* parent)
    : QWidget(parent), _session(session), _bytes(std::move(bytes)), _options(std::move(options)) {
  setObjectName(QStringLiteral("image-viewer"));
  _openedBackend = session->backend();
  _openedAccount = session->userId();
  _post = _options.post;
  QPointer<ImageViewerScreen> self(this);
  _photo = new ZoomablePhoto(
      _bytes,
      [self] {
        if (self) self->toggleChrome();
      },
      this);
  _switched = new QLabel(veko::tr(this, QStringLiteral("会话已变更")), this);
  _switched->setObjectName(QStringLiteral("viewer-switched"));
  _switched->setAlignment(Qt::AlignCenter);
  ui::setScaledStyleSheet(_switched, QStringLiteral("color:white;font-size:16px;background:transparent;"));
  connect(session, &Session::changed, this, &ImageViewerScreen::sessionChanged);
  rebuild();
}

ImageViewerScreen::~ImageViewerScreen() = default;

bool ImageViewerScreen::current() const {
  if (_closed) return false;
  auto backend = _openedBackend.lock();
  return backend && backend == _session->backend() && _session->userId() == _openedAccount;
}

QString ImageViewerScreen::title() const {
  if (!_options.chatTitle.isEmpty()) return shownName(_options.chatTitle);
  return veko::tr(this, _post ? QStringLiteral("动态图片") : QStringLiteral("图片"));
}

QString ImageViewerScreen::shareLabel() const { return veko::tr(this, QStringLiteral("复制图片以分享")); }

bool ImageViewerScreen::postHidden() const {
  if (!_post) return false;
  const QVariant authorValue = _post->value(QStringLiteral("author"));
  if (authorValue.typeId() != QMetaType::QVariantMap) return false;
  const QVariantMap author = authorValue.toMap();
  if (author.value(QStringLiteral("kind")).toString() == QLatin1String("group")) return false;
  const QString authorId = author.value(QStringLiteral("id")).toString();
  if (_session->blockedUserIds().contains(authorId)) return true;
  return _post->value(QStringLiteral("scope")).toString() == QLatin1String("friends") &&
         std::optional<QString>(authorId) != _openedAccount && !_session->demo() && !_session->isFriend(authorId);
}

void ImageViewerScreen::sessionChanged() {
  if ((current() && !postHidden()) || _closed) return;
  _closed = true;
  _post.reset();
  rebuild();
  QPointer<ImageViewerScreen> self(this);
  QTimer::singleShot(0, this, [self] {
    if (!self) return;
    if (auto* nav = ui::Navigator::of(self)) nav->popRoute(self);
  });
}

void ImageViewerScreen::toggleChrome() {
  if (!current()) return;
  _chromeHidden = !_chromeHidden;
  rebuild();
}

void ImageViewerScreen::run(std::function<QCoro::Task<void>()> task) { spawn(action(std::move(task))); }

QCoro::Task<void> ImageViewerScreen::action(std::function<QCoro::Task<void>()> task) {
  if (_busy || !current()) co_return;
  QPointer<ImageViewerScreen> self(this);
  _busy = true;
  rebuild();
  auto guarding = guarded(this, task);
  co_await guarding;
  if (!self) co_return;
  _busy = false;
  rebuild();
}

QCoro::Task<void> ImageViewerScreen::mutate(QString kind) {
  QPointer<ImageViewerScreen> self(this);
  Session* session = _session;
  auto task = [self, session, kind]() -> QCoro::Task<void> {
    if (!self || !self->_post) co_return;
    const QVariant id = self->_post->value(QStringLiteral("id"));
    if (id.typeId() != QMetaType::QString) co_return;
    // Through the feeds' own write: the answered post lands in both feeds as well, so the card
    // under the viewer shows the change even beyond the first page.
    auto toggling = togglePost(*session, id.toString(), kind);
    const QJsonObject post = co_await toggling;
    if (!self || !self->current() || post.isEmpty()) co_return;
    self->_post = post.toVariantMap();
    self->rebuild();
  };
  auto acting = action(task);
  co_await acting;
}

QCoro::Task<void> ImageViewerScreen::detail(bool reply) {
  QPointer<ImageViewerScreen> self(this);
  Session* session = _session;
  auto task = [self, session, reply]() -> QCoro::Task<void> {
    if (!self || !self->_post) co_return;
    const QVariantMap post = *self->_post;
    if (self->_options.links.openPostDetail) co_await self->_options.links.openPostDetail(self, post, reply);
    if (!self || !self->current()) co_return;
    const QString path = QStringLiteral("/posts/") + encodePathSegment(post.value(QStringLiteral("id")).toString());
    auto asking2 = session->api(path);
    const QJsonObject answer = co_await asking2;
    if (!self || !self->current()) co_return;
    if (answer.value(QLatin1String("post")).isObject()) {
      self->_post = answer.value(QLatin1String("post")).toObject().toVariantMap();
      self->rebuild();
    }
  };
  auto acting = action(task);
  co_await acting;
}

QCoro::Task<void> ImageViewerScreen::forward() {
  QPointer<ImageViewerScreen> self(this);
  auto task = [self]() -> QCoro::Task<void> {
    if (!self || !self->_post || !self->_options.links.forwardPost) co_return;
    const QVariantMap post = *self->_post;
    co_await self->_options.links.forwardPost(self, post);
  };
  auto acting = action(task);
  co_await acting;
}

QCoro::Task<void> ImageViewerScreen::save() {
  QPointer<ImageViewerScreen> self(this);
  const QByteArray bytes = _bytes;
  auto task = [self, bytes]() -> QCoro::Task<void> {
    const bool saved = co_await ImageActions::save(bytes);
    if (self && self->current() && saved) toast(self, QStringLiteral("图片已保存"));
  };
  auto acting = action(task);
  co_await acting;
}

QCoro::Task<void> ImageViewerScreen::share() {
  QPointer<ImageViewerScreen> self(this);
  const QByteArray bytes = _bytes;
  auto task = [self, bytes]() -> QCoro::Task<void> {
    co_await ImageActions::share(bytes);
    // This desktop shares through the clipboard, and says so.
    if (self && self->current()) toast(self, QStringLiteral("图片已复制，可粘贴到其他应用"));
  };
  auto acting = action(task);
  co_await acting;
}

// ---- page ----

QWidget* ImageViewerScreen::control(QWidget* parent, const QString& key, const QString& label, int icon,
                                    std::function<void()> handler, bool active, std::optional<QString> count) {
  auto* button = new QToolButton(parent);
  button->setObjectName(key);
  button->setAutoRaise(true);
  button->setIconSize(QSize(22, 22));
  dress(button, label, icon, active, count);
  button->setMinimumSize(48, 52);
  button->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  ui::setScaledStyleSheet(button,
                          QStringLiteral("QToolButton{color:white;font-size:12px;background:transparent;border:none;}"
                                         "QToolButton:disabled{color:rgba(255,255,255,120);}"));
  offer(button, static_cast<bool>(handler));
  if (handler) connect(button, &QToolButton::clicked, button, std::move(handler));
  // Equal shares of the row, whatever each one's count needs. A styled button draws its icon and
  // count from its left edge, so the button keeps its own width and sits in the middle of its share.
  auto* share = new QWidget(parent);
  share->setObjectName(key + QStringLiteral("-share"));
  share->setMinimumSize(48, 52);
  share->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  auto* centred = new QHBoxLayout(share);
  centred->setContentsMargins(0, 0, 0, 0);
  button->setParent(share);
  centred->addWidget(button, 0, Qt::AlignCenter);
  return share;
}

void ImageViewerScreen::dress(QToolButton* button, const QString& label, int icon, bool active,
                              std::optional<QString> count) {
  if (!button) return;
  button->setToolButtonStyle(count ? Qt::ToolButtonTextBesideIcon : Qt::ToolButtonIconOnly);
  button->setIcon(drawn(icon, 22, active ? kHighlight : QColor(Qt::white)));
  button->setText(count ? *count : QString());
  button->setToolTip(label);
  button->setAccessibleName(count ? label + spokenComma(this) + *count : label);
}

void ImageViewerScreen::offer(QWidget* control, bool offered) {
  control->setProperty(kOffered, offered);
  control->setEnabled(offered && !_busy);
}

QWidget* ImageViewerScreen::postFooter(int available) {
  const bool compact = available < kCompactBelow;
  const QVariantMap post = *_post;
  const QVariantMap author = post.value(QStringLiteral("author")).toMap();
  QPointer<ImageViewerScreen> self(this);
  auto* footer = new QWidget(this);
  footer->setObjectName(compact ? QStringLiteral("viewer-footer-compact") : QStringLiteral("viewer-footer"));
  auto* column = new QVBoxLayout(footer);
  column->setContentsMargins(16, 24, 16, 8);
  column->setSpacing(6);
  auto* upper = new QWidget();
  upper->setAttribute(Qt::WA_TranslucentBackground);
  auto* upperColumn = new QVBoxLayout(upper);
  upperColumn->setContentsMargins(0, 0, 0, 0);
  auto* authorRow = new QToolButton(upper);
  authorRow->setObjectName(QStringLiteral("viewer-author"));
  authorRow->setAutoRaise(true);
  authorRow->setStyleSheet(QStringLiteral("QToolButton{background:transparent;border:none;}"));
  const bool groupAuthor = author.value(QStringLiteral("kind")).toString() == QLatin1String("group");
  // A profile family that is not there leaves the author as plain text.
  offer(authorRow, groupAuthor ? static_cast<bool>(_options.links.openPublisherProfile)
                               : static_cast<bool>(_options.links.openUserProfile));
  authorRow->setAccessibleName(shownName(author.value(QStringLiteral("name")).toString()));
  auto* authorLayout = new QHBoxLayout(authorRow);
  authorLayout->setContentsMargins(0, 0, 0, 0);
  const int radius = compact ? 18 : 23;
  auto* avatar = new PersonAvatar(author, radius, _options.facts, authorRow);
  avatar->setObjectName(QStringLiteral("viewer-author-avatar"));
  avatar->setProperty("radius", radius);
  authorLayout->addWidget(avatar);
  auto* names = new QVBoxLayout();
  names->setSpacing(0);
  auto* nameRow = new QHBoxLayout();
  auto* name = new QLabel(shownName(author.value(QStringLiteral("name")).toString()), authorRow);
  name->setObjectName(QStringLiteral("viewer-author-name"));
  name->setTextFormat(Qt::PlainText);  // the author's own text, never markup
  ui::setScaledStyleSheet(name, QStringLiteral("color:white;font-weight:700;font-size:16px;"));
  nameRow->addWidget(name);
  const bool group = groupAuthor;
  if (group) nameRow->addWidget(new GroupIdentityBadge(authorRow));
  nameRow->addStretch(1);
  names->addLayout(nameRow);
  auto* account =
      new QLabel(QStringLiteral("@") + shownName(author.value(QStringLiteral("accountNumber")).toString()), authorRow);
  account->setTextFormat(Qt::PlainText);
  ui::setScaledStyleSheet(account, QStringLiteral("color:rgba(255,255,255,170);font-size:12px;"));
  names->addWidget(account);
  authorLayout->addLayout(names, 1);
  authorRow->setMinimumHeight(radius * 2 + 4);
  authorRow->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  connect(authorRow, &QToolButton::clicked, this, [self, author, group] {
    if (!self) return;
    std::function<QCoro::Task<void>()> task = [self, author, group]() -> QCoro::Task<void> {
      if (!self) co_return;
      if (group && self->_options.links.openPublisherProfile)
        co_await self->_options.links.openPublisherProfile(self, author.value(QStringLiteral("id")).toString(), author);
      else if (!group && self->_options.links.openUserProfile)
        co_await self->_options.links.openUserProfile(self, author, false);
    };
    self->run(task);
  });
  upperColumn->addWidget(authorRow);
  const QVariant body = post.value(QStringLiteral("body"));
  if (!compact && body.isValid() && !body.isNull() && body.toString() != QStringLiteral("[图片]")) {
    auto* text = new QToolButton(upper);
    text->setObjectName(QStringLiteral("viewer-body"));
    ui::setScaledStyleSheet(
        text,
        QStringLiteral("QToolButton{color:white;background:transparent;border:none;text-align:left;font-size:14px;}"));
    const QFontMetrics metrics(text->font());
    // Two lines at most, the rest cut with an ellipsis.
    const int width = std::max(200, this->width() - 48);
    // Two lines hold far fewer letters than are looked at; the first line is found in one layout.
    QString rest = excerptText(body.toString(), kBodyLetters, kBodyLetters).simplified();
    QTextLayout layout(rest, text->font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (line.isValid()) line.setLineWidth(width);
    layout.endLayout();
    const int fit = line.isValid() ? std::max(1, line.textLength()) : int(rest.size());
    const QString first = rest.left(fit);
    rest = rest.mid(fit);
    text->setText(literalButtonText(
        rest.isEmpty() ? first : first + QStringLiteral("\n") + metrics.elidedText(rest, Qt::ElideRight, width)));
    // What a screen reader is handed is bounded as what is shown: a block of the words at most.
    text->setAccessibleName(excerptText(body.toString(), kBlockLetters, kBlockLines));
    offer(text, static_cast<bool>(_options.links.openPostDetail));
    connect(text, &QToolButton::clicked, this, [self] {
      if (!self) return;
      spawn(self->detail(false));
    });
    upperColumn->addWidget(text);
  }
  auto* scroll = new QScrollArea(footer);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;}"));
  scroll->viewport()->setAutoFillBackground(false);
  scroll->setWidget(upper);
  scroll->setMinimumHeight(std::min(upper->sizeHint().height(), 60));
  column->addWidget(scroll, 1);

  auto* controls = new QHBoxLayout();
  controls->setSpacing(0);
  // Held back while an action runs by the controls' state, not by their making.
  auto handler = [self](std::function<void()> run) -> std::function<void()> {
    return [self, run] {
      if (self) run();
    };
  };
  const QString comments = QString::number(post.value(QStringLiteral("comments")).toList().size());
  if (_options.links.openPostDetail) {
    controls->addWidget(control(footer, QStringLiteral("viewer-comment"), veko::tr(this, QStringLiteral("评论")),
                                comment, handler([self] { spawn(self->detail(true)); }), false, comments));
  }
  if (_options.links.forwardPost) {
    controls->addWidget(control(footer, QStringLiteral("viewer-forward"), veko::tr(this, QStringLiteral("转发动态")),
                                repeat, handler([self] { spawn(self->forward()); })));
  }
  const bool liked = isTrue(post.value(QStringLiteral("liked")));
  controls->addWidget(control(footer, QStringLiteral("viewer-like"),
                              veko::tr(this, liked ? QStringLiteral("取消点赞") : QStringLiteral("点赞")),
                              liked ? heartFilled : heart,
                              handler([self] { spawn(self->mutate(QStringLiteral("like"))); }), liked,
                              QString::number(jsonCount(post.value(QStringLiteral("likes"))))));
  const bool kept = isTrue(post.value(QStringLiteral("bookmarked")));
  controls->addWidget(control(footer, QStringLiteral("viewer-bookmark"),
                              veko::tr(this, kept ? QStringLiteral("取消收藏") : QStringLiteral("收藏动态")),
                              kept ? bookmarkFilled : bookmark,
                              handler([self] { spawn(self->mutate(QStringLiteral("bookmark"))); }), kept));
  controls->addWidget(control(footer, QStringLiteral("viewer-share"), shareLabel(), shareIcon,
                              handler([self] { spawn(self->share()); })));
  for (int i = 0; i < controls->count(); ++i) controls->setStretch(i, 1);
  column->addLayout(controls);
  return footer;
}

void ImageViewerScreen::rebuild() {
  const bool live = current();
  _photo->setVisible(live);
  _switched->setVisible(!live);
  if (!live || _chromeHidden) {
    for (QWidget* bar : {static_cast<QWidget*>(_top), static_cast<QWidget*>(_bottom), static_cast<QWidget*>(_progress)})
      if (bar) bar->deleteLater();
    _top = nullptr;
    _bottom = nullptr;
    _progress = nullptr;
    place();
    return;
  }
  // The bars stay and change what changed (a count, a mark, the state while an action runs), so the
  // control that has the keyboard keeps it; a bar is made again only when its shape changes.
  const QString language = VekoStrings::languageOf(this);
  const bool compact = height() < kCompactBelow;
  const QVariantList topFacts{language, _post.has_value()};
  QVariantList bottomFacts{language, _post.has_value()};
  if (_post) {
    const QVariant body = _post->value(QStringLiteral("body"));
    // The body's two lines are cut to the width.
    bottomFacts << compact << _post->value(QStringLiteral("author")) << body
                << (compact || !body.isValid() || body.isNull() ? 0 : width());
  }
  if (!_top || topFacts != _topFacts) {
    replaceBar(_top, makeTop());
    _topFacts = topFacts;
  }
  if (!_bottom || bottomFacts != _bottomFacts) {
    replaceBar(_bottom, makeBottom());
    _bottomFacts = bottomFacts;
  }
  auto* titleLabel = _top->findChild<QLabel*>(QStringLiteral("viewer-title"));
  titleLabel->setText(titleLabel->fontMetrics().elidedText(title(), Qt::ElideRight, std::max(80, width() - 140)));
  titleLabel->setAccessibleName(title());
  if (_post) {
    const QVariantMap post = *_post;
    auto button = [this](const char* key) { return _bottom->findChild<QToolButton*>(QLatin1String(key)); };
    dress(button("viewer-comment"), veko::tr(this, QStringLiteral("评论")), comment, false,
          QString::number(post.value(QStringLiteral("comments")).toList().size()));
    const bool liked = isTrue(post.value(QStringLiteral("liked")));
    dress(button("viewer-like"), veko::tr(this, liked ? QStringLiteral("取消点赞") : QStringLiteral("点赞")),
          liked ? heartFilled : heart, liked, QString::number(jsonCount(post.value(QStringLiteral("likes")))));
    const bool kept = isTrue(post.value(QStringLiteral("bookmarked")));
    dress(button("viewer-bookmark"), veko::tr(this, kept ? QStringLiteral("取消收藏") : QStringLiteral("收藏动态")),
          kept ? bookmarkFilled : bookmark, kept);
  }
  // While an action runs the controls are held back; the one that had the keyboard gets it back after.
  QWidget* focused = QApplication::focusWidget();
  for (QWidget* bar : {_top, _bottom}) {
    for (QWidget* control : bar->findChildren<QWidget*>()) {
      const QVariant offered = control->property(kOffered);
      if (!offered.isValid()) continue;
      if (_busy && control == focused) _heldFocus = control;
      control->setEnabled(offered.toBool() && !_busy);
    }
  }
  if (!_busy && _heldFocus) {
    QWidget* now = QApplication::focusWidget();
    if (_heldFocus->isEnabled() && (!now || isAncestorOf(now))) _heldFocus->setFocus(Qt::OtherFocusReason);
    _heldFocus = nullptr;
  }
  if (_busy && !_progress) {
    _progress = new QProgressBar(this);
    _progress->setObjectName(QStringLiteral("viewer-busy"));
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setFixedHeight(3);
    _progress->show();
  } else if (!_busy && _progress) {
    _progress->deleteLater();
    _progress = nullptr;
  }
  place();
}

void ImageViewerScreen::replaceBar(QWidget*& bar, QWidget* made) {
  // The control of the old bar that had the keyboard, found again in the new one by its name.
  QString focusedName;
  if (bar) {
    QWidget* focused = QApplication::focusWidget();
    if (focused && bar->isAncestorOf(focused)) focusedName = focused->objectName();
    bar->hide();
    bar->deleteLater();
  }
  bar = made;
  bar->show();
  if (focusedName.isEmpty()) return;
  if (auto* again = bar->findChild<QWidget*>(focusedName); again && again->isEnabled())
    again->setFocus(Qt::OtherFocusReason);
}

QWidget* ImageViewerScreen::makeTop() {
  QPointer<ImageViewerScreen> self(this);
  auto* top = new QWidget(this);
  top->setObjectName(QStringLiteral("viewer-top"));
  top->setAttribute(Qt::WA_StyledBackground);
  top->setStyleSheet(
      QStringLiteral("QWidget#viewer-top{background:qlineargradient(x1:0,y1:0,x2:0,y2:1,"
                     "stop:0 rgba(0,0,0,170),stop:1 rgba(0,0,0,0));}"));
  auto* row = new QHBoxLayout(top);
  row->setContentsMargins(8, 4, 8, 12);
  auto* backButton = new QToolButton(top);
  backButton->setObjectName(QStringLiteral("viewer-back"));
  backButton->setAutoRaise(true);
  backButton->setStyleSheet(QStringLiteral("QToolButton{background:transparent;border:none;}"));
  backButton->setIcon(drawn(back, 24, Qt::white));
  backButton->setIconSize(QSize(24, 24));
  backButton->setMinimumSize(44, 44);
  backButton->setToolTip(veko::tr(this, QStringLiteral("返回")));
  backButton->setAccessibleName(backButton->toolTip());
  connect(backButton, &QToolButton::clicked, this, [self] {
    if (!self) return;
    if (auto* nav = ui::Navigator::of(self)) nav->popRoute(self);
  });
  row->addWidget(backButton);
  auto* titleLabel = new QLabel(top);
  titleLabel->setObjectName(QStringLiteral("viewer-title"));
  titleLabel->setTextFormat(Qt::PlainText);
  ui::setScaledStyleSheet(titleLabel, QStringLiteral("color:white;font-size:17px;font-weight:600;"));
  row->addWidget(titleLabel, 1);
  auto* options = new QToolButton(top);
  options->setObjectName(QStringLiteral("viewer-options"));
  options->setAutoRaise(true);
  options->setStyleSheet(
      QStringLiteral("QToolButton{background:transparent;border:none;}QToolButton::menu-indicator{image:none;}"));
  options->setIcon(drawn(more, 24, Qt::white));
  options->setIconSize(QSize(24, 24));
  options->setMinimumSize(44, 44);
  options->setToolTip(veko::tr(this, QStringLiteral("图片选项")));
  options->setAccessibleName(options->toolTip());
  offer(options, true);
  auto* menu = new QMenu(options);
  connect(menu->addAction(veko::tr(this, QStringLiteral("保存图片"))), &QAction::triggered, this, [self] {
    if (!self) return;
    spawn(self->save());
  });
  connect(menu->addAction(shareLabel()), &QAction::triggered, this, [self] {
    if (!self) return;
    spawn(self->share());
  });
  if (_post) {
    connect(menu->addAction(veko::tr(this, QStringLiteral("查看动态"))), &QAction::triggered, this, [self] {
      if (!self) return;
      spawn(self->detail(false));
    });
  }
  ui::attachMenu(options, menu);
  row->addWidget(options);

  return top;
}

QWidget* ImageViewerScreen::makeBottom() {
  QPointer<ImageViewerScreen> self(this);
  QWidget* bottom = nullptr;
  if (_post) {
    bottom = postFooter(height());
  } else {
    bottom = new QWidget(this);
    bottom->setObjectName(QStringLiteral("viewer-actions"));
    auto* actions = new QHBoxLayout(bottom);
    actions->setContentsMargins(16, 24, 16, 12);
    actions->addWidget(
        control(bottom, QStringLiteral("viewer-save"), veko::tr(this, QStringLiteral("保存图片")), download, [self] {
          if (!self) return;
          spawn(self->save());
        }));
    actions->addWidget(control(bottom, QStringLiteral("viewer-share"), shareLabel(), shareIcon, [self] {
      if (!self) return;
      spawn(self->share());
    }));
    for (int i = 0; i < actions->count(); ++i) actions->setStretch(i, 1);
  }
  bottom->setAttribute(Qt::WA_StyledBackground);
  const QString name = bottom->objectName();
  bottom->setStyleSheet(QStringLiteral("QWidget#%1{background:qlineargradient(x1:0,y1:0,x2:0,y2:1,"
                                       "stop:0 rgba(0,0,0,0),stop:1 rgba(0,0,0,190));}")
                            .arg(name));
  return bottom;
}

void ImageViewerScreen::place() {
  _photo->setGeometry(rect());
  _switched->setGeometry(rect());
  if (_top) {
    _top->setGeometry(0, 0, width(), std::max(64, _top->sizeHint().height()));
    _top->raise();
  }
  if (_bottom) {
    int want = _bottom->sizeHint().height();
    if (_post) want = std::min<int>(want, static_cast<int>(std::min(height() * 0.5, static_cast<double>(kFooterMax))));
    _bottom->setGeometry(0, height() - want, width(), want);
    _bottom->raise();
  }
  if (_progress) {
    _progress->setGeometry(0, 0, width(), 3);
    _progress->raise();
  }
}

void ImageViewerScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The footer's shape depends on the height; the title's cut on the width.
  rebuild();
}

void ImageViewerScreen::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
}

void ImageViewerScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) rebuild();
}

QCoro::Task<void> openImageViewer(QWidget* context, Session* session, QByteArray bytes, ViewerOptions options) {
  auto* nav = ui::Navigator::of(context);
  if (!nav) co_return;
  QPointer<QWidget> opener(context);
  const std::weak_ptr<Backend> backend = session->backend();
  const std::optional<QString> account = session->userId();
  auto onChanged = options.onChanged;
  co_await nav->push(new ImageViewerScreen(session, std::move(bytes), std::move(options)));
  const auto still = backend.lock();
  if (!opener || !still || still != session->backend() || session->userId() != account) co_return;
  if (onChanged) co_await onChanged();
}

}  // namespace veko

#include "app/ui/display_elements.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProgressBar>
#include <QScrollArea>
#include <QThreadPool>
#include <QVBoxLayout>

#include "app/core/services/retranslate.h"
#include "app/core/services/translation.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"
#include "app/ui/picture_decoder.h"
#include "app/ui/shell_facts.h"

namespace veko {
namespace {

using ui::VekoPalette;

void drawInitials(QPainter& p, const QRectF& circle, const QString& name, qreal size) {
  p.setPen(Qt::NoPen);
  p.setBrush(PersonAvatar::colourFor(name));
  p.drawEllipse(circle);
  QFont font = p.font();
  font.setPixelSize(std::max(1, int(std::lround(0.55 * size))));
  font.setWeight(QFont::Bold);
  p.setFont(font);
  p.setPen(QColor(0x0F1419));
  p.drawText(circle, Qt::AlignCenter, PersonAvatar::initials(name));
}

}  // namespace

// ---- PersonAvatar ----

PersonAvatar::PersonAvatar(const QVariantMap& person, qreal size, ShellFacts* facts, QWidget* parent)
    : QWidget(parent), _person(person), _size(size), _facts(facts) {
  setFixedSize(sizeHint());
  bind();
}

QString PersonAvatar::nameOf(const QVariantMap& person) {
  const auto it = person.find(QStringLiteral("name"));
  return it == person.end() ? QStringLiteral("?") : it->toString();
}

QString PersonAvatar::initials(const QString& name) {
  // Code points, not code units: an emoji at the start stays whole.
  QString out;
  int taken = 0;
  for (int i = 0; i < name.size() && taken < 2; ++taken) {
    const int len = name.at(i).isHighSurrogate() && i + 1 < name.size() && name.at(i + 1).isLowSurrogate() ? 2 : 1;
    out += name.mid(i, len);
    i += len;
  }
  return out;
}

QColor PersonAvatar::colourFor(const QString& name) {
  static const QRgb colours[6] = {0xDCEFFF, 0xDCF5EB, 0xFBE6EE, 0xEDE7FF, 0xFFF0D4, 0xDDF2F3};
  quint64 sum = 0;
  for (QChar c : name) sum += c.unicode();
  return QColor(colours[sum % 6]);
}

void PersonAvatar::setPerson(const QVariantMap& person) {
  _person = person;
  bind();
  update();
}

QSize PersonAvatar::sizeHint() const {
  const int d = int(std::ceil(2 * _size));
  return QSize(d, d);
}

void PersonAvatar::bind() {
  const QString name = nameOf(_person);
  setAccessibleName(veko::tr(this, QStringLiteral("{0}的头像"), {isolatedName(name)}));
  setToolTip(QString());
  const QVariant idValue = _person.value(QStringLiteral("avatarImageId"));
  const QString id = idValue.typeId() == QMetaType::QString ? idValue.toString() : QString();
  if (id == _imageId && _read) return;
  if (_read) disconnect(_read, nullptr, this, nullptr);
  _imageId = id;
  _read = nullptr;
  _photo = QImage();
  ++_asked;
  if (!_facts || id.isEmpty()) return;
  _read = _facts->image(id);
  if (!_read) return;
  connect(_read, &ImageRead::changed, this, &PersonAvatar::takePhoto);
  connect(_read, &QObject::destroyed, this, [this] { _read = nullptr; });
  takePhoto();
}

void PersonAvatar::takePhoto() {
  if (!_read) return;
  const int asked = ++_asked;
  if (_read->state() == ImageRead::State::loaded) {
    // Bytes that do not decode, or declare too large a picture, fall back to the initials. The initials
    // stay until the worker is done; only the latest ask counts.
    const int side = static_cast<int>(std::ceil(2 * _size * devicePixelRatioF()));
    PictureDecoder::shared()->decode(_read->bytes(), QSize(side, side), PictureFit::cover, this,
                                     [this, asked](const QImage& image) {
                                       if (asked != _asked) return;
                                       _photo = image;
                                       update();
                                     });
  } else if (_read->state() == ImageRead::State::failed) {
    _photo = QImage();
  }
  update();
}

void PersonAvatar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF circle(0, 0, 2 * _size, 2 * _size);
  if (_photo.isNull()) {
    drawInitials(p, circle, nameOf(_person), _size);
    return;
  }
  QPainterPath clip;
  clip.addEllipse(circle);
  p.setClipPath(clip);
  const QSizeF scaled = QSizeF(_photo.size()).scaled(circle.size(), Qt::KeepAspectRatioByExpanding);
  p.drawImage(QRectF(circle.center() - QPointF(scaled.width() / 2, scaled.height() / 2), scaled), _photo);
}

// ---- GroupAvatar ----

GroupAvatar::GroupAvatar(const QVariantMap& chat, ShellFacts* facts, qreal size, QWidget* parent)
    : QWidget(parent), _size(size), _icon(!chat.contains(QStringLiteral("avatarImageId"))) {
  setFixedSize(sizeHint());
  if (!_icon) {
    auto* person = new PersonAvatar(chat, size, facts, this);
    person->move(0, 0);
  }
}

QSize GroupAvatar::sizeHint() const {
  const int d = int(std::ceil(2 * _size));
  return QSize(d, d);
}

void GroupAvatar::paintEvent(QPaintEvent*) {
  if (!_icon) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const VekoPalette palette = VekoPalette::of(this);
  p.setPen(Qt::NoPen);
  p.setBrush(palette.dark() ? QColor(0x20354B) : QColor(0xE8F3FB));
  const QRectF circle(0, 0, 2 * _size, 2 * _size);
  p.drawEllipse(circle);
  const qreal icon = _size;
  ui::paintGlyph(p, ui::Glyph::groups, QRectF(circle.center() - QPointF(icon / 2, icon / 2), QSizeF(icon, icon)),
                 palette.accent());
}

// ---- OnlineIndicator ----

OnlineIndicator::OnlineIndicator(bool online, QWidget* parent) : QWidget(parent), _online(!online) {
  setFixedSize(sizeHint());
  setOnline(online);
}

void OnlineIndicator::setOnline(bool online) {
  if (online == _online) return;
  _online = online;
  setObjectName(online ? QStringLiteral("presence-online") : QStringLiteral("presence-offline"));
  const QString label = veko::tr(this, online ? QStringLiteral("在线") : QStringLiteral("离线"));
  setToolTip(label);
  setAccessibleName(label);
  update();
}

void OnlineIndicator::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const VekoPalette palette = VekoPalette::of(this);
  p.setBrush(_online ? palette.accent() : palette.mutedText());
  p.drawEllipse(QRectF(7, 0, 8, 8));
}

// ---- PeerOnlineIndicator ----

PeerOnlineIndicator::PeerOnlineIndicator(ShellFacts* facts, const QString& userId, QWidget* parent)
    : QWidget(parent), _facts(facts), _userId(userId), _dot(new OnlineIndicator(false, this)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(_dot);
  if (facts) connect(facts, &ShellFacts::changed, this, &PeerOnlineIndicator::follow);
  follow();
}

void PeerOnlineIndicator::follow() {
  const bool shown = _facts && _facts->presenceEnabled() && _facts->presenceAvailable(_userId);
  _dot->setVisible(shown);
  if (shown) _dot->setOnline(_facts->online(_userId));
  setFixedSize(shown ? _dot->sizeHint() : QSize(0, 0));
}

// ---- QuietEmpty ----

namespace {

class GlyphTile : public QWidget {
 public:
  GlyphTile(ui::Glyph glyph, QWidget* parent) : QWidget(parent), _glyph(glyph) {
    setFixedSize(38 + 2 * 23, 38 + 2 * 23);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor tint = VekoPalette::of(this).accent();
    tint.setAlphaF(0.07);
    p.setPen(Qt::NoPen);
    p.setBrush(tint);
    p.drawRoundedRect(QRectF(rect()), 28, 28);
    ui::paintGlyph(p, _glyph, QRectF(23, 23, 38, 38), VekoPalette::of(this).accent());
  }

 private:
  ui::Glyph _glyph;
};

}  // namespace

QuietEmpty::QuietEmpty(ui::Glyph icon, const QString& title, const QString& text, QWidget* parent) : QWidget(parent) {
  // The block stays centred in the space it gets and scrolls when the window is too short.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  // Nothing in it to act on: the keyboard passes it by, and a page that holds only this leaves it on the
  // frame named after the page rather than on a nameless scroll area.
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;}"));
  scroll->viewport()->setAutoFillBackground(false);
  auto* body = new QWidget(scroll);
  body->setAutoFillBackground(false);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(32, 32, 32, 32);
  column->setSpacing(0);
  column->addStretch(1);
  column->addWidget(new GlyphTile(icon, body), 0, Qt::AlignHCenter);
  column->addSpacing(20);
  // The title may be a chat's name, which its members chose.
  auto* titleLabel = new QLabel(shownName(title), body);
  titleLabel->setObjectName(QStringLiteral("quiet-empty-title"));
  titleLabel->setTextFormat(Qt::PlainText);
  titleLabel->setAlignment(Qt::AlignCenter);
  titleLabel->setWordWrap(true);
  column->addWidget(titleLabel);
  column->addSpacing(10);
  auto* textLabel = new QLabel(body);
  textLabel->setObjectName(QStringLiteral("quiet-empty-text"));
  textLabel->setTextFormat(Qt::RichText);
  textLabel->setAlignment(Qt::AlignCenter);
  textLabel->setWordWrap(true);
  column->addWidget(textLabel);
  column->addStretch(1);
  scroll->setWidget(body);
  outer->addWidget(scroll);
  _title = titleLabel;
  _text = textLabel;
  setText(text);
  restyle();
}

void QuietEmpty::setText(const QString& text) {
  // The label shows markup made from the text; the text itself is kept to be said again in a new language.
  _plainText = text;
  _text->setText(lineSpacedHtml(text, 155));
  _text->setAccessibleName(text);
}

void QuietEmpty::restyle() {
  const VekoPalette palette = VekoPalette::of(this);
  ui::setScaledStyleSheet(_title,
                          QStringLiteral("font-size:22px;font-weight:700;color:%1;").arg(rgbCss(palette.text())));
  _text->setStyleSheet(QStringLiteral("color:%1;").arg(rgbCss(palette.mutedText())));
}

// Colours follow the theme the element ends up under, also when it is built before being placed.
void QuietEmpty::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) restyle();
  // Handed translated texts, it says them again in the new language instead of keeping the old one.
  if (event->type() == QEvent::LanguageChange) {
    _title->setText(retranslate(this, _title->text()));
    setText(retranslate(this, _plainText));
  }
}

// ---- Notice ----

Notice::Notice(const QString& text, bool warning, QWidget* parent)
    : QWidget(parent), _label(new QLabel(this)), _box(nullptr), _warning(warning) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(20, 0, 20, 14);
  auto* box = new QFrame(this);
  auto* inner = new QVBoxLayout(box);
  inner->setContentsMargins(12, 12, 12, 12);
  _label->setParent(box);
  // Markup of its own round words that are escaped.
  _label->setTextFormat(Qt::RichText);
  _label->setWordWrap(true);
  inner->addWidget(_label);
  outer->addWidget(box);
  _box = box;
  box->setObjectName(QStringLiteral("notice-box"));
  restyle();
  setText(text);
}

void Notice::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) restyle();
}

void Notice::restyle() {
  const VekoPalette palette = VekoPalette::of(this);
  QColor background, foreground;
  if (_warning) {
    background = palette.dark() ? QColor(0x3B2A12) : QColor(0xFFF0D9);
    foreground = palette.dark() ? QColor(0xFFD08A) : QColor(0x89622A);
  } else {
    background = palette.dark() ? QColor(0x162535) : QColor(0xF5FAFE);
    foreground = palette.accent();
  }
  _box->setStyleSheet(QStringLiteral("#notice-box{background:%1;border-radius:12px;}").arg(rgbCss(background)));
  ui::setScaledStyleSheet(_label,
                          QStringLiteral("font-size:12px;color:%1;background:transparent;").arg(rgbCss(foreground)));
}

void Notice::setText(const QString& text) {
  _source = text;
  _label->setText(lineSpacedHtml(veko::tr(this, text), 160));
  _label->setAccessibleName(veko::tr(this, text));
}

QString Notice::shownText() const { return _label->accessibleName(); }

// ---- RemotePhoto ----

namespace {

// Draws `image` scaled into the rounded box of `size` (covering it or fitting into it), as a photo shows.
void drawRemotePhotoFramed(QPainter& p, QSize size, const QImage& image, RemotePhoto::Fit fit) {
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  QPainterPath clip;
  clip.addRoundedRect(QRectF(QRect(QPoint(0, 0), size)), 12, 12);
  p.setClipPath(clip);
  const Qt::AspectRatioMode mode =
      fit == RemotePhoto::Fit::cover ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio;
  const QSizeF scaled = QSizeF(image.size()).scaled(QSizeF(size), mode);
  p.drawImage(QRectF(QPointF((size.width() - scaled.width()) / 2, (size.height() - scaled.height()) / 2), scaled),
              image);
}

// The one thread that frames photos: its memory stays one thread's, as pictures come and go by the hundred.
QThreadPool* remotePhotoFraming() {
  static QPointer<QThreadPool> pool;
  if (!pool) {
    pool = new QThreadPool(QCoreApplication::instance());
    pool->setObjectName(QStringLiteral("remote-photo-framing"));
    pool->setMaxThreadCount(1);
    pool->setExpiryTimeout(-1);
  }
  return pool;
}

// The photo as painted at `size` (logical pixels of `ratio`), transparent outside its rounded box.
QImage remotePhotoFramed(const QImage& image, QSize size, qreal ratio, RemotePhoto::Fit fit) {
  QImage framed(size * ratio, QImage::Format_ARGB32_Premultiplied);
  framed.setDevicePixelRatio(ratio);
  framed.fill(Qt::transparent);
  QPainter p(&framed);
  drawRemotePhotoFramed(p, size, image, fit);
  return framed;
}

}  // namespace

RemotePhoto::RemotePhoto(ShellFacts* facts, const QString& imageId, const QString& chatId, int height, Fit fit,
                         std::function<void(const QByteArray&)> onOpen, QWidget* parent)
    : QWidget(parent), _facts(facts), _read(nullptr), _height(height), _fit(fit), _onOpen(std::move(onOpen)) {
  // The account this photo was asked for; a photo never shows or opens under another one.
  if (facts) {
    _backend = facts->backendIdentity();
    _userId = facts->userId();
    _read = facts->image(imageId, chatId);
  }
  if (_read) connect(_read, &ImageRead::changed, this, &RemotePhoto::follow);
  if (facts) connect(facts, &ShellFacts::changed, this, &RemotePhoto::follow);
  // A picture a click opens is opened from the keyboard too; its holder may name it better.
  if (_onOpen) {
    setAccessibleName(veko::tr(this, QStringLiteral("图片")));
    ui::makePressable(this, [this] { open(); });
  }
  follow();
}

void RemotePhoto::open() {
  if (_shown == Shown::image && _read && sameAccount() && _onOpen) _onOpen(_read->bytes());
}

bool RemotePhoto::sameAccount() const {
  return _facts && _facts->backendIdentity() == _backend && _facts->userId() == _userId;
}

void RemotePhoto::follow() {
  if (!_read || !sameAccount()) {
    _shown = Shown::nothing;
    _image = QImage();
    setFixedHeight(0);
    update();
    return;
  }
  switch (_read->state()) {
    case ImageRead::State::pending:
      _shown = Shown::pending;
      setFixedHeight(_height);
      break;
    case ImageRead::State::failed:
      _shown = Shown::failed;
      setFixedHeight(65);
      break;
    case ImageRead::State::loaded:
      // Bytes once found undecodable are not tried again; new bytes of the same read are. Inside a page,
      // until a layout or show gives the photo its size its box is unknown: decoding then would show
      // pixels for a stand-in box and decode again at once. A photo standing alone has its own size.
      if (_image.isNull() && !_decoding && !_refused.isSharedWith(_read->bytes()) &&
          (isWindow() || testAttribute(Qt::WA_Resized)))
        decode();
      if (!_image.isNull()) {
        _shown = Shown::image;
        setFixedHeight(_height);
      } else if (_refused.isSharedWith(_read->bytes())) {
        _shown = Shown::undecodable;
        setFixedHeight(60);
      } else {
        _shown = Shown::pending;
        setFixedHeight(_height);
      }
      break;
  }
  setCursor(_shown == Shown::image ? Qt::PointingHandCursor : Qt::ArrowCursor);
  update();
}

void RemotePhoto::decode() {
  if (!_read) return;
  // Before the first layout the width is not known yet: a box twice the height stands in.
  const QSize box(width() > 0 ? width() : 2 * _height, _height);
  _decodedFor = box * devicePixelRatioF();
  const QByteArray bytes = _read->bytes();
  const int asked = ++_asked;
  _decoding = true;
  // What is shown stays until the new pixels arrive; only the latest ask counts.
  PictureDecoder::shared()->decode(bytes, _decodedFor, _fit == Fit::cover ? PictureFit::cover : PictureFit::contain,
                                   this, [this, asked, bytes](const QImage& image) {
                                     if (asked != _asked) return;
                                     _decoding = false;
                                     _image = image;
                                     _refused = image.isNull() ? bytes : QByteArray();
                                     follow();
                                     frameAhead();
                                   });
}

void RemotePhoto::frameAhead() {
  // Only a photo out of view (a list's row made ahead of need): one in view is painted at once anyway.
  const qreal ratio = devicePixelRatioF();
  if (_image.isNull() || width() <= 0 || !visibleRegion().isEmpty()) return;
  if (_framed.size() == size() * ratio && _framedFrom == _image.cacheKey()) return;
  const QImage image = _image;
  const QSize at = size();
  // The job posts its answer to the framing pool, which waits for its jobs before it goes, and the photo is
  // looked for there: a photo as the answer's address could be deleted (its row scrolled away) while the job
  // runs. A plain job rather than a future's continuation: on a busy machine this Qt's continuations were
  // seen to start on a promise that was already gone, and the program crashed while scrolling.
  QThreadPool* pool = remotePhotoFraming();
  pool->start([pool, self = QPointer<RemotePhoto>(this), image, at, ratio, fit = _fit] {
    const QImage framed = remotePhotoFramed(image, at, ratio, fit);
    QMetaObject::invokeMethod(
        pool,
        [self, framed, image, at, ratio] {
          if (self) self->takeFramed(framed, image, at, ratio);
        },
        Qt::QueuedConnection);
  });
}

void RemotePhoto::takeFramed(const QImage& framed, const QImage& image, QSize at, qreal ratio) {
  // Unless the photo changed meanwhile, or was painted (and so framed) already.
  if (_image.cacheKey() != image.cacheKey() || size() != at || devicePixelRatioF() != ratio) return;
  if (_framed.size() == at * ratio && _framedFrom == image.cacheKey()) return;
  _framed = framed;
  _framedFrom = image.cacheKey();
}

void RemotePhoto::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (!_read || width() <= 0 || _read->state() != ImageRead::State::loaded || !sameAccount()) return;
  if (_image.isNull() && !_decoding) {
    // The first size: the decode held back for it starts now.
    if (!_refused.isSharedWith(_read->bytes())) decode();
    return;
  }
  // A larger box needs more pixels, also while a decode for a smaller one runs; a much smaller one holds
  // fewer.
  const QSize wanted = QSize(width(), _height) * devicePixelRatioF();
  const bool grown = wanted.width() > _decodedFor.width() || wanted.height() > _decodedFor.height();
  const bool shrunk = wanted.width() * 2 < _decodedFor.width();
  if (!grown && !shrunk) {
    frameAhead();
    return;
  }
  decode();
}

void RemotePhoto::paintEvent(QPaintEvent*) {
  if (_shown == Shown::nothing) return;
  QPainter p(this);
  if (_shown == Shown::image) {
    // The picture as shown (scaled, in the middle, its corners rounded) is kept until the size or the pixels
    // change: scaling it through the rounded clip again was most of what a scrolled frame painted.
    const qreal ratio = devicePixelRatioF();
    if (_framed.size() != size() * ratio || _framedFrom != _image.cacheKey()) {
      _framed = QImage(size() * ratio, QImage::Format_ARGB32_Premultiplied);
      _framed.setDevicePixelRatio(ratio);
      _framed.fill(Qt::transparent);
      QPainter framing(&_framed);
      paintPicture(framing);
      _framedFrom = _image.cacheKey();
    }
    p.drawImage(QPointF(0, 0), _framed);
    return;
  }
  _framed = QImage();
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath clip;
  clip.addRoundedRect(QRectF(rect()), 12, 12);
  p.setClipPath(clip);
  const VekoPalette palette = VekoPalette::of(this);
  QFont small = font();
  small.setPixelSize(ui::scaledPx(this, 12));
  switch (_shown) {
    case Shown::pending: {
      const QRectF ring(width() / 2.0 - 9, height() / 2.0 - 9, 18, 18);
      p.setPen(QPen(palette.accent(), 2));
      p.drawArc(ring, 90 * 16, 270 * 16);
      break;
    }
    case Shown::failed:
      p.fillRect(rect(), palette.dark() ? QColor(0x090B0E) : QColor(Qt::white));
      p.setFont(small);
      p.setPen(palette.mutedText());
      p.drawText(rect(), Qt::AlignCenter, veko::tr(this, QStringLiteral("图片暂时无法加载")));
      break;
    case Shown::undecodable:
      p.setFont(small);
      p.setPen(palette.mutedText());
      p.drawText(rect(), Qt::AlignCenter, veko::tr(this, QStringLiteral("无法显示图片")));
      break;
    case Shown::image:
    case Shown::nothing:
      break;
  }
}

void RemotePhoto::paintPicture(QPainter& p) const { drawRemotePhotoFramed(p, size(), _image, _fit); }

void RemotePhoto::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) open();
}

// ---- SharedPostCard ----

SharedPostCard::SharedPostCard(const QVariantMap& message, bool mine, std::function<void()> onOpen, QWidget* parent)
    : QWidget(parent), _hasPost(message.contains(QStringLiteral("sharedPost"))), _onOpen(std::move(onOpen)) {
  const QVariantMap post = message.value(QStringLiteral("sharedPost")).toMap();
  const VekoPalette palette = VekoPalette::of(parent);
  const QColor colour = mine ? palette.onAccent() : palette.text();
  const QString css = rgbCss(colour);
  setMinimumHeight(80);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 8, 0, 8);
  column->setSpacing(0);
  QString title;
  if (_hasPost) {
    // A post without its author map still gets a title, with an empty name.
    const QString author = post.value(QStringLiteral("author")).toMap().value(QStringLiteral("name")).toString();
    title = veko::tr(this, QStringLiteral("{0}的动态"), {isolatedName(author)});
  } else {
    title = veko::tr(this, QStringLiteral("动态已不可查看"));
  }
  _title = new QLabel(title, this);
  // The author's name and the post's words, shown as written, never as markup.
  _title->setTextFormat(Qt::PlainText);
  _title->setStyleSheet(QStringLiteral("font-weight:700;color:%1;").arg(css));
  column->addWidget(_title);
  if (_hasPost) {
    QString body = post.value(QStringLiteral("body")).toString();
    if (body == QStringLiteral("[图片]")) body = veko::tr(this, QStringLiteral("图片动态"));
    auto* bodyLabel = new QLabel(this);
    bodyLabel->setObjectName(QStringLiteral("shared-post-body"));
    bodyLabel->setTextFormat(Qt::PlainText);
    bodyLabel->setWordWrap(true);
    // Three lines show: what three lines of a bubble hold is laid out, whatever the post holds (four
    // hundred letters of emoji laid out forty lines).
    bodyLabel->setText(excerptText(body, 200, 3));
    const QFontMetrics metrics(bodyLabel->font());
    bodyLabel->setMaximumHeight(int(std::ceil(metrics.height() * 1.5 * 3)));
    bodyLabel->setStyleSheet(QStringLiteral("color:%1;").arg(css));
    column->addSpacing(8);
    column->addWidget(bodyLabel);
  }
  column->addSpacing(10);
  auto* footer = new QHBoxLayout();
  footer->setSpacing(6);
  auto* icon = new QLabel(this);
  icon->setPixmap(ui::glyphIcon(ui::Glyph::article, 16, colour).pixmap(16, 16));
  footer->addWidget(icon);
  auto* brand = new QLabel(veko::tr(this, QStringLiteral("VEKO 动态")), this);
  ui::setScaledStyleSheet(brand, QStringLiteral("font-size:11px;color:%1;").arg(css));
  footer->addWidget(brand);
  footer->addStretch(1);
  column->addLayout(footer);
  if (_hasPost) setCursor(Qt::PointingHandCursor);
  // The post a click opens is opened from the keyboard too, read by its title.
  if (_hasPost && _onOpen) {
    setAccessibleName(title);
    ui::makePressable(this, _onOpen);
  }
}

QString SharedPostCard::title() const { return _title->text(); }

void SharedPostCard::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && _hasPost && _onOpen) _onOpen();
}

// ---- VekoMark ----

VekoMark::VekoMark(int size, QWidget* parent) : QWidget(parent) {
  setFixedSize(size, size);
  setAccessibleName(veko::tr(this, QStringLiteral("VEKO 图标")));
}

void VekoMark::paint(QPainter& p, const QRectF& box) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = std::min(box.width(), box.height());
  const QRectF square(box.center() - QPointF(s / 2, s / 2), QSizeF(s, s));
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x168BE0));
  p.drawRoundedRect(square, s * 0.26, s * 0.26);
  QPen pen(Qt::white, s * 0.12, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.drawPolyline(
      QPolygonF({square.topLeft() + QPointF(s * 0.28, s * 0.3), square.topLeft() + QPointF(s * 0.5, s * 0.72),
                 square.topLeft() + QPointF(s * 0.72, s * 0.3)}));
  p.restore();
}

void VekoMark::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paint(p, QRectF(rect()));
}

}  // namespace veko

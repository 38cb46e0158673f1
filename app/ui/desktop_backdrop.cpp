#include "app/ui/desktop_backdrop.h"

#include <QBuffer>
#include <QEvent>
#include <QImageReader>
#include <QPaintEvent>
#include <QPainter>
#include <cmath>

#include "app/core/base/picture_bytes.h"
#include "app/core/services/appearance.h"
#include "app/ui/appearance_scope.h"
#include "app/ui/kit/motion.h"
#include "app/ui/kit/theme.h"
#include "app/ui/picture_decoder.h"
#include "app/ui/shell_facts.h"

namespace veko {
namespace {

// A picture far taller than wide would grow without bound at a fixed width; such a picture shows nothing.
constexpr int kMaxDecodedHeight = 4 * DesktopAppBackdrop::kDecodeWidth;

// The part of `picture` that covers `target` (centred, aspect kept).
QRectF coverSource(const QSize& picture, const QSizeF& target) {
  const double scale = std::max(target.width() / picture.width(), target.height() / picture.height());
  const QSizeF source(target.width() / scale, target.height() / scale);
  return QRectF(QPointF((picture.width() - source.width()) / 2, (picture.height() - source.height()) / 2), source);
}

// `image` in the format drawn fastest.
QImage paintable(const QImage& image) {
  if (image.isNull()) return {};
  return image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
}

}  // namespace

DesktopAppBackdrop::DesktopAppBackdrop(AppearancePreferences* store, ShellFacts* facts, QWidget* child, QWidget* parent)
    : QWidget(parent), _given(store), _facts(facts), _child(child) {
  setObjectName(QStringLiteral("desktop-app-backdrop"));
  // The picture is decoration: the child takes every input and carries every name.
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_OpaquePaintEvent);
  if (_child) {
    _child->setParent(this);
    _child->setGeometry(rect());
  }
  if (_facts) connect(_facts, &ShellFacts::changed, this, &DesktopAppBackdrop::refresh);
  connect(ui::Motion::instance(), &ui::Motion::highContrastChanged, this, &DesktopAppBackdrop::refresh);
  attachStore();
}

QImage DesktopAppBackdrop::decodeAtWidth(const QByteArray& bytes, int width, bool others) {
  if (bytes.isEmpty() || width <= 0) return {};
  // The profile's background comes from the server: never a vector picture (which could draw a file of
  // this computer), nor one costing far more than its size, read by the shared rule for pictures.
  const QByteArray format = pictureFormat(bytes);
  if (format.isEmpty() || !pictureWorkBounded(bytes, format)) return {};
  QBuffer buffer;
  buffer.setData(pictureReadableBytes(bytes));
  if (!buffer.open(QIODevice::ReadOnly)) return {};
  QImageReader reader(&buffer, format);
  reader.setAutoDetectImageFormat(false);
  const QSize size = reader.size();
  if (!size.isValid() || size.isEmpty()) return {};
  if (others) {
    // A JPEG declaring more than its bytes carry is read no larger than they carry (its reader decodes
    // smaller as it reads), and drawn larger.
    const QSize most = pictureReadSize(bytes, format, size);
    if (most.isEmpty()) return {};
    if (most != size) width = std::min(width, most.width());
  }
  const int height = int(std::lround(double(size.height()) * width / size.width()));
  if (height < 1 || height > kMaxDecodedHeight) return {};
  reader.setScaledSize(QSize(width, height));
  return paintable(reader.read());
}

AppearancePreferences* DesktopAppBackdrop::store() const { return _store; }

QColor DesktopAppBackdrop::pageColour() const {
  return ui::VekoPalette::of(this).dark() ? QColor(0x090B0E) : QColor(Qt::white);
}

bool DesktopAppBackdrop::showsPicture() const { return !_picture.isNull() && !ui::Motion::highContrast(); }

void DesktopAppBackdrop::attachStore() {
  AppearancePreferences* store = AppearanceScope::maybeOf(this);
  if (!store) store = _given;
  if (store != _store || !_storeConnection) {
    disconnect(_storeConnection);
    _store = store;
    if (store) _storeConnection = connect(store, &AppearancePreferences::changed, this, &DesktopAppBackdrop::refresh);
  }
  refresh();
}

void DesktopAppBackdrop::followFallback() {
  // The profile background stands in only while the user never chose (a stored "none" or id disables it).
  QString imageId;
  if (_store && !_store->wallpaperId() && _facts) {
    const QVariant id = _facts->user().value(QStringLiteral("profileBackgroundImageId"));
    if (id.typeId() == QMetaType::QString) imageId = id.toString();
  }
  const QString key =
      imageId.isEmpty() || !_facts ? QString() : _facts->serverUrl() + u':' + _facts->userId() + u':' + imageId;
  if (key == _fallbackKey) return;
  _fallbackKey = key;
  disconnect(_readConnection);
  _fallbackRead = nullptr;
  _picture = QImage();
  _decodedData = nullptr;
  _decodedSize = -1;
  if (key.isEmpty()) return;
  ImageRead* read = _facts->image(imageId);
  if (!read) return;
  _fallbackRead = read;
  auto take = [this, key] {
    if (!_fallbackRead || _fallbackRead->state() != ImageRead::State::loaded) return;
    // Read by the shared decoder, off the window's thread, as others' pictures are: bytes that pay for tens
    // of millions of pixels are a reader's half second, which the window would stand still for.
    PictureDecoder::shared()->decode(_fallbackRead->bytes(), QSize(kDecodeWidth, kMaxDecodedHeight),
                                     PictureFit::contain, this, [this, key](const QImage& image) {
                                       // Another account's, or a chosen picture, took over meanwhile.
                                       if (key != _fallbackKey) return;
                                       _picture = paintable(image);
                                       repaintIfChanged();
                                     });
  };
  _readConnection = connect(read, &ImageRead::changed, this, take);
  take();
}

void DesktopAppBackdrop::refresh() {
  const std::optional<QByteArray> bytes = _store ? _store->wallpaperBytes() : std::nullopt;
  if (bytes) {
    if (!_fallbackKey.isEmpty()) {
      _fallbackKey.clear();
      disconnect(_readConnection);
      _fallbackRead = nullptr;
      _decodedData = nullptr;
    }
    // Implicitly shared copies keep their data pointer: the same picture is not decoded twice.
    if (bytes->constData() != _decodedData || bytes->size() != _decodedSize) {
      _picture = decodeAtWidth(*bytes);
      _decodedData = bytes->constData();
      _decodedSize = bytes->size();
    }
  } else {
    if (_decodedData && _fallbackKey.isEmpty()) {
      _picture = QImage();
      _decodedData = nullptr;
      _decodedSize = -1;
    }
    followFallback();
  }
  repaintIfChanged();
}

// What the cached picture was made from; the session's many unrelated changes leave it alone.
QString DesktopAppBackdrop::paintedState() const {
  const bool picture = showsPicture();
  return QStringLiteral("%1|%2|%3|%4")
      .arg(picture ? _picture.cacheKey() : 0)
      .arg(picture && _store ? _store->wallpaperDim() : -1.0)
      .arg(pageColour().name())
      .arg(picture);
}

void DesktopAppBackdrop::repaintIfChanged() {
  if (paintedState() == _paintedState) return;
  _cacheValid = false;
  update();
}

void DesktopAppBackdrop::resizeEvent(QResizeEvent*) {
  if (_child) _child->setGeometry(rect());
  _cacheValid = false;
}

void DesktopAppBackdrop::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) repaintIfChanged();
}

bool DesktopAppBackdrop::event(QEvent* event) {
  // Placed under another scope (the shell is built before the root adopts it): follow that store.
  if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show) attachStore();
  return QWidget::event(event);
}

void DesktopAppBackdrop::paintEvent(QPaintEvent* event) {
  if (width() <= 0 || height() <= 0) return;
  const qreal dpr = devicePixelRatioF();
  if (!_cacheValid || _cache.size() != size() * dpr) {
    _cache = QPixmap(size() * dpr);
    _cache.setDevicePixelRatio(dpr);
    const QColor page = pageColour();
    QPainter p(&_cache);
    p.fillRect(QRectF(rect()), page);
    if (showsPicture()) {
      p.setRenderHint(QPainter::SmoothPixmapTransform);
      p.drawImage(QRectF(rect()), _picture, coverSource(_picture.size(), QSizeF(size())));
      QColor dim = page;
      dim.setAlphaF(float(_store ? _store->wallpaperDim() : AppearancePreferences::kDefaultDim));
      p.fillRect(QRectF(rect()), dim);
    }
    _cacheValid = true;
    _paintedState = paintedState();
  }
  QPainter p(this);
  const QRect r = event->rect();
  p.drawPixmap(r, _cache, QRect(r.topLeft() * dpr, r.size() * dpr));
}

}  // namespace veko

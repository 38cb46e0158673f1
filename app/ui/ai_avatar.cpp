#include "app/ui/ai_avatar.h"

#include "app/core/ai/ai_provider_store.h"
#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/theme.h"
#include "app/ui/picture_decoder.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <cmath>
#include <functional>

namespace veko {

const QStringList& AiAvatar::builtInVendors() {
  static const QStringList vendors = {"deepseek", "openai", "moonshot",    "dashscope", "openrouter",
                                      "groq",     "xai",    "siliconflow", "zhipu"};
  return vendors;
}

AiAvatar::AiAvatar(Session* session, QString providerId, QString vendor, qreal radius, QWidget* parent)
    : QWidget(parent),
      _session(session),
      _providerId(std::move(providerId)),
      _requestedVendor(std::move(vendor)),
      _radius(radius) {
  setFixedSize(sizeHint());
  if (_session) connect(_session, &Session::changed, this, &AiAvatar::refresh);
  refresh();
}

QSize AiAvatar::sizeHint() const {
  const int side = qRound(_radius * 2);
  return {side, side};
}

void AiAvatar::refresh() {
  std::optional<AiProvider> chosen;
  if (_session) {
    for (const AiProvider& p : _session->aiProviders()->providers()) {
      if (!_providerId.isEmpty() ? p.id == _providerId : !_requestedVendor.isEmpty() && p.vendor == _requestedVendor) {
        chosen = p;
        break;
      }
    }
    if (_providerId.isEmpty() && _requestedVendor.isEmpty()) chosen = _session->aiProviders()->active();
  }
  const QString vendor = !_requestedVendor.isEmpty()
                             ? _requestedVendor
                             : (chosen && !chosen->vendor.isEmpty() ? chosen->vendor : "custom");
  if (vendor != _vendor) {
    _vendor = vendor;
    _base =
        builtInVendors().contains(vendor) ? QImage(QStringLiteral(":/veko/assets/ai/%1.png").arg(vendor)) : QImage();
  }
  _label = chosen && !chosen->label.isEmpty() ? chosen->label : _vendor;
  // The provider's name came from the server: set apart from the words around it.
  setAccessibleName(veko::tr(this, QStringLiteral("{0}的头像"), {isolatedName(_label)}));

  QString imageId;
  QString scope;
  if (chosen && _session && _session->backend()) {
    scope = _session->aiAvatarScope();
    imageId = chosen->avatars.value(scope);
  }
  if (imageId.isEmpty()) {
    _customKey.clear();
    _custom = QImage();
  } else {
    const QString key = scope + QLatin1Char(':') + imageId;
    if (key != _customKey) {
      _customKey = key;
      load(key, imageId);
    }
  }
  update();
}

namespace {

// Parameters, not captures: the coroutine outlives the call that starts it.
QCoro::Task<void> readPicture(QPointer<AiAvatar> self, QPointer<Session> session, QString imageId, QSize box,
                              std::function<void(AiAvatar*, QImage)> done) {
  QByteArray bytes;
  try {
    if (!session) co_return;
    auto reading = session->image(imageId);
    bytes = co_await reading;
  } catch (...) {
    bytes.clear();
  }
  if (!self) co_return;
  if (bytes.isEmpty()) {
    done(self, QImage());
    co_return;
  }
  // Another account's picture: its size is checked before it is decoded, off the UI thread.
  AiAvatar* avatar = self;
  PictureDecoder::shared()->decode(bytes, box, PictureFit::cover, avatar,
                                   [avatar, done](const QImage& image) { done(avatar, image); });
}

}  // namespace

void AiAvatar::load(const QString& key, const QString& imageId) {
  const int side = int(std::ceil(2 * _radius * devicePixelRatioF()));
  spawn(readPicture(this, _session, imageId, QSize(side, side),
                    [key](AiAvatar* avatar, QImage decoded) {
                      if (avatar->_customKey != key) return;
                      // Until a picture can be shown the vendor's picture stands in.
                      avatar->_custom = decoded;
                      avatar->update();
                    }),
        this);
}

void AiAvatar::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) setAccessibleName(veko::tr(this, QStringLiteral("{0}的头像"), {_label}));
}

void AiAvatar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF box(0, 0, _radius * 2, _radius * 2);
  QPainterPath circle;
  circle.addEllipse(box);
  painter.setClipPath(circle);
  const QImage& picture = !_custom.isNull() ? _custom : _base;
  if (!picture.isNull()) {
    // Fit to cover: the shorter side fills the circle, the longer one is cropped in the middle.
    const QSizeF scaled = QSizeF(picture.size()).scaled(box.size(), Qt::KeepAspectRatioByExpanding);
    const QRectF target(box.center().x() - scaled.width() / 2, box.center().y() - scaled.height() / 2, scaled.width(),
                        scaled.height());
    painter.drawImage(target, picture);
    return;
  }
  const bool dark = ui::VekoPalette::of(this).dark();
  painter.fillRect(box, dark ? QColor(0x2A, 0x33, 0x44) : QColor(0xE3, 0xEE, 0xFF));
  const QColor accent = dark ? QColor(0x8A, 0xB4, 0xFF) : QColor(0x2F, 0x6B, 0xEB);
  const QRectF icon(box.center().x() - _radius / 2, box.center().y() - _radius / 2, _radius, _radius);
  ui::paintGlyph(painter, ui::Glyph::sparkles, icon, accent);
}

}  // namespace veko

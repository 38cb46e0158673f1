#include "app/ui/social_notification_button.h"

#include <QEvent>
#include <QPainter>

#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/core/session/social_inbox.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/theme.h"
#include "app/ui/spoken.h"

namespace veko {

SocialNotificationButton::SocialNotificationButton(Session* session, std::function<void()> open, QWidget* parent)
    : QToolButton(parent), _session(session) {
  setObjectName(QStringLiteral("social-notifications-button"));
  setAutoRaise(true);
  setIconSize(QSize(24, 24));
  setCursor(Qt::PointingHandCursor);
  if (open) connect(this, &QToolButton::clicked, this, [open] { open(); });
  if (_session) connect(&_session->socialInbox(), &SocialInbox::changed, this, [this] { follow(); });
  restyle();
  follow();
}

void SocialNotificationButton::follow() {
  _total = _session ? _session->socialInbox().total() : 0;
  restyle();
  update();
}

void SocialNotificationButton::restyle() {
  setIcon(ui::glyphIcon(ui::Glyph::bell, 24, ui::VekoPalette::of(this).text(), 1.8, ui::GlyphDensity::doubleOnly));
  setToolTip(veko::tr(this, QStringLiteral("通知管理")));
  // The count is part of what a screen reader says.
  setAccessibleName(_total > 0 ? toolTip() + spokenComma(this) + QString::number(_total) : toolTip());
}

void SocialNotificationButton::changeEvent(QEvent* event) {
  QToolButton::changeEvent(event);
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) restyle();
}

void SocialNotificationButton::paintEvent(QPaintEvent* event) {
  QToolButton::paintEvent(event);
  if (_total <= 0) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QFont f = font();
  f.setPixelSize(10);
  f.setBold(true);
  p.setFont(f);
  const QString text = _total > 99 ? QStringLiteral("99+") : QString::number(_total);
  const int w = std::max(16, QFontMetrics(f).horizontalAdvance(text) + 8);
  const QRectF badge(width() / 2.0 + 2, 6, w, 16);
  p.setPen(Qt::NoPen);
  p.setBrush(ui::VekoPalette::of(this).error());
  p.drawRoundedRect(badge, 8, 8);
  p.setPen(Qt::white);
  p.drawText(badge, Qt::AlignCenter, text);
}

}  // namespace veko

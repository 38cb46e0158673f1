#include "app/ui/group_identity_badge.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>

#include "app/core/services/translation.h"

namespace veko {

GroupIdentityBadge::GroupIdentityBadge(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("group-identity-badge"));
  setFixedSize(kSize, kSize);
  label();
}

void GroupIdentityBadge::label() {
  const QString text = veko::tr(this, QStringLiteral("高级群组＋账号"));
  setToolTip(text);
  setAccessibleName(text);
}

void GroupIdentityBadge::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) label();
}

void GroupIdentityBadge::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x1D, 0x9B, 0xF0));
  p.drawEllipse(QRectF(0, 0, kSize, kSize));
  QPainterPath check;
  check.moveTo(kSize * 0.28, kSize * 0.52);
  check.lineTo(kSize * 0.44, kSize * 0.68);
  check.lineTo(kSize * 0.74, kSize * 0.36);
  p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawPath(check);
}

}  // namespace veko

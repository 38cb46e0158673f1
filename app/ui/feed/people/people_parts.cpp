#include "app/ui/feed/people/people_parts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/services/translation.h"
#include "app/ui/display_elements.h"
#include "app/ui/kit/progress_ring.h"
#include "app/ui/kit/theme.h"
#include "app/ui/page_parts.h"

namespace veko {

QIcon peopleIcon(PeopleIcon icon, int size, const QColor& colour) {
  QPixmap pixmap(size * 2, size * 2);
  pixmap.setDevicePixelRatio(2);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 24.0, size / 24.0);
  QPen pen(colour, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  switch (icon) {
    case PeopleIcon::flag: {
      p.drawLine(QPointF(5, 3), QPointF(5, 21));
      QPainterPath cloth;
      cloth.moveTo(5, 4);
      cloth.lineTo(18, 4);
      cloth.lineTo(15, 8.5);
      cloth.lineTo(18, 13);
      cloth.lineTo(5, 13);
      p.drawPath(cloth);
      break;
    }
    case PeopleIcon::block:
      p.drawEllipse(QPointF(12, 12), 9, 9);
      p.drawLine(QPointF(5.6, 5.6), QPointF(18.4, 18.4));
      break;
    case PeopleIcon::chatBubble: {
      QPainterPath bubble;
      bubble.addRoundedRect(QRectF(3, 4, 18, 13), 3, 3);
      p.drawPath(bubble);
      p.drawLine(QPointF(8, 17), QPointF(6, 21));
      p.drawLine(QPointF(6, 21), QPointF(12, 17));
      break;
    }
    case PeopleIcon::search:
      p.drawEllipse(QPointF(10, 10), 6, 6);
      p.drawLine(QPointF(14.5, 14.5), QPointF(20, 20));
      break;
    case PeopleIcon::close:
      p.drawLine(QPointF(6, 6), QPointF(18, 18));
      p.drawLine(QPointF(18, 6), QPointF(6, 18));
      break;
    case PeopleIcon::bookmarkRemove: {
      QPainterPath mark;
      mark.moveTo(6, 3);
      mark.lineTo(15, 3);
      mark.lineTo(15, 21);
      mark.lineTo(10.5, 17);
      mark.lineTo(6, 21);
      mark.closeSubpath();
      p.drawPath(mark);
      p.drawLine(QPointF(17, 7), QPointF(22, 7));
      break;
    }
    case PeopleIcon::noteAdd: {
      QPainterPath note;
      note.moveTo(6, 3);
      note.lineTo(14, 3);
      note.lineTo(19, 8);
      note.lineTo(19, 21);
      note.lineTo(6, 21);
      note.closeSubpath();
      p.drawPath(note);
      p.drawLine(QPointF(12.5, 11), QPointF(12.5, 17));
      p.drawLine(QPointF(9.5, 14), QPointF(15.5, 14));
      break;
    }
    case PeopleIcon::reset:
      p.drawArc(QRectF(4, 4, 16, 16), 90 * 16, 300 * 16);
      p.drawLine(QPointF(12, 4), QPointF(8.5, 1.5));
      p.drawLine(QPointF(12, 4), QPointF(8.5, 6.5));
      break;
  }
  return QIcon(pixmap);
}

QToolButton* peopleIconButton(const QIcon& icon, const QString& tooltip, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setIcon(icon);
  button->setIconSize(QSize(22, 22));
  button->setToolTip(tooltip);
  button->setAccessibleName(tooltip);
  button->setAutoRaise(true);
  button->setCursor(Qt::PointingHandCursor);
  button->setFocusPolicy(Qt::StrongFocus);
  return button;
}

QLabel* peopleLabel(const QString& text, int pointSize, int weight, bool muted, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  QString css = QStringLiteral("font-size:%1px;font-weight:%2;").arg(pointSize).arg(weight);
  if (muted) css += QStringLiteral("color:%1;").arg(ui::VekoPalette::of(parent).mutedText().name(QColor::HexArgb));
  label->setStyleSheet(css);
  return label;
}

QWidget* progressRow(QWidget* parent) {
  auto* box = new QWidget(parent);
  box->setObjectName(QStringLiteral("people-progress"));
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(0, 24, 0, 24);
  row->addStretch(1);
  row->addWidget(new ui::ProgressRing(32, box));
  row->addStretch(1);
  return box;
}

QWidget* emptyStateRow(ui::Glyph icon, const QString& title, const QString& text, const QString& key, QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 24, 0, 24);
  auto* empty = new QuietEmpty(icon, title, text, box);
  empty->setObjectName(key);
  column->addWidget(empty, 0, Qt::AlignCenter);
  return box;
}

QWidget* retryNotice(const QString& text, std::function<void()> retry, QWidget* parent) {
  auto* box = new QWidget(parent);
  box->setObjectName(QStringLiteral("people-error"));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* notice = new Notice(text, /*warning=*/true, box);
  notice->setObjectName(QStringLiteral("people-error-notice"));
  column->addWidget(notice);
  auto* again = new QPushButton(veko::tr(box, QStringLiteral("重试")), box);
  again->setObjectName(QStringLiteral("people-retry"));
  again->setProperty("variant", "text");
  again->setCursor(Qt::PointingHandCursor);
  QObject::connect(again, &QPushButton::clicked, box, [retry] {
    if (retry) retry();
  });
  auto* row = new QHBoxLayout();
  row->setContentsMargins(20, 0, 20, 8);
  row->addWidget(again);
  row->addStretch(1);
  column->addLayout(row);
  return box;
}

void paintPeoplePage(QWidget* page) { paintDetailsBackground(page); }

}  // namespace veko

#include "app/ui/drawn_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include "app/ui/kit/theme.h"

namespace veko {
namespace {

QPixmap renderIcon(int size, const QColor& colour, void (*paint)(QPainter&, const QRectF&, const QColor&)) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  paint(painter, QRectF(0, 0, size, size), colour);
  return pixmap;
}

}  // namespace

FeatherComposeIcon::FeatherComposeIcon(qreal size, QWidget* parent) : QWidget(parent), _size(size) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFixedSize(sizeHint());
}

QSize FeatherComposeIcon::sizeHint() const { return QSizeF(_size, _size).toSize(); }

void FeatherComposeIcon::setColor(std::optional<QColor> colour) {
  if (colour == _colour) return;
  _colour = colour;
  update();
}

QColor FeatherComposeIcon::effectiveColor() const {
  if (_colour) return *_colour;
  return ui::buildVekoTheme(ui::VekoPalette::of(this).dark()).onPrimary;
}

void FeatherComposeIcon::paint(QPainter& painter, const QRectF& box, const QColor& colour) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(box.topLeft());
  painter.scale(box.width() / 32.0, box.height() / 32.0);
  QPainterPath vane;
  vane.setFillRule(Qt::OddEvenFill);  // the second contour cuts the vane's slit out of the first
  vane.moveTo(9.1, 24.1);
  vane.cubicTo(9.4, 16.9, 12.3, 10.2, 17.3, 6.5);
  vane.cubicTo(20.4, 4.2, 24, 3.4, 27.4, 4.1);
  vane.cubicTo(27.8, 5.5, 26.9, 7, 25.5, 8.1);
  vane.lineTo(20, 10.4);
  vane.lineTo(25, 9.7);
  vane.cubicTo(24.6, 11.2, 23.6, 12.5, 22.1, 13.6);
  vane.lineTo(17.3, 15.2);
  vane.lineTo(21.1, 14.6);
  vane.cubicTo(20.2, 16.3, 18.8, 17.9, 16.8, 19.1);
  vane.lineTo(14, 20);
  vane.lineTo(16.2, 19.8);
  vane.cubicTo(13.9, 22.2, 11.6, 23.6, 9.1, 24.1);
  vane.closeSubpath();
  vane.moveTo(10, 22.9);
  vane.cubicTo(12.5, 15, 17.6, 9.4, 23.7, 6.6);
  vane.cubicTo(17.9, 10.2, 13.4, 16, 10.8, 23);
  vane.closeSubpath();
  painter.fillPath(vane, colour);
  QPainterPath quill;
  quill.moveTo(5.3, 28.1);
  quill.cubicTo(8, 18.4, 13.7, 10.8, 21.5, 6.9);
  QPen pen(colour, 1.6);
  pen.setCapStyle(Qt::RoundCap);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(quill);
  painter.restore();
}

QIcon FeatherComposeIcon::icon(int size, const QColor& colour) {
  return QIcon(renderIcon(size, colour, &FeatherComposeIcon::paint));
}

void FeatherComposeIcon::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paint(painter, rect(), effectiveColor());
}

PaperPlaneSendIcon::PaperPlaneSendIcon(qreal size, QWidget* parent) : QWidget(parent), _size(size) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFixedSize(sizeHint());
}

QSize PaperPlaneSendIcon::sizeHint() const { return QSizeF(_size, _size).toSize(); }

void PaperPlaneSendIcon::setColor(std::optional<QColor> colour) {
  if (colour == _colour) return;
  _colour = colour;
  update();
}

QColor PaperPlaneSendIcon::effectiveColor() const { return _colour.value_or(QColor(Qt::white)); }

void PaperPlaneSendIcon::paint(QPainter& painter, const QRectF& box, const QColor& colour) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(box.topLeft());
  painter.scale(box.width() / 24.0, box.height() / 24.0);
  QPainterPath plane;
  plane.setFillRule(Qt::WindingFill);
  plane.moveTo(3, 10.8);
  plane.lineTo(20.1, 4.1);
  plane.cubicTo(21.4, 3.6, 22, 4.3, 21.7, 5.6);
  plane.lineTo(18.9, 19.7);
  plane.cubicTo(18.7, 21, 17.9, 21.3, 16.8, 20.5);
  plane.lineTo(12.1, 17);
  plane.cubicTo(11.3, 16.4, 11.4, 16, 12, 15.4);
  plane.lineTo(17.9, 9.8);
  plane.cubicTo(18.4, 9.3, 18.5, 8.9, 18.2, 8.8);
  plane.cubicTo(18, 8.7, 17.7, 8.8, 17.3, 9);
  plane.lineTo(9.2, 14.2);
  plane.cubicTo(8.6, 14.6, 8.1, 14.6, 7.4, 14.4);
  plane.lineTo(3.1, 13.1);
  plane.cubicTo(1.5, 12.6, 1.7, 11.3, 3, 10.8);
  plane.closeSubpath();
  painter.fillPath(plane, colour);
  painter.restore();
}

QIcon PaperPlaneSendIcon::icon(int size, const QColor& colour) {
  return QIcon(renderIcon(size, colour, &PaperPlaneSendIcon::paint));
}

void PaperPlaneSendIcon::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paint(painter, rect(), effectiveColor());
}

}  // namespace veko

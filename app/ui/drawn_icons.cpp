/*
 * Two small widgets that each draw one glyph in a square of fixed size. Painting runs from
 * paintEvent through the static paint, which any painter can use too, with effectiveColor choosing
 * between the colour that was set and a fallback. The static icon functions give the same glyphs
 * as a QIcon and need no widget.
 */
#include "app/ui/drawn_icons.h"

#include <QPainter>

#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/theme.h"

namespace veko {
// Mouse events pass through to the widget beneath, so an icon laid over a button doesn't swallow
// its clicks.
FeatherComposeIcon::FeatherComposeIcon(qreal size, QWidget* parent) : QWidget(parent), _size(size) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFixedSize(sizeHint());
}

// Rounds to whole pixels: a size of 19.6 gives a 20 by 20 widget.
QSize FeatherComposeIcon::sizeHint() const { return QSizeF(_size, _size).toSize(); }

void FeatherComposeIcon::setColor(std::optional<QColor> colour) {
  if (colour == _colour) return;
  _colour = colour;
  update();
}

// The theme is looked up at each paint, so an unset colour follows a switch between light and dark
// at the next repaint.
QColor FeatherComposeIcon::effectiveColor() const {
  if (_colour) return *_colour;
  return ui::buildVekoTheme(ui::VekoPalette::of(this).dark()).onPrimary;
}

void FeatherComposeIcon::paint(QPainter& painter, const QRectF& box, const QColor& colour) {
  ui::paintGlyph(painter, ui::Glyph::feather, box, colour, 2.0, ui::GlyphFit::stretched);
}

QIcon FeatherComposeIcon::icon(int size, const QColor& colour) {
  return ui::glyphIcon(ui::Glyph::feather, size, colour, 2.0, ui::GlyphDensity::singleOnly);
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
  ui::paintGlyph(painter, ui::Glyph::paperPlane, box, colour, 2.0, ui::GlyphFit::stretched);
}

QIcon PaperPlaneSendIcon::icon(int size, const QColor& colour) {
  return ui::glyphIcon(ui::Glyph::paperPlane, size, colour, 2.0, ui::GlyphDensity::singleOnly);
}

void PaperPlaneSendIcon::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paint(painter, rect(), effectiveColor());
}

}  // namespace veko

#include "app/ui/chat_bubble.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextDocument>
#include <QTextOption>
#include <QTimer>
#include <algorithm>

#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/theme.h"

namespace veko {

namespace {
constexpr int kPadX = 13;
constexpr int kPadY = 11;
constexpr int kRadius = 10;
constexpr int kLongPressMs = 500;

// A message with actions reads as an item of the history whose menu a screen reader can open; one without
// reads as the plain container it is.
class BubbleAccessible : public QAccessibleWidget {
 public:
  explicit BubbleAccessible(TailedBubble* bubble) : QAccessibleWidget(bubble, QAccessible::ListItem) {}
  QAccessible::Role role() const override { return bubble()->hasMenu() ? QAccessible::ListItem : QAccessible::Client; }
  QStringList actionNames() const override {
    QStringList names = QAccessibleWidget::actionNames();
    if (bubble()->hasMenu()) names.prepend(showMenuAction());
    return names;
  }
  void doAction(const QString& action) override {
    if (action == showMenuAction() && bubble()->hasMenu()) {
      bubble()->openMenu();
      return;
    }
    QAccessibleWidget::doAction(action);
  }

 private:
  TailedBubble* bubble() const { return static_cast<TailedBubble*>(widget()); }
};

QAccessibleInterface* bubbleAccessibleFactory(const QString& className, QObject* object) {
  if (className != QLatin1String("veko::TailedBubble")) return nullptr;
  auto* bubble = qobject_cast<TailedBubble*>(object);
  return bubble ? new BubbleAccessible(bubble) : nullptr;
}

}  // namespace

void BubbleTail::paint(QPainter& p, const QRectF& box) const {
  const qreal w = box.width();
  const qreal h = box.height();
  QPainterPath path;
  if (_mine) {
    path.moveTo(box.left(), box.top());
    path.lineTo(box.left() + w, box.top() + h / 2);
    path.lineTo(box.left(), box.top() + h);
  } else {
    path.moveTo(box.left() + w, box.top());
    path.lineTo(box.left(), box.top() + h / 2);
    path.lineTo(box.left() + w, box.top() + h);
  }
  path.closeSubpath();
  p.fillPath(path, _colour);
}

TailedBubble::TailedBubble(bool mine, QWidget* child, std::function<void()> onLongPress, QWidget* parent)
    : QWidget(parent),
      _mine(mine),
      _child(child),
      _onLongPress(std::move(onLongPress)),
      _press(new QTimer(this)),
      _tail(mine, QColor()) {
  setObjectName(mine ? QStringLiteral("bubble-mine") : QStringLiteral("bubble-other"));
  [[maybe_unused]] static const bool readable = [] {
    QAccessible::installFactory(&bubbleAccessibleFactory);
    return true;
  }();
  // A message's actions are no mouse-only matter: the message is a Tab stop of the history, ringed while
  // it has the keyboard, and Shift+F10 or the Menu key open its actions as a right-click does.
  if (_onLongPress) {
    setFocusPolicy(Qt::TabFocus);
    ui::ringWhileFocused(this);
  }
  _child->setParent(this);
  _press->setSingleShot(true);
  _press->setInterval(kLongPressMs);
  connect(_press, &QTimer::timeout, this, [this] {
    if (_onLongPress) _onLongPress();
  });
  restyle();
}

QColor TailedBubble::fill() const {
  const ui::VekoPalette palette = ui::VekoPalette::of(this);
  if (_mine) return palette.accent();
  return palette.dark() ? ui::buildVekoTheme(true).surfaceHighest : QColor(Qt::white);
}

void TailedBubble::restyle() {
  const BubbleTail next(_mine, fill());
  if (next.shouldRepaint(_tail)) {
    _tail = next;
    ++_tailPaints;
  }
  // Own messages carry the accent's own text colour (white in light, near-black in dark).
  QPalette pal = _child->palette();
  const ui::VekoPalette palette = ui::VekoPalette::of(this);
  const QColor text = _mine ? palette.onAccent() : palette.text();
  pal.setColor(QPalette::WindowText, text);
  pal.setColor(QPalette::Text, text);
  pal.setColor(QPalette::ButtonText, text);
  _child->setPalette(pal);
  update();
}

void TailedBubble::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) restyle();
}

QRect TailedBubble::box() const {
  return _mine ? QRect(0, 0, width() - kTailOutside, height())
               : QRect(kTailOutside, 0, width() - kTailOutside, height());
}

int TailedBubble::naturalWidth(const QWidget* widget, int maxWidth) {
  if (!widget || widget->isHidden()) return 0;
  // Polished first: a label whose format nobody chose then reads plain (the kit's rule) before any of it is
  // measured, so no measure here, nor Qt's own, ever reads its words as markup.
  widget->ensurePolished();
  if (const auto* label = qobject_cast<const QLabel*>(widget)) {
    if (!label->wordWrap()) return std::min(maxWidth, label->sizeHint().width());
    // Rich labels may carry their plain text, which spares parsing the markup again. A label that reads its
    // text plain (a file's name, say) is measured as it is shown: its text is never parsed as markup here.
    // Only a label told to read markup does: one whose format nobody chose reads plain once polished, and
    // measuring it earlier must not read its words as markup (which opens the files markup names).
    QString text = label->property("plainText").isValid() ? label->property("plainText").toString() : label->text();
    if (!label->property("plainText").isValid() && label->textFormat() == Qt::RichText) {
      QTextDocument doc;
      doc.setDefaultFont(label->font());
      doc.setHtml(text);
      text = doc.toPlainText();
    }
    // A tab lays out to the next stop, as the label shows it: a label's own stops, or a document's for one
    // that reads markup.
    const int stops = label->textFormat() == Qt::RichText ? int(QTextOption().tabStopDistance()) : 0;
    const QRect bound = label->fontMetrics().boundingRect(QRect(0, 0, maxWidth, 1 << 20),
                                                          Qt::TextWordWrap | Qt::TextExpandTabs, text, stops);
    const QMargins m = label->contentsMargins();
    return std::min(maxWidth, bound.width() + m.left() + m.right() + 2);
  }
  if (const QLayout* layout = widget->layout()) {
    const QMargins m = layout->contentsMargins();
    int widest = 0;
    for (int i = 0; i < layout->count(); ++i) {
      QLayoutItem* item = layout->itemAt(i);
      if (QWidget* w = item->widget()) {
        if (w->isHidden()) continue;
        const int fixed = w->minimumWidth() == w->maximumWidth() ? w->minimumWidth() : -1;
        widest = std::max(widest, fixed >= 0 ? fixed : naturalWidth(w, maxWidth - m.left() - m.right()));
      }
    }
    return std::min(maxWidth, widest + m.left() + m.right());
  }
  return std::min(maxWidth, widget->sizeHint().width());
}

int TailedBubble::widthFor(int maxWidth) const {
  const int inner = std::max(1, maxWidth - kTailOutside - 2 * kPadX);
  return std::max(kMinSide, naturalWidth(_child, inner) + 2 * kPadX) + kTailOutside;
}

int TailedBubble::heightForWidth(int width) const {
  const int inner = std::max(1, width - kTailOutside - 2 * kPadX);
  const int h = _child->hasHeightForWidth() ? _child->heightForWidth(inner) : _child->sizeHint().height();
  return std::max(kMinSide, h + 2 * kPadY);
}

QSize TailedBubble::sizeHint() const {
  const int w = widthFor(480);
  return {w, heightForWidth(w)};
}

void TailedBubble::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const QRect b = box();
  const int innerHeight = b.height() - 2 * kPadY;
  const int h = _child->hasHeightForWidth() ? _child->heightForWidth(b.width() - 2 * kPadX) : innerHeight;
  _child->setGeometry(b.left() + kPadX, b.top() + kPadY + std::max(0, (innerHeight - h) / 2), b.width() - 2 * kPadX,
                      std::min(innerHeight, std::max(h, 0)));
}

void TailedBubble::paintEvent(QPaintEvent*) {
  // A scrolled conversation paints every bubble in view each frame; the box, its shadow and its tail are
  // antialiased paths, so they are drawn once into a picture kept until the size, the colour, the
  // theme or the pixel ratio changes, and each frame only copies it. A tall bubble (a long answer, or
  // one that grows while it streams) keeps only its top and bottom with one row between, stretched when
  // painted: a picture of its whole height would cost its whole height on every change of size.
  const bool dark = ui::VekoPalette::of(this).dark();
  const qreal ratio = devicePixelRatioF();
  const QColor colour = _tail.colour();
  const bool tall = height() > kTallBubble;
  const QSize kept = tall ? QSize(width(), kShapeTop + 1 + kShapeBottom) : size();
  if (_shape.isNull() || _shapeSize != kept || _shapeRatio != ratio || _shapeColour != colour || _shapeDark != dark) {
    _shape = QPixmap((QSizeF(kept) * ratio).toSize());
    _shape.setDevicePixelRatio(ratio);
    _shape.fill(Qt::transparent);
    QPainter shape(&_shape);
    paintShape(shape, dark, kept);
    _shapeSize = kept;
    _shapeRatio = ratio;
    _shapeColour = colour;
    _shapeDark = dark;
  }
  QPainter p(this);
  if (!tall) {
    p.drawPixmap(0, 0, _shape);
    return;
  }
  const qreal w = width() * ratio;
  const auto part = [&](int top, int rows, int from, int fromRows) {
    p.drawPixmap(QRectF(0, top, width(), rows), _shape, QRectF(0, from * ratio, w, fromRows * ratio));
  };
  part(0, kShapeTop, 0, kShapeTop);
  part(kShapeTop, height() - kShapeTop - kShapeBottom, kShapeTop, 1);
  part(height() - kShapeBottom, kShapeBottom, kShapeTop + 1, kShapeBottom);
}

void TailedBubble::paintShape(QPainter& p, bool dark, QSize size) const {
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF b = _mine ? QRect(0, 0, size.width() - kTailOutside, size.height())
                         : QRect(kTailOutside, 0, size.width() - kTailOutside, size.height());
  if (!_mine) {
    // A soft shadow: a few widening, fading outlines below the box.
    for (int i = 1; i <= 3; ++i) {
      QColor shade(0, 0, 0, dark ? 28 / i : 18 / i);
      QPainterPath path;
      path.addRoundedRect(b.adjusted(-i / 2.0, i / 2.0, i / 2.0, i), kRadius + i, kRadius + i);
      p.fillPath(path, shade);
    }
  }
  QPainterPath path;
  path.addRoundedRect(b, kRadius, kRadius);
  p.fillPath(path, _tail.colour());
  // The tail overlaps the box by 1 px, 12 px below its top.
  const qreal x = _mine ? b.right() - 1 : b.left() - kTailOutside;
  _tail.paint(p, QRectF(x, b.top() + 12, kTailWidth, kTailHeight));
}

void TailedBubble::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && _onLongPress) _press->start();
  QWidget::mousePressEvent(event);
}

void TailedBubble::mouseReleaseEvent(QMouseEvent* event) {
  _press->stop();
  QWidget::mouseReleaseEvent(event);
}

void TailedBubble::openMenu() {
  if (_onLongPress) _onLongPress();
}

void TailedBubble::contextMenuEvent(QContextMenuEvent* event) {
  if (_onLongPress) {
    event->accept();
    _onLongPress();
    return;
  }
  QWidget::contextMenuEvent(event);
}

}  // namespace veko

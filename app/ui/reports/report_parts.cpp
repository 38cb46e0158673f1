/*
 * Builds the widgets that the pages above it share. The factory functions hand back raw pointers
 * to widgets owned by the parent they were given, and they leave styling to dynamic properties
 * such as `role`, `variant` and `tone`. `LoadStatus` works in two steps: `add` builds the error
 * row and the busy bar once, then the page calls `show` with its own state whenever that changes.
 * The struct holds plain pointers into `head`, so it must not be used after `head` is gone.
 * `ConfirmedSwitch` paints itself from its checked state alone.
 */
#include "app/ui/reports/report_parts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/services/translation.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/theme.h"

namespace veko {

QPlainTextEdit* limitedTextArea(QWidget* parent, int minLines, int maxLines, int limit, QLabel* counter) {
  auto* area = new QPlainTextEdit(parent);
  const int line = area->fontMetrics().lineSpacing();
  area->setMinimumHeight(line * minLines + 16);
  area->setMaximumHeight(line * maxLines + 16);
  area->setTabChangesFocus(true);
  // `counter` is captured as a raw pointer, so it has to live as long as the area's text can
  // change. Sizes are in UTF-16 units, so an emoji outside the basic plane counts as two.
  const auto count = [area, limit, counter] {
    if (counter) counter->setText(QStringLiteral("%1/%2").arg(area->toPlainText().size()).arg(limit));
  };
  QObject::connect(area, &QPlainTextEdit::textChanged, area, [area, limit, count] {
    const QString text = area->toPlainText();
    if (text.size() > limit) {
      // Without the blocker `setPlainText` would emit `textChanged` and re-enter this handler.
      // With a limit of 500, a paste that makes 503 keeps the first 500 and the single `count()`
      // below shows "500/500". The cut is made at the end, even when the typing was in the middle.
      QSignalBlocker block(area);
      area->setPlainText(text.left(limit));
      // `setPlainText` puts the cursor back at the start; typing would go on there.
      area->moveCursor(QTextCursor::End);
    }
    count();
  });
  count();
  return area;
}

QLabel* textLabel(const QString& text, const QString& role, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  // The default format guesses, and text that looks like markup would be rendered as such.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setProperty("role", role);
  return label;
}

QPushButton* variantButton(const QString& text, const QString& variant, const QString& key, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(key);
  button->setProperty("variant", variant);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

}  // namespace veko

namespace veko {

void clearLayout(QLayout* layout) {
  // `takeAt` hands the item over to the caller, hence the `delete` below. Deleting an item does
  // not delete its widget.
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      widget->hide();
      widget->setParent(nullptr);
      widget->deleteLater();
    }
    // For a nested layout the item is the layout itself, so it must be emptied before it is
    // deleted.
    if (QLayout* inner = item->layout()) clearLayout(inner);
    delete item;
  }
}

QIcon refreshIcon(int size, const QColor& colour) {
  return ui::glyphIcon(ui::Glyph::retry, size, colour, 2.0, ui::GlyphDensity::doubleOnly);
}

QToolButton* iconButton(const QIcon& icon, const QString& tooltip, const QString& key, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setObjectName(key);
  button->setAutoRaise(true);
  button->setIcon(icon);
  button->setIconSize(QSize(22, 22));
  button->setToolTip(tooltip);
  button->setAccessibleName(tooltip);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

LoadStatus LoadStatus::add(QWidget* head, QVBoxLayout* column, const QString& key, std::function<void()> retry) {
  LoadStatus status;
  status.errorRow = new QWidget(head);
  auto* errorLine = new QHBoxLayout(status.errorRow);
  errorLine->setContentsMargins(0, 0, 0, 0);
  status.errorText = textLabel(QString(), QStringLiteral("body"), status.errorRow);
  status.errorText->setObjectName(key + QStringLiteral("-error"));
  status.errorText->setProperty("tone", "error");
  errorLine->addWidget(status.errorText, 1);
  QToolButton* again =
      iconButton(refreshIcon(22, ui::VekoPalette::of(head).text()), veko::tr(head, QStringLiteral("重试")),
                 key + QStringLiteral("-retry"), status.errorRow);
  // The row is the connection's context: once it is destroyed, `retry` is no longer called.
  QObject::connect(again, &QToolButton::clicked, status.errorRow, std::move(retry));
  errorLine->addWidget(again);
  column->addWidget(status.errorRow);
  status.progress = new QProgressBar(head);
  // An equal minimum and maximum makes the bar show activity instead of a percentage.
  status.progress->setRange(0, 0);
  status.progress->setFixedHeight(3);
  status.progress->setTextVisible(false);
  column->addWidget(status.progress);
  return status;
}

// Nothing is hidden by `add`, so the first call also sets the initial visibility. Calling it again
// after a language change renews the texts.
void LoadStatus::show(const QWidget* page, const QString& error, bool loading) const {
  errorText->setText(veko::tr(page, error));
  ui::bindRetryToNotice(errorRow, errorText->text(), errorRow->findChild<QToolButton*>());
  errorRow->setVisible(!error.isEmpty());
  for (auto* again : errorRow->findChildren<QToolButton*>()) {
    again->setToolTip(veko::tr(page, QStringLiteral("重试")));
    again->setAccessibleName(again->toolTip());
  }
  progress->setVisible(loading);
}

}  // namespace veko

namespace veko {

ConfirmedSwitch::ConfirmedSwitch(QWidget* parent) : QAbstractButton(parent) {
  // `setChecked` has no effect on a button that is not checkable, and the owner sets the state
  // through it.
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
}

void ConfirmedSwitch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const ui::VekoPalette palette = ui::VekoPalette::of(this);
  const QRectF track = QRectF(rect()).adjusted(2, 4, -2, -4);
  p.setPen(isChecked() ? Qt::NoPen : QPen(palette.line(), 2));
  p.setBrush(isChecked() ? palette.accent() : palette.softSurface());
  p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
  // At 52 by 32 the track is 48 by 24 from (2, 4), so the knob is 16 wide and its left edge is at
  // 6 when off and 50 - 4 - 16 = 30 when on.
  const qreal d = track.height() - 8;
  const qreal x = isChecked() ? track.right() - 4 - d : track.left() + 4;
  p.setPen(Qt::NoPen);
  p.setBrush(isChecked() ? palette.onAccent() : palette.mutedText());
  p.drawEllipse(QRectF(x, track.top() + 4, d, d));
  if (hasFocus()) {
    p.setPen(QPen(palette.accent(), 1.5));
    p.setBrush(Qt::NoBrush);
    // The inset of 0.75 is half the pen's width, which keeps the ring's stroke inside the widget
    // at the left and right.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.75, 2.75, -0.75, -2.75), track.height() / 2 + 1,
                      track.height() / 2 + 1);
  }
}

}  // namespace veko

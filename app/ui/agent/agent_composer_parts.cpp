/*
 * Paints the composer's two custom buttons and builds the rows of its menus. The buttons hold only
 * display state: their setters store a value and ask for a repaint, and the paint code reads the
 * theme palette afresh. A menu row starts as an AgentMenuRow, which addAgentMenuRow turns into an
 * action carrying the value plus an entry widget that shows it. A click or key on the entry closes
 * the surrounding menu and then triggers the action, so callers listen to the action or read its
 * data. Entry colours, pixmaps and texts are fixed at construction, so a changed row needs a new
 * entry.
 */
#include "app/ui/agent/agent_composer_parts.h"
#include "app/ui/agent/agent_text_lines.h"

#include <QAccessible>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QTextLayout>
#include <QTimerEvent>
#include <QVBoxLayout>
#include <algorithm>

#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/motion.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"
#include "app/ui/spoken.h"

namespace veko {

using ui::VekoPalette;

namespace {

constexpr int kFaceIcon = 17;
constexpr int kFaceMinHeight = 48;

// Title text wraps at this width, which leaves room inside the entry's 380 maximum: margins 24,
// icon and gap 32, title 260 and check with gap 30 make 346.
constexpr int kTitleWidth = 260;

// The text wrapped at `width` into at most `lines` lines; the last one ends with an ellipsis when
// more follows. Written out with line feeds, so the row's height is known before it is shown.
QString clampedLines(const QString& text, const QFont& font, int width, int lines) {
  const QFontMetrics metrics(font);
  QStringList out;
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    // On the last allowed line everything still unplaced is elided as one string, so the ellipsis
    // appears only if the rest is too wide. With lines = 2, the first pass stores a whole line and
    // the second elides from its own start and stops. The width has to be set before the line's
    // start and length are read.
    if (out.size() + 1 == lines) {
      out << metrics.elidedText(text.mid(line.textStart()), Qt::ElideRight, width);
      break;
    }
    out << text.mid(line.textStart(), line.textLength());
  }
  layout.endLayout();
  return out.join(QLatin1Char('\n'));
}

// Ink for marks drawn on the accent fill: near black in the dark theme, white in the light one.
QColor onPrimary(const VekoPalette& palette) { return palette.dark() ? QColor(0x090B0E) : QColor(Qt::white); }

// Text sizes follow the user's text scale, which the theme puts into the root font (14 px times it).
double textScale(const QWidget* widget) {
  // pixelSize() is -1 for a font set in points, hence the fallback to 1.0. A root font of 21 px
  // gives 1.5.
  const int px = widget->font().pixelSize();
  return px > 0 ? px / 14.0 : 1.0;
}

}  // namespace

// ---- AgentMenuFace ----

AgentMenuFace::AgentMenuFace(QWidget* parent) : QToolButton(parent) {
  setAutoRaise(true);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void AgentMenuFace::setFace(std::optional<AgentIcon> icon, const QString& text) {
  // Redraws pass the same face again and again; stopping here saves a new layout and repaint each
  // time.
  if (icon == _icon && text == _text) return;
  _icon = icon;
  _text = text;
  setText(text);
  updateGeometry();
  update();
}

void AgentMenuFace::setSpinning(bool spinning) {
  if (spinning == _spinning) return;
  _spinning = spinning;
  // The timer starts only when motion has a duration; otherwise the ring is drawn standing still.
  // The _timer check keeps a second timer from starting, and zero means none is running.
  if (_spinning && !_timer && ui::Motion::duration(1) > 0) _timer = startTimer(40);
  if (!_spinning && _timer) {
    killTimer(_timer);
    _timer = 0;
  }
  update();
}

void AgentMenuFace::timerEvent(QTimerEvent* event) {
  // Timers of the base class arrive here too and must be passed on. Each own tick adds 24 degrees,
  // so 15 ticks of 40 ms make a full turn in 600 ms.
  if (event->timerId() != _timer) return QToolButton::timerEvent(event);
  _angle = (_angle + 24) % 360;
  update();
}

// Must agree with the distances in paintEvent, or the text is cut too early. With an icon and text
// 100 wide: 16 + 17 + 8 + 100 + 4 + 12 = 157. Painting then starts the text at 33 and has 157 - 33
// - 12 - 8 = 104 for it, so it fits.
QSize AgentMenuFace::sizeHint() const {
  QFont f = font();
  f.setPixelSize(std::max(1, int(std::lround(13 * textScale(this)))));
  const QFontMetrics metrics(f);
  int width = 16;
  if (_icon || _spinning) width += kFaceIcon;
  if (!_text.isEmpty()) width += (_icon ? 8 : 0) + metrics.horizontalAdvance(_text) + 4 + 12;
  return {std::max(width, 48), std::max(kFaceMinHeight, metrics.height() + 16)};
}

// Lets a layout squeeze a face with text down to 40 pixels for text and arrow, 81 in all with an
// icon; paintEvent elides what no longer fits. An icon-only face can't shrink below its hint.
QSize AgentMenuFace::minimumSizeHint() const {
  if (_text.isEmpty()) return sizeHint();
  return {16 + (_icon ? kFaceIcon + 8 : 0) + 40, sizeHint().height()};
}

void AgentMenuFace::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const VekoPalette palette = VekoPalette::of(this);
  const bool enabled = isEnabled();
  QColor ink = enabled ? palette.text() : palette.mutedText();
  if (!enabled) ink.setAlphaF(0.6);
  // Keyboard focus gets a stronger tint than the mouse, so the two can be told apart.
  if (enabled && (underMouse() || hasFocus() || isDown())) {
    QColor hover = palette.text();
    hover.setAlpha(hasFocus() ? 26 : 14);
    p.setPen(Qt::NoPen);
    p.setBrush(hover);
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 4, -1, -4), 12, 12);
  }
  const qreal mid = height() / 2.0;
  qreal x = 8;
  if (_spinning) {
    // An 18-pixel ring with a turning arc, in the accent colour.
    const QRectF ring(x, mid - 9, 18, 18);
    p.setPen(QPen(palette.accent(), 2.2, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // Qt counts arc angles in sixteenths of a degree, anticlockwise; the minus sign makes the
    // growing angle turn clockwise. The arc covers three quarters of the ring.
    p.drawArc(ring.adjusted(1.5, 1.5, -1.5, -1.5), -_angle * 16, 270 * 16);
    x += kFaceIcon + 1;
  } else if (_icon) {
    paintAgentIcon(p, QRectF(x, mid - kFaceIcon / 2.0, kFaceIcon, kFaceIcon), *_icon, ink);
    x += kFaceIcon;
  }
  if (_text.isEmpty()) return;
  if (_icon || _spinning) x += 8;
  QFont f = font();
  f.setPixelSize(std::max(1, int(std::lround(13 * textScale(this)))));
  p.setFont(f);
  p.setPen(ink);
  const int arrow = 12;
  // Never negative, even when the button is narrower than its fixed parts; the text is then elided
  // to nothing.
  const int room = std::max(0, int(width() - x - arrow - 8));
  const QString shown = QFontMetrics(f).elidedText(_text, Qt::ElideRight, room);
  p.drawText(QRectF(x, 0, room, height()), Qt::AlignVCenter | Qt::AlignLeft, shown);
  // The arrow follows the end of the shown text rather than the button's right edge, so a wide
  // button keeps them together.
  const qreal textEnd = x + std::min<qreal>(room, QFontMetrics(f).horizontalAdvance(shown));
  paintAgentIcon(p, QRectF(textEnd + 1, mid - 7, 14, 14), AgentIcon::dropDown, palette.mutedText());
}

// ---- AgentSendButton ----

AgentSendButton::AgentSendButton(QWidget* parent) : QToolButton(parent) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setFixedSize(48, 48);
}

// Changes the picture only. What a click does is up to the owner, who must keep both in step.
void AgentSendButton::setStop(bool stop) {
  if (stop == _stop) return;
  _stop = stop;
  update();
}

void AgentSendButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const VekoPalette palette = VekoPalette::of(this);
  QColor fill = palette.accent();
  if (!isEnabled())
    fill.setAlphaF(0.32);
  else if (isDown())
    fill = palette.dark() ? fill.lighter(115) : fill.darker(115);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawEllipse(QRectF(rect()).adjusted(2, 2, -2, -2));
  if (hasFocus()) {
    p.setPen(QPen(palette.text(), 1.5));
    p.setBrush(Qt::NoBrush);
    // The 1.5 pen centred 0.75 inside the edge fills the outermost 1.5 pixels. The disc starts at
    // 2, so a thin gap separates them and the ring isn't clipped.
    p.drawEllipse(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75));
  }
  QColor ink = onPrimary(palette);
  if (!isEnabled()) ink.setAlphaF(0.8);
  const qreal side = 22;
  paintAgentIcon(p, QRectF((width() - side) / 2, (height() - side) / 2, side, side),
                 _stop ? AgentIcon::stop : AgentIcon::arrowUp, ink);
}

// ---- menu rows ----

AgentMenuEntry::AgentMenuEntry(const AgentMenuRow& row, QAction* action, QWidget* parent)
    : QWidget(parent), _row(row), _action(action) {
  setObjectName(QStringLiteral("agent-menu-") + row.value);
  // The kit's row: read as the button it is and pressed by a screen reader, ringed while it has the keyboard
  // (its fill alone is the one the mouse over it shows).
  if (row.enabled) ui::makePressable(this, [this] { activate(); });
  setFocusPolicy(row.enabled ? Qt::StrongFocus : Qt::NoFocus);
  setEnabled(row.enabled);
  setCursor(row.enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
  setMinimumWidth(240);
  setMaximumWidth(380);
  const VekoPalette palette = VekoPalette::of(parent);
  auto* rowLayout = new QHBoxLayout(this);
  rowLayout->setContentsMargins(12, 8, 12, 8);
  rowLayout->setSpacing(12);
  QColor ink = palette.text();
  QColor muted = palette.mutedText();
  if (!row.enabled) {
    ink.setAlphaF(0.45);
    muted.setAlphaF(0.45);
  }
  // A given widget wins over both icon and check box. Reparenting makes this entry its owner, so
  // the same row data can't serve a second entry.
  if (row.leading) {
    row.leading->setParent(this);
    rowLayout->addWidget(row.leading, 0, Qt::AlignVCenter);
  } else if (row.icon || row.checkBox) {
    auto* icon = new QLabel(this);
    icon->setFixedSize(20, 20);
    if (row.checkBox) {
      // Drawn at 40 device pixels with ratio 2, so the painter works in 20 by 20 units and the box
      // stays sharp on dense screens.
      QPixmap box(40, 40);
      box.setDevicePixelRatio(2);
      box.fill(Qt::transparent);
      QPainter p(&box);
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(QPen(row.checked ? palette.accent() : muted, 1.8));
      p.setBrush(row.checked ? palette.accent() : QColor(Qt::transparent));
      p.drawRoundedRect(QRectF(2, 2, 16, 16), 3, 3);
      if (row.checked) paintAgentIcon(p, QRectF(2, 2, 16, 16), AgentIcon::check, onPrimary(palette));
      p.end();
      icon->setPixmap(box);
    } else {
      icon->setPixmap(agentIcon(*row.icon, 20, ink).pixmap(20, 20));
    }
    rowLayout->addWidget(icon, 0, Qt::AlignVCenter);
  }
  auto* texts = new QVBoxLayout();
  texts->setSpacing(1);
  _title = new QLabel(this);
  _title->setTextFormat(Qt::PlainText);
  QFont titleFont = _title->font();
  // The weight matches the 600 in the style sheet below; measuring with a lighter font would wrap
  // the lines too late.
  titleFont.setWeight(QFont::DemiBold);
  _title->setText(row.titleLines > 1 ? clampedLines(row.title, titleFont, kTitleWidth, row.titleLines) : row.title);
  _title->setToolTip(row.titleLines > 1 ? row.title : QString());
  _title->setStyleSheet(QStringLiteral("QLabel{color:%1;font-weight:600;}").arg(ink.name(QColor::HexArgb)));
  texts->addWidget(_title);
  if (!row.subtitle.isEmpty()) {
    auto* subtitle = new QLabel(row.subtitle, this);
    subtitle->setTextFormat(Qt::PlainText);
    subtitle->setWordWrap(true);
    ui::setScaledStyleSheet(subtitle,
                            QStringLiteral("QLabel{color:%1;font-size:12px;}").arg(muted.name(QColor::HexArgb)));
    texts->addWidget(subtitle);
  }
  rowLayout->addLayout(texts, 1);
  // The note and the trailing check share one place, and the note wins: a checked row with a note
  // shows no check.
  if (!row.note.isEmpty()) {
    auto* note = new QLabel(row.note, this);
    note->setTextFormat(Qt::PlainText);
    ui::setScaledStyleSheet(
        note, QStringLiteral("QLabel{color:%1;font-size:11px;}").arg(palette.mutedText().name(QColor::HexArgb)));
    rowLayout->addWidget(note, 0, Qt::AlignVCenter);
  } else if (row.checked && !row.checkBox) {
    auto* check = new QLabel(this);
    check->setFixedSize(18, 18);
    check->setPixmap(agentIcon(AgentIcon::check, 18, palette.accent()).pixmap(18, 18));
    rowLayout->addWidget(check, 0, Qt::AlignVCenter);
  }
  // Built from the full title, not the clamped one, so a screen reader hears the part that is cut
  // off on screen.
  QString name = row.title;
  if (!row.subtitle.isEmpty()) name += spokenComma(this) + row.subtitle;
  if (!row.note.isEmpty()) name += spokenComma(this) + row.note;
  setAccessibleName(name);
}

void AgentMenuEntry::paintEvent(QPaintEvent*) {
  if (!(_hover || hasFocus()) || !isEnabled()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor hover = VekoPalette::of(this).accentContainer();
  p.setPen(Qt::NoPen);
  p.setBrush(hover);
  p.drawRoundedRect(QRectF(rect()).adjusted(2, 1, -2, -1), 10, 10);
}

void AgentMenuEntry::activate() {
  if (!isEnabled() || !_action) return;
  // Closing the menu may destroy this entry, so the action is held in a local guarded pointer and
  // no member is read afterwards. The action is a child of the menu: if it went too, the pointer
  // is null and nothing is triggered.
  QPointer<QAction> action = _action;
  // The menu goes first, so that whatever the choice opens (a dialog, a picker) is not under it.
  for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
    if (auto* menu = qobject_cast<QMenu*>(w)) {
      menu->close();
      break;
    }
  }
  if (action) action->trigger();
}

void AgentMenuEntry::mouseReleaseEvent(QMouseEvent* event) {
  QWidget::mouseReleaseEvent(event);
  // Letting go outside the row chooses nothing, so a press can be taken back by dragging away.
  if (rect().contains(event->position().toPoint())) activate();
}

void AgentMenuEntry::keyPressEvent(QKeyEvent* event) {
  // Handled keys return without the base class, which leaves the event accepted. Other keys, such
  // as the arrows, go through the base class, which ignores them so that the parent can use them.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
    activate();
    return;
  }
  QWidget::keyPressEvent(event);
}

void AgentMenuEntry::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  _hover = true;
  update();
}

void AgentMenuEntry::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  _hover = false;
  update();
}

QAction* addAgentMenuRow(QMenu* menu, const AgentMenuRow& row) {
  auto* action = new QWidgetAction(menu);
  action->setData(row.value);
  action->setText(row.title);
  action->setEnabled(row.enabled);
  // Only check box rows are checkable, and this comes before setChecked because an action that
  // isn't checkable can't be checked. For a row with a trailing mark, isChecked() therefore stays
  // false; its mark lives in the entry alone.
  action->setCheckable(row.checkBox);
  action->setChecked(row.checked);
  // The action takes ownership of the entry and belongs to the menu itself, so deleting the menu
  // frees both.
  action->setDefaultWidget(new AgentMenuEntry(row, action, menu));
  menu->addAction(action);
  return action;
}

}  // namespace veko

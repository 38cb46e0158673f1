#include "app/ui/call_controls.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>
#include <iterator>

#include "app/core/services/translation.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"

namespace veko {

using ui::VekoPalette;

namespace {

const QColor kRed(0xE5, 0x39, 0x35);
const QColor kGreen(0x2E, 0x9D, 0x5B);

ui::Glyph glyphOf(CallIcon icon) {
  using ui::Glyph;
  // In the order of CallIcon.
  static constexpr Glyph kGlyphs[] = {Glyph::phone, Glyph::video,    Glyph::mic,  Glyph::micOff, Glyph::speaker,
                                      Glyph::video, Glyph::videoOff, Glyph::flip, Glyph::hangUp};
  static_assert(std::size(kGlyphs) == static_cast<int>(CallIcon::hangUp) + 1);
  return kGlyphs[static_cast<int>(icon)];
}

}  // namespace

void paintCallIcon(QPainter& painter, const QRectF& box, CallIcon icon, const QColor& colour) {
  ui::paintGlyph(painter, glyphOf(icon), box, colour);
}

QIcon callIcon(CallIcon icon, int size, const QColor& colour) { return ui::glyphIcon(glyphOf(icon), size, colour); }

CallRoundButton::CallRoundButton(CallIcon icon, const QString& label, QWidget* parent) : QWidget(parent), _icon(icon) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  _button = new QToolButton(this);
  _button->setObjectName(QStringLiteral("callRoundButton"));
  _button->setFixedSize(60, 60);
  _button->setIconSize(QSize(25, 25));
  _button->setFocusPolicy(Qt::StrongFocus);
  _button->setCursor(Qt::PointingHandCursor);
  column->addWidget(_button, 0, Qt::AlignHCenter);
  _caption = new QLabel(this);
  _caption->setAlignment(Qt::AlignHCenter);
  _caption->setObjectName(QStringLiteral("callRoundCaption"));
  column->addWidget(_caption, 0, Qt::AlignHCenter);
  connect(_button, &QToolButton::clicked, this, &CallRoundButton::clicked);
  setLabel(label);
  restyle();
}

QString CallRoundButton::label() const { return _caption->text(); }

void CallRoundButton::setIcon(CallIcon icon) {
  if (icon == _icon) return;
  _icon = icon;
  restyle();
}

void CallRoundButton::setLabel(const QString& label) {
  _caption->setText(label);
  _button->setToolTip(label);
  _button->setAccessibleName(label);
}

void CallRoundButton::setTone(Tone tone) {
  if (tone == _tone) return;
  _tone = tone;
  restyle();
}

void CallRoundButton::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::EnabledChange) restyle();
}

void CallRoundButton::restyle() {
  const VekoPalette palette = VekoPalette::of(this);
  QColor fill = Qt::white;
  QColor ink = QColor(0x22, 0x22, 0x22);
  switch (_tone) {
    case Tone::plain:
      break;
    case Tone::highlighted:
      fill = palette.accent();
      ink = Qt::white;
      break;
    case Tone::red:
      fill = kRed;
      ink = Qt::white;
      break;
    case Tone::green:
      fill = kGreen;
      ink = Qt::white;
      break;
  }
  if (!isEnabled()) {
    fill.setAlphaF(0.45);
    ink.setAlphaF(0.6);
  }
  _button->setIcon(callIcon(_icon, 25, ink));
  _button->setStyleSheet(QStringLiteral("QToolButton#callRoundButton { background: %1; border: 1px solid %2;"
                                        " border-radius: 30px; }"
                                        "QToolButton#callRoundButton:focus { border: 2px solid %3; }")
                             .arg(fill.name(QColor::HexArgb), palette.line().name(QColor::HexArgb),
                                  palette.accent().name(QColor::HexArgb)));
  ui::setScaledStyleSheet(_caption, QStringLiteral("color: %1; font-size: 12px;").arg(palette.mutedText().name()));
}

QString callElapsedText(const std::optional<QDateTime>& connectedAt, const QDateTime& now) {
  const qint64 seconds = std::clamp<qint64>(connectedAt ? connectedAt->secsTo(now) : 0, 0, 86400);
  return QStringLiteral("%1:%2").arg(seconds / 60, 2, 10, QLatin1Char('0')).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString callStatusText(const QObject* context, const CallStatusFacts& facts) {
  if (facts.ending) return veko::tr(context, QStringLiteral("正在结束通话…"));
  if (facts.error) return veko::tr(context, *facts.error);
  const QString& status = facts.status;
  if (status == QLatin1String("ringing")) {
    if (!facts.incoming) return veko::tr(context, QStringLiteral("正在等待对方接听…"));
    const QString kind =
        facts.video ? veko::tr(context, QStringLiteral("视频")) : veko::tr(context, QStringLiteral("语音"));
    return veko::tr(context, QStringLiteral("邀请你{0}通话"), {kind});
  }
  if (status == QLatin1String("connecting")) return veko::tr(context, QStringLiteral("正在连接…"));
  if (status == QLatin1String("active")) {
    if (!facts.mediaConnected) return veko::tr(context, QStringLiteral("正在建立音视频连接…"));
    return callElapsedText(facts.connectedAt, facts.now);
  }
  if (status == QLatin1String("rejected"))
    return facts.incoming ? veko::tr(context, QStringLiteral("已拒绝通话"))
                          : veko::tr(context, QStringLiteral("对方已拒绝"));
  if (status == QLatin1String("cancelled")) return veko::tr(context, QStringLiteral("通话已取消"));
  if (status == QLatin1String("missed")) return veko::tr(context, QStringLiteral("对方未接听"));
  if (status == QLatin1String("failed")) return veko::tr(context, QStringLiteral("通话未能连接"));
  return veko::tr(context, QStringLiteral("通话已结束"));
}

}  // namespace veko

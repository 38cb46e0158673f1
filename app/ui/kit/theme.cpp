#include "app/ui/kit/theme.h"

#include "app/ui/kit/plain_reading.h"

#include "app/ui/kit/text_scale.h"

#include <QApplication>
#include <QHash>
#include <QPainter>
#include <QProxyStyle>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOption>
#include <QWidget>
#include <algorithm>
#include <cmath>

namespace veko::ui {
namespace {

const char* const kDarkProperty = "vekoThemeDark";
const char* const kScaleProperty = "vekoTextScale";

QColor rgba(QRgb rgb, int alpha) {
  QColor c(rgb);
  c.setAlpha(alpha);
  return c;
}

QString css(const QColor& c) {
  if (c.alpha() == 255) return c.name(QColor::HexRgb);
  return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

// The toolkit rings a button that has the keyboard round what the style sheet leaves for its text once
// the padding is taken off, so the ring touched the glyphs. This style rings the button's whole box, in
// from its edge and following its rounded corners, as the other controls show where the keyboard is.
class ButtonFocusStyle : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;

  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    const auto* button = qobject_cast<const QPushButton*>(widget);
    if (element != PE_FrameFocusRect || !button || !option || !painter) {
      QProxyStyle::drawPrimitive(element, option, painter, widget);
      return;
    }
    // Only after the keyboard moved it, as the toolkit's own ring: a click leaves no ring behind.
    if (!(option->state & State_KeyboardFocusChange)) return;
    constexpr double kInset = 2.0;
    constexpr double kPen = 2.0;
    const QRectF box = QRectF(button->rect()).adjusted(kInset, kInset, -kInset, -kInset);
    const double radius = std::max(0.0, std::min(14.0 - kInset, box.height() / 2));
    // On a filled button the accent is its own colour: the ring takes the colour of its text there.
    const bool filled = button->property("variant").toString() == QLatin1String("filled");
    QPen pen(option->palette.color(filled ? QPalette::HighlightedText : QPalette::Highlight), kPen);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setPen(pen);
    painter->setBrush(Qt::NoBrush);
    const double half = kPen / 2;
    painter->drawRoundedRect(box.adjusted(half, half, -half, -half), radius, radius);
    painter->restore();
  }
};

}  // namespace

size_t qHash(const PreferenceTextScaler& scaler, size_t seed) {
  return ::qHashMulti(seed, scaler.base(), scaler.factor());
}

VekoPalette VekoPalette::of(const QWidget* widget) {
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    const QVariant v = w->property(kDarkProperty);
    if (v.isValid()) return VekoPalette(v.toBool());
  }
  // A page built before it is placed has no themed ancestor yet: it takes the theme the application
  // window wears, not the light one (a light icon on the dark theme's light button could not be seen).
  if (qApp) {
    const QVariant v = qApp->property(kDarkProperty);
    if (v.isValid()) return VekoPalette(v.toBool());
  }
  return VekoPalette(false);
}

QColor VekoPalette::text() const { return QColor(_dark ? 0xF1F3F5 : 0x0F1419); }
QColor VekoPalette::mutedText() const { return QColor(_dark ? 0xADB6C0 : 0x536471); }
QColor VekoPalette::accent() const { return QColor(_dark ? 0x79BEF5 : 0x006EB8); }
// The dark theme's accent is a light blue: white on it reads at about 2:1, near-black at about 10:1.
QColor VekoPalette::onAccent() const { return QColor(_dark ? 0x090B0E : 0xFFFFFF); }
QColor VekoPalette::onAccentMuted() const { return _dark ? QColor(0x1B2733) : QColor(0xE6F1FA); }
QColor VekoPalette::line() const { return QColor(_dark ? 0x323942 : 0xEFF3F4); }
QColor VekoPalette::softSurface() const { return QColor(_dark ? 0x162535 : 0xF5FAFE); }
QColor VekoPalette::fieldFill() const { return QColor(_dark ? 0x20252C : 0xF7F9F9); }
QColor VekoPalette::accentContainer() const { return QColor(_dark ? 0x20354B : 0xE8F3FB); }
// Red that keeps its contrast on each theme's surface: the light red of the dark theme reads on
// near-black, the deep red of the light theme on white.
QColor VekoPalette::error() const { return QColor(_dark ? 0xF28B82 : 0xD93025); }
QColor VekoPalette::scrim() const { return _dark ? rgba(0x000000, 0x99) : rgba(0x0F1419, 0x66); }

QStringList fontFamilies(const QString& language) {
  // English text in a Latin face: the CJK face draws quotes, dashes and ellipses full width, which in an
  // English line read as gaps. Chinese falls through to the CJK face. The Latin faces before the colour
  // emoji face hold no emoji; DejaVu Sans does, in black and white, so it comes after it.
  if (language == QLatin1String("en"))
    return {QStringLiteral("Noto Sans"), QStringLiteral("Liberation Sans"), QStringLiteral("Noto Color Emoji"),
            QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Sans CJK SC")};
  // Chinese text first: the CJK face covers Latin too, so mixed lines keep one look. The colour emoji
  // face comes before DejaVu Sans, whose black-and-white faces and hearts would otherwise be chosen.
  return {QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Color Emoji"), QStringLiteral("Noto Sans"),
          QStringLiteral("DejaVu Sans")};
}

VekoTheme buildVekoTheme(bool dark, bool desktop, const QString& language) {
  VekoTheme t;
  t.dark = dark;
  t.desktop = desktop;
  if (!dark) {
    t.seed = QColor(0x006EB8);
    t.primary = QColor(0x006EB8);
    t.onPrimary = VekoPalette(false).onAccent();
    t.primaryContainer = QColor(0xE8F3FB);
    t.onPrimaryContainer = QColor(0x0F1419);
    t.background = QColor(0xFFFFFF);
    t.surface = QColor(0xFFFFFF);
    t.surfaceHighest = QColor(0xF5FAFE);
    t.text = QColor(0x0F1419);
    t.muted = QColor(0x536471);
    t.outline = QColor(0xEFF3F4);
    t.divider = QColor(0xEFF3F4);
    t.inputFill = QColor(0xF7F9F9);
    t.inputBorder = QColor(0x7C8A96);
    t.focusedBorder = QColor(0x006EB8);
    t.barrier = rgba(0x0F1419, 0x66);
    t.snackBackground = QColor(0x0F1419);
    t.snackText = QColor(0xFFFFFF);
    t.error = VekoPalette(false).error();
  } else {
    t.seed = QColor(0x168BE0);
    t.primary = QColor(0x79BEF5);
    t.onPrimary = VekoPalette(true).onAccent();
    t.primaryContainer = QColor(0x20354B);
    t.onPrimaryContainer = QColor(0xF1F3F5);
    t.background = QColor(0x090B0E);
    t.surface = QColor(0x171A1F);
    t.surfaceHighest = QColor(0x20252C);
    t.text = QColor(0xF1F3F5);
    t.muted = QColor(0xADB6C0);
    t.outline = QColor(0x647181);
    t.divider = QColor(0x323942);
    t.inputFill = QColor(0x20252C);
    t.inputBorder = QColor(0x647181);
    t.focusedBorder = QColor(0x79BEF5);
    t.barrier = rgba(0x000000, 0x99);
    t.snackBackground = QColor(0x20252C);
    t.snackText = QColor(0xF1F3F5);
    t.error = VekoPalette(true).error();
  }
  QPalette& p = t.palette;
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    p.setColor(group, QPalette::Window, t.background);
    p.setColor(group, QPalette::WindowText, t.text);
    p.setColor(group, QPalette::Base, t.inputFill);
    p.setColor(group, QPalette::AlternateBase, t.surfaceHighest);
    p.setColor(group, QPalette::Text, t.text);
    p.setColor(group, QPalette::PlaceholderText, t.muted);
    p.setColor(group, QPalette::Button, t.surface);
    p.setColor(group, QPalette::ButtonText, t.primary);
    p.setColor(group, QPalette::Highlight, t.primary);
    p.setColor(group, QPalette::HighlightedText, t.onPrimary);
    p.setColor(group, QPalette::ToolTipBase, t.surfaceHighest);
    p.setColor(group, QPalette::ToolTipText, t.text);
    p.setColor(group, QPalette::Link, t.primary);
    p.setColor(group, QPalette::Mid, t.divider);
  }
  p.setColor(QPalette::Disabled, QPalette::Window, t.background);
  p.setColor(QPalette::Disabled, QPalette::WindowText, t.muted);
  p.setColor(QPalette::Disabled, QPalette::Text, t.muted);
  p.setColor(QPalette::Disabled, QPalette::ButtonText, t.muted);
  p.setColor(QPalette::Disabled, QPalette::Base, t.inputFill);
  t.font.setFamilies(fontFamilies(language));
  t.font.setPixelSize(14);
  return t;
}

QString VekoTheme::styleSheet(const PreferenceTextScaler& scaler) const {
  auto px = [&](double size) { return QStringLiteral("%1px").arg(std::lround(scaler.scale(size))); };
  const QColor hover = dark ? primary.lighter(112) : primary.darker(112);
  QString s;
  s += QStringLiteral("QWidget { color: %1; font-family: %2; font-size: %3; }\n")
           .arg(css(text), QStringLiteral("\"") + font.families().join(QStringLiteral("\", \"")) + QStringLiteral("\""),
                px(14));
  s += QStringLiteral("QLabel[role=\"headline-large\"] { font-size: %1; font-weight: 700; }\n").arg(px(32));
  s += QStringLiteral("QLabel[role=\"headline-medium\"] { font-size: %1; font-weight: 700; }\n").arg(px(28));
  s += QStringLiteral("QLabel[role=\"headline-small\"] { font-size: %1; font-weight: 700; }\n").arg(px(24));
  s += QStringLiteral("QLabel[role=\"title-large\"] { font-size: %1; font-weight: 700; }\n").arg(px(22));
  s += QStringLiteral("QLabel[role=\"title-medium\"] { font-size: %1; font-weight: 600; }\n").arg(px(17));
  s += QStringLiteral("QLabel[role=\"body-large\"] { font-size: %1; }\n").arg(px(16));
  s += QStringLiteral("QLabel[role=\"body\"] { font-size: %1; }\n").arg(px(14));
  s += QStringLiteral("QLabel[role=\"label\"] { font-size: %1; font-weight: 600; }\n").arg(px(14));
  s += QStringLiteral("QLabel[role=\"muted\"] { font-size: %1; color: %2; }\n").arg(px(14), css(muted));
  // A tone only colours: the label keeps the size of its role.
  s += QStringLiteral("QLabel[tone=\"error\"] { color: %1; }\n").arg(css(error));
  s += QStringLiteral(
           "QPushButton { min-height: 48px; border-radius: 14px; padding: 0px 21px;"
           " font-size: %1; font-weight: 600; background: transparent; color: %2; border: none; }\n")
           .arg(px(14), css(primary));
  s += QStringLiteral("QPushButton:hover { background: %1; }\n").arg(css(primaryContainer));
  s += QStringLiteral("QPushButton[variant=\"filled\"] { background: %1; color: %2; }\n")
           .arg(css(primary), css(onPrimary));
  s += QStringLiteral("QPushButton[variant=\"filled\"]:hover { background: %1; }\n").arg(css(hover));
  s += QStringLiteral("QPushButton[variant=\"filled\"]:disabled { background: %1; color: %2; }\n")
           .arg(css(surfaceHighest), css(muted));
  s += QStringLiteral("QPushButton[variant=\"outlined\"] { border: 1px solid %1; }\n").arg(css(outline));
  s += QStringLiteral("QPushButton[variant=\"text\"] { padding: 0px 12px; }\n");
  s += QStringLiteral("QPushButton:disabled { color: %1; }\n").arg(css(muted));
  s += QStringLiteral(
           "QLineEdit, QTextEdit, QPlainTextEdit { background: %1; border: 1px solid %2; border-radius: 12px;"
           " padding: 10px 12px; color: %3; selection-background-color: %4; selection-color: %5; }\n")
           .arg(css(inputFill), css(inputBorder), css(text), css(primary), css(onPrimary));
  s += QStringLiteral("QLineEdit:focus, QTextEdit:focus, QPlainTextEdit:focus { border: 2px solid %1; }\n")
           .arg(css(focusedBorder));
  // A drop-down is a field with an arrow: a page may colour its face, the arrow's place is the theme's, or the
  // toolkit draws a bevelled box of its own beside the rounded field.
  s += QStringLiteral(
           "QComboBox { background: %1; border: 1px solid %2; border-radius: 12px; padding: 8px 12px; color: %3; }\n"
           "QComboBox:focus { border: 2px solid %4; }\n"
           "QComboBox QAbstractItemView { background: %5; color: %3; selection-background-color: %6; }\n")
           .arg(css(inputFill), css(inputBorder), css(text), css(focusedBorder), css(surface), css(primaryContainer));
  s += QStringLiteral(
           "QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: center right; width: 28px;"
           " border: none; background: transparent; }\n"
           "QComboBox::down-arrow { image: url(:/veko/assets/%1); width: 12px; height: 12px; }\n")
           .arg(dark ? QStringLiteral("drop-arrow-dark.svg") : QStringLiteral("drop-arrow-light.svg"));
  // The toolkit's own box takes its edge from the window colour: on the dark theme it all but vanished. The
  // padding keeps the keyboard's ring (drawn inside the control) clear of the box, whose checked fill is the
  // ring's own colour.
  s += QStringLiteral(
           "QCheckBox, QRadioButton { spacing: 10px; padding: 4px; }\n"
           "QCheckBox::indicator { width: 16px; height: 16px; border: 2px solid %1; border-radius: 4px;"
           " background: transparent; }\n"
           "QCheckBox::indicator:checked { background: %2; border-color: %2; image: url(:/veko/assets/%3); }\n"
           "QCheckBox::indicator:disabled { border-color: %4; }\n")
           .arg(css(muted), css(primary),
                dark ? QStringLiteral("check-on-dark-accent.svg") : QStringLiteral("check-on-light-accent.svg"),
                css(surfaceHighest));
  s += QStringLiteral("QFrame[role=\"card\"] { background: %1; border-radius: 20px; margin: 6px 0px; }\n")
           .arg(css(surface));
  s += QStringLiteral("QFrame[role=\"dialog\"] { background: %1; border-radius: 24px; }\n").arg(css(surface));
  s += QStringLiteral(
           "QFrame[role=\"sheet\"] { background: %1; border-top-left-radius: 28px; border-top-right-radius: 28px; }\n")
           .arg(css(surface));
  s += QStringLiteral("QFrame[role=\"sheet-handle\"] { background: %1; border-radius: 2px; }\n").arg(css(outline));
  s += QStringLiteral("QFrame[role=\"snackbar\"] { background: %1; border-radius: 14px; }\n").arg(css(snackBackground));
  s += QStringLiteral("QFrame[role=\"snackbar\"] QLabel { color: %1; font-size: %2; }\n").arg(css(snackText), px(14));
  s += QStringLiteral("QFrame[role=\"divider\"] { background: %1; border: none; }\n").arg(css(divider));
  s += QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; border: none; }\n");
  // Thin overlay-like bars without arrow buttons: a list that fits shows nothing at its edges.
  s += QStringLiteral(
      "QScrollBar:vertical { background: transparent; width: 8px; margin: 0px; }\n"
      "QScrollBar:horizontal { background: transparent; height: 8px; margin: 0px; }\n");
  s += QStringLiteral(
           "QScrollBar::handle { background: %1; border-radius: 4px; }\n"
           "QScrollBar::handle:vertical { min-height: 32px; }\n"
           "QScrollBar::handle:horizontal { min-width: 32px; }\n")
           .arg(css(outline));
  s += QStringLiteral(
      "QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; border: none; background: none; }\n"
      "QScrollBar::add-page, QScrollBar::sub-page { background: none; }\n");
  s += QStringLiteral("QMenu { background: %1; border: 1px solid %2; border-radius: 16px; padding: 6px; }\n")
           .arg(css(surface), css(divider));
  s += QStringLiteral("QMenu::item { padding: 8px 20px; border-radius: 10px; }\n");
  s += QStringLiteral("QMenu::item:selected { background: %1; }\n").arg(css(primaryContainer));
  s += QStringLiteral("QToolTip { background: %1; color: %2; border: 1px solid %3; }\n")
           .arg(css(surfaceHighest), css(text), css(divider));
  return s;
}

void applyTheme(QWidget* root, const VekoTheme& theme, const PreferenceTextScaler& scaler, bool applicationWide) {
  if (!root) return;
  // Whatever the theme dresses reads its words as written.
  installPlainReading();
  // Style-sheet polish starts every widget's palette from the application palette, so the root of
  // the application sets it there too.
  if (applicationWide) {
    // Before the palette: a new style polishes the palette it is given.
    if (!dynamic_cast<ButtonFocusStyle*>(QApplication::style()))
      QApplication::setStyle(new ButtonFocusStyle(QApplication::style()->name()));
    QApplication::setPalette(theme.palette);
    qApp->setProperty(kDarkProperty, theme.dark);
  }
  root->setProperty(kDarkProperty, theme.dark);
  root->setProperty(kScaleProperty, scaler.textScaleFactor());
  if (applicationWide) qApp->setProperty(kScaleProperty, scaler.textScaleFactor());
  QFont font = theme.font;
  font.setPixelSize(static_cast<int>(std::lround(scaler.scale(14))));
  root->setFont(font);
  root->setPalette(theme.palette);
  root->setStyleSheet(theme.styleSheet(scaler));
}

double textScaleOf(const QWidget* widget) {
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    const QVariant v = w->property(kScaleProperty);
    if (v.isValid()) return v.toDouble();
  }
  const QVariant v = qApp ? qApp->property(kScaleProperty) : QVariant();
  return v.isValid() ? v.toDouble() : 1.0;
}

int scaledPx(const QWidget* widget, double px) { return static_cast<int>(std::lround(px * textScaleOf(widget))); }

namespace {

const char* const kScaledSheetName = "veko-scaled-sheet";

QString sheetAtScale(const QString& sheet, double scale) {
  static const QRegularExpression size(QStringLiteral("font-size\\s*:\\s*(\\d+(?:\\.\\d+)?)(?:px|pt)"));
  QString out;
  qsizetype last = 0;
  for (auto it = size.globalMatch(sheet); it.hasNext();) {
    const QRegularExpressionMatch match = it.next();
    out += QStringView(sheet).mid(last, match.capturedStart(1) - last);
    out += QString::number(std::max(1L, std::lround(match.captured(1).toDouble() * scale)));
    last = match.capturedEnd(1);
  }
  out += QStringView(sheet).mid(last);
  return out;
}

// Keeps a widget's own sheet at the text size over it. The window's new sheet on a change of setting
// restyles every widget below it, so the widget's style change is where the setting is read again.
class ScaledSheet : public QObject {
 public:
  explicit ScaledSheet(QWidget* widget) : QObject(widget), _widget(widget) {
    setObjectName(QLatin1String(kScaledSheetName));
    widget->installEventFilter(this);
  }

  void set(const QString& sheet) {
    _sheet = sheet;
    apply(/*again=*/true);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (watched == _widget && (type == QEvent::StyleChange || type == QEvent::ParentChange)) apply(false);
    return false;
  }

 private:
  void apply(bool again) {
    // A sheet set on the widget some other way since is that code's own.
    if (!again && _widget->styleSheet() != _applied) return;
    const double scale = textScaleOf(_widget);
    if (!again && scale == _scale) return;
    _scale = scale;
    _applied = sheetAtScale(_sheet, scale);
    if (_widget->styleSheet() != _applied) _widget->setStyleSheet(_applied);
  }

  QWidget* _widget;
  QString _sheet;
  QString _applied;
  double _scale = 0;
};

}  // namespace

void setScaledStyleSheet(QWidget* widget, const QString& sheet) {
  if (!widget) return;
  auto* keeper = dynamic_cast<ScaledSheet*>(
      widget->findChild<QObject*>(QLatin1String(kScaledSheetName), Qt::FindDirectChildrenOnly));
  if (!keeper) keeper = new ScaledSheet(widget);
  keeper->set(sheet);
}

void repolish(QWidget* widget) {
  if (!widget) return;
  widget->style()->unpolish(widget);
  widget->style()->polish(widget);
  widget->update();
}

}  // namespace veko::ui

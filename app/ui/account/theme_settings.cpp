/*
 * Shows the theme choices in one of two layouts and passes taps on to AppearancePreferences. Under
 * a desktop scope build() makes a light and a dark row, otherwise a card with a painted preview
 * for each style and a switch for the moving background. Colours and texts are fixed when widgets
 * are made, so a new layout, language or palette means another build(), which ends in refresh().
 * refresh() reads the selection and the saving state from the store and also runs on its changed
 * signal; the choices do not check themselves. select() and setMotion() do the writing, and one
 * tap at a time is let through while the store saves.
 */
#include "app/ui/account/theme_settings.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScopedValueRollback>
#include <QVBoxLayout>

#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/ui/account/account_parts.h"
#include "app/ui/appearance_scope.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"
#include "app/ui/page_parts.h"
#include "app/ui/profile_surfaces.h"
#include "app/ui/rime_artwork.h"

namespace veko {
namespace {

// The cards appear in this order, and a style that is missing here gets no card.
constexpr AppThemeStyle kStyles[] = {AppThemeStyle::standard, AppThemeStyle::whiteRime, AppThemeStyle::blackDefault,
                                     AppThemeStyle::blackGoldRain};

// There is no default case, so a compiler can warn when a new style has no text. The empty string
// after the switch is for values outside the enum.
QString description(AppThemeStyle style) {
  switch (style) {
    case AppThemeStyle::standard:
      return QStringLiteral("熟悉的蓝白配色，保留原有界面。");
    case AppThemeStyle::whiteRime:
      return QStringLiteral("清晰的雾凇与蓝白天空，枝条摇曳、雪花轻落并融化。");
    case AppThemeStyle::blackDefault:
      return QStringLiteral("近乎纯色的深黑界面，白色文字与清楚的层次。");
    case AppThemeStyle::blackGoldRain:
      return QStringLiteral("纯黑背景与持续下落的明亮金色光点。");
  }
  return {};
}

// The two styles with a text of their own are those for which hasArtwork() is true. The others get
// a hint on how to make the switch usable.
QString motionSubtitle(AppThemeStyle style) {
  switch (style) {
    case AppThemeStyle::whiteRime:
      return QStringLiteral(
          "枝条随风摇曳，雪花轻落；每 15 "
          "秒有落雪溅开、慢慢融化。关闭后保留静态背景；系统减少动画时静止，高对比模式下隐藏背景。");
    case AppThemeStyle::blackGoldRain:
      return QStringLiteral(
          "明亮的细小金色光点带着光晕，在纯黑背景上持续下落。关闭后保留静态背景；系统减少动画时静止。");
    default:
      return QStringLiteral("选择寒冬雾凇或炽雨流金后，可开启背景动态。");
  }
}

// Decides both whether a preview paints artwork and whether the motion switch can be used. A new
// style with artwork has to be added here and in motionSubtitle().
bool hasArtwork(AppThemeStyle style) {
  return style == AppThemeStyle::whiteRime || style == AppThemeStyle::blackGoldRain;
}

// Text with a line height, wrapped.
QLabel* paragraph(const QString& text, int size, const QColor& colour, double lineHeight, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::RichText);
  label->setWordWrap(true);
  // The factor becomes a whole percentage: 1.5 gives 150.
  label->setText(lineSpacedHtml(text, int(lineHeight * 100)));
  ui::setScaledStyleSheet(label, QStringLiteral("QLabel{font-size:%1px;color:%2;}").arg(size).arg(rgbCss(colour)));
  // The label's text() returns the markup, so the plain words are kept beside it, and given to
  // screen readers too.
  label->setProperty("plainText", text);
  label->setAccessibleName(text);
  return label;
}

// A light or dark row of the desktop layout.
class DesktopThemeRow : public QAbstractButton {
 public:
  // `dark` picks the name, word and icon of the row. Which style it stands for is set by build()
  // as a property.
  DesktopThemeRow(bool dark, QWidget* parent) : QAbstractButton(parent), _dark(dark) {
    // One theme of the two is chosen: a radio choice, not a check box.
    ui::makeChoice(this);
    setObjectName(dark ? QStringLiteral("desktop-theme-dark") : QStringLiteral("desktop-theme-light"));
    setCursor(Qt::PointingHandCursor);
    setFixedHeight(64);
    setText(veko::tr(this, dark ? QStringLiteral("深色") : QStringLiteral("浅色")));
  }
  // The row's own tap does not flip it: the store decides what is selected.
  void nextCheckState() override {}

 protected:
  void paintEvent(QPaintEvent*) override {
    const ui::VekoPalette palette = ui::VekoPalette::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The outline is 1 px wide and centred on its path. Moved in by half a pixel it fills whole
    // pixels at the edge and is not cut off.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(isChecked() ? palette.accent() : palette.line(), 1));
    p.setBrush(isChecked() ? palette.accentContainer() : QColor(Qt::transparent));
    p.drawRoundedRect(box, 16, 16);
    const QColor ink = isChecked() ? palette.accent() : palette.text();
    ui::glyphIcon(_dark ? ui::Glyph::moon : ui::Glyph::sun, 24, ink).paint(&p, QRect(20, (height() - 24) / 2, 24, 24));
    QFont f = font();
    f.setPixelSize(ui::scaledPx(this, 16));
    f.setWeight(isChecked() ? QFont::DemiBold : QFont::Normal);
    p.setFont(f);
    p.setPen(palette.text());
    // The text starts at 60: 20 margin, 24 icon and 16 gap. It ends at width − 60, which leaves 16
    // before the check mark at width − 44.
    p.drawText(QRect(60, 0, width() - 120, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    if (isChecked())
      ui::glyphIcon(ui::Glyph::check, 24, palette.accent()).paint(&p, QRect(width() - 44, (height() - 24) / 2, 24, 24));
  }

 private:
  bool _dark;
};

// A theme card: preview, label with its "in use" mark, description.
class ThemeChoiceCard : public QAbstractButton {
 public:
  // The palette is read once for the style sheets of the labels, so a card does not follow a later
  // change of colours by itself; the page makes new cards then.
  ThemeChoiceCard(AppThemeStyle style, QWidget* parent) : QAbstractButton(parent), _style(style) {
    ui::makeChoice(this);
    setObjectName(QStringLiteral("theme-choice-") + storedText(style));
    setCursor(Qt::PointingHandCursor);
    setText(veko::tr(this, themeLabel(style)));
    const ui::VekoPalette palette = ui::VekoPalette::of(this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(0);
    auto* preview = new ThemePreview(style, this);
    preview->setFixedHeight(132);
    column->addWidget(preview);
    column->addSpacing(16);
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    auto* label = new QLabel(text(), this);
    ui::setScaledStyleSheet(
        label, QStringLiteral("QLabel{font-size:17px;font-weight:600;color:%1;}").arg(rgbCss(palette.text())));
    row->addWidget(label, 1);
    _inUse = new QLabel(veko::tr(this, QStringLiteral("使用中")), this);
    _inUse->setObjectName(QStringLiteral("theme-in-use"));
    ui::setScaledStyleSheet(_inUse, QStringLiteral("QLabel{font-size:12px;color:%1;}").arg(rgbCss(palette.accent())));
    row->addWidget(_inUse);
    _check = new QLabel(this);
    _check->setPixmap(ui::glyphIcon(ui::Glyph::checkDisc, 22, palette.accent()).pixmap(22, 22));
    row->addWidget(_check);
    column->addLayout(row);
    column->addSpacing(6);
    column->addWidget(paragraph(veko::tr(this, description(style)), 12, palette.mutedText(), 1.5, this));
    // The labels and the preview would otherwise take the mouse presses meant for the card. This
    // runs after all children are added; a child added later would need the same.
    for (QWidget* child : findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleDescription(veko::tr(this, description(style)));
    setChecked(false);
    _inUse->hide();
    _check->hide();
  }
  // A click leaves the card as it is; the mark moves when refresh() calls setSelected() with the
  // store's value.
  void nextCheckState() override {}
  // Sets the checked state, which paintEvent() uses for the border, together with the two marks,
  // so that they cannot disagree. Calling setChecked() alone would leave the marks behind.
  void setSelected(bool selected) {
    setChecked(selected);
    _inUse->setVisible(selected);
    _check->setVisible(selected);
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const ui::VekoPalette palette = ui::VekoPalette::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double border = isChecked() ? 1.5 : 1.0;
    // Moved in by half the border width, 0.75 when selected and 0.5 otherwise, so the thicker
    // outline also stays inside the widget.
    const QRectF box = QRectF(rect()).adjusted(border / 2, border / 2, -border / 2, -border / 2);
    p.setPen(QPen(isChecked() ? palette.accent() : (palette.dark() ? QColor(0x323942) : QColor(0xEFF3F4)), border));
    p.setBrush(palette.dark() ? QColor(0x171A1F) : QColor(Qt::white));
    p.drawRoundedRect(box, 24, 24);
  }

 private:
  AppThemeStyle _style;
  QLabel* _inUse;
  QLabel* _check;
};

// The on/off switch of the animated background.
using LookSwitch = SettingSwitch;

}  // namespace

// ---- ThemePreview ----

ThemePreview::ThemePreview(AppThemeStyle style, QWidget* parent) : QWidget(parent), _style(style) {
  // The preview is only a picture: taps go to the card around it and the keyboard passes it by.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// The artwork is painted for one size, so a resize drops it and the next paint makes it again.
void ThemePreview::resizeEvent(QResizeEvent*) { _artwork = QPixmap(); }

// Paints a small page in layers: background, artwork from the cached pixmap, then a header, two
// tabs and one post. The artwork is kept because it is the costly part, while the texts are drawn
// each time.
void ThemePreview::paintEvent(QPaintEvent*) {
  // The palette the style would give, whatever the screen's own theme is.
  const bool dark = isDarkStyle(_style);
  const ui::VekoPalette palette(dark);
  const QSizeF area(size());
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath clip;
  clip.addRoundedRect(QRectF(QPointF(0, 0), area), 16, 16);
  // Everything painted after this, artwork included, is cut to the rounded corners.
  p.setClipPath(clip);
  switch (_style) {
    case AppThemeStyle::whiteRime:
      p.fillRect(rect(), Qt::white);
      break;
    case AppThemeStyle::blackDefault:
    case AppThemeStyle::blackGoldRain:
      p.fillRect(rect(), QColor(0x090B0E));
      break;
    case AppThemeStyle::standard:
      p.fillRect(rect(), palette.softSurface());
      break;
  }
  if (hasArtwork(_style)) {
    const qreal dpr = devicePixelRatioF();
    // Compared in device pixels: 300 × 132 at a ratio of 2 needs a pixmap of 600 × 264. Moving to
    // a screen with another ratio therefore makes it again, even without a resize.
    if (_artwork.isNull() || _artwork.size() != size() * dpr) {
      _artwork = QPixmap(size() * dpr);
      // Set before the painter opens, so that the artwork is painted in the same logical units as
      // `area`.
      _artwork.setDevicePixelRatio(dpr);
      QPainter art(&_artwork);
      if (_style == AppThemeStyle::blackGoldRain) {
        paintGoldRain(art, area, 0.25);
      } else {
        // A local mesh is enough, as it is used for one still picture and the result stays in the
        // pixmap.
        RimeMesh mesh;
        paintRime(art, area, rimePicture(), mesh, 0.25, /*snow=*/false);
      }
    }
    p.drawPixmap(0, 0, _artwork);
  }
  // The bright points can lie right behind the letters, so on this style each text gets a black
  // edge.
  const bool outlined = _style == AppThemeStyle::blackGoldRain;
  const QColor ink = palette.text();
  // Draws one text. With an edge it is drawn four times in black, one pixel to each side, and then
  // once in its colour on top. It leaves its own pen set, so shapes drawn afterwards must set
  // theirs again.
  auto text = [&](const QRectF& box, const QString& value, int pixelSize, int weight, const QColor& colour, int flags) {
    QFont f = font();
    f.setPixelSize(pixelSize);
    f.setWeight(QFont::Weight(weight));
    p.setFont(f);
    if (outlined) {
      p.setPen(Qt::black);
      for (QPointF offset : {QPointF(-1, 0), QPointF(1, 0), QPointF(0, -1), QPointF(0, 1)})
        p.drawText(box.translated(offset), flags, value);
    }
    p.setPen(colour);
    p.drawText(box, flags, value);
  };
  const QColor dot = dark ? QColor(0x20354B) : QColor(0xE8F3FB);
  const double left = 16, right = width() - 16;
  // Header row.
  p.setPen(Qt::NoPen);
  p.setBrush(dot);
  // The disc covers 16 to 34 across; the title starts at 42, which leaves a gap of 8.
  p.drawEllipse(QPointF(left + 9, 14 + 9), 9, 9);
  text(QRectF(left + 26, 14, right - left - 50, 18), veko::tr(this, QStringLiteral("世界与友人")), 11, QFont::DemiBold,
       ink, Qt::AlignLeft | Qt::AlignVCenter);
  ui::glyphIcon(ui::Glyph::search, 15, palette.mutedText()).paint(&p, QRect(int(right - 15), 16, 15, 15));
  // Tabs and their underline.
  const QString world = veko::tr(this, QStringLiteral("世界"));
  const QString friends = veko::tr(this, QStringLiteral("友人"));
  QFont tabFont = font();
  tabFont.setPixelSize(10);
  // The first tab is measured so that the second stands clear of it in any language: a word 20
  // wide puts the second at 16 + 20 + 26 = 62.
  const double worldWidth = QFontMetricsF(tabFont).horizontalAdvance(world);
  text(QRectF(left, 42, worldWidth + 2, 14), world, 10, QFont::Normal, ink, Qt::AlignLeft | Qt::AlignVCenter);
  text(QRectF(left + worldWidth + 26, 42, 80, 14), friends, 10, QFont::Normal, palette.mutedText(),
       Qt::AlignLeft | Qt::AlignVCenter);
  // text() has left a pen behind; without this the underline and the disc below would get an
  // outline.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x168BE0));
  p.drawRect(QRectF(left, 60, 20, 2));
  // One post.
  p.setBrush(dot);
  p.drawEllipse(QPointF(left + 10, 75 + 10), 10, 10);
  // At the card's preview height of 132 the box is 45 high and ends 12 above the lower edge.
  text(QRectF(left + 28, 75, right - left - 28, height() - 12 - 75),
       veko::tr(this, QStringLiteral("记录一个让自己停下来的瞬间。")), 10, QFont::Normal, ink,
       Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap);
}

// ---- ThemeSettingsScreen ----

ThemeSettingsScreen::ThemeSettingsScreen(AppearancePreferences* store, QWidget* parent)
    : QWidget(parent), _store(store) {
  setObjectName(QStringLiteral("theme-settings"));
  if (store) connect(store, &AppearancePreferences::changed, this, &ThemeSettingsScreen::refresh);
  // Without a parent the scope is not known yet, so the first build waits for event(). refresh()
  // does nothing until then, even if the store changes.
  if (parent) build();
}

bool ThemeSettingsScreen::event(QEvent* event) {
  // The layout follows the scope the screen ends up under; the page is usually built before it is placed.
  if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show || event->type() == QEvent::Polish) {
    // Builds only when nothing is there yet or the layout kind differs, so showing the page again
    // costs nothing. _building keeps events raised by build() itself from starting a second one.
    if (!_building && (!_built || AppearanceScope::isDesktop(this) != _desktop)) build();
  }
  return QWidget::event(event);
}

// Style sheets and translated texts are fixed in the widgets, so refresh() would not be enough
// here and the content is made again. Before the first build there is nothing to renew.
void ThemeSettingsScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The page colour set by build() is itself a palette change: not a reason to build again.
  if (_built && !_building && (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange))
    build();
}

// Replaces the whole content: lets go of the old widgets, makes those of the current layout and
// fills them through refresh(). The selection is not lost, because it is in the store and not in
// the widgets.
void ThemeSettingsScreen::build() {
  // Goes back to its former value however the function is left.
  const QScopedValueRollback<bool> building(_building, true);
  // The choice that has the keyboard goes with the old content: its namesake in the new one takes it back,
  // straight, not after Qt handed it on down the window as the old content hid.
  ui::KeyboardHandover handover(this);
  _built = true;
  _desktop = AppearanceScope::isDesktop(this);
  if (_content) {
    // Hidden at once, but deleted only when control is back in the event loop, so code still
    // running in one of the old widgets does not lose its object.
    _content->hide();
    _content->deleteLater();
  }
  // These point into the old content and must not be used again. The desktop layout leaves the
  // last three null, which is how refresh() knows that it has no motion card or saving line.
  _choices.clear();
  _motion = nullptr;
  _motionSubtitle = nullptr;
  _savingLine = nullptr;
  // A widget can have just one layout, so the old one goes before the new one is made. Deleting a
  // layout does not delete the widgets in it.
  delete layout();
  const ui::VekoPalette palette = ui::VekoPalette::of(this);

  _content = new QWidget(this);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(_content);
  QWidget* bar = makeAppBar(_content, _desktop ? QStringLiteral("界面明暗") : QStringLiteral("主题"));

  if (_desktop) {
    setAutoFillBackground(false);
    QVBoxLayout* column = makeCentredColumn(_content, bar, 24, 24, 24, 24);
    auto* headline = new QLabel(veko::tr(this, QStringLiteral("选择适合你的明暗")), _content);
    headline->setProperty("role", "headline-small");
    headline->setWordWrap(true);
    column->addWidget(headline);
    column->addSpacing(12);
    auto* note =
        new QLabel(veko::tr(this, QStringLiteral("软件背景在“我的 → 软件背景”设置，五个页面共用一张图片。")), _content);
    note->setProperty("role", "muted");
    note->setWordWrap(true);
    column->addWidget(note);
    column->addSpacing(24);
    for (bool dark : {false, true}) {
      auto* row = new DesktopThemeRow(dark, _content);
      const AppThemeStyle target = dark ? AppThemeStyle::blackDefault : AppThemeStyle::standard;
      // refresh() reads this property to learn which style a choice stands for, in both layouts.
      row->setProperty("style", int(target));
      connect(row, &QAbstractButton::clicked, this, [this, target] {
        // A tap during a save is dropped, not queued.
        if (_store && _store->saving()) return;
        spawn(select(target));
      });
      column->addWidget(row);
      column->addSpacing(12);
      _choices << row;
    }
    column->addStretch(1);
  } else {
    // The page's own colour: the canvas of the artwork themes and of both palettes.
    setAutoFillBackground(true);
    // `this->` is needed because the local `palette` hides the widget's own function.
    QPalette page = this->palette();
    page.setColor(QPalette::Window, palette.dark() ? QColor(0x090B0E) : QColor(Qt::white));
    setPalette(page);
    QVBoxLayout* column = makeCentredColumn(_content, bar, 16, 12, 16, 28);
    auto* heading = new QLabel(veko::tr(this, QStringLiteral("选择你喜欢的界面")), _content);
    ui::setScaledStyleSheet(
        heading, QStringLiteral("QLabel{font-size:23px;font-weight:700;color:%1;}").arg(rgbCss(palette.text())));
    column->addWidget(heading);
    column->addSpacing(8);
    column->addWidget(paragraph(
        veko::tr(this, QStringLiteral("寒冬雾凇与炽雨流金用于动态和聊天。\n黑色主题也会调整其他页面的亮度与弹窗。")),
        13, palette.mutedText(), 1.6, _content));
    column->addSpacing(24);
    for (AppThemeStyle style : kStyles) {
      auto* card = new ThemeChoiceCard(style, _content);
      card->setProperty("style", int(style));
      connect(card, &QAbstractButton::clicked, this, [this, style] {
        if (_store && _store->saving()) return;
        spawn(select(style));
      });
      column->addWidget(card);
      column->addSpacing(16);
      _choices << card;
    }
    auto* motionCard = new ProfileCard(nullptr, _content);
    motionCard->setObjectName(QStringLiteral("rime-motion-card"));
    auto* motionBox = new QWidget(motionCard);
    motionCard->column()->addWidget(motionBox);
    auto* motionRow = new QHBoxLayout(motionBox);
    motionRow->setContentsMargins(20, 16, 16, 16);
    motionRow->setSpacing(16);
    auto* motionTexts = new QVBoxLayout();
    motionTexts->setSpacing(4);
    auto* motionTitle = new QLabel(veko::tr(this, QStringLiteral("背景动态")), motionCard);
    ui::setScaledStyleSheet(motionTitle, QStringLiteral("QLabel{font-size:15px;border:none;background:transparent;}"));
    motionTexts->addWidget(motionTitle);
    _motionSubtitle = paragraph(QString(), 12, palette.mutedText(), 1.5, motionCard);
    _motionSubtitle->setObjectName(QStringLiteral("rime-motion-subtitle"));
    motionTexts->addWidget(_motionSubtitle);
    motionRow->addLayout(motionTexts, 1);
    auto* motionSwitch = new LookSwitch(motionCard);
    motionSwitch->setObjectName(QStringLiteral("rime-motion-switch"));
    motionSwitch->setAccessibleName(motionTitle->text());
    connect(motionSwitch, &QAbstractButton::clicked, this, [this](bool on) { spawn(setMotion(on)); });
    motionRow->addWidget(motionSwitch, 0, Qt::AlignVCenter);
    // Kept only once the switch is complete; from then on refresh() sets its state.
    _motion = motionSwitch;
    column->addWidget(motionCard);
    column->addSpacing(16);
    _savingLine = new QLabel(veko::tr(this, QStringLiteral("正在保存主题…")), _content);
    _savingLine->setObjectName(QStringLiteral("theme-saving"));
    _savingLine->setProperty("role", "muted");
    column->addWidget(_savingLine);
    column->addStretch(1);
  }
  // A child added to a parent that is already visible stays hidden until it is shown.
  _content->show();
  refresh();
}

// Brings the choices, switch and saving line in line with the store without making widgets.
// Without a store the standard style counts as current and nothing is being saved.
void ThemeSettingsScreen::refresh() {
  if (!_built) return;
  const AppThemeStyle current = _store ? _store->themeStyle() : AppThemeStyle::standard;
  const bool saving = _store && _store->saving();
  for (QAbstractButton* choice : _choices) {
    const auto style = AppThemeStyle(choice->property("style").toInt());
    bool selected;
    // The desktop rows go by brightness only. When isDarkStyle(current) is true, the dark row
    // compares true with true and is selected, the light row false with true and is not. So one
    // row is selected even for a style that has no row.
    if (_desktop)
      selected = (style == AppThemeStyle::blackDefault) == isDarkStyle(current);
    else
      selected = style == current;
    // The card has no Q_OBJECT, so qobject_cast cannot find it. Only cards have marks to show
    // besides the checked state.
    if (auto* card = dynamic_cast<ThemeChoiceCard*>(choice))
      card->setSelected(selected);
    else
      choice->setChecked(selected);
    _held.setEnabled(choice, !saving);
  }
  if (_motion) {
    // Putting the stored value into the switch must not go out as a change made by the user.
    const QSignalBlocker quiet(_motion);
    _motion->setChecked(_store && _store->rimeMotion());
    // A style without artwork has nothing to move, so the switch keeps showing the stored choice
    // but cannot be used.
    _held.setEnabled(_motion, !saving && hasArtwork(current));
    const QString subtitle = veko::tr(this, motionSubtitle(current));
    // The subtitle goes into markup below, so its special characters are escaped first. The
    // accessible texts take the plain form.
    const QString html = subtitle.toHtmlEscaped();
    _motionSubtitle->setText(QStringLiteral("<div style=\"line-height:150%;\">%1</div>").arg(html));
    _motionSubtitle->setAccessibleName(subtitle);
    _motionSubtitle->setProperty("plainText", subtitle);
    _motion->setAccessibleDescription(subtitle);
  }
  if (_savingLine) _savingLine->setVisible(saving);
}

// Stores the style and then says so in a toast. The new selection does not come from here but
// through the store's changed signal.
QCoro::Task<void> ThemeSettingsScreen::select(AppThemeStyle style) {
  // The action captures guarded pointers and not `this`, as the page or the store may be gone
  // before the save ends.
  QPointer<ThemeSettingsScreen> self(this);
  QPointer<AppearancePreferences> store = _store;
  auto action = [self, store, style]() -> QCoro::Task<void> {
    if (!store) co_return;
    auto saving = store->setTheme(style);
    co_await saving;
    // With the page closed there is nowhere to show the toast. A save that throws does not get
    // this far, so success is not announced for it.
    if (!self) co_return;
    toast(self, veko::tr(self, QStringLiteral("已切换为{0}"), {veko::tr(self, themeLabel(style))}));
  };
  auto running = guarded(this, std::move(action));
  co_await running;
}

// Works like select() but without a toast.
QCoro::Task<void> ThemeSettingsScreen::setMotion(bool on) {
  QPointer<ThemeSettingsScreen> self(this);
  QPointer<AppearancePreferences> store = _store;
  auto action = [store, on]() -> QCoro::Task<void> {
    if (!store) co_return;
    auto saving = store->setRimeMotion(on);
    co_await saving;
  };
  auto running = guarded(this, std::move(action));
  co_await running;
  // select() needs no such step, because its choices do not flip on a click.
  if (self) refresh();  // a refused change puts the switch back
}

}  // namespace veko

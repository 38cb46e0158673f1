/*
 * Builds the widgets pages are put together from: tappable rows, cards, dividers, title bars and
 * scrolling columns. Each builder hangs its widget on the parent or page it is given, so Qt's
 * parent ownership frees it. Both bars send their back arrow down the same path: the page's
 * BackHandler may consume the press, otherwise the Navigator above the page pops it. Rows, cards
 * and dividers read their colours from the palette while being built, whereas the arrow and the
 * app bar's title renew themselves on change events.
 */
#include "app/ui/page_parts.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/services/translation.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/layout_parts.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"
#include "app/ui/spoken.h"

namespace veko {

using ui::VekoPalette;

namespace {

// A title that follows the language of its scope.
class TitleLabel : public QLabel {
 public:
  // A title may carry another account's name ("{0}的动态圈"): never read as markup.
  TitleLabel(QString source, QWidget* parent) : QLabel(parent), _source(std::move(source)) {
    setTextFormat(Qt::PlainText);
    retranslate();
  }

 protected:
  void changeEvent(QEvent* event) override {
    QLabel::changeEvent(event);
    // The text is looked up through this widget, so a new parent can mean another language scope,
    // just as a language change does; _source stays untranslated for that reason.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) retranslate();
  }

 private:
  void retranslate() { setText(veko::tr(this, _source)); }
  QString _source;
};

class BackButton : public QToolButton {
 public:
  explicit BackButton(QWidget* parent) : QToolButton(parent) {
    setObjectName(QStringLiteral("look-back"));
    setAutoRaise(true);
    setFixedSize(48, 48);
    setIconSize(QSize(24, 24));
    setCursor(Qt::PointingHandCursor);
    restyle();
  }

 protected:
  void changeEvent(QEvent* event) override {
    QToolButton::changeEvent(event);
    const auto type = event->type();
    if (type == QEvent::LanguageChange || type == QEvent::PaletteChange || type == QEvent::ParentChange) restyle();
  }

 private:
  void restyle() {
    const QString name = veko::tr(this, QStringLiteral("返回"));
    setToolTip(name);
    setAccessibleName(name);
    const ui::VekoPalette palette = ui::VekoPalette::of(this);
    setIcon(ui::glyphIcon(ui::Glyph::arrowBack, 24, palette.text()));
    // The radius is half the fixed 48 pixel side, so the hover background is a full circle.
    const QString sheet = QStringLiteral(
                              "QToolButton{border:none;background:transparent;border-radius:24px;}"
                              "QToolButton:hover{background:%1;}")
                              .arg(palette.accentContainer().name());
    // A new sheet changes this button's palette again: only set it when it differs.
    if (styleSheet() != sheet) setStyleSheet(sheet);
  }
};

}  // namespace

OptionRow::OptionRow(const QString& key, const QString& title, const QString& subtitle, bool chevron,
                     std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), _onTap(std::move(onTap)) {
  setObjectName(key);
  setMinimumHeight(52);
  if (_onTap) {
    // A row that a tap opens reads as the button it is, with a press a screen reader can give.
    ui::makePressable(this, [this] { tap(); });
    setCursor(Qt::PointingHandCursor);
  }
  // A row without onTap is skipped by Tab and, by the test above, gets neither the press action
  // nor the pointing hand.
  setFocusPolicy(_onTap ? Qt::StrongFocus : Qt::NoFocus);
  _row = new QHBoxLayout(this);
  _row->setContentsMargins(16, 8, 12, 8);
  _row->setSpacing(10);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  _title = new QLabel(title, this);
  _title->setTextFormat(Qt::PlainText);
  _title->setObjectName(key + QStringLiteral("-title"));
  ui::setScaledStyleSheet(_title, QStringLiteral("font-size:15px;"));
  texts->addWidget(_title);
  _subtitle = new QLabel(subtitle, this);
  _subtitle->setTextFormat(Qt::PlainText);  // a remark or a server's text, never markup
  _subtitle->setObjectName(key + QStringLiteral("-subtitle"));
  _subtitle->setWordWrap(true);
  ui::setScaledStyleSheet(_subtitle,
                          QStringLiteral("font-size:12px;color:%1;").arg(css(VekoPalette::of(parent).mutedText())));
  // A hidden label takes no room in the layout, so a row without a subtitle has no empty second
  // line.
  _subtitle->setVisible(!subtitle.isEmpty());
  texts->addWidget(_subtitle);
  // The texts take all the spare width, which pushes a trailing widget and the chevron to the
  // right edge.
  _row->addLayout(texts, 1);
  if (chevron) {
    auto* mark = new QLabel(this);
    mark->setPixmap(ui::glyphIcon(ui::Glyph::chevronRight, 18, VekoPalette::of(parent).mutedText()).pixmap(18, 18));
    _chevron = mark;
    _row->addWidget(mark);
  }
  // Composed once from the constructor's texts: changing a label later through titleLabel() or
  // subtitleLabel() leaves this name as it was, so set it again there.
  setAccessibleName(subtitle.isEmpty() ? title : title + spokenComma(this) + subtitle);
}

// Keeps the chevron last. With a chevron the layout holds two items, so the widget goes in at
// index 1, between texts and chevron; without one it is appended. A second widget lands to the
// right of the first. `widget` must not be null.
void OptionRow::setTrailing(QWidget* widget) {
  widget->setParent(this);
  _row->insertWidget(_chevron ? _row->count() - 1 : _row->count(), widget);
}

// Mouse, keyboard and the accessible press all come through here, so the enabled check and the
// test for an empty onTap hold for each of them.
void OptionRow::tap() {
  if (isEnabled() && _onTap) _onTap();
}

// Acts on release, and only inside the row, so a press can be cancelled by dragging off before
// letting go.
void OptionRow::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) tap();
}

void OptionRow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
    tap();
    return;
  }
  // The base class ignores the key, which lets it travel on to the parent; the activating keys
  // return before this and stop at the row.
  QWidget::keyPressEvent(event);
}

// Tints the focused row with the accent at alpha 30 of 255, about 12 percent. Children paint after
// their parent, so the labels stay on top of the tint.
void OptionRow::paintEvent(QPaintEvent*) {
  if (!hasFocus()) return;
  QPainter p(this);
  QColor c = VekoPalette::of(this).accent();
  c.setAlpha(30);
  p.fillRect(rect(), c);
}

// Shows `title` exactly as given, so the caller translates it and renews it through `titleLabel`
// when needed; makeAppBar takes a source text instead.
QWidget* detailsTitleBar(QWidget* page, const QString& key, const QString& title, QLabel** titleLabel) {
  auto* bar = new QWidget(page);
  bar->setObjectName(key + QStringLiteral("-title-bar"));
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(8, 4, 8, 4);
  // The arrow follows the theme: a page made before it joins the themed window would keep a dark arrow.
  auto* back = new BackButton(bar);
  back->setObjectName(key + QStringLiteral("-back"));
  // With `page` as the context object, Qt drops the connection when the page is destroyed, so the
  // captured pointer is not used after that.
  QObject::connect(back, &QToolButton::clicked, page, [page] {
    // The arrow is held to the page's own rule for leaving, as Escape and the desktop's back are.
    if (auto* handler = dynamic_cast<ui::BackHandler*>(page); handler && handler->handleBack()) return;
    if (auto* nav = ui::Navigator::of(page)) nav->popRoute(page);
  });
  row->addWidget(back);
  auto* label = new QLabel(title, bar);
  label->setTextFormat(Qt::PlainText);
  label->setObjectName(key + QStringLiteral("-title"));
  ui::setScaledStyleSheet(label, QStringLiteral("font-size:20px;font-weight:700;"));
  row->addWidget(label, 1);
  if (titleLabel) *titleLabel = label;
  return bar;
}

// `column` is written without a check and must point to a variable; rows added to that layout
// become children of the card.
QWidget* detailsCard(QWidget* parent, QVBoxLayout** column) {
  auto* card = new QFrame(parent);
  card->setObjectName(QStringLiteral("details-card"));
  const VekoPalette palette = VekoPalette::of(parent);
  // The selector names the card by its object name because QLabel is a QFrame too: a bare QFrame
  // rule would draw the border and background around labels inside the rows.
  card->setStyleSheet(QStringLiteral("QFrame#details-card{background:%1;border:1px solid %2;border-radius:14px;}")
                          .arg(css(palette.softSurface()), css(palette.line())));
  auto* layout = new QVBoxLayout(card);
  layout->setContentsMargins(0, 4, 0, 4);
  layout->setSpacing(0);
  *column = layout;
  return card;
}

QWidget* detailsDivider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFixedHeight(1);
  line->setStyleSheet(QStringLiteral("background:%1;").arg(css(VekoPalette::of(parent).line())));
  return line;
}

QScrollArea* detailsScroll(QWidget* page, QWidget* body) {
  auto* scroll = new QScrollArea(page);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  scroll->viewport()->setAutoFillBackground(false);
  scroll->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;}"));
  // The area resizes the body with the viewport up to this width, and the alignment above centres
  // what is left over: a 1000 pixel viewport leaves 120 on each side.
  body->setMaximumWidth(kDetailsWidth);
  body->setAutoFillBackground(false);
  body->setAttribute(Qt::WA_TranslucentBackground);
  // The scroll area takes ownership of the body here.
  scroll->setWidget(body);
  return scroll;
}

// Call it from the page's paintEvent, as a QPainter can open on a widget only there. Both theme
// backgrounds are built once, on the first call, and later paints just choose between them.
void paintDetailsBackground(QWidget* page) {
  static const QColor light = ui::buildVekoTheme(false, true).background;
  static const QColor dark = ui::buildVekoTheme(true, true).background;
  QPainter p(page);
  p.fillRect(page->rect(), VekoPalette::of(page).dark() ? dark : light);
}

QWidget* makeAppBar(QWidget* page, const QString& title) {
  auto* bar = new QWidget(page);
  bar->setObjectName(QStringLiteral("look-app-bar"));
  bar->setFixedHeight(64);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(4, 8, 16, 8);
  row->setSpacing(8);
  auto* back = new BackButton(bar);
  QObject::connect(back, &QToolButton::clicked, page, [page] {
    // The arrow is held to the page's own rule for leaving, as Escape and the desktop's back are.
    if (auto* handler = dynamic_cast<ui::BackHandler*>(page); handler && handler->handleBack()) return;
    if (auto* nav = ui::Navigator::of(page)) nav->popRoute(page);
  });
  row->addWidget(back);
  // Hand over the source text, not a translation: the label looks it up again at each language
  // change.
  auto* label = new TitleLabel(title, bar);
  label->setObjectName(QStringLiteral("look-app-bar-title"));
  label->setProperty("role", "title-large");
  row->addWidget(label, 1);
  return bar;
}

// Installs the page's top-level layout, so `page` must not have one yet. The caller fills the
// returned inner layout, which belongs to the scrolled column and not to the page.
QVBoxLayout* makeCentredColumn(QWidget* page, QWidget* bar, int left, int top, int right, int bottom) {
  auto* outer = new QVBoxLayout(page);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->addWidget(bar);
  QWidget* column = nullptr;
  QScrollArea* scroll = ui::makeCentredScroll(page, 760, &column);
  scroll->setObjectName(QStringLiteral("look-scroll"));
  column->setObjectName(QStringLiteral("look-column"));
  column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(left, top, right, bottom);
  layout->setSpacing(0);
  // The stretch gives the scroll area all the height the bar leaves.
  outer->addWidget(scroll, 1);
  return layout;
}

}  // namespace veko

/*
 * Builds the small widgets that several people pages share, each from plain arguments and with no
 * state kept between calls. The caller's parent owns the result, and a colour is read from that
 * parent's palette once, at making, so pages make their pieces again when the palette changes.
 * Texts are used as they are passed in, already translated, except for the retry button's label.
 */
#include "app/ui/feed/people/people_parts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <iterator>

#include "app/core/services/translation.h"
#include "app/ui/display_elements.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/progress_ring.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"
#include "app/ui/page_parts.h"

namespace veko {

QIcon peopleIcon(PeopleIcon icon, int size, const QColor& colour) {
  using ui::Glyph;
  // In the order of PeopleIcon.
  static constexpr Glyph kGlyphs[] = {Glyph::flag,  Glyph::block,          Glyph::chatBubble, Glyph::search,
                                      Glyph::close, Glyph::bookmarkRemove, Glyph::noteAdd,    Glyph::reset};
  // Catches an icon added to the enum without a glyph, as long as reset stays last, but not a
  // wrong order: search has the value 3 and must find its glyph at index 3.
  static_assert(std::size(kGlyphs) == static_cast<int>(PeopleIcon::reset) + 1);
  return ui::glyphIcon(kGlyphs[static_cast<int>(icon)], size, colour, 2.0, ui::GlyphDensity::doubleOnly);
}

QToolButton* peopleIconButton(const QIcon& icon, const QString& tooltip, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setIcon(icon);
  button->setIconSize(QSize(22, 22));
  button->setToolTip(tooltip);
  button->setAccessibleName(tooltip);
  button->setAutoRaise(true);
  button->setCursor(Qt::PointingHandCursor);
  // A QToolButton takes focus only by Tab by default; this lets a click focus it as well.
  button->setFocusPolicy(Qt::StrongFocus);
  return button;
}

QLabel* peopleLabel(const QString& text, int pointSize, int weight, bool muted, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  // Names and other outside text may contain markup, which is then shown as typed and not
  // rendered.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  QString css = QStringLiteral("font-size:%1px;font-weight:%2;").arg(pointSize).arg(weight);
  // The colour comes from the parent, so pass a widget that already has the page's palette.
  // HexArgb keeps the alpha, which the plain name() would drop.
  if (muted) css += QStringLiteral("color:%1;").arg(ui::VekoPalette::of(parent).mutedText().name(QColor::HexArgb));
  ui::setScaledStyleSheet(label, css);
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
  column->addWidget(empty);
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
  // With the box as context the connection ends when the box goes; the action itself is copied
  // into the lambda.
  QObject::connect(again, &QPushButton::clicked, box, [retry] {
    if (retry) retry();
  });
  ui::bindRetryToNotice(box, notice->shownText(), again);
  auto* row = new QHBoxLayout();
  row->setContentsMargins(20, 0, 20, 8);
  row->addWidget(again);
  // Takes up the spare width, so the button stays at the left at its own size.
  row->addStretch(1);
  column->addLayout(row);
  return box;
}

void paintPeoplePage(QWidget* page) { paintDetailsBackground(page); }

}  // namespace veko

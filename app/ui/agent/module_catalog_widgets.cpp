/*
 * Puts together the widgets the module pages use, from the single card up to the dialog that shows
 * one module. A page asks ModuleCatalogRows for a row and gets back a box filled by the page's own
 * builder, so nothing is created for rows that are not requested. Cards, chips and the dialog take
 * colours or sizes from the shared kit, and user actions leave through callbacks or plain Qt
 * signals. The heading keeps its source text so that it can be translated again, and the dialog
 * reports a height that follows from its width and asks for a new placement whenever a part is
 * replaced.
 */
#include "app/ui/agent/module_catalog_widgets.h"

#include "app/core/services/translation.h"
#include "app/ui/agent/agent_module_avatar.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/layout_parts.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <cmath>
#include <iterator>

namespace veko {

// ---- icons -------------------------------------------------------------------------------------------

QIcon moduleIcon(ModuleIcon icon, int size, const QColor& colour) {
  using ui::Glyph;
  // In the order of ModuleIcon: the kit's add, search and arrow carry 1x and 2x, the catalogue's own 2x only.
  static constexpr Glyph kGlyphs[] = {Glyph::add,          Glyph::folderRounded, Glyph::reload,
                                      Glyph::plugin,       Glyph::searchOff,     Glyph::photoFrame,
                                      Glyph::verifiedSeal, Glyph::search,        Glyph::arrowForward};
  // The enum value is the index into the table: arrowForward is 8, so 9 glyphs are needed. Only
  // the count is checked, so two swapped entries would still compile and show the wrong pictures,
  // and arrowForward has to stay the last enumerator for the check to mean anything.
  static_assert(std::size(kGlyphs) == static_cast<int>(ModuleIcon::arrowForward) + 1);
  const bool kit = icon == ModuleIcon::add || icon == ModuleIcon::search || icon == ModuleIcon::arrowForward;
  return ui::glyphIcon(kGlyphs[static_cast<int>(icon)], size, colour, 2.0,
                       kit ? ui::GlyphDensity::both : ui::GlyphDensity::doubleOnly);
}

// ---- card --------------------------------------------------------------------------------------------

namespace {

using ui::plainLabel;

QColor cardFill(bool featured, bool dark) {
  // A warm tint, so the blue avatar circle and action pill stand out on it as on a plain card.
  if (featured) return dark ? QColor(0x2A, 0x25, 0x1A) : QColor(0xFD, 0xF7, 0xEC);
  return dark ? QColor(0x1B, 0x1F, 0x26) : QColor(0xFF, 0xFF, 0xFF);
}

// Outline matching cardFill, decided by the same two flags; a new variant needs a colour in both.
QColor cardLine(bool featured, bool dark) {
  if (featured) return dark ? QColor(0x4A, 0x3E, 0x26) : QColor(0xF1, 0xE0, 0xC2);
  return dark ? QColor(0x2A, 0x2F, 0x38) : QColor(0xE3, 0xE7, 0xEE);
}

}  // namespace

ModuleCatalogCard::ModuleCatalogCard(Fields fields, QWidget* parent)
    : QFrame(parent), _chip(fields.chip), _featured(fields.featured), _hasOpen(bool(fields.onOpen)) {
  setObjectName(fields.featured ? QStringLiteral("module-card-featured") : QStringLiteral("module-card"));
  // paintEvent draws the background itself with rounded corners, so no style sheet background is
  // wanted behind it.
  setAttribute(Qt::WA_StyledBackground, false);
  // The label and button colours are written into style sheets from this palette once, at
  // construction; only paintEvent looks the palette up again.
  const ui::VekoPalette palette = ui::VekoPalette::of(parent);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 18, 20, 18);
  column->setSpacing(10);
  if (fields.featured) {
    auto* mark = new QLabel(veko::tr(this, QStringLiteral("官方精选")), this);
    mark->setObjectName(QStringLiteral("module-card-featured-mark"));
    mark->setStyleSheet(QStringLiteral("font-weight:700; color:%1;").arg(palette.accent().name()));
    column->addWidget(mark);
  }
  auto* head = new QHBoxLayout();
  head->setSpacing(14);
  head->addWidget(new AgentModuleAvatar(fields.title, fields.avatar, 52, this), 0, Qt::AlignTop);
  auto* names = new QVBoxLayout();
  names->setSpacing(4);
  _title = plainLabel(fields.title, this);
  _title->setObjectName(QStringLiteral("module-card-title"));
  _title->setProperty("role", "title-medium");
  names->addWidget(_title);
  // Category "Tools" with version 3 reads "Tools · v3".
  auto* meta = plainLabel(fields.category + QStringLiteral(" · v") + QString::number(fields.version), this);
  meta->setObjectName(QStringLiteral("module-card-meta"));
  ui::setScaledStyleSheet(meta, QStringLiteral("font-size:13px; color:%1;").arg(palette.mutedText().name()));
  names->addWidget(meta);
  head->addLayout(names, 1);
  column->addLayout(head);
  auto* summary = plainLabel(fields.summary, this);
  summary->setObjectName(QStringLiteral("module-card-summary"));
  summary->setProperty("role", "body");
  column->addWidget(summary);
  auto* footRow = new QHBoxLayout();
  footRow->setSpacing(6);
  if (fields.official) {
    auto* verified = new QLabel(this);
    verified->setObjectName(QStringLiteral("module-card-verified"));
    // The seal is a picture without text, so the accessible name below is the only thing a screen
    // reader has to announce.
    verified->setPixmap(moduleIcon(ModuleIcon::verified, 16, palette.accent()).pixmap(16, 16));
    verified->setAccessibleName(veko::tr(this, QStringLiteral("官方")));
    footRow->addWidget(verified, 0, Qt::AlignVCenter);
  }
  auto* footnote = plainLabel(fields.footnote, this);
  footnote->setObjectName(QStringLiteral("module-card-footnote"));
  ui::setScaledStyleSheet(footnote, QStringLiteral("font-size:12px; color:%1;").arg(palette.mutedText().name()));
  footRow->addWidget(footnote, 1);
  column->addLayout(footRow);
  auto* actions = new QHBoxLayout();
  actions->setSpacing(10);
  // "&" would mark a shortcut letter on a button ("Review & install"): shown as written instead.
  _action = new QPushButton(literalButtonText(veko::tr(this, fields.actionLabel)), this);
  _action->setObjectName(QStringLiteral("module-card-action"));
  _action->setCursor(Qt::PointingHandCursor);
  // A tonal pill: the accent's container colour, the accent's text.
  _action->setStyleSheet(
      QStringLiteral("QPushButton{background:%1; color:%2; border-radius:20px; min-height:40px;"
                     " padding:0 18px;} QPushButton:disabled{color:%3;}")
          .arg(palette.accentContainer().name(), palette.accent().name(), palette.mutedText().name()));
  // A card without onOpen starts with a disabled button, and setActionEnabled keeps it that way.
  _action->setEnabled(_hasOpen);
  // Every card's button reads the same; the module's name tells a screen reader's user which one.
  _action->setAccessibleDescription(fields.title);
  // The callback is copied into the connection because `fields` ends with the constructor; with
  // the card as context, the connection goes when the card does.
  if (fields.onOpen) connect(_action, &QPushButton::clicked, this, [open = fields.onOpen] { open(); });
  actions->addWidget(_action);
  if (_chip) {
    // From here the card owns the chip and deletes it with its other children, so one chip cannot
    // serve two cards.
    _chip->setParent(this);
    _chip->setAccessibleDescription(fields.title);
    actions->addWidget(_chip);
  }
  actions->addStretch(1);
  column->addLayout(actions);
}

QString ModuleCatalogCard::title() const { return _title->text(); }

// Combined with _hasOpen, so passing true cannot enable a button that has nothing to run.
void ModuleCatalogCard::setActionEnabled(bool enabled) { _action->setEnabled(enabled && _hasOpen); }

// Replaces the QFrame painting entirely. The palette is read on each paint, so fill and outline
// follow a theme change at the next repaint.
void ModuleCatalogCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool dark = ui::VekoPalette::of(this).dark();
  p.setPen(QPen(cardLine(_featured, dark), 1));
  p.setBrush(cardFill(_featured, dark));
  // The 1-wide pen is centred on the path, so the path is pulled in by half of that: on a 300-wide
  // card it runs from 0.5 to 299.5 and the line fills 0 to 1 and 299 to 300. Without the inset,
  // half the outline would fall outside the widget and be clipped.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 20, 20);
}

// Each chip toggles on its own click; nothing here unchecks its neighbours, so a caller that wants
// a single choice has to arrange that itself.
QPushButton* makeChoiceChip(const QString& label, bool selected, QWidget* parent) {
  auto* chip = new QPushButton(label, parent);
  chip->setCheckable(true);
  chip->setChecked(selected);
  chip->setCursor(Qt::PointingHandCursor);
  const ui::VekoPalette palette = ui::VekoPalette::of(parent);
  // The disabled rule comes last and sets only the text colour, so a chip that is both checked and
  // disabled keeps its selected fill with muted text.
  chip->setStyleSheet(QStringLiteral("QPushButton{min-height:34px; border-radius:10px; padding:0 14px; font-weight:500;"
                                     " border:1px solid %1; background:transparent; color:%2;}"
                                     " QPushButton:checked{background:%3; color:%4; border-color:%3;}"
                                     " QPushButton:disabled{color:%5;}")
                          .arg(palette.line().name(), palette.text().name(), palette.accentContainer().name(),
                               palette.accent().name(), palette.mutedText().name()));
  return chip;
}

// ---- rows --------------------------------------------------------------------------------------------

ModuleCatalogRows::ModuleCatalogRows(int count, int columns, Builder builder)
    : _count(std::max(0, count)), _columns(std::max(1, columns)), _builder(std::move(builder)) {}

// Division rounded up: 7 items in 3 columns give (7 + 2) / 3 = 3 rows, and 0 items give 2 / 3 = 0.
// The constructor holds _columns at 1 or more, so the divisor is never zero.
int ModuleCatalogRows::rowCount() const { return (_count + _columns - 1) / _columns; }

// With 7 items in 3 columns, row 2 runs from 6 up to min(7, 9), which is just item 6. A row past
// the end gives an empty list; `row` must not be negative, since that would yield negative
// indexes.
QList<int> ModuleCatalogRows::itemsOf(int row) const {
  QList<int> items;
  for (int i = row * _columns; i < std::min(_count, row * _columns + _columns); ++i) items << i;
  return items;
}

// The box is returned without a parent, so the caller takes ownership. Nothing is cached: asking
// for the same row twice calls the builder twice and raises built() both times.
QWidget* ModuleCatalogRows::buildRow(int row) const {
  auto* box = new QWidget();
  box->setObjectName(QStringLiteral("module-catalog-row"));
  auto* line = new QHBoxLayout(box);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(kGap);
  const QList<int> items = itemsOf(row);
  for (int cell = 0; cell < _columns; ++cell) {
    QWidget* widget = nullptr;
    if (cell < items.size()) {
      widget = _builder(items[cell]);
      // The counter sits behind a shared pointer, which lets this const method change it and makes
      // copies of the object count together. It goes up even when the builder returns null.
      ++*_built;
    }
    // Reached for cells past the last item and for a builder that returned null. The placeholder
    // takes up its share, so a lone card on the last row is as wide as those above it.
    if (!widget) {
      widget = new QWidget(box);
      widget->setObjectName(QStringLiteral("module-catalog-empty-cell"));
    }
    // Ignoring the width hints lets the equal stretch alone divide the row; otherwise a card with
    // a longer text could claim more than its share.
    widget->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    line->addWidget(widget, 1, Qt::AlignTop);
  }
  return box;
}

// ---- heading -----------------------------------------------------------------------------------------

CatalogHeading::CatalogHeading(const QString& title, const std::optional<QString>& subtitle, QWidget* parent)
    : QWidget(parent), _sourceTitle(title), _sourceSubtitle(subtitle) {
  setObjectName(QStringLiteral("catalog-heading"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 24, 0, 16);
  column->setSpacing(8);
  _title = new QLabel(this);
  _title->setObjectName(QStringLiteral("catalog-heading-title"));
  _title->setProperty("role", "headline-small");
  _title->setWordWrap(true);
  column->addWidget(_title);
  // _subtitle stays null when no subtitle was given, and retranslate relies on that: a label
  // exists exactly when _sourceSubtitle holds a value.
  if (subtitle) {
    _subtitle = new QLabel(this);
    _subtitle->setObjectName(QStringLiteral("catalog-heading-subtitle"));
    _subtitle->setProperty("role", "muted");
    _subtitle->setWordWrap(true);
    column->addWidget(_subtitle);
  }
  retranslate();
}

// Starts from the stored source texts each time, since text already translated could not be looked
// up again for another language.
void CatalogHeading::retranslate() {
  _title->setText(veko::tr(this, _sourceTitle));
  if (_subtitle) _subtitle->setText(veko::tr(this, *_sourceSubtitle));
}

// The constructor may have translated before the heading had a parent; by the time it is shown, it
// sits in its window.
void CatalogHeading::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  retranslate();
}

void CatalogHeading::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) retranslate();
}

// The text as shown, so translated, not the source title.
QString CatalogHeading::title() const { return _title->text(); }

// ---- dialog frame ------------------------------------------------------------------------------------

namespace {
// The layout and heightForWidth both use these two values; a margin or gap changed in only one
// place would make the reported height wrong.
constexpr int kInner = 24;
constexpr int kBlockGap = 20;
}  // namespace

ModulePreviewDialog::ModulePreviewDialog(QWidget* titleRow, QWidget* body, const QList<QPushButton*>& actions,
                                         QWidget* parent)
    : QFrame(parent) {
  setProperty("role", "dialog");
  setObjectName(QStringLiteral("module-preview-dialog"));
  // The navigator places dialogs by these: wider than its usual card, closer to the window's edges.
  setProperty("vekoDialogMaxWidth", kMaxWidth);
  setProperty("vekoDialogEdge", kEdge);
  _layout = new QVBoxLayout(this);
  _layout->setContentsMargins(kInner, kInner, kInner, kInner);
  _layout->setSpacing(kBlockGap);
  // The scroll area, action box and layouts must exist before the three setters at the end run,
  // because each setter fills one of them and then calls refit.
  _scroll = new QScrollArea(this);
  _scroll->setObjectName(QStringLiteral("module-preview-scroll"));
  _scroll->setWidgetResizable(true);
  _scroll->setFrameShape(QFrame::NoFrame);
  // With the body resized to the viewport and no horizontal bar, long content has to wrap and only
  // the height scrolls.
  _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _actionBox = new QWidget(this);
  _actions = new ui::FlowLayout(_actionBox, {.spacing = 8, .alignEnd = true, .fillLine = true, .oneLineHint = true});
  // Only the scroll area stretches, so in a low window the body gives way while the title row and
  // buttons stay in view.
  _layout->addWidget(_scroll, 1);
  _layout->addWidget(_actionBox);
  setTitleRow(titleRow, QString());
  setBody(body);
  setActions(actions);
}

// Expects a different widget from the current one, which is scheduled for deletion. Null puts in
// an empty row, and an empty accessibleTitle leaves the earlier name in place.
void ModulePreviewDialog::setTitleRow(QWidget* titleRow, const QString& accessibleTitle) {
  if (_titleRow) _titleRow->deleteLater();
  _titleRow = titleRow ? titleRow : new QWidget();
  _titleRow->setParent(this);
  _layout->insertWidget(0, _titleRow);
  if (!accessibleTitle.isEmpty()) setAccessibleName(accessibleTitle);
  refit();
}

void ModulePreviewDialog::setBody(QWidget* body) {
  // Taken out first because QScrollArea::setWidget deletes the previous widget at once;
  // deleteLater lets a control inside the old body trigger the replacement. The new body must
  // therefore not be the old one.
  QWidget* old = _scroll->takeWidget();
  if (old) old->deleteLater();
  _body = body ? body : new QWidget();
  _scroll->setWidget(_body);
  refit();
}

void ModulePreviewDialog::setActions(const QList<QPushButton*>& actions) {
  // A layout item and its widget are separate objects: the item can go now, while the button waits
  // for the event loop in case its own click led here.
  while (QLayoutItem* item = _actions->takeAt(0)) {
    if (item->widget()) item->widget()->deleteLater();
    delete item;
  }
  for (QPushButton* button : actions) {
    button->setParent(_actionBox);
    _actions->addWidget(button);
    // setParent hides a widget, so each button has to be shown again.
    button->show();
  }
  _actions->invalidate();
  refit();
}

QList<QPushButton*> ModulePreviewDialog::actions() const {
  QList<QPushButton*> out;
  for (int i = 0; i < _actions->count(); ++i)
    if (auto* button = qobject_cast<QPushButton*>(_actions->itemAt(i)->widget())) out << button;
  return out;
}

QSize ModulePreviewDialog::sizeHint() const { return {kMaxWidth, heightForWidth(kMaxWidth)}; }

// Adds up margins, title row, body and buttons for a given width. At 680 the inner width is 632; a
// title of 32, a body of 300 and buttons of 40 give 48 + 32 + 20 + 300 + 20 + 40 = 460. Title row
// and body may still be null, because the constructor's first setters already lead here through
// refit.
int ModulePreviewDialog::heightForWidth(int width) const {
  const int inner = std::max(0, width - 2 * kInner);
  int height = 2 * kInner;
  if (_titleRow)
    height += (_titleRow->hasHeightForWidth() ? _titleRow->heightForWidth(inner) : _titleRow->sizeHint().height()) +
              kBlockGap;
  // The body is measured as if the vertical scroll bar were showing, since text wrapped in the
  // narrower space needs more height.
  const int narrow = std::max(0, inner - _scroll->verticalScrollBar()->sizeHint().width());
  if (_body) height += _body->hasHeightForWidth() ? _body->heightForWidth(narrow) : _body->sizeHint().height();
  if (_actions->count() > 0) height += kBlockGap + _actions->heightForWidth(inner);
  return height;
}

void ModulePreviewDialog::refit() {
  updateGeometry();
  // The route frame places its dialog on resize; a dialog whose content changed asks again.
  QWidget* frame = parentWidget();
  // Applies only when the dialog's grandparent is the navigator; before it is shown, or inside
  // another parent, updateGeometry is all that happens. The resize event carries the same size
  // twice, and sendEvent delivers it before returning, so it can live on the stack.
  if (frame && qobject_cast<ui::Navigator*>(frame->parentWidget())) {
    QResizeEvent event(frame->size(), frame->size());
    QCoreApplication::sendEvent(frame, &event);
  }
}

}  // namespace veko

#include "app/ui/account/account_parts.h"

#include <QAccessible>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <iterator>

#include "app/core/services/translation.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/theme.h"
#include "app/ui/page_parts.h"
#include "app/ui/profile_surfaces.h"

namespace veko {

namespace {

// Its arrow follows the theme's text colour.
class BackButton : public QToolButton {
 public:
  using QToolButton::QToolButton;
  void paintArrow() { setIcon(accountIcon(AccountIcon::back, 22, ui::VekoPalette::of(this).text())); }

 protected:
  void changeEvent(QEvent* event) override {
    QToolButton::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) paintArrow();
  }
};

}  // namespace

QIcon accountIcon(AccountIcon icon, int size, const QColor& colour) {
  using ui::Glyph;
  // In the order of AccountIcon.
  static constexpr Glyph kGlyphs[] = {Glyph::arrowBack, Glyph::eye,        Glyph::eyeOff, Glyph::check,
                                      Glyph::padlock,   Glyph::swapPerson, Glyph::server, Glyph::addPerson};
  static_assert(std::size(kGlyphs) == static_cast<int>(AccountIcon::addPerson) + 1);
  return ui::glyphIcon(kGlyphs[static_cast<int>(icon)], size, colour);
}

QWidget* accountAppBar(QWidget* page, const QString& title) {
  auto* bar = new QWidget(page);
  bar->setObjectName(QStringLiteral("account-app-bar"));
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(8, 8, 16, 8);
  row->setSpacing(8);
  auto* back = new BackButton(bar);
  back->setObjectName(QStringLiteral("account-back"));
  const QString backText = veko::tr(page, QStringLiteral("返回"));
  back->setToolTip(backText);
  back->setAccessibleName(backText);
  back->setAutoRaise(true);
  back->setIconSize(QSize(22, 22));
  back->paintArrow();
  back->setFixedSize(40, 40);
  QObject::connect(back, &QToolButton::clicked, page, [page] {
    if (auto* nav = ui::Navigator::of(page)) nav->maybePop();
  });
  row->addWidget(back);
  auto* label = new QLabel(title, bar);
  label->setObjectName(QStringLiteral("account-app-bar-title"));
  label->setProperty("role", "title-large");
  row->addWidget(label, 1);
  return bar;
}

QColor accountErrorColour(const QWidget* widget) {
  return ui::VekoPalette::of(widget).dark() ? QColor(0xF2, 0xB8, 0xB5) : QColor(0xB3, 0x26, 0x1E);
}

QLabel* pageText(QWidget* parent, const QString& key, const char* role) {
  auto* label = plainLabel(QString(), parent);
  label->setObjectName(key);
  if (role) label->setProperty("role", role);
  return label;
}

ui::InlineError* errorLine(QWidget* parent, const QString& key, QWidget* control) {
  auto* line = new ui::InlineError(parent);
  line->setObjectName(key);
  line->belongsTo(control);
  return line;
}

void setErrorLine(QLabel* line, const QString& text) {
  if (auto* error = qobject_cast<ui::InlineError*>(line)) {
    error->setError(text);
  } else if (line) {
    line->setText(text);
    line->setVisible(!text.isEmpty());
  }
}

void announceErrorLine(QLabel* line) {
  if (!line || line->text().isEmpty() || !line->isVisible()) return;
  ui::announce(line, QAccessible::Alert);
}

QWidget* centredScrollPage(QWidget* owner, QVBoxLayout* outer, const QMargins& margins, int maxWidth) {
  auto* scroll = new QScrollArea(owner);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  outer->addWidget(scroll, 1);
  auto* canvas = new QWidget();
  scroll->setWidget(canvas);
  auto* centre = new QHBoxLayout(canvas);
  centre->setContentsMargins(margins);
  auto* page = new QWidget(canvas);
  page->setMaximumWidth(maxWidth);
  centre->addStretch();
  centre->addWidget(page, 100);
  centre->addStretch();
  return page;
}

SwitchPage switchPage(QWidget* owner, const QString& barTitle) {
  SwitchPage made;
  auto* outer = new QVBoxLayout(owner);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->addWidget(makeAppBar(owner, barTitle));
  made.page = centredScrollPage(owner, outer, QMargins(16, 12, 16, 32), 680);
  made.column = new QVBoxLayout(made.page);
  made.column->setContentsMargins(0, 0, 0, 0);
  made.column->setSpacing(12);
  auto* row = new QWidget();
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(20, 16, 16, 16);
  line->setSpacing(16);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(4);
  made.title = plainLabel(QString(), row);
  made.title->setProperty("role", "body-large");
  texts->addWidget(made.title);
  made.subtitle = plainLabel(QString(), row);
  made.subtitle->setProperty("role", "muted");
  texts->addWidget(made.subtitle);
  line->addLayout(texts, 1);
  made.toggle = new SettingSwitch(row);
  line->addWidget(made.toggle, 0, Qt::AlignVCenter);
  made.card = new ProfileCard(row);
  made.column->addWidget(made.card);
  return made;
}

SettingSwitch::SettingSwitch(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFixedSize(52, 32);
}

void SettingSwitch::paintEvent(QPaintEvent*) {
  const ui::VekoPalette palette = ui::VekoPalette::of(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor track = isChecked() ? palette.accent() : palette.fieldFill();
  QColor thumb = isChecked() ? (palette.dark() ? QColor(0x090B0E) : QColor(Qt::white)) : palette.mutedText();
  if (!isEnabled()) {
    track.setAlphaF(0.38f);
    thumb.setAlphaF(0.6f);
  }
  p.setPen(isChecked() ? Qt::NoPen : QPen(palette.mutedText(), 2));
  p.setBrush(track);
  p.drawRoundedRect(QRectF(1, 1, width() - 2, height() - 2), 15, 15);
  p.setPen(Qt::NoPen);
  p.setBrush(thumb);
  const double radius = isChecked() ? 12 : 8;
  p.drawEllipse(QPointF(isChecked() ? width() - 16 : 16, height() / 2.0), radius, radius);
}

}  // namespace veko

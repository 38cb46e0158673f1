#include "app/ui/account/look_page.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

#include "app/core/translation.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/theme.h"

namespace veko::look {
namespace {

void paintIcon(QPainter& p, LookIcon icon, const QColor& colour) {
  // Drawn on a 24-unit grid.
  QPen pen(colour, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  switch (icon) {
    case LookIcon::back:
      p.drawLine(QPointF(5, 12), QPointF(19, 12));
      p.drawPolyline(QPolygonF({QPointF(11, 6), QPointF(5, 12), QPointF(11, 18)}));
      break;
    case LookIcon::check:
      p.drawPolyline(QPolygonF({QPointF(5, 12.5), QPointF(10, 17.5), QPointF(19.5, 7)}));
      break;
    case LookIcon::checkCircle: {
      p.setPen(Qt::NoPen);
      p.setBrush(colour);
      p.drawEllipse(QPointF(12, 12), 10, 10);
      QPen mark(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
      p.setPen(mark);
      p.setBrush(Qt::NoBrush);
      p.drawPolyline(QPolygonF({QPointF(7.5, 12.3), QPointF(10.7, 15.5), QPointF(16.5, 9)}));
      break;
    }
    case LookIcon::lightMode:
      p.drawEllipse(QPointF(12, 12), 4.2, 4.2);
      for (int k = 0; k < 8; ++k) {
        const double a = k * M_PI / 4;
        p.drawLine(QPointF(12 + 7 * std::cos(a), 12 + 7 * std::sin(a)),
                   QPointF(12 + 9.5 * std::cos(a), 12 + 9.5 * std::sin(a)));
      }
      break;
    case LookIcon::darkMode: {
      QPainterPath moon;
      moon.addEllipse(QPointF(12, 12), 8.5, 8.5);
      QPainterPath bite;
      bite.addEllipse(QPointF(16.5, 8), 7, 7);
      p.drawPath(moon.subtracted(bite));
      break;
    }
    case LookIcon::chevron:
      p.drawPolyline(QPolygonF({QPointF(9, 6), QPointF(15, 12), QPointF(9, 18)}));
      break;
    case LookIcon::search:
      p.drawEllipse(QPointF(10.5, 10.5), 6, 6);
      p.drawLine(QPointF(15, 15), QPointF(20, 20));
      break;
  }
}

// A title that follows the language of its scope.
class TitleLabel : public QLabel {
 public:
  TitleLabel(QString source, QWidget* parent) : QLabel(parent), _source(std::move(source)) { retranslate(); }

 protected:
  void changeEvent(QEvent* event) override {
    QLabel::changeEvent(event);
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
    setIcon(lookIcon(LookIcon::back, 24, palette.text()));
    const QString sheet = QStringLiteral("QToolButton{border:none;background:transparent;border-radius:24px;}"
                                         "QToolButton:hover{background:%1;}")
                              .arg(palette.accentContainer().name());
    // A new sheet changes this button's palette again: only set it when it differs.
    if (styleSheet() != sheet) setStyleSheet(sheet);
  }
};

}  // namespace

QIcon lookIcon(LookIcon icon, int size, const QColor& colour) {
  QIcon result;
  for (int scale : {1, 2}) {
    QPixmap pixmap(size * scale, size * scale);
    pixmap.fill(Qt::transparent);
    {
      QPainter p(&pixmap);
      p.setRenderHint(QPainter::Antialiasing);
      p.scale(size * scale / 24.0, size * scale / 24.0);
      paintIcon(p, icon, colour);
    }
    pixmap.setDevicePixelRatio(scale);
    result.addPixmap(pixmap);
  }
  return result;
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
    if (auto* nav = ui::Navigator::of(page)) nav->popRoute(page);
  });
  row->addWidget(back);
  auto* label = new TitleLabel(title, bar);
  label->setObjectName(QStringLiteral("look-app-bar-title"));
  label->setProperty("role", "title-large");
  row->addWidget(label, 1);
  return bar;
}

QVBoxLayout* makeCentredColumn(QWidget* page, QWidget* bar, int left, int top, int right, int bottom) {
  auto* outer = new QVBoxLayout(page);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->addWidget(bar);
  auto* scroll = new QScrollArea(page);
  scroll->setObjectName(QStringLiteral("look-scroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->viewport()->setAutoFillBackground(false);
  auto* holder = new QWidget(scroll);
  holder->setAutoFillBackground(false);
  auto* centre = new QHBoxLayout(holder);
  centre->setContentsMargins(0, 0, 0, 0);
  auto* column = new QWidget(holder);
  column->setObjectName(QStringLiteral("look-column"));
  column->setMaximumWidth(760);
  column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // The column takes the width up to its limit; the two stretches share what is left.
  centre->addStretch(1);
  centre->addWidget(column, 1000);
  centre->addStretch(1);
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(left, top, right, bottom);
  layout->setSpacing(0);
  scroll->setWidget(holder);
  outer->addWidget(scroll, 1);
  return layout;
}

}  // namespace veko::look

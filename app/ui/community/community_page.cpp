#include "app/ui/community/community_page.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/ui/helpers.h"
#include "app/ui/kit/tab_panes.h"
#include "app/ui/kit/theme.h"
#include "app/ui/page_parts.h"

namespace veko {

QVBoxLayout* communityPageColumn(QWidget* page, const QString& title, QWidget** bar) {
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  QWidget* appBar = makeAppBar(page, title);
  column->addWidget(appBar);
  if (bar) *bar = appBar;
  return column;
}

QPushButton* addBarText(QWidget* bar, const QString& key, const QString& text) {
  auto* button = new QPushButton(text, bar);
  button->setObjectName(key);
  button->setProperty("variant", "text");
  button->setAccessibleName(text);
  static_cast<QHBoxLayout*>(bar->layout())->addWidget(button);
  return button;
}

QToolButton* communityIconButton(QWidget* parent, const QString& key, const QString& tip) {
  auto* button = new QToolButton(parent);
  button->setObjectName(key);
  button->setAutoRaise(true);
  button->setFocusPolicy(Qt::StrongFocus);
  button->setToolTip(tip);
  button->setAccessibleName(tip);
  button->setIconSize(QSize(22, 22));
  return button;
}

QToolButton* addBarIcon(QWidget* bar, const QString& key, const QString& tip) {
  QToolButton* button = communityIconButton(bar, key, tip);
  static_cast<QHBoxLayout*>(bar->layout())->addWidget(button);
  return button;
}

void styleListBox(QComboBox* box, const QWidget* context) {
  const ui::VekoPalette palette = ui::VekoPalette::of(context);
  box->setStyleSheet(
      QStringLiteral("QComboBox{background:%1;color:%2;border:1px solid %3;border-radius:8px;padding:6px 10px;}"
                     "QComboBox QAbstractItemView{background:%4;color:%2;selection-background-color:%5;}")
          .arg(css(palette.fieldFill()), css(palette.text()), css(palette.line()), css(ui::cardColour(context)),
               css(palette.accentContainer())));
}

}  // namespace veko

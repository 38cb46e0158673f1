/*
 * Builds the head of a community page and fills department choosers. A page first gets its column
 * and its bar, then hands that bar to the functions that append text or icon buttons to it. A
 * chooser is a combo box over a list model: row 0 is the page's own entry, the departments follow,
 * and a name is made only when the view asks for that row's text.
 */
#include "app/ui/community/community_page.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QListView>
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
  // The cast is unchecked: `bar` must already have a QHBoxLayout as its layout. Buttons are
  // appended, so the order of calls is the order on screen.
  static_cast<QHBoxLayout*>(bar->layout())->addWidget(button);
  return button;
}

QToolButton* communityIconButton(QWidget* parent, const QString& key, const QString& tip) {
  auto* button = new QToolButton(parent);
  button->setObjectName(key);
  button->setAutoRaise(true);
  // By default a tool button takes focus from Tab alone; this lets a click give it the keyboard
  // too.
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
  // The colours go into the sheet as text, so a new theme shows only after another call. The popup
  // list needs a rule of its own, and %2 gives both the same text colour.
  box->setStyleSheet(
      QStringLiteral("QComboBox{background:%1;color:%2;border:1px solid %3;border-radius:8px;padding:6px 10px;}"
                     "QComboBox QAbstractItemView{background:%4;color:%2;selection-background-color:%5;}")
          .arg(css(palette.fieldFill()), css(palette.text()), css(palette.line()), css(ui::cardColour(context)),
               css(palette.accentContainer())));
}

DepartmentChoices::DepartmentChoices(QString first, QVariant firstValue, QList<Choice> departments, QString unnamed,
                                     QObject* parent)
    : QAbstractListModel(parent),
      _first(std::move(first)),
      _firstValue(std::move(firstValue)),
      _departments(std::move(departments)),
      _unnamed(std::move(unnamed)) {}

DepartmentChoices* DepartmentChoices::offer(QComboBox* box, QString first, QVariant firstValue,
                                            QList<Choice> departments, QString unnamed) {
  // setModel() takes no ownership, so the box is made the model's parent and deletes it along with
  // itself.
  auto* choices =
      new DepartmentChoices(std::move(first), std::move(firstValue), std::move(departments), std::move(unnamed), box);
  box->setModel(choices);
  // The box's width comes from a number of letters, not from measuring every name; its list is as wide as the
  // box and elides a longer name as it draws the row.
  box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  box->setMinimumContentsLength(16);
  box->view()->setTextElideMode(Qt::ElideRight);
  // Every row is as tall as the first: the list lays out the rows in view, not every name to find its height.
  if (auto* list = qobject_cast<QListView*>(box->view())) list->setUniformItemSizes(true);
  return choices;
}

int DepartmentChoices::rowCount(const QModelIndex& parent) const {
  // Rows of a flat list have no children. The added row is the first entry: 3 departments give 4
  // rows, none gives 1.
  return parent.isValid() ? 0 : int(_departments.size()) + 1;
}

QVariant DepartmentChoices::data(const QModelIndex& index, int role) const {
  // A row equal to size() is still valid because departments start at row 1: with 3 of them, row 3
  // reads entry 2.
  if (!index.isValid() || index.row() > _departments.size()) return {};
  const bool first = index.row() == 0;
  // Values are answered before any name is made, so looking up an entry by its value does not
  // raise the count.
  if (role == Qt::UserRole) return first ? _firstValue : _departments.at(index.row() - 1).value;
  if (role != Qt::DisplayRole && role != Qt::EditRole) return {};
  if (first) return _first;
  // Counts requests, not rows: a department asked for twice counts twice, an unnamed one counts
  // too, and the first entry does not.
  ++_shown;
  const Choice& choice = _departments.at(index.row() - 1);
  return choice.named ? shownName(choice.title) : _unnamed;
}

}  // namespace veko

#pragma once
// The head of the community's pages: a column with the app bar on top, and the bar's actions, named for
// screen readers by their text or tooltip.
//
//   QWidget* bar = nullptr;
//   QVBoxLayout* column = communityPageColumn(this, QStringLiteral("入群审批"), &bar);
//   QPushButton* make = addBarText(bar, QStringLiteral("join-new-code"), veko::tr(this, "生成邀请码"));
//   QToolButton* menu = addBarIcon(bar, QStringLiteral("community-menu"), veko::tr(this, "管理工具"));
#include <QAbstractListModel>
#include <QList>
#include <QString>
#include <QVariant>

class QComboBox;
class QPushButton;
class QToolButton;
class QVBoxLayout;
class QWidget;

namespace veko {

// Lays `page` out as a column without margins whose first row is the app bar titled `title` (translated
// by the bar); the bar is handed back through `bar` for its actions.
QVBoxLayout* communityPageColumn(QWidget* page, const QString& title, QWidget** bar = nullptr);
// A text action at the end of the bar.
QPushButton* addBarText(QWidget* bar, const QString& key, const QString& text);
// An icon action at the end of the bar; its tooltip is its name. The icon is the page's to set.
QToolButton* addBarIcon(QWidget* bar, const QString& key, const QString& tip);
// The same icon button, for places other than the bar.
QToolButton* communityIconButton(QWidget* parent, const QString& key, const QString& tip);

// Colours a list box from the theme of `context` (again when that changes): the theme leaves list boxes
// to the platform's look, which paints the dark theme's text on a light box.
void styleListBox(QComboBox* box, const QWidget* context);

// The departments a chooser offers after an entry of the page's own first ("移出部门", "全体成员"). A name is
// bounded as a name and made only when the box or its list shows that row, and `offer` sets the box and its
// list to ask for the rows in view alone (not every name, for a width or a layout): opening the chooser costs
// what it shows, however many departments the group has.
class DepartmentChoices : public QAbstractListModel {
 public:
  struct Choice {
    QString title;
    bool named = false;  // false: the department is shown as `unnamed`
    QVariant value;
  };
  DepartmentChoices(QString first, QVariant firstValue, QList<Choice> departments, QString unnamed,
                    QObject* parent = nullptr);

  // Puts the choices into `box`, which owns them from then on.
  static DepartmentChoices* offer(QComboBox* box, QString first, QVariant firstValue, QList<Choice> departments,
                                  QString unnamed);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  // How many department names were made for showing (for measuring, as the lazy list's rowsMade).
  qint64 namesShown() const { return _shown; }

 private:
  QString _first;
  QVariant _firstValue;
  QList<Choice> _departments;
  QString _unnamed;
  mutable qint64 _shown = 0;
};

}  // namespace veko

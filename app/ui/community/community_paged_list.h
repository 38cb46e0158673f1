#pragma once
// The paged list of the community's management pages (join requests, the audit log): rows made only
// while in view, then a footer with the last failure's text, a spinner while a page loads, and one
// button whose text and action the page chooses.
//
//   auto* list = new CommunityPagedList([this](int row) { return makeRow(row); }, this);
//   list->setRows(rows.size());
//   list->setFooter(error, loading, QStringLiteral("加载更多"));   // empty text: no button
#include <QString>
#include <QWidget>
#include <functional>

#include "app/ui/kit/accessibility.h"

class QLabel;
class QPushButton;

namespace veko {
namespace ui {
class LazyList;
}

class CommunityPagedList : public QWidget {
  Q_OBJECT
 public:
  CommunityPagedList(std::function<QWidget*(int row)> builder, QWidget* parent = nullptr);

  // Shows rows 0..count-1; rows kept by index keep their widgets unless `remake`.
  void setRows(int count, bool remake = true);
  void setFooter(const QString& error, bool loading, const QString& button);
  // A quiet line in place of the button while no page loads ("已经看完了"); empty: none.
  void setFooterNote(const QString& note);

  ui::LazyList* list() const { return _list; }
  QLabel* errorLabel() const { return _error; }
  QPushButton* footerButton() const { return _button; }
  QWidget* spinner() const { return _spinner; }
  QLabel* noteLabel() const { return _note; }

 signals:
  void footerClicked();

 private:
  std::function<QWidget*(int)> _builder;
  ui::LazyList* _list;
  ui::InlineError* _error;
  QWidget* _spinner;
  QPushButton* _button;
  QLabel* _note;
  bool _loading = false;
};

}  // namespace veko

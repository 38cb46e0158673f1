#pragma once
// The departments of an advanced group as a flat list, each shown from its verified encrypted content
// (or as an encrypted department when it cannot be verified); managers create, edit and delete them.
//
//   auto pushing = Navigator::of(this)->push(new DepartmentsScreen(service, rows, manager));
#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QWidget>
#include <memory>

#include "app/ui/answer_gate.h"

class QPushButton;

namespace veko {

class CommunityService;

namespace ui {
class LazyList;
}

class DepartmentsScreen : public QWidget {
  Q_OBJECT
 public:
  DepartmentsScreen(std::shared_ptr<CommunityService> service, QList<QJsonObject> rows, bool manager,
                    QWidget* parent = nullptr);

  // Opens the editor for a new department, or for `existing`; refreshes when it published.
  QCoro::Task<void> edit(std::optional<QJsonObject> existing = std::nullopt);
  // Asks, then deletes the department and refreshes; the server refuses one still in use.
  QCoro::Task<void> remove(QJsonObject row);
  QCoro::Task<void> refresh();

  const QList<QJsonObject>& rows() const { return _rows; }
  QPushButton* createButton() const { return _create; }
  // The rows: made as they scroll into view.
  ui::LazyList* list() const { return _list; }
  // The menu entries of a row as a manager sees them: "编辑部门" only with known content.
  QStringList menuEntries(const QJsonObject& row) const;

 protected:
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void rebuild();
  QWidget* makeRow(const QString& key);

  std::shared_ptr<CommunityService> _service;
  QList<QJsonObject> _rows;
  bool _manager;
  QPushButton* _create = nullptr;
  ui::LazyList* _list = nullptr;
  // What each row shows: the department and its parent.
  QHash<QString, QJsonObject> _records;
  AnswerGate _refreshes;
};

}  // namespace veko

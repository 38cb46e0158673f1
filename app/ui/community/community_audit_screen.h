#pragma once
// The management log of a group, newest first, read page by page: what managers did, when, by whom and
// to whom. The server writes it; this page only reads.
//
//   auto pushing = Navigator::of(this)->push(new CommunityAuditScreen(service));
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QWidget>
#include <memory>
#include <optional>

namespace veko {

class CommunityService;
class CommunityPagedList;

// The label of an audit action key, untranslated; an unknown key is its own label.
QString communityAuditLabel(const QString& action);

class CommunityAuditScreen : public QWidget {
  Q_OBJECT
 public:
  explicit CommunityAuditScreen(std::shared_ptr<CommunityService> service, QWidget* parent = nullptr);
  ~CommunityAuditScreen() override;

  // The next page (the first one at the start); nothing while one loads. A failed page keeps its cursor,
  // so the next call asks for it again.
  QCoro::Task<void> load();

  const QList<QJsonObject>& entries() const { return _entries; }
  bool loading() const { return _loading; }
  bool hasMore() const { return _hasMore; }
  const QString& error() const { return _error; }
  CommunityPagedList* list() const { return _list; }

 protected:
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void showState();
  QWidget* row(int index);

  std::shared_ptr<CommunityService> _service;
  QList<QJsonObject> _entries;
  std::optional<qint64> _nextBefore;
  bool _hasMore = true;
  bool _loading = false;
  QString _error;
  int _generation = 0;
  CommunityPagedList* _list;
};

}  // namespace veko

#pragma once
// The managers' page of the people who asked to join the group with an invite code: approve (the
// person joins the encrypted group through the chat's signed invite control) or reject each request,
// make a new invite code (the old one stops working) or revoke the current one.
//
//   auto pushing = Navigator::of(this)->push(new JoinRequestsScreen(service));
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QWidget>
#include <memory>
#include <optional>

class QPushButton;

namespace veko {

class CommunityService;
class CommunityPagedList;

class JoinRequestsScreen : public QWidget {
  Q_OBJECT
 public:
  explicit JoinRequestsScreen(std::shared_ptr<CommunityService> service, QWidget* parent = nullptr);
  ~JoinRequestsScreen() override;

  // The first page, or with `next` the page after the last one shown; nothing while a load runs.
  QCoro::Task<void> load(bool next = false);
  QCoro::Task<void> approve(QJsonObject request);
  QCoro::Task<void> reject(QJsonObject request);
  QCoro::Task<void> newCode();
  QCoro::Task<void> revokeCode();

  const QList<QJsonObject>& rows() const { return _rows; }
  bool loading() const { return _loading; }
  bool hasMore() const { return _hasMore; }
  const QString& error() const { return _error; }
  CommunityPagedList* list() const { return _list; }
  QPushButton* newCodeButton() const { return _newCode; }
  QPushButton* revokeButton() const { return _revoke; }

 protected:
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void showState();
  QWidget* row(int index);
  // Runs the footer button: the next page while there is one, else the first page again.
  void footer();

  std::shared_ptr<CommunityService> _service;
  QList<QJsonObject> _rows;
  bool _hasMore = true;
  std::optional<qint64> _nextBefore;
  bool _loading = false;
  QString _error;
  int _generation = 0;
  CommunityPagedList* _list;
  QPushButton* _newCode;
  QPushButton* _revoke;
};

}  // namespace veko

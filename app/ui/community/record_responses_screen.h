#pragma once
// Who answered a community record how, with the figures of the record, for those who manage it; at an
// event a manager checks registered members in. It empties itself when the account changes.
//
//   auto pushing = Navigator::of(this)->push(new RecordResponsesScreen(service, record));
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QWidget>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace veko {

class CommunityService;
class CommunityPagedList;

// "25.0%": checked-in members per registered or checked-in member, one decimal; "0%" when nobody is.
QString communityCheckInRate(qint64 registered, qint64 checkedIn);

class RecordResponsesScreen : public QWidget {
  Q_OBJECT
 public:
  static inline const QString kRefusedText = QStringLiteral("无法查看此项的成员回应");

  RecordResponsesScreen(std::shared_ptr<CommunityService> service, QJsonObject record, QWidget* parent = nullptr);
  ~RecordResponsesScreen() override;

  // The record's figures and the first page of answers together, or with `next` the page after.
  QCoro::Task<void> load(bool next = false);
  QCoro::Task<void> checkIn(QString userId);

  const QList<QJsonObject>& rows() const { return _rows; }
  const std::optional<QJsonObject>& loaded() const { return _loaded; }
  bool loading() const { return _loading; }
  bool hasMore() const { return _hasMore; }
  const QString& error() const { return _error; }
  // The figures as shown ("报名人数：4", ...).
  QStringList figures() const;
  QLabel* hintLabel() const { return _hint; }
  QPushButton* refreshButton() const { return _refresh; }
  CommunityPagedList* list() const { return _list; }

 protected:
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void sessionChanged();
  void showState();
  QWidget* row(int index);

  std::shared_ptr<CommunityService> _service;
  QJsonObject _record;
  QList<QJsonObject> _rows;
  std::optional<QJsonObject> _loaded;
  std::optional<QString> _nextAfter;
  bool _hasMore = true;
  bool _loading = false;
  std::optional<QString> _checkingIn;
  QString _error;
  int _generation = 0;

  QPushButton* _refresh;
  QWidget* _stats;
  QVBoxLayout* _statsColumn;
  QLabel* _hint = nullptr;
  CommunityPagedList* _list;
};

}  // namespace veko

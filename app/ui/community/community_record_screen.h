#pragma once
// One community record of a group (announcement, event or poll) with its decrypted content: a member
// acknowledges, registers or cancels, or votes; whoever may manage it closes it. A record whose content
// could not be verified shows that its history is unreadable here and offers no responses.
//
//   auto pushing = Navigator::of(this)->push(new CommunityRecordScreen(service, row));
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QWidget>
#include <functional>
#include <memory>

#include "app/ui/kit/keyed_column.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace veko {

class CommunityService;

class CommunityRecordScreen : public QWidget {
  Q_OBJECT
 public:
  // Opens the responses page of a record; without one given, the community's own page is pushed.
  using OpenResponses = std::function<void(QWidget* from, std::shared_ptr<CommunityService>, QJsonObject record)>;

  CommunityRecordScreen(std::shared_ptr<CommunityService> service, QJsonObject record, OpenResponses openResponses = {},
                        QWidget* parent = nullptr);

  // Sends one response ("acknowledged", "registered", "cancelled", or "voted" with the option index).
  QCoro::Task<void> respond(QString status, QJsonValue choice = QJsonValue());
  QCoro::Task<void> close();

  const QJsonObject& item() const { return _item; }
  bool busy() const { return _busy; }
  // Open: the state is "open" and the deadline is missing, unreadable or still ahead.
  bool open() const;
  bool mayAct() const;
  // The response buttons as they stand (the vote buttons in option order).
  QList<QPushButton*> actionButtons() const { return _actions; }
  QPushButton* closeButton() const { return _close; }
  QPushButton* responsesButton() const { return _responses; }

 protected:
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void rebuild();
  void take(const QJsonObject& reply);

  std::shared_ptr<CommunityService> _service;
  QJsonObject _item;
  QJsonValue _content;
  OpenResponses _openResponses;
  bool _busy = false;
  QVBoxLayout* _column;
  QWidget* _body = nullptr;
  QList<QPushButton*> _actions;
  QPushButton* _close = nullptr;
  QPushButton* _responses = nullptr;
  std::unique_ptr<ui::KeyedColumn> _pieces;
  ui::HeldFocus _held{this};
};

}  // namespace veko

#pragma once
// The friends page: friend requests to answer, the account's friends (a tap starts the direct chat;
// a menu unfollows or blocks after a confirmation), requests waiting for the other side, and a
// search for people by their account. Follows the session's change notifications.
//
//   Navigator::of(this)->push(new FriendsScreen(session, links));
#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/ui/answer_gate.h"
#include "app/ui/chat_links.h"
#include "app/ui/kit/keyed_column.h"
#include "app/ui/opened_account.h"

class QLineEdit;
class QToolButton;
class QVBoxLayout;

namespace veko {

class Session;

namespace ui {
class LazyList;
}

class FriendsScreen : public QWidget {
  Q_OBJECT
 public:
  FriendsScreen(Session* session, ChatLinks links, QWidget* parent = nullptr);

  QLineEdit* searchField() const { return _field; }
  QToolButton* searchButton() const { return _searchButton; }
  bool searching() const { return _searching; }
  const std::optional<QList<QJsonObject>>& results() const { return _results; }
  // The rows: made as they scroll into view.
  ui::LazyList* list() const { return _list; }

  // GET /users?search=<the field's text, as typed, form-encoded>. The answer fills the results only
  // while it is the newest search, the field still holds its text and the same account is signed in.
  QCoro::Task<void> find();
  // Asks, then unfollows ("remove") or blocks ("block") the friend.
  QCoro::Task<void> removeFriend(QJsonObject person, QString how);
  QCoro::Task<void> answerRequest(QJsonObject person, bool accept);

 protected:
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void rebuild();
  void restyle();
  QWidget* makeRow(const QString& key);
  QWidget* personRow(const QJsonObject& person, const QString& subtitle, QWidget* trailing);
  // The rows of a search result, a friend request and a friend, with their controls.
  QWidget* resultRow(const QJsonObject& person);
  QWidget* requestRow(const QJsonObject& person);
  QWidget* friendRow(const QJsonObject& person);

  Session* _session;
  ChatLinks _links;
  QLineEdit* _field;
  QToolButton* _searchButton;
  ui::LazyList* _list;
  // What each row shows: a person, or a section's title.
  QHash<QString, QJsonObject> _records;
  std::optional<QList<QJsonObject>> _results;
  // The account the results were asked for: another account's results never stay on the page.
  OpenedAccount _resultsFor{nullptr};
  AnswerGate _searches;
  QList<QJsonObject> _shownFriends, _shownIncoming, _shownOutgoing;
  bool _searching = false;
  bool _focused = false;
  ui::HeldFocus _held{this};
};

}  // namespace veko

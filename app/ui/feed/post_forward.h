#pragma once
// Forwarding a post to a friend or into one of the user's AI private chats, or copying its text: a
// bottom sheet 72 % of the window high with a searchable list of targets. The sheet binds itself to
// the account signed in when it opened. A forward to a person goes through the session's request
// entry, which turns it into an end-to-end encrypted share message in the chat with that person; a
// forward to an AI chat goes to the captured backend as it is. While a send runs the sheet cannot be
// dismissed, and sending the same post to the same target again from one sheet repeats its client id,
// so the server keeps one share.
//
//   co_await forwardPost(this, session, facts, post);
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QPointer>
#include <QVariantMap>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/core/backend/api.h"
#include "app/ui/opened_account.h"

class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace veko {

class Session;
class ShellFacts;
namespace ui {
class LazyList;
}

class PostForwardSheet : public QWidget {
  Q_OBJECT
 public:
  PostForwardSheet(Session* session, ShellFacts* facts, QJsonObject post, QWidget* parent = nullptr);
  ~PostForwardSheet() override;

  bool current() const;
  bool sending() const { return _sendingTo.has_value(); }
  // The targets listed now: friends, then AI private chats, filtered by the search.
  QList<QJsonObject> targets() const;
  QCoro::Task<void> send(QJsonObject target);
  void copyText();
  QLineEdit* searchField() const { return _search; }
  QString clientIdFor(const QString& targetId) const;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void rebuild();
  // Whether a session change alters what the rows show: the friends, the AI chats, the account, a send.
  bool shownChanged() const;
  static QString keyOf(const QJsonObject& target);
  QWidget* makeRow(const QString& key);
  QPointer<Session> _session;
  ShellFacts* _facts;
  const QJsonObject _post;
  const OpenedAccount _account;
  const QString _clientPrefix;
  std::optional<QString> _sendingTo;
  bool _disposed = false;
  // What the rows last showed; a session change that alters none of it leaves them (and focus) alone.
  QList<QJsonObject> _friends, _aiChats;
  QVariantList _shown;
  QHash<QString, QJsonObject> _records;  // the target of each listed key

  QLineEdit* _search;
  ui::LazyList* _list;  // the targets, made as they come into view
  QPushButton* _copy;
};

// Refuses with a toast when world control does not let the post be forwarded; otherwise shows the
// sheet and completes when it has closed.
QCoro::Task<void> forwardPost(QWidget* from, Session* session, ShellFacts* facts, QVariantMap post);

}  // namespace veko

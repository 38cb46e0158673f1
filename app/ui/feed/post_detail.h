#pragma once
// One post on a page of its own: the author with the post menu, the whole body, the photo, the exact
// time and audience, the four actions, every reply in the chosen order and a reply field under the
// list. Reads and writes go through the session's request entry; a successful write puts the server's
// post into both feeds and reloads them. The page binds itself to the account signed in when it opened
// and goes inert when that account is no longer current.
//
//   co_await openPostDetail(this, session, facts, links, post, /*focusReply=*/true, onChanged);
#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/backend/api.h"
#include "app/ui/kit/keyed_column.h"
#include "app/ui/opened_account.h"
#include "app/ui/social_links.h"

class QHBoxLayout;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace veko {

class Session;
class ShellFacts;
namespace ui {
class InlineError;
class LazyList;
}  // namespace ui

// "2026年1月1日 · 08:05" in local time; the relative time when `createdAt` does not parse.
QString postFullTime(const QVariant& createdAt);

class PostDetailScreen : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kReplyMax = 500;
  static constexpr int kCompactBelow = 260;

  PostDetailScreen(Session* session, ShellFacts* facts, SocialLinks links, const QJsonObject& post, bool focusReply,
                   QWidget* parent = nullptr);
  ~PostDetailScreen() override;

  bool sameAccount() const;
  QCoro::Task<void> load();
  QCoro::Task<void> act(bool commenting = false, bool bookmarking = false);
  QCoro::Task<void> share();
  void setNewestFirst(bool newestFirst);

  const std::optional<QJsonObject>& shown() const { return _post; }
  QString message() const { return _message; }
  bool loading() const { return _loading; }
  bool busy() const { return _busy; }
  QPlainTextEdit* replyInput() const { return _input; }
  ui::LazyList* list() const { return _list; }
  // The bodies of the replies in the order shown.
  QStringList replyBodies() const;
  // Answers the reply shown at `index` (counting from 0): "@name " into an empty field, then the focus.
  void answer(int index);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool allows(const QString& action) const;
  const QList<QJsonObject>& replies() const;
  void sessionChanged();
  void showPost();
  // What the row of `key` shows now, compared with what it showed when made (_madeRecords) to keep the rows a
  // new copy of the post leaves alone.
  QJsonValue rowRecord(const QString& key) const;
  void updateControls();
  void fitReplyField();
  QWidget* makeRow(const QString& key);
  QWidget* makeHeader();
  QWidget* makeBodyBlock(int index);
  QWidget* makeTail();
  void addPostContent(QWidget* box, QVBoxLayout* column, const QJsonObject& post, bool enabled);
  void addPostFoot(QWidget* box, QVBoxLayout* column, const QJsonObject& post, bool enabled);
  void addPostEnd(QWidget* box, QVBoxLayout* column, const QJsonObject& post, bool enabled);
  QHBoxLayout* makeActions(QWidget* box, const QJsonObject& post, bool enabled);
  QHBoxLayout* makeRepliesHeading(QWidget* box, const QJsonObject& post);
  QWidget* makeReply(const QJsonObject& reply);
  void focusComposer();
  void dropPost(const QString& message, bool clearComposer);

  QPointer<Session> _session;
  ShellFacts* _facts;
  SocialLinks _links;
  const QJsonObject _opened;
  const bool _focusReply;
  const OpenedAccount _account;
  std::optional<QJsonObject> _post;
  QList<QJsonObject> _replies;
  // Each reply row's key and its place in _replies.
  QHash<QString, qsizetype> _replyAt;
  QHash<QString, QJsonValue> _madeRecords;
  // The post's text in blocks: the first in the header, each other one a row of its own, made as it
  // scrolls into view, so that a very long text never lays out at once.
  QStringList _bodyBlocks;
  QString _message;
  QString _replyError;
  bool _loading = true;
  bool _busy = false;
  bool _focusDone = false;
  bool _newestFirst = false;
  bool _disposed = false;
  int _generation = 0;
  int _controlRevision = 0;
  bool _compact = false;

  QProgressBar* _progress;
  QWidget* _placeholder;
  QLabel* _placeholderText;
  QPushButton* _retry;
  ui::LazyList* _list;
  ui::InlineError* _errorLabel;
  QWidget* _ownAvatar = nullptr;
  QPlainTextEdit* _input;
  QToolButton* _send;
  // The reply box and its button are off while a write runs; the keyboard waits on the page meanwhile.
  ui::HeldFocus _held{this};
  QPointer<QWidget> _header;
  // The picture, times, actions and replies heading of a post in several blocks (else in the header).
  QPointer<QWidget> _tail;
};

QCoro::Task<void> openPostDetail(QWidget* from, Session* session, ShellFacts* facts, SocialLinks links,
                                 QVariantMap post, bool focusReply = false,
                                 std::function<QCoro::Task<void>()> onChanged = {});

}  // namespace veko

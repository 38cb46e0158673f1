#pragma once
// A person's page: the identity card (avatar, name, account number, joining month, status, follow
// counts and the relation controls) over the person's posts, newest first, paged by the last post.
// In its posts-only form ("{0}的动态圈") it is the person's posts circle without the card.
//
//   spawn(openUserProfile(row, session, facts, chatLinks, person, /*postsOnly=*/false));
//
// The page reloads when the session's relation to the person changes (a follow, unfollow, friendship
// or block from anywhere), never for other notifications (messages, AI answers). It shows only what the
// signed-in account asked for: a switch drops what is on its way and reloads for the new account.
#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QPointer>
#include <QVariantMap>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/ui/answer_gate.h"
#include "app/ui/chat_links.h"
#include "app/ui/kit/keyed_column.h"
#include "app/ui/opened_account.h"

class QLabel;
class QToolButton;

namespace veko {

class PostCard;
class Session;
class ShellFacts;

namespace ui {
class LazyList;
}

class UserProfileScreen : public QWidget {
  Q_OBJECT
 public:
  // Rows that are not posts; no post id starts with a control character.
  static const QString kCardKey, kHeadingKey, kStatusKey, kMoreKey;
  // The next page is asked for when the list is this close to its end.
  static constexpr int kLoadAhead = 240;

  UserProfileScreen(Session* session, ShellFacts* facts, ChatLinks links, QVariantMap person, bool postsOnly,
                    QWidget* parent = nullptr);
  ~UserProfileScreen() override;

  QCoro::Task<void> load(bool showLoading = true);
  QCoro::Task<void> loadMore();

  // "self", "accepted", "incoming", "outgoing" or "none", from the session's lists alone.
  QString localRelation() const;
  // The local relation, whether each follows the other, and the sizes of the follow lists.
  QString relationSignature() const;
  // The person's posts, the id as one query value.
  QString feedPath() const;
  QString userId() const;

  const QVariantMap& person() const { return _person; }
  QString relation() const { return _relation; }
  bool loading() const { return _loading; }
  bool loadingMore() const { return _loadingMore; }
  bool hasMore() const { return _hasMore; }
  bool busy() const { return _busy; }
  const std::optional<QString>& error() const { return _error; }
  const QList<QJsonObject>& posts() const { return _posts; }
  ui::LazyList* list() const { return _list; }
  PostCard* card(const QString& postId) const;

 protected:
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void sessionChanged();
  void rebuild();
  void nearEnd();
  QWidget* makeRow(const QString& key);
  QWidget* identityCard();
  // Shows what changed on the card that stands, else makes it again.
  void updateCard();
  void fillCard();
  QWidget* heading();
  QWidget* statusArea();
  QWidget* moreButton();
  QCoro::Task<void> friendAction();
  QCoro::Task<void> block();
  void report();
  QString shownRelation() const;

  Session* _session;
  ShellFacts* _facts;
  ChatLinks _links;
  bool _postsOnly;
  QVariantMap _person;
  QString _relation = QStringLiteral("none");
  QJsonObject _counts;
  QList<QJsonObject> _posts;
  QHash<QString, QJsonObject> _records;
  bool _loading = true;
  bool _hasMore = false;
  bool _loadingMore = false;
  bool _busy = false;
  std::optional<QString> _error;
  // A load takes a ticket; a next page joins the newest load.
  AnswerGate _loads;
  // The account whose answers the page shows.
  OpenedAccount _shownFor;
  std::optional<QString> _lastRelation;
  QLabel* _title = nullptr;
  QToolButton* _reportButton = nullptr;
  QToolButton* _blockButton = nullptr;
  ui::LazyList* _list = nullptr;
  // The card in the list, its pieces and the background picture it was made with.
  static const QString kCardBackgroundField;
  QPointer<QWidget> _cardRow, _cardContent;
  std::unique_ptr<ui::KeyedColumn> _cardPieces;
  QVariant _cardBackground;
  ui::HeldFocus _held{this};
};

// Pushes the person page on the navigator of `from`; completes when it is closed.
QCoro::Task<void> openUserProfile(QWidget* from, Session* session, ShellFacts* facts, ChatLinks links,
                                  QVariantMap person, bool postsOnly = false);

}  // namespace veko

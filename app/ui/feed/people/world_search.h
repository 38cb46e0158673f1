#pragma once
// Search among the world posts this session has loaded: results 200 ms (on the session's clock) after
// the last keystroke, or at once on Enter; recomputed when the feed loads more posts. After a switch
// of account the page stays inert until it is closed.
//
//   spawn(openWorldSearch(titleBarButton, session, facts, links));
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QWidget>
#include <memory>

#include "app/core/feed/feed_posts.h"
#include "app/ui/social_links.h"

class QLabel;
class QLineEdit;
class QAction;
class QProgressBar;
class QPushButton;

namespace veko {

class PostCard;
class Session;
class ShellFacts;
class TimerHandle;
class Backend;

namespace ui {
class LazyList;
}

class WorldSearchScreen : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kDebounceMs = 200;
  static const QString kCountKey;
  WorldSearchScreen(Session* session, ShellFacts* facts, SocialLinks links, QWidget* parent = nullptr);
  ~WorldSearchScreen() override;

  void runSearch();
  QLineEdit* field() const { return _field; }
  bool searching() const { return _searching; }
  const QList<QJsonObject>& results() const { return _results; }
  const std::optional<QString>& error() const { return _error; }
  ui::LazyList* list() const { return _list; }
  // The body shown now: "error", "idle", "searching", "results" or "empty".
  QString state() const;

 protected:
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  bool sameAccount() const;
  void queryChanged();
  void submit();
  void sessionChanged();
  void refreshView();
  QWidget* makeRow(const QString& key);
  void setMessage(const QString& title, const QString& text, bool retry);

  Session* _session;
  ShellFacts* _facts;
  SocialLinks _links;
  std::shared_ptr<Backend> _openedBackend;
  QString _openedAccount;
  FeedWatch _seen;
  QList<QJsonObject> _results;
  QHash<QString, QJsonObject> _records;
  std::unique_ptr<TimerHandle> _debounce;
  std::optional<QString> _error;
  QString _lastText;
  bool _searching = false;
  int _counter = 0;
  bool _focused = false;

  QLineEdit* _field;
  QAction* _clear;
  QLabel* _note;
  QProgressBar* _progress;
  QWidget* _message;
  QLabel* _messageTitle;
  QLabel* _messageText;
  QPushButton* _retry;
  QLabel* _searchingLabel;
  ui::LazyList* _list;
};

// Pushes the search page over the navigator of `context`, unless that route is covered by another.
QCoro::Task<void> openWorldSearch(QWidget* context, Session* session, ShellFacts* facts, SocialLinks links);

}  // namespace veko

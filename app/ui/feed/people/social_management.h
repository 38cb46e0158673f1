#pragma once
// The account's own social lists, each a page of its own: what the user saved (posts and chat
// messages, searchable), the people the user blocked, and the personal status with the user's own
// posts. Each works for the backend and account it opened under: after a switch its results are
// dropped and its writing actions refused without a word.
//
//   pushOverShell(wiring, new BookmarksScreen(session, facts, chatLinks));
#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QVariantMap>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "app/ui/chat_links.h"
#include "app/ui/kit/keyed_column.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace veko {

class Backend;
class Session;
class ShellFacts;

namespace ui {
class LazyList;
class SwipePageTabs;
class SwipeView;
}  // namespace ui

// The backend and account a page works for, taken when it opens.
class AccountCapture {
 public:
  explicit AccountCapture(Session* session);
  // The page still works for the session's backend and account.
  bool current() const;
  const std::shared_ptr<Backend>& backend() const { return _backend; }
  const QString& account() const { return _account; }

 private:
  Session* _session;
  std::shared_ptr<Backend> _backend;
  QString _account;
};

// Whether a saved post or message holds `search` (trimmed, any case) in its body, author or sender,
// chat name or file name. An empty search matches everything.
bool savedItemMatches(const QJsonObject& item, const QString& search);

class BookmarksScreen : public QWidget {
  Q_OBJECT
 public:
  BookmarksScreen(Session* session, ShellFacts* facts, ChatLinks links, QWidget* parent = nullptr);
  ~BookmarksScreen() override;

  QCoro::Task<void> load();
  QCoro::Task<void> remove(QJsonObject message);
  QCoro::Task<void> openSaved(QJsonObject message);

  QLineEdit* search() const { return _search; }
  ui::LazyList* list(int tab) const { return _lists[tab]; }
  const QList<QJsonObject>& posts() const { return _posts; }
  const QList<QJsonObject>& messages() const { return _messages; }
  bool loading() const { return _loading; }
  const std::optional<QString>& error() const { return _error; }
  QStringList tabLabels() const;
  void selectTab(int tab);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void refreshView();
  QWidget* makeRow(int tab, const QString& key);
  QWidget* messageRow(const QJsonObject& message);
  QWidget* emptyState();

  Session* _session;
  ShellFacts* _facts;
  ChatLinks _links;
  AccountCapture _capture;
  QList<QJsonObject> _posts, _messages;
  QHash<QString, QJsonObject> _records[2];
  bool _loading = true;
  std::optional<QString> _error;
  int _generation = 0;
  QLineEdit* _search;
  QProgressBar* _progress;
  QWidget* _errorBox = nullptr;
  QWidget* _errorHolder;
  ui::SwipePageTabs* _tabs = nullptr;
  ui::SwipeView* _pager = nullptr;
  ui::LazyList* _lists[2] = {nullptr, nullptr};
};

class BlacklistScreen : public QWidget {
  Q_OBJECT
 public:
  static const QString kInfoKey, kStateKey;
  BlacklistScreen(Session* session, ShellFacts* facts, QWidget* parent = nullptr);
  ~BlacklistScreen() override;

  QCoro::Task<void> load();
  QCoro::Task<void> unblock(QJsonObject user);
  const QList<QJsonObject>& users() const { return _users; }
  bool loading() const { return _loading; }
  const std::optional<QString>& error() const { return _error; }
  const std::optional<QString>& unblocking() const { return _unblocking; }
  ui::LazyList* list() const { return _list; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void refreshView();
  QWidget* makeRow(const QString& key);

  Session* _session;
  ShellFacts* _facts;
  AccountCapture _capture;
  QList<QJsonObject> _users;
  QHash<QString, QJsonObject> _records;
  bool _loading = true;
  std::optional<QString> _error;
  std::optional<QString> _unblocking;
  // Whether the rows made show their buttons live (no unblock running, the account still the one shown).
  bool _rowsLive = true;
  int _generation = 0;
  ui::LazyList* _list;
};

class PersonalStatusScreen : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kStatusLimit = 120;
  static const QString kEditorKey, kStateKey, kAllKey;
  // `compose` opens the post composer and completes when it closes; without it the button is disabled.
  PersonalStatusScreen(Session* session, ShellFacts* facts, ChatLinks links,
                       std::function<QCoro::Task<void>(QWidget* from)> compose = {}, QWidget* parent = nullptr);
  ~PersonalStatusScreen() override;

  QCoro::Task<void> load();
  QCoro::Task<void> save();
  QPlainTextEdit* field() const { return _field; }
  bool saving() const { return _saving; }
  const QList<QJsonObject>& posts() const { return _posts; }
  const std::optional<QString>& error() const { return _error; }
  ui::LazyList* list() const { return _list; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void refreshView();
  QWidget* makeRow(const QString& key);
  QWidget* editor();
  void limitField();

  Session* _session;
  ShellFacts* _facts;
  ChatLinks _links;
  std::function<QCoro::Task<void>(QWidget*)> _compose;
  AccountCapture _capture;
  QList<QJsonObject> _posts;
  QHash<QString, QJsonObject> _records;
  std::optional<QString> _error;
  bool _saving = false;
  int _generation = 0;
  QWidget* _editor = nullptr;
  QPlainTextEdit* _field = nullptr;
  QLabel* _counter = nullptr;
  QPushButton* _save = nullptr;
  QPushButton* _write = nullptr;
  ui::LazyList* _list;
  ui::HeldFocus _held{this};
};

}  // namespace veko

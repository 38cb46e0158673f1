#pragma once
// The community page of one group chat ("群组管理"): the group's community summary, one tab of records
// per kind (announcements; events and polls too in an advanced group), the banner of an encrypted
// publish that did not finish, and the menu of the management tools. A record is shown only with the
// content its encrypted group message carries, checked against the server's index row.
//
//   auto pushing = Navigator::of(this)->push(new CommunityScreen(session, chat));
#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QVariantMap>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QStackedWidget;
class QTabBar;
class QToolButton;
class QProgressBar;

namespace veko {

class CommunityService;
class Session;
namespace ui {
class LazyList;
}

// The paged list of one record kind inside its tab. It keeps its rows while its tab is hidden.
class CommunityRecordsList : public QWidget {
  Q_OBJECT
 public:
  CommunityRecordsList(std::shared_ptr<CommunityService> service, QString kind, bool mayPublish,
                       std::function<void()> openEditor, QWidget* parent = nullptr);
  ~CommunityRecordsList() override;

  // Loads the first page, or with `older` the next one; nothing while a load of this list runs.
  QCoro::Task<void> load(bool older = false);
  void setMayPublish(bool mayPublish);

  const QString& kind() const { return _kind; }
  const QList<QJsonObject>& items() const { return _items; }
  bool loading() const { return _loading; }
  bool hasMore() const { return _hasMore; }
  const QString& error() const { return _error; }
  ui::LazyList* list() const { return _list; }
  QPushButton* publishButton() const { return _publish; }
  QPushButton* moreButton() const { return _more; }
  QLabel* footerLabel() const { return _footerText; }
  // Opens the record screen of a row (what a tap on its card does).
  void openRecord(const QString& id);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void showState();
  void restyle();
  QWidget* card(const QString& id);

  std::shared_ptr<CommunityService> _service;
  QString _kind;
  bool _mayPublish;
  std::function<void()> _openEditor;
  QList<QJsonObject> _items;
  // The records the rows were made from, and where each row's record stands in _items (its first listing).
  QList<QJsonObject> _shown;
  QHash<QString, int> _indexOf;
  bool _loading = false;
  bool _hasMore = true;
  std::optional<qint64> _nextBefore;
  QString _error;
  int _generation = 0;

  QPushButton* _publish;
  QWidget* _errorBanner;
  QLabel* _errorText;
  ui::LazyList* _list;
  QWidget* _footer;
  QLabel* _footerText;
  QPushButton* _more;
  QWidget* _spinner;
};

class CommunityScreen : public QWidget {
  Q_OBJECT
 public:
  // The management pages, each made for the group's service; the requests and audit pages are this
  // family's own and made when none is given. An entry without a page is shown disabled.
  struct Pages {
    std::function<QWidget*(std::shared_ptr<CommunityService>)> members, departments, requests, audit;
  };

  CommunityScreen(Session* session, QVariantMap chat, Pages pages = {}, QWidget* parent = nullptr);
  ~CommunityScreen() override;

  // Reloads the summary, the departments and the pending publish.
  QCoro::Task<void> load();
  // Opens the editor for `kind` in a bottom sheet; a publish rebuilds every list.
  QCoro::Task<void> create(QString kind);
  QCoro::Task<void> retryPending();
  QCoro::Task<void> discardPending();
  // The summary's canManage is true.
  bool manager() const;

  std::shared_ptr<CommunityService> service();
  const QJsonObject& summary() const { return _summary; }
  const std::optional<QJsonObject>& pending() const { return _pending; }
  const QString& error() const { return _error; }
  bool loading() const { return _loading; }
  int generation() const { return _generation; }
  QTabBar* tabs() const { return _tabs; }
  QList<CommunityRecordsList*> lists() const;
  CommunityRecordsList* list(const QString& kind) const;
  QWidget* pendingBanner() const { return _pendingBanner; }
  QLabel* summaryLine() const { return _summaryLine; }
  QToolButton* menuButton() const { return _menu; }
  QToolButton* requestsButton() const { return _requests; }
  // The management menu's entries as they stand: value, label, enabled.
  struct MenuEntry {
    QString value, label;
    bool enabled;
  };
  QList<MenuEntry> menuEntries() const;
  // Pushes the entry's page and, once it is closed, reloads the summary.
  QCoro::Task<void> openMenuEntry(QString value);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void restyle();
  bool mayPublish() const;
  bool advanced() const;
  void buildLists();
  void showState();

  Session* _session;
  QVariantMap _chat;
  Pages _pages;
  std::shared_ptr<CommunityService> _service;
  QJsonObject _summary;
  QList<QJsonObject> _departments;
  std::optional<QJsonObject> _pending;
  QString _error;
  bool _loading = true;
  bool _summaryLoaded = false;
  int _generation = 0;
  int _loadGeneration = 0;

  QTabBar* _tabs;
  QStackedWidget* _stack;
  QProgressBar* _progress;
  QWidget* _errorBanner;
  QLabel* _errorText;
  QLabel* _summaryLine;
  QToolButton* _requests;
  QToolButton* _menu;
  QWidget* _pendingBanner;
  QPushButton* _retry = nullptr;
  QPushButton* _discard = nullptr;
};

}  // namespace veko

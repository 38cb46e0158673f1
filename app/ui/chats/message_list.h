#pragma once
// The chat list: the account's conversations on two swiped pages, private chats (with the AI
// conversations shown among them) and groups. Rows are made lazily and follow the session by id: a
// changed row is remade alone, the rest stay. Inside the shell the title bar and the page tabs float
// over the list and slide with the shell's toolbar.
//
//   auto* list = new MessageListScreen(session, links, &shellContext);   // in the shell
//   auto* alone = new MessageListScreen(session, links);                  // on a page of its own
//   QMetaObject::invokeMethod(list, "search");                            // the title bar's buttons
#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QPointer>
#include <QWidget>
#include <array>
#include <optional>

#include "app/ui/chat_links.h"
#include "app/ui/shell_context.h"

namespace veko {

class ChatTile;
class FloatingFeedChrome;
class Session;
namespace ui {
class LazyList;
class SwipePageTabs;
class SwipeView;
}  // namespace ui

class MessageListScreen : public QWidget {
  Q_OBJECT
 public:
  MessageListScreen(Session* session, ChatLinks links, const ShellScreenContext* context = nullptr,
                    QWidget* parent = nullptr);

  int page() const { return _page; }
  const ChatLinks& links() const { return _links; }
  bool unreadOnly() const { return _unreadOnly; }
  bool sortByName() const { return _sortByName; }
  void setUnreadOnly(bool on);
  void setSortByName(bool on);
  const QString& lastQuery() const { return _lastQuery; }
  bool searching() const { return _searching; }

  ui::LazyList* list(int page) const { return _lists[page]; }
  ui::SwipeView* pager() const { return _pager; }
  ui::SwipePageTabs* tabs() const { return _tabs; }
  // The row ids of a page in the order shown.
  QStringList rowIds(int page) const;
  // The keys of the rows in the lists: a chat the server lists and one of the account's own AI
  // conversations (whose row id is "ai:" and its id) never share one, whatever id the server gives.
  static QString chatKey(const QString& id) { return QStringLiteral("chat:") + id; }
  static QString ownKey(const QString& rowId) { return rowId; }
  // The ids of the rows a page holds, whatever the filters, in the session's order.
  static bool onPage(const QJsonObject& chat, int page);

  // One chat row. Without `onTap` a tap opens the chat; `showKind` adds "私聊" to direct chats.
  ChatTile* chatTile(const QVariantMap& chat, std::function<void()> onTap = {}, bool showKind = false);

  // One conversation search: opens the dialog and then the chosen chat. Nothing while a search
  // dialog is open or while another page covers the list.
  QCoro::Task<void> runSearch();
  QCoro::Task<void> runFilters();

 public slots:
  void search();
  void filters();
  void selectPage(int index);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void follow();
  // Opens the row of `key` as it stands when tapped.
  std::function<void()> tap(const QString& key);
  void showRows();
  double textScale() const;
  // The tab strip's height at the user's text scale.
  int tabsExtent() const;
  bool inTopRoute() const;
  void setEmptyState(int page);

  Session* _session;
  ChatLinks _links;
  bool _inShell = false;
  ui::ToolbarController* _toolbar = nullptr;
  std::function<void()> _reveal;
  ListScrollHandler _onScroll;

  int _page = 0;
  QString _lastQuery;
  bool _unreadOnly = false;
  bool _sortByName = false;
  bool _searching = false;

  QStringList _chats;                 // the keys of the session's rows as last shown, in its order
  QHash<QString, QJsonObject> _rows;  // the rows, by key (a repeated key: its first row)
  QString _userId;
  // The session's lists the rows were made from: a change that leaves both (a message, a presence
  // line, a piece of an AI answer) costs nothing, however many chats there are.
  QList<QJsonObject> _sourceChats, _sourceAi;
  bool _followed = false;
  std::array<QString, 2> _emptyShown;
  FloatingFeedChrome* _chrome = nullptr;
  ui::SwipePageTabs* _tabs;
  ui::SwipeView* _pager;
  std::array<ui::LazyList*, 2> _lists = {};
};

}  // namespace veko

#pragma once
// The world and friends feeds: two swipeable pages of post cards under the shell's floating title bar
// and a tab strip. The posts live in the session; the screen follows its lists by their revisions and
// updates only the cards whose post changed (an unrelated notification, such as a streaming AI
// answer, touches no card). Each page loads older posts when its list nears the end, one request at
// a time, and only the page that is shown does.
//
//   auto* feed = new FeedScreen(session, facts, links, &context);   // context: the shell's, or null
#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QPointer>
#include <QSet>
#include <QWidget>
#include <array>

#include "app/core/feed/feed_posts.h"
#include "app/ui/shell_context.h"
#include "app/ui/social_links.h"

class QLabel;
class QPushButton;

namespace veko {

class FloatingFeedChrome;
class PostCard;
class Session;
class ShellFacts;

namespace ui {
class LazyList;
class SwipePageTabs;
class SwipeView;
}  // namespace ui

class FeedScreen : public QWidget {
  Q_OBJECT
 public:
  // Rows that are not posts; no post id starts with a control character.
  static const QString kBannerKey;
  static const QString kEmptyKey;
  // Older posts are asked for when the list is this close to its end.
  static constexpr int kLoadAhead = 240;

  FeedScreen(Session* session, ShellFacts* facts, SocialLinks links, const ShellScreenContext* context,
             QWidget* parent = nullptr);

  int page() const { return _page; }
  void selectPage(int index);
  ui::LazyList* list(int page) const { return _lists[page]; }
  ui::SwipeView* pages() const { return _pager; }
  // The card of a post when it is made (in view), else null.
  PostCard* card(int page, const QString& id) const;
  bool loading(int page) const { return _loading.contains(page); }
  bool closed(int page) const;
  // Asks for the page's older posts, once at a time; nothing when there are none.
  QCoro::Task<void> loadMore(int page);
  // How many cards were made since the screen began (for measuring).
  qint64 cardsMade() const { return _cardsMade; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void follow();
  void showPage(int page, bool rebuildAll);
  void nearEnd(int page);
  QWidget* makeRow(int page, const QString& key);
  QWidget* banner();
  QWidget* emptyState(int page);
  QWidget* footer(int page);
  void updateFooter(int page);
  const QList<QJsonObject>& posts(int page) const;
  bool hasMore(int page) const;

  Session* _session;
  ShellFacts* _facts;
  SocialLinks _links;
  ui::SwipePageTabs* _tabs;
  ui::SwipeView* _pager;
  FloatingFeedChrome* _chrome = nullptr;
  std::array<ui::LazyList*, 2> _lists{};
  std::array<QHash<QString, QJsonObject>, 2> _records;
  std::array<FeedWatch, 2> _watches;
  std::array<bool, 2> _more{};
  std::array<QPointer<QLabel>, 2> _footerTexts;
  std::array<QPointer<QPushButton>, 2> _footerButtons;
  int _controlRevision = -1;
  bool _closed = false;
  bool _archived = false;
  QString _userId;
  int _page = 0;
  QSet<int> _loading;
  std::function<void()> _reveal;
  ListScrollHandler _onScroll;
  qint64 _cardsMade = 0;
};

}  // namespace veko

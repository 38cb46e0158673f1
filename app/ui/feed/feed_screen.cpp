/*
 * Shows two lists of post cards, the world's and the friends', and keeps them in step with the
 * session. A change of the session enters follow(), which decides for each page whether showPage()
 * must go through the posts again or only the footer has changed. showPage() stores the posts by
 * row key in _records, then hands the keys to the list, which calls back into makeRow() for its
 * rows. Older posts are fetched by loadMore(), reached from the scroll position, the list's own
 * request or the footer button, with _loading as the shared gate.
 */
#include "app/ui/feed/feed_screen.h"

#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>
#include <cmath>

#include "app/core/base/json_id.h"
#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/display_elements.h"
#include "app/ui/feed/post_card.h"
#include "app/ui/feed_chrome.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/swipe_view.h"
#include "app/ui/kit/tab_panes.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"
#include "app/ui/shell_facts.h"

namespace veko {

using ui::VekoPalette;

namespace {

// The room under the last card, clear of the compose button.
constexpr int kBottomInset = 88;
// How far past the list's margin cards are made while the feed is idle (about two cards): a card costs
// more to make and lay out than the rest of a scrolled frame, so a scroll should find its next ones made.
constexpr int kFeedCardsAhead = 480;

}  // namespace

const QString FeedScreen::kBannerKey = ui::LazyList::ownKey(QStringLiteral("world-closed-banner"));
const QString FeedScreen::kEmptyKey = ui::LazyList::ownKey(QStringLiteral("empty"));

// The order matters: the pager takes the finished lists, the floating chrome takes the tabs and
// the pager, and follow() comes last because it writes to both lists and their footers. Facts
// passed in directly win over those of the context, whose pointer is not kept.
FeedScreen::FeedScreen(Session* session, ShellFacts* facts, SocialLinks links, const ShellScreenContext* context,
                       QWidget* parent)
    : QWidget(parent), _session(session), _facts(facts), _links(std::move(links)) {
  setObjectName(QStringLiteral("social-screen"));
  if (context) {
    if (!_facts) _facts = context->facts;
    _reveal = context->reveal;
    _onScroll = context->onScroll;
  }
  _tabs = new ui::SwipePageTabs(
      {veko::tr(this, QStringLiteral("世界")), veko::tr(this, QStringLiteral("友人"))}, 0,
      [this](int i) { selectPage(i); }, QStringLiteral("social"));
  _tabs->setSelectedWord(veko::tr(this, QStringLiteral("已选择")));
  _tabs->setOpaque(true);
  for (int p = 0; p < 2; ++p) {
    auto* list = new ui::LazyList([this, p](const QString& key) { return makeRow(p, key); });
    list->setObjectName(QStringLiteral("social-%1").arg(p));
    list->setAccessibleName(p == 0 ? veko::tr(this, QStringLiteral("世界")) : veko::tr(this, QStringLiteral("友人")));
    list->setDivider(0);
    list->setEstimatedRowHeight(180);
    list->setPreparesAhead(kFeedCardsAhead);
    list->setRefresh([this]() -> QCoro::Task<void> {
      // The shared pointer lives in the coroutine, so the session outlasts the refresh even if its
      // other owners let go meanwhile.
      auto session = _session->shared_from_this();
      auto reloading = session->refresh();
      co_await reloading;
    });
    list->setFooter(footer(p));
    connect(list, &ui::LazyList::nextPageRequested, this, [this, p] { spawn(loadMore(p)); });
    connect(list->verticalScrollBar(), &QScrollBar::valueChanged, this, [this, p] { nearEnd(p); });
    followListScrolling(list, [this, p](const ListScroll& s) {
      // Only the shown list's own vertical movements hide or show the title bar.
      if (_page == p && s.depth == 0 && s.vertical && _onScroll) _onScroll(s);
    });
    _lists[p] = list;
  }
  _pager = new ui::SwipeView({_lists[0], _lists[1]});
  _pager->setObjectName(QStringLiteral("social-pages"));
  connect(_pager, &ui::SwipeView::positionChanged, this, [this](double position) { _tabs->setPagePosition(position); });
  connect(_pager, &ui::SwipeView::pageChanged, this, [this](int page) {
    if (page == _page) return;
    // _page changes here and nowhere else, so a tap on a tab counts only once the pager reports
    // the new page. It must be set before nearEnd(), which ignores a page that is not shown. That
    // call is needed because a list already at its end may never send a scroll change.
    _page = page;
    _tabs->setIndex(page);
    if (_reveal) _reveal();
    nearEnd(page);
  });

  const double scale = _facts ? _facts->textScale() : 1.0;
  if (context && context->header && context->toolbar) {
    _chrome = new FloatingFeedChrome(context->toolbar, context->header, _tabs, _pager, _facts, this);
    // The bars float over the lists, so each list leaves their joint height free at its top.
    // Rounding up keeps the first row clear of a fraction: extents adding up to 104.4 give 105.
    // The sum depends on the text scale and is taken again when the facts change.
    const int top = static_cast<int>(std::ceil(feedToolbarExtent(scale) + feedTabsExtent(scale)));
    for (auto* list : _lists) list->setPadding(top, kBottomInset);
    if (_facts) {
      connect(_facts, &ShellFacts::changed, this, [this] {
        const double s = _facts->textScale();
        const int t = static_cast<int>(std::ceil(feedToolbarExtent(s) + feedTabsExtent(s)));
        for (auto* list : _lists) list->setPadding(t, kBottomInset);
      });
    }
  } else {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(_tabs);
    column->addWidget(_pager, 1);
    for (auto* list : _lists) list->setPadding(0, kBottomInset);
  }

  if (_session) connect(_session, &Session::changed, this, [this] { follow(); });
  follow();
}

void FeedScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The chrome is in no layout, so it gets its size by hand.
  if (_chrome) _chrome->setGeometry(rect());
}

void FeedScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() != QEvent::LanguageChange) return;
  static const char* const labels[2] = {"世界", "友人"};
  for (int i = 0; i < 2; ++i) {
    if (auto* tab = _tabs->findChild<QPushButton*>(QStringLiteral("social-tab-%1").arg(i)))
      tab->setText(veko::tr(this, QString::fromUtf8(labels[i])));
    _lists[i]->setAccessibleName(veko::tr(this, QString::fromUtf8(labels[i])));
    // The banner and the empty state are made in the language of their moment.
    _lists[i]->refresh(kBannerKey);
    _lists[i]->refresh(kEmptyKey);
    updateFooter(i);
  }
}

// The session must not be null here; follow() and showPage() check it before they call.
const QList<QJsonObject>& FeedScreen::posts(int page) const {
  return page == 1 ? _session->friendPosts() : _session->worldPosts();
}

bool FeedScreen::hasMore(int page) const {
  if (!_session) return false;
  return page == 1 ? _session->friendsHasMore() : _session->worldHasMore();
}

bool FeedScreen::closed(int page) const { return page == 0 && _closed; }

// Null also when the key belongs to a row that is not a card, since the cast fails.
PostCard* FeedScreen::card(int page, const QString& id) const {
  return qobject_cast<PostCard*>(_lists[page]->rowWidget(ui::LazyList::itemKey(id)));
}

// Compares the session with what was last seen and remembers the new state. If only the pause flag
// turns on, page 0 is shown again for its banner while page 1 stays as it is; a new user id
// rebuilds the cards of both pages.
void FeedScreen::follow() {
  if (!_session) {
    for (int p = 0; p < 2; ++p) showPage(p, false);
    return;
  }
  const QString userId = _session->userId().value_or(QString());
  const bool everyone = userId != _userId;
  _userId = userId;
  const WorldControl& control = _session->worldControl();
  const bool controlChanged = control.revision != _controlRevision;
  _controlRevision = control.revision;
  const bool closedChanged = control.paused != _closed || control.archived != _archived;
  _closed = control.paused;
  _archived = control.archived;
  for (int p = 0; p < 2; ++p) {
    // Asked on its own line so that the watch sees the list on every pass; placed behind another
    // test in the condition it could be skipped.
    const bool listChanged = _watches[p].changed(posts(p));
    if (listChanged || everyone || controlChanged || (p == 0 && closedChanged)) {
      showPage(p, everyone);
    } else if (hasMore(p) != _more[p]) {
      // A fetch can end the paging without adding a post; then only the footer has to change.
      updateFooter(p);
    }
  }
}

void FeedScreen::showPage(int page, bool rebuildAll) {
  ui::LazyList* list = _lists[page];
  QHash<QString, QJsonObject> records;
  QStringList keys;
  if (closed(page)) keys << kBannerKey;
  if (_session) {
    const QList<QJsonObject>& shown = posts(page);
    records.reserve(shown.size());
    keys.reserve(shown.size() + 2);
    for (const QJsonObject& post : shown) {
      const QString id = idOf(post);
      const QString key = ui::LazyList::itemKey(id);
      // A post without an id has no usable key, and of two posts with one id the first stays: ids
      // a, b, a give the rows a, b.
      if (id.isEmpty() || records.contains(key)) continue;
      records.insert(key, post);
      keys << key;
    }
  }
  // Tests the posts, not the keys, so a closed world without posts shows both the banner and the
  // empty state.
  if (records.isEmpty()) keys << kEmptyKey;
  // The new records must be in place before any refresh() or setKeys() below, because makeRow()
  // reads the post from them.
  const QHash<QString, QJsonObject> previous = std::exchange(_records[page], std::move(records));
  bool grown = false;
  // Only a made row has anything to remake or follow: the others are made from their newest record.
  for (const QString& key : list->madeKeys()) {
    if (key == kBannerKey) {
      list->refresh(key);  // its text follows the archive flag
      continue;
    }
    if (key == kEmptyKey) {
      list->refresh(key);
      continue;
    }
    const auto now = _records[page].constFind(key);
    // A post that has left the list is passed over; its key is also absent from the keys set
    // below.
    if (now == _records[page].constEnd()) continue;
    if (rebuildAll) {
      list->refresh(key);
      continue;
    }
    // The card follows its post in place; world control may have changed what it allows.
    if (auto* made = qobject_cast<PostCard*>(list->rowWidget(key))) {
      made->setPost(*now);
      grown = true;
    }
  }
  list->setKeys(keys);
  // An updated card can change its height while the keys stay the same, so the list has to measure
  // again.
  if (grown) list->remeasure();
  updateFooter(page);
}

QWidget* FeedScreen::makeRow(int page, const QString& key) {
  if (key == kBannerKey) return banner();
  if (key == kEmptyKey) return emptyState(page);
  PostCard::Options options;
  options.authorTappable = true;
  options.feedText = true;
  ++_cardsMade;
  return new PostCard(_session, _facts, _links, _records[page].value(key), options);
}

QWidget* FeedScreen::banner() {
  auto* box = new QWidget();
  box->setObjectName(QStringLiteral("world-closed-banner"));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(20, 16, 20, 16);
  column->setSpacing(6);
  auto* title = new QLabel(veko::tr(this, QStringLiteral("世界动态暂时关闭")), box);
  title->setObjectName(QStringLiteral("world-closed-title"));
  ui::setScaledStyleSheet(title, QStringLiteral("font-size:20px;font-weight:700;"));
  title->setWordWrap(true);
  column->addWidget(title);
  auto* text =
      new QLabel(veko::tr(this, _archived ? QStringLiteral("历史记录已封存，重新开放后恢复展示。请查看下方声明。")
                                          : QStringLiteral("历史动态可只读浏览。关闭原因与可用互动请查看下方声明。")),
                 box);
  text->setObjectName(QStringLiteral("world-closed-text"));
  text->setWordWrap(true);
  // HexArgb writes the alpha too; the plain colour name would turn a translucent colour opaque.
  text->setStyleSheet(QStringLiteral("color:%1;").arg(VekoPalette::of(this).mutedText().name(QColor::HexArgb)));
  column->addWidget(text);
  return box;
}

QWidget* FeedScreen::emptyState(int page) {
  const bool shut = closed(page);
  auto* empty = new QuietEmpty(
      ui::Glyph::globe, veko::tr(this, shut ? QStringLiteral("世界动态暂时关闭") : QStringLiteral("这里等你分享")),
      veko::tr(this, shut ? QStringLiteral("下拉刷新查看最新声明。")
                          : QStringLiteral("发布第一条动态，\n或邀请朋友一起加入。")));
  empty->setObjectName(QStringLiteral("social-empty-%1").arg(page));
  // A box of 45 % of the screen's height, the message in its middle.
  auto* box = new QWidget();
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(empty, 0, Qt::AlignCenter);
  // The screen's height is read once, when the row is made. At 800 the box is 360 high; at 300 the
  // share is only 135, so a message needing 200 gets its 200.
  box->setFixedHeight(std::max(empty->sizeHint().height(), static_cast<int>(height() * 0.45)));
  return box;
}

// Besides building the row, this stores its label and button for updateFooter(), which shows one
// of the two at a time.
QWidget* FeedScreen::footer(int page) {
  auto* box = new QWidget();
  box->setObjectName(QStringLiteral("social-footer-%1").arg(page));
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(16, 12, 16, 12);
  auto* text = new QLabel(box);
  text->setObjectName(QStringLiteral("social-footer-text-%1").arg(page));
  auto* button = new QPushButton(box);
  button->setObjectName(QStringLiteral("social-load-more-%1").arg(page));
  button->setProperty("variant", "text");
  button->setCursor(Qt::PointingHandCursor);
  connect(button, &QPushButton::clicked, this, [this, page] { spawn(loadMore(page)); });
  row->addStretch(1);
  row->addWidget(text);
  row->addWidget(button);
  row->addStretch(1);
  _footerTexts[page] = text;
  _footerButtons[page] = button;
  return box;
}

void FeedScreen::updateFooter(int page) {
  _more[page] = hasMore(page);
  ui::LazyList* list = _lists[page];
  const bool any = !_records[page].isEmpty();
  // The order of the tests decides: a page without posts has no paging at all, and a running
  // request outranks the fact that more posts exist.
  list->setPaging(!any                      ? ui::LazyList::Paging::none
                  : _loading.contains(page) ? ui::LazyList::Paging::loading
                  : _more[page]             ? ui::LazyList::Paging::more
                                            : ui::LazyList::Paging::end);
  QLabel* text = _footerTexts[page];
  QPushButton* button = _footerButtons[page];
  if (!text || !button) return;
  const VekoPalette palette = VekoPalette::of(this);
  text->setStyleSheet(QStringLiteral("color:%1;").arg(palette.mutedText().name(QColor::HexArgb)));
  button->setStyleSheet(QStringLiteral("color:%1;").arg(palette.accent().name(QColor::HexArgb)));
  const bool offer = _more[page] && !_loading.contains(page);
  button->setText(veko::tr(this, QStringLiteral("加载更早的动态")));
  button->setVisible(offer);
  text->setVisible(!offer);
  text->setText(veko::tr(
      this, _loading.contains(page) ? QStringLiteral("正在加载更早的动态…") : QStringLiteral("没有更早的动态了")));
}

void FeedScreen::nearEnd(int page) {
  if (page != _page || _loading.contains(page) || !hasMore(page) || _records[page].isEmpty()) return;
  QScrollBar* bar = _lists[page]->verticalScrollBar();
  // With a maximum of 2000, loading starts at 1760. A list too short to scroll has a maximum of 0,
  // so the limit is -240 and older posts are asked for at once.
  if (bar->value() < bar->maximum() - kLoadAhead) return;
  spawn(loadMore(page));
}

// Repeats the checks of nearEnd() because the button and the list's signal come here directly. The
// page is marked before the first wait, so a second call during the request returns at once.
QCoro::Task<void> FeedScreen::loadMore(int page) {
  if (!_session || _loading.contains(page) || !hasMore(page)) co_return;
  QPointer<FeedScreen> self(this);
  auto session = _session->shared_from_this();
  _loading.insert(page);
  updateFooter(page);
  // The closure holds the captures the coroutine reads, so it is kept in a named local that lives
  // until the wait is over.
  auto work = [session, page]() -> QCoro::Task<void> {
    auto loading = session->loadMorePosts(page == 1);
    co_await loading;
  };
  auto running = guarded(this, work);
  co_await running;
  // The screen may have been deleted during the wait; past this point its members are touched
  // again.
  if (!self) co_return;
  _loading.remove(page);
  updateFooter(page);
}

// A call before the pager is laid out is dropped, not kept for later. Otherwise it only starts the
// movement, so page() can still return the old page right afterwards.
void FeedScreen::selectPage(int index) {
  if (!_pager->laidOut()) return;
  if (_reveal) _reveal();
  _pager->animateTo(index);
}

}  // namespace veko

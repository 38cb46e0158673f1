/*
 * Shows the session's conversations as two swipeable lists and keeps them in step with the
 * session. Each change signal leads to follow(), which rebuilds the key list and the record table,
 * remakes the made rows that differ, and hands over to showRows() to filter, sort and publish the
 * keys per page. The lists build their tiles on demand by looking a key up in that table, so the
 * table has to be replaced before a row is refreshed. The switches in the filter sheet go straight
 * to showRows(), as they alter the view and not the records. Search and filters run as coroutines
 * that can outlast the screen, so they reach it through a guarded pointer.
 */
#include "app/ui/chats/message_list.h"

#include <QCheckBox>
#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/core/base/json_id.h"
#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/chats/chat_tile.h"
#include "app/ui/chats/conversation_search.h"
#include "app/ui/display_elements.h"
#include "app/ui/feed_chrome.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/swipe_view.h"
#include "app/ui/kit/tab_panes.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"
#include "app/ui/shell_facts.h"

namespace veko {

using ui::VekoPalette;

namespace {

// The filter sheet's switch rows: flipping one changes the list behind the sheet at once.
QWidget* switchRow(const QString& key, const QString& title, const QString& subtitle, bool on,
                   std::function<void(bool)> changed) {
  auto* row = new QWidget();
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(20, 6, 20, 6);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  auto* label = new QLabel(title, row);
  QFont f = label->font();
  f.setPixelSize(15);
  label->setFont(f);
  texts->addWidget(label);
  if (!subtitle.isEmpty()) {
    auto* sub = new QLabel(subtitle, row);
    sub->setObjectName(QStringLiteral("switch-subtitle"));
    ui::setScaledStyleSheet(
        sub, QStringLiteral("font-size:12px;color:%1;").arg(VekoPalette::of(row).mutedText().name(QColor::HexArgb)));
    texts->addWidget(sub);
  }
  layout->addLayout(texts, 1);
  auto* toggle = new QCheckBox(row);
  toggle->setObjectName(key);
  toggle->setChecked(on);
  toggle->setAccessibleName(title);
  toggle->setMinimumSize(48, 48);
  // Connected after setChecked(), so setting the starting state does not call back as if the user
  // had flipped the switch.
  QObject::connect(toggle, &QCheckBox::toggled, row, std::move(changed));
  layout->addWidget(toggle);
  return row;
}

}  // namespace

double MessageListScreen::textScale() const { return _links.facts ? _links.facts->textScale() : 1.0; }

// Rounded up to whole pixels so that a fractional height is not cut off: 46.2 becomes 47.
int MessageListScreen::tabsExtent() const { return static_cast<int>(std::ceil(feedTabsExtent(textScale()))); }

// Whatever is not exactly "group" belongs to page 0, a missing kind included, so a chat is on one
// of the two pages and never on both.
bool MessageListScreen::onPage(const QJsonObject& chat, int page) {
  const bool group = chat.value(QLatin1String("kind")).toString() == QLatin1String("group");
  return page == 1 ? group : !group;
}

MessageListScreen::MessageListScreen(Session* session, ChatLinks links, const ShellScreenContext* context,
                                     QWidget* parent)
    : QWidget(parent), _session(session), _links(std::move(links)) {
  setObjectName(QStringLiteral("message-list"));
  if (context) {
    // Facts already given in the links win over the shell's. The context is read during
    // construction only; what is needed later is copied out of it here.
    if (!_links.facts) _links.facts = context->facts;
    // Floating chrome needs both the header and the toolbar; with either one missing the screen
    // lays itself out as a standalone page.
    _inShell = context->header && context->toolbar;
    _toolbar = context->toolbar;
    _reveal = context->reveal;
    _onScroll = context->onScroll;
  }
  _tabs = new ui::SwipePageTabs(
      {veko::tr(this, QStringLiteral("私聊")), veko::tr(this, QStringLiteral("群组"))}, 0,
      [this](int i) { selectPage(i); }, QStringLiteral("chat"));
  _tabs->setSelectedWord(veko::tr(this, QStringLiteral("已选择")));
  for (int p = 0; p < 2; ++p) {
    auto* list = new ui::LazyList(
        [this](const QString& key) -> QWidget* { return chatTile(_rows.value(key).toVariantMap(), tap(key)); });
    list->setObjectName(QStringLiteral("chat-list-%1").arg(p));
    // A Tab stop of its own (the keyboard scrolls it there), so it says which list it is.
    list->setAccessibleName(p == 0 ? veko::tr(this, QStringLiteral("私聊")) : veko::tr(this, QStringLiteral("群组")));
    list->setDivider(80);
    list->setEstimatedRowHeight(82);
    // The refresh holds its own shared reference, so the session lives until the reload ends. The
    // screen is read only before the first suspension, so it may go away while the reload runs.
    list->setRefresh([this]() -> QCoro::Task<void> {
      auto session = _session->shared_from_this();
      auto reloading = session->refresh();
      co_await reloading;
    });
    // Both lists report their scrolling, but only the page in view passes it on to the shell.
    followListScrolling(list, [this, p](const ListScroll& s) {
      if (_page == p && _onScroll) _onScroll(s);
    });
    _lists[p] = list;
  }
  _pager = new ui::SwipeView({_lists[0], _lists[1]}, this);
  _pager->setObjectName(QStringLiteral("chat-pages"));
  connect(_pager, &ui::SwipeView::positionChanged, this, [this](double position) { _tabs->setPagePosition(position); });
  // The one place where _page changes, for swipes and tab presses alike; a report of the page
  // already current is dropped.
  connect(_pager, &ui::SwipeView::pageChanged, this, [this](int page) {
    if (page == _page) return;
    _page = page;
    _tabs->setIndex(page);
    if (_reveal) _reveal();
  });

  if (_inShell) {
    // The title bar and the tabs float over the pages and slide away with the shell's toolbar.
    _tabs->setFixedHeight(tabsExtent());
    _chrome = new FloatingFeedChrome(_toolbar, context->header, _tabs, _pager, _links.facts, this);
    // The rows start below the title bar and the tabs as they stand when fully shown.
    const int top =
        std::max(static_cast<int>(std::ceil(feedToolbarExtent(textScale()))), context->header->minimumHeight()) +
        tabsExtent();
    // Example: a toolbar extent of 55.3 rounds up to 56, a header minimum of 60 wins over it, and
    // tabs of 46 give a top padding of 106.
    for (auto* list : _lists) list->setPadding(top, 20);
  } else {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(_tabs);
    column->addWidget(_pager, 1);
    for (auto* list : _lists) list->setPadding(0, 20);
  }
  _tabs->setOpaque(true);

  if (_session) connect(_session, &Session::changed, this, [this] { follow(); });
  // The first fill, since the signal tells only of later changes. It needs both lists to exist, so
  // it comes last.
  follow();
}

void MessageListScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // No layout manages the chrome, so it is sized by hand here. Outside the shell it is null and
  // the column layout does the work.
  if (_chrome) _chrome->setGeometry(rect());
}

void MessageListScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) {
    // Kept as source texts, because a translation is looked up from the source and not from the
    // label now on the tab.
    static const char* const labels[2] = {"私聊", "群组"};
    for (int i = 0; i < 2; ++i) {
      if (auto* tab = _tabs->findChild<QPushButton*>(QStringLiteral("chat-tab-%1").arg(i)))
        tab->setText(veko::tr(this, QString::fromUtf8(labels[i])));
      _lists[i]->setAccessibleName(veko::tr(this, QString::fromUtf8(labels[i])));
    }
    // Texts of the rows and the empty states are made in the language of their moment.
    for (int p = 0; p < 2; ++p) {
      // The remembered key is made of untranslated text and would still match after a language
      // change, so without clearing it the old empty state would stay.
      _emptyShown[p].clear();
      for (const QString& key : _lists[p]->madeKeys()) _lists[p]->refresh(key);
    }
    showRows();
  }
}

std::function<void()> MessageListScreen::tap(const QString& key) {
  return [this, key] {
    // The row as it is now; it may have changed since the row was made.
    const auto found = _rows.constFind(key);
    if (found == _rows.constEnd()) return;
    openChat(this, _session, found->toVariantMap(), _links);
  };
}

ChatTile* MessageListScreen::chatTile(const QVariantMap& chat, std::function<void()> onTap, bool showKind) {
  // This default opens the record it was given, copied into the closure, whereas tap() looks the
  // row up again by key.
  if (!onTap) onTap = [this, chat] { openChat(this, _session, chat, _links); };
  return new ChatTile(chat, _session, _links, std::move(onTap), showKind);
}

void MessageListScreen::follow() {
  const QString userId = _session ? _session->userId().value_or(QString()) : QString();
  if (_session) {
    // The session replaces a list when it changes it: one it left alone still shares our copy's data.
    if (_followed && userId == _userId && Session::sameList(_session->chats(), _sourceChats) &&
        Session::sameList(_session->aiConversations(), _sourceAi))
      return;
    _sourceChats = _session->chats();
    _sourceAi = _session->aiConversations();
  }
  _followed = true;
  QList<bool> own;
  const QList<QJsonObject> chats = _session ? _session->messageChats(&own) : QList<QJsonObject>();
  QHash<QString, QJsonObject> rows;
  rows.reserve(chats.size());
  QStringList keys;
  keys.reserve(chats.size());
  for (qsizetype i = 0; i < chats.size(); ++i) {
    const QString id = idOf(chats.at(i));
    // The flag at the same index tells an own AI conversation from a server chat; a missing flag
    // reads as false, a server chat.
    const QString key = own.value(i) ? ownKey(id) : chatKey(id);
    // A chat listed twice is shown once, from its first row, as the list shows a repeated key once.
    if (!rows.contains(key)) rows.insert(key, chats.at(i));
    keys.append(key);
  }
  // Rows whose record changed are remade (from the new records); every other row keeps its widget. Only
  // made rows have anything to remake.
  const bool everyone = userId != _userId;
  // The new table goes in before any refresh, since the row builder reads _rows; the old one is
  // kept just for the comparison below.
  const QHash<QString, QJsonObject> previous = std::exchange(_rows, std::move(rows));
  _userId = userId;
  _chats = std::move(keys);
  for (auto* list : _lists) {
    for (const QString& key : list->madeKeys()) {
      const auto old = previous.constFind(key);
      const auto now = _rows.constFind(key);
      // Example: unread going from 2 to 3 makes the records differ, so that row is remade. A key
      // absent from either table counts as changed too.
      if (everyone || old == previous.constEnd() || now == _rows.constEnd() || *old != *now) list->refresh(key);
    }
  }
  showRows();
}

QStringList MessageListScreen::rowIds(int page) const {
  QStringList ids;
  // Read back from the list, so filter and order are already applied; the ids come from the
  // records, as a key may carry a prefix.
  for (const QString& key : _lists[page]->keys()) ids.append(idOf(_rows.value(key)));
  return ids;
}

void MessageListScreen::showRows() {
  for (int p = 0; p < 2; ++p) {
    // Holds pointers into _chats and _rows instead of copies, so neither may be modified before
    // the keys are collected below.
    QList<std::pair<const QString*, const QJsonObject*>> shown;
    for (const QString& key : std::as_const(_chats)) {
      // Not checked against the end: follow() fills _rows and _chats from the same loop, so every
      // key has a record.
      const auto chat = _rows.constFind(key);
      if (!onPage(*chat, p)) continue;
      // AI rows carry 0 unread, so the unread filter drops them.
      if (_unreadOnly && chat->value(QLatin1String("unread")).toDouble() <= 0) continue;
      shown.append({&key, &*chat});
    }
    // The sort is stable, so chats with equal names stay in the session's order; with sorting off
    // that order is used untouched.
    if (_sortByName) {
      // Code-unit order, as the server's names are compared everywhere else: capitals, lower case,
      // then Chinese; never the locale's order.
      std::stable_sort(shown.begin(), shown.end(), [](const auto& a, const auto& b) {
        return a.second->value(QLatin1String("name")).toString() < b.second->value(QLatin1String("name")).toString();
      });
    }
    QStringList keys;
    keys.reserve(shown.size());
    for (const auto& [key, chat] : shown) keys.append(*key);
    _lists[p]->setKeys(keys);
    setEmptyState(p);
  }
}

void MessageListScreen::setEmptyState(int page) {
  QString title;
  QString text;
  if (_unreadOnly) {
    title = QStringLiteral("暂时没有未读会话");
    text = QStringLiteral("可在右上角筛选中关闭「只看未读」。");
  } else {
    title = page == 0 ? QStringLiteral("开始一段对话") : QStringLiteral("和大家一起聊");
    text = QStringLiteral("点击右上角＋，添加好友或创建群组。");
  }
  const QString key = title + text;
  // showRows() comes here on each run, so an unchanged text keeps the widget it has. Switching the
  // unread filter changes the text and gets a new one.
  if (_emptyShown[page] == key) return;
  _emptyShown[page] = key;
  auto* empty =
      new QuietEmpty(page == 0 ? ui::Glyph::forum : ui::Glyph::groups, veko::tr(this, title), veko::tr(this, text));
  empty->setObjectName(QStringLiteral("chat-empty-%1").arg(page));
  _lists[page]->setEmptyWidget(empty, 56, 56);
}

void MessageListScreen::setUnreadOnly(bool on) {
  if (_unreadOnly == on) return;
  _unreadOnly = on;
  showRows();
}

void MessageListScreen::setSortByName(bool on) {
  if (_sortByName == on) return;
  _sortByName = on;
  showRows();
}

void MessageListScreen::selectPage(int index) {
  if (_reveal) _reveal();
  // Before the pager is laid out the request is dropped. _page is not set here; it follows when
  // the pager reports the change.
  if (!_pager->laidOut()) return;
  _pager->animateTo(index);
}

bool MessageListScreen::inTopRoute() const {
  auto* nav = ui::Navigator::of(this);
  if (!nav) return true;
  QWidget* top = nav->top();
  // The top route may be this screen itself or a page that contains it. Without a navigator
  // nothing can cover the list, hence true above.
  return top && (top == this || top->isAncestorOf(this));
}

void MessageListScreen::search() { spawn(runSearch()); }

void MessageListScreen::filters() { spawn(runFilters()); }

QCoro::Task<void> MessageListScreen::runSearch() {
  if (_searching || !inTopRoute()) co_return;
  _searching = true;
  // The screen may be destroyed while the dialog is open, so the callbacks and the code after the
  // wait check this pointer first.
  QPointer<MessageListScreen> self(this);
  std::optional<QVariantMap> chosen;
  try {
    auto remember = [self](const QString& query) {
      if (self) self->_lastQuery = query;
    };
    auto tile = [self](const QVariantMap& chat, std::function<void()> tap) -> QWidget* {
      if (!self) return new QWidget();
      return self->chatTile(chat, std::move(tap), /*showKind=*/true);
    };
    auto dialog = openConversationSearch(this, _session, _lastQuery, remember, tile);
    chosen = co_await dialog;
  } catch (...) {
    // Reset before the error travels on; left set, it would make every later search return at
    // once.
    if (self) self->_searching = false;
    throw;
  }
  if (!self) co_return;
  if (chosen) openChat(this, _session, *chosen, _links);
  _searching = false;
}

QCoro::Task<void> MessageListScreen::runFilters() {
  auto* nav = ui::Navigator::of(this);
  if (!nav) co_return;
  auto* sheet = new QWidget();
  sheet->setObjectName(QStringLiteral("chat-filter-sheet"));
  auto* column = new QVBoxLayout(sheet);
  column->setContentsMargins(0, 4, 0, 20);
  column->setSpacing(4);
  auto* title = new QLabel(veko::tr(this, QStringLiteral("筛选与排序")), sheet);
  ui::setScaledStyleSheet(title, QStringLiteral("font-size:18px;font-weight:700;"));
  title->setContentsMargins(20, 0, 20, 8);
  column->addWidget(title);
  // The switches call through this pointer, so flipping one after the screen is gone does nothing.
  QPointer<MessageListScreen> self(this);
  column->addWidget(switchRow(QStringLiteral("unread-only-switch"), veko::tr(this, QStringLiteral("只看未读")),
                              QString(), _unreadOnly, [self](bool on) {
                                if (self) self->setUnreadOnly(on);
                              }));
  column->addWidget(switchRow(QStringLiteral("sort-by-name-switch"), veko::tr(this, QStringLiteral("按名称排序")),
                              veko::tr(this, QStringLiteral("关闭时按最近活跃排序")), _sortByName, [self](bool on) {
                                if (self) self->setSortByName(on);
                              }));
  auto shown = nav->showSheet(sheet);
  // Nothing of the screen is touched after this wait, so no check of the pointer is needed here.
  co_await shown;
}

}  // namespace veko

/*
 * Searches the world posts the session holds by what is typed in the field and lists the matches
 * as post cards under a count row. Typing goes through queryChanged, which waits on a debounce
 * timer, while Enter, the retry button and a change in the session's posts go straight to
 * runSearch. Both end in refreshView, which derives the whole page from the field text, _results,
 * _searching and _error, so a change to these shows only after it is called. The page belongs to
 * the backend and account it was opened with: when the session moves to another, it clears itself
 * and stops searching.
 */
#include "app/ui/feed/people/world_search.h"

#include <QAction>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/base/spawn.h"
#include "app/core/feed/post_search.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/platform/clock.h"
#include "app/ui/feed/people/people_parts.h"
#include "app/ui/feed/post_card.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/theme.h"
#include "app/ui/page_parts.h"
#include "app/ui/search_field.h"

namespace veko {

using ui::VekoPalette;

// Posts get their keys from itemKey and this row from ownKey; makeRow tells the count row from a
// post by this key alone.
const QString WorldSearchScreen::kCountKey = ui::LazyList::ownKey(QStringLiteral("count"));

namespace {
constexpr int kMaxWidth = 680;
}

WorldSearchScreen::WorldSearchScreen(Session* session, ShellFacts* facts, SocialLinks links, QWidget* parent)
    : QWidget(parent), _session(session), _facts(facts), _links(std::move(links)) {
  setObjectName(QStringLiteral("world-search-screen"));
  if (_session) {
    _openedBackend = _session->backend();
    _openedAccount = _session->userId().value_or(QString());
    // The result is dropped: the call only gives _seen the posts present at opening, for
    // sessionChanged to compare later ones with.
    _seen.changed(_session->worldPosts());
  }
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->addWidget(makeAppBar(this, QStringLiteral("搜索动态")));
  auto* centre = new QHBoxLayout();
  centre->setContentsMargins(0, 0, 0, 0);
  auto* content = new QWidget(this);
  content->setMaximumWidth(kMaxWidth);
  centre->addStretch(1);
  // The large stretch gives the content nearly all the width until it reaches kMaxWidth; the side
  // stretches then share the rest. In a page 1000 wide, the content takes 680 and each side 160.
  centre->addWidget(content, 1000);
  centre->addStretch(1);
  outer->addLayout(centre, 1);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 4, 0, 0);
  column->setSpacing(6);

  const QColor muted = VekoPalette::of(this).mutedText();
  _field = new QLineEdit(content);
  _field->setObjectName(QStringLiteral("world-search-input"));
  _field->setPlaceholderText(veko::tr(this, QStringLiteral("搜索世界动态")));
  _field->setAccessibleName(veko::tr(this, QStringLiteral("搜索世界动态")));
  _field->setMinimumHeight(44);
  setSearchMark(_field, peopleIcon(PeopleIcon::search, 20, muted), 20);
  _clear = addSearchClear(_field, QStringLiteral("world-search-clear"), peopleIcon(PeopleIcon::close, 18, muted), 18);
  _clear->setText(veko::tr(this, QStringLiteral("清空搜索")));
  _clear->setToolTip(veko::tr(this, QStringLiteral("清空搜索")));
  _clear->setVisible(false);
  connect(_clear, &QAction::triggered, _field, &QLineEdit::clear);
  connect(_field, &QLineEdit::textChanged, this, [this] { queryChanged(); });
  connect(_field, &QLineEdit::returnPressed, this, [this] { submit(); });
  auto* fieldRow = new QHBoxLayout();
  fieldRow->setContentsMargins(16, 8, 16, 0);
  fieldRow->addWidget(_field);
  column->addLayout(fieldRow);

  _note = peopleLabel(veko::tr(this, QStringLiteral("当前搜索已加载的世界公开动态")), 12, 400, true, content);
  _note->setObjectName(QStringLiteral("world-search-note"));
  _note->setContentsMargins(20, 0, 20, 0);
  column->addWidget(_note);

  _progress = new QProgressBar(content);
  _progress->setObjectName(QStringLiteral("world-search-progress"));
  // An equal minimum and maximum makes Qt show a moving busy bar instead of a percentage.
  _progress->setRange(0, 0);
  _progress->setTextVisible(false);
  _progress->setFixedHeight(3);
  _progress->setAccessibleName(veko::tr(this, QStringLiteral("正在搜索…")));
  column->addWidget(_progress);

  _message = new QWidget(content);
  _message->setObjectName(QStringLiteral("world-search-message"));
  auto* block = new QVBoxLayout(_message);
  block->setContentsMargins(24, 48, 24, 24);
  block->setSpacing(10);
  auto* icon = new QLabel(_message);
  icon->setPixmap(peopleIcon(PeopleIcon::search, 48, muted).pixmap(48, 48));
  icon->setAlignment(Qt::AlignHCenter);
  block->addWidget(icon);
  _messageTitle = peopleLabel(QString(), 18, 700, false, _message);
  _messageTitle->setObjectName(QStringLiteral("world-search-message-title"));
  _messageTitle->setAlignment(Qt::AlignHCenter);
  block->addWidget(_messageTitle);
  _messageText = peopleLabel(QString(), 14, 400, true, _message);
  _messageText->setObjectName(QStringLiteral("world-search-message-text"));
  _messageText->setAlignment(Qt::AlignHCenter);
  block->addWidget(_messageText);
  _retry = new QPushButton(veko::tr(this, QStringLiteral("重试")), _message);
  _retry->setObjectName(QStringLiteral("world-search-retry"));
  _retry->setProperty("variant", "filled");
  connect(_retry, &QPushButton::clicked, this, [this] { runSearch(); });
  block->addWidget(_retry, 0, Qt::AlignHCenter);
  block->addStretch(1);
  column->addWidget(_message, 1);

  _searchingLabel = peopleLabel(veko::tr(this, QStringLiteral("正在搜索…")), 14, 400, true, content);
  _searchingLabel->setObjectName(QStringLiteral("world-search-searching"));
  _searchingLabel->setAlignment(Qt::AlignCenter);
  column->addWidget(_searchingLabel, 1);

  _list = new ui::LazyList([this](const QString& key) { return makeRow(key); }, content);
  _list->setObjectName(QStringLiteral("world-search-results"));
  _list->setAccessibleName(veko::tr(this, QStringLiteral("搜索动态")));
  _list->setEstimatedRowHeight(180);
  _list->setPadding(0, 24);
  column->addWidget(_list, 1);

  if (_session) connect(_session, &Session::changed, this, [this] { sessionChanged(); });
  // Comes last because it touches the widgets made above. With an empty field it puts the page in
  // the idle state.
  refreshView();
}

// Dropping the timer here keeps a pending debounce from starting a search on a page that is going
// away.
WorldSearchScreen::~WorldSearchScreen() {
  ++_counter;
  _debounce.reset();
}

void WorldSearchScreen::paintEvent(QPaintEvent*) { paintPeoplePage(this); }

void WorldSearchScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The field takes the keyboard when the page opens.
  if (_focused) return;
  // Set on the first show only, so showing the page again later leaves the keyboard where it is.
  _focused = true;
  if (_field->isEnabled()) _field->setFocus(Qt::OtherFocusReason);
}

void WorldSearchScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Texts set once in the constructor have to be set again here. The message block is left to
  // refreshView, which picks its text from the current state.
  if (event->type() != QEvent::LanguageChange && event->type() != QEvent::PaletteChange) return;
  _field->setPlaceholderText(veko::tr(this, QStringLiteral("搜索世界动态")));
  _note->setText(veko::tr(this, QStringLiteral("当前搜索已加载的世界公开动态")));
  _searchingLabel->setText(veko::tr(this, QStringLiteral("正在搜索…")));
  _retry->setText(veko::tr(this, QStringLiteral("重试")));
  _list->refresh(kCountKey);
  refreshView();
}

// False without a session. A missing user id counts as an empty one, so a page opened while signed
// out stays valid until someone signs in or the backend changes.
bool WorldSearchScreen::sameAccount() const {
  return _session && _session->backend() == _openedBackend && _session->userId().value_or(QString()) == _openedAccount;
}

void WorldSearchScreen::queryChanged() {
  const QString text = _field->text();
  // A move of the cursor or the selection alone changes nothing.
  if (text == _lastText) return;
  _lastText = text;
  _debounce.reset();
  // Outdates the number a search took for the earlier text, so its answer would be dropped.
  ++_counter;
  _results.clear();
  _error.reset();
  // Set before the timer fires: the results are already cleared, so without it state() would say
  // "empty" and the page would claim nothing was found during the wait. Text of spaces alone
  // starts no timer and shows the idle message.
  _searching = sameAccount() && !text.trimmed().isEmpty();
  if (_searching) {
    QPointer<WorldSearchScreen> self(this);
    // Each edit replaces the timer, so only a pause of kDebounceMs after the last one starts a
    // search.
    _debounce = _session->clock().singleShot(std::chrono::milliseconds(kDebounceMs), [self] {
      if (self) self->runSearch();
    });
  }
  refreshView();
}

void WorldSearchScreen::submit() { runSearch(); }

void WorldSearchScreen::runSearch() {
  // A search started by Enter, retry or new posts cancels the pending timer, which would otherwise
  // repeat it.
  _debounce.reset();
  const QString query = _field->text().trimmed();
  if (!sameAccount() || query.isEmpty()) return;
  // The number must still be the newest, and the account the same, once the search returns;
  // otherwise its result or failure is ignored.
  const int counter = ++_counter;
  _searching = true;
  _error.reset();
  QList<QJsonObject> found;
  try {
    found = searchLoadedWorldPosts(_session->worldPosts(), query);
  } catch (...) {
    // Any exception ends in the same fixed message, and old matches are removed so that they don't
    // stand for the failed query.
    if (counter != _counter || !sameAccount()) return;
    _results.clear();
    _error = QStringLiteral("搜索失败，请重试");
    _searching = false;
    refreshView();
    return;
  }
  if (counter != _counter || !sameAccount()) return;
  _results = found;
  _searching = false;
  refreshView();
}

void WorldSearchScreen::sessionChanged() {
  if (sameAccount()) {
    // The comparison comes first so that _seen is told of the posts even while the field is empty;
    // the search is repeated only when there is a query.
    if (_seen.changed(_session->worldPosts()) && !_field->text().trimmed().isEmpty()) runSearch();
    return;
  }
  if (_error && !_field->isEnabled()) return;  // already switched
  // Clearing text runs queryChanged at once, which resets _error, so the message must be set after
  // it. The resets below are still needed because an already empty field sends no change.
  _field->clear();
  ++_counter;
  _debounce.reset();
  _results.clear();
  _searching = false;
  _error = QStringLiteral("会话已变更，请返回后重新搜索。");
  refreshView();
}

// The order matters. An error comes before the empty-field test because an account change empties
// the field and its message must still show; "empty" is left for a finished search without
// matches.
QString WorldSearchScreen::state() const {
  if (_error) return QStringLiteral("error");
  if (_field->text().trimmed().isEmpty()) return QStringLiteral("idle");
  if (_searching) return QStringLiteral("searching");
  if (!_results.isEmpty()) return QStringLiteral("results");
  return QStringLiteral("empty");
}

// Takes untranslated source strings and translates them here, so callers must not translate them
// first.
void WorldSearchScreen::setMessage(const QString& title, const QString& text, bool retry) {
  _messageTitle->setText(veko::tr(this, title));
  _messageText->setText(veko::tr(this, text));
  _retry->setVisible(retry);
}

void WorldSearchScreen::refreshView() {
  const bool same = sameAccount();
  _field->setEnabled(same);
  _clear->setVisible(!_field->text().isEmpty());
  _progress->setVisible(_searching);
  const QString shown = state();
  // The message, the searching label and the list share the same space, and each state shows
  // exactly one of them.
  _message->setVisible(shown == QLatin1String("error") || shown == QLatin1String("idle") ||
                       shown == QLatin1String("empty"));
  _searchingLabel->setVisible(shown == QLatin1String("searching"));
  _list->setVisible(shown == QLatin1String("results"));
  if (shown == QLatin1String("error")) {
    _messageTitle->setText(veko::tr(this, QStringLiteral("搜索未完成")));
    _messageText->setText(veko::tr(this, *_error));
    ui::bindRetryToNotice(_message, _messageText->text(), _retry);
    // Retry is hidden after an account change, since runSearch would return at once.
    _retry->setVisible(same);
  } else if (shown == QLatin1String("idle")) {
    setMessage(QStringLiteral("发现世界里的新想法"), QStringLiteral("输入关键词，查找动态内容或作者。"), false);
  } else if (shown == QLatin1String("empty")) {
    setMessage(QStringLiteral("没有找到相关动态"), QStringLiteral("试试其他关键词。"), false);
  }
  QStringList keys;
  QHash<QString, QJsonObject> records;
  if (shown == QLatin1String("results")) {
    keys << kCountKey;
    for (const QJsonObject& post : _results) {
      const QString id = post.value(QLatin1String("id")).toString();
      const QString key = ui::LazyList::itemKey(id);
      // Posts without an id and repeats of an id are skipped, keeping the first. Ids a, b, a and
      // an empty one give the count row, a and b.
      if (id.isEmpty() || records.contains(key)) continue;
      records.insert(key, post);
      keys << key;
    }
  }
  // Cards of posts that stay follow their record in place.
  for (const QString& key : _list->madeKeys()) {
    // The count row is a label, so the cast gives null and it is passed over.
    auto* card = qobject_cast<PostCard*>(_list->rowWidget(key));
    const auto now = records.constFind(key);
    if (card && now != records.constEnd()) card->setPost(*now);
  }
  // Replaced before the list is refreshed or given its keys, because makeRow reads both the count
  // and the posts from _records. The loop above still needs the local copy, so the move comes
  // after it.
  _records = std::move(records);
  _list->refresh(kCountKey);
  _list->setKeys(keys);
}

QWidget* WorldSearchScreen::makeRow(const QString& key) {
  if (key == kCountKey) {
    auto* label =
        peopleLabel(veko::tr(this, QStringLiteral("{0} 条动态"), QVariantList{_records.size()}), 13, 400, true, this);
    label->setObjectName(QStringLiteral("world-search-count"));
    label->setContentsMargins(20, 10, 20, 6);
    return label;
  }
  PostCard::Options options;
  options.authorTappable = true;
  options.feedText = false;
  return new PostCard(_session, _facts, _links, _records.value(key), options);
}

// Finishes without opening anything when there is no widget, navigator or session.
QCoro::Task<void> openWorldSearch(QWidget* context, Session* session, ShellFacts* facts, SocialLinks links) {
  auto* nav = context ? ui::Navigator::of(context) : nullptr;
  if (!nav || !session) co_return;
  // Only from the route on top: a page covering it keeps the search from opening beneath.
  QWidget* top = nav->top();
  // Accepts the top page itself or a widget anywhere inside it.
  if (!top || (top != context && !top->isAncestorOf(context))) co_return;
  // The control with the keyboard stays as it is: the navigator gives it the keyboard back when the search
  // closes.
  auto* page = new WorldSearchScreen(session, facts, std::move(links));
  co_await nav->push(page);
}

}  // namespace veko

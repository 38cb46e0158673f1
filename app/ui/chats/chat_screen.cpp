/*
 * Shows one conversation: a lazily built history under a floating header, with strips and a
 * composer below it. Messages come from the session's cache or the server into _messages;
 * applyList then turns them into list keys, and the list calls buildRow for a row when it needs
 * one. The state around the history is kept in plain members such as _loading and _pendingFile,
 * and rebuild() brings the other widgets in line with them. A new _messages needs applyList before
 * rebuild, because rows find their message through _indexOf. The coroutines hold a QPointer to the
 * screen and test it after a wait before they touch members again.
 */
#include "app/ui/chats/chat_screen.h"

#include <QEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPainter>
#include <QPlainTextDocumentLayout>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>

#include "app/core/backend/api.h"
#include "app/core/base/json_id.h"
#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/core/store/chat_store.h"
#include "app/platform/clock.h"
#include "app/ui/chat_composer.h"
#include "app/ui/chat_header.h"
#include "app/ui/chat_icons.h"
#include "app/ui/chats/chat_message_row.h"
#include "app/ui/chats/chat_strips.h"
#include "app/ui/chats/group_details.h"
#include "app/ui/display_elements.h"
#include "app/ui/helpers.h"
#include "app/ui/image_viewer.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"
#include "app/ui/shell_facts.h"

namespace veko {

using ui::VekoPalette;

namespace {
constexpr int kHeaderRoom = 80;  // the floating header's space above the first row
// The key of the row above the oldest message. buildRow tests for it before it reads a key as a
// message id.
const QString kHistoryKey = ui::LazyList::ownKey(QStringLiteral("history"));

// A message without an "encryption" field counts as readable. With the field it needs "decrypted"
// to be exactly true, so a missing or non-boolean value keeps it unreadable. shownOf uses this to
// decide whether a quote may show the quoted body.
bool readable(const QJsonObject& m) {
  return !m.contains(QLatin1String("encryption")) || m.value(QLatin1String("decrypted")) == QJsonValue(true);
}
}  // namespace

// _active and _input are read from the member _options, since the parameter has been moved from by
// then. Members are initialised in the order of their declaration, so _options has to be declared
// before both.
ChatScreen::ChatScreen(Session* session, const QVariantMap& chat, ShellFacts* facts, Options options, QWidget* parent)
    : QWidget(parent),
      _session(session),
      _facts(facts),
      _chatId(chat.value(QStringLiteral("id")).toString()),
      _opened(chat),
      _options(std::move(options)),
      _active(_options.active),
      _input(_options.input) {
  setObjectName(QStringLiteral("chat-screen"));
  // A document handed in through the options belongs to the caller and can outlive the screen.
  // Without one the screen makes its own as a child, with the layout class that a QPlainTextEdit
  // demands of its document.
  if (!_input) {
    _input = new QTextDocument(this);
    _input->setDocumentLayout(new QPlainTextDocumentLayout(_input));
    _ownsInput = true;
  }
  _column = new QVBoxLayout(this);
  _column->setContentsMargins(0, 0, 0, 0);
  _column->setSpacing(0);
  _main = new QWidget(this);
  _main->setObjectName(QStringLiteral("chat-main"));
  _column->addWidget(_main, 1);
  // Made before the history it floats over: the keyboard meets it first, as the eye does, both ways (the
  // focus chain follows the order widgets are made in, and the history's rows join after the history).
  _header = new FloatingChatHeader(_facts, this->chat(), {}, _input, {}, _main);
  _list = new ui::LazyList([this](const QString& key) { return buildRow(key); }, _main);
  _list->setObjectName(QStringLiteral("chat-message-list"));
  // A Tab stop of its own (the keyboard scrolls the history there), so it says what it holds.
  _list->setAccessibleName(veko::tr(this, QStringLiteral("聊天记录")));
  _list->setKeepsAnchor(true);
  // The history is listed below, before the screen has its size; its rows are made when it shows.
  _list->setRowsWaitForShow(true);
  // The header floats over the list, so the first row needs room of its own. placeMain puts the
  // header at y 10 with a height of at least 60; at that least height it ends at 70, which leaves
  // 10 pixels before the first row at 80.
  _list->setPadding(kHeaderRoom, 8);
  _list->setEstimatedRowHeight(96);
  QPointer<ChatScreen> self(this);
  ChatStripActions stripActions;
  stripActions.removeImage = [self] {
    if (!self) return;
    self->_pendingImageId.reset();
    self->rebuild();
  };
  stripActions.removeFile = [self] {
    if (!self) return;
    spawn(self->removeFile());
  };
  stripActions.cancelQuote = [self] {
    if (!self) return;
    self->_quotedId.reset();
    self->rebuild();
    self->scheduleReferences();
  };
  _strips = new ChatStrips(_facts, _chatId, std::move(stripActions), this);
  _column->addWidget(_strips);
  ComposerActions composerActions;
  _composer = new ChatComposer(_input, composerActions, this);
  _column->addWidget(_composer);

  // A new text size reaches the rows standing as well as those made later: their sizes were set as they
  // were made.
  if (_facts)
    connect(_facts, &ShellFacts::changed, this, [this] {
      // Before the first show nothing is done here, because showEvent makes the same comparison.
      // An unset _rowTheme means that no row has been made yet, so there is nothing to remake.
      if (_shownOnce && _rowTheme && *_rowTheme != rowTheme()) {
        _list->refreshAll();
        noteRowTheme();
      }
    });

  // Everything below happens once, as the screen first shows.
  connect(_session, &Session::changed, this, &ChatScreen::sessionChanged);
  if (_active) _session->setOpenChat(_chatId);
  // What the session already holds in memory is taken at once, so the first applyList and rebuild
  // have messages to work with. open() then reads the cache asynchronously and asks the session to
  // sync.
  if (auto cached = _session->messagesOf(_chatId)) _messages = *cached;
  _openScope = _session->chatScope();
  _lastText = _input->toPlainText();
  connect(_input, &QTextDocument::contentsChanged, this, &ChatScreen::inputChanged);
  spawn(restoreDraft());
  // Either the chat as it was passed in or the session's current row for it may say that it is a
  // group; one of them is enough to restore the references.
  if (chat.value(QStringLiteral("kind")).toString() == QLatin1String("group") ||
      this->chat().value(QStringLiteral("kind")).toString() == QLatin1String("group")) {
    spawn(restoreReferences());
  }
  spawn(open());
  connect(_list->verticalScrollBar(), &QScrollBar::valueChanged, this, &ChatScreen::onScroll);
  // A tick does nothing while the screen is inactive or the session is in the background. A tick
  // that comes during a running load is dropped by load() itself, so slow syncs do not pile up.
  _refreshTimer = _session->clock().periodic(std::chrono::milliseconds(kRefreshMs), [self] {
    if (!self || !self->_active || !self->_session->foreground()) return;
    spawn(self->load());
  });
  applyList();
  rebuild();
}

// The transfer is stopped first, then an unsent upload is discarded. The session is disconnected
// before leaveChat, so a change signalled from there cannot reach sessionChanged on a screen being
// destroyed. The input is disconnected too, as it may belong to the caller and live on.
ChatScreen::~ChatScreen() {
  if (_transfer) _transfer->cancel(false);
  if (_pendingFile && _hasTransferBackend) {
    // An uploaded file that was never sent is discarded on the server; nothing waits for it.
    if (auto backend = std::dynamic_pointer_cast<RemoteBackend>(_transferBackend.lock())) {
      // The file's own "encryption" value picks the endpoint: an object marked "tink-stream-v1" is
      // discarded under /e2ee/objects, any other under /files.
      const QString base =
          _pendingFile->value(QLatin1String("encryption")).toString() == QLatin1String("tink-stream-v1")
              ? QStringLiteral("/e2ee/objects")
              : QStringLiteral("/files");
      spawn(discardChatFile(backend, _pendingFile->value(QLatin1String("id")).toString(), base));
    }
  }
  _refreshTimer.reset();
  disconnect(_session, nullptr, this, nullptr);
  _session->leaveChat(_chatId);
  _referencesTimer.reset();
  saveReferences();
  if (_input) disconnect(_input, nullptr, this, nullptr);
}

QVariantMap ChatScreen::chat() const {
  // Asked for every row made and at every notice of the session: the list is as long as the user's chats and
  // the row holds every member of a group, so both are read again only when the session's list changed.
  const QList<QJsonObject>& rows = _session->chats();
  // _chatRead tells a list that was never read from one that was read and is empty. Without it an
  // empty session list could match the initial _chatSource and return an empty map instead of
  // _opened.
  if (_chatRead && Session::sameList(rows, _chatSource)) return _chatMap;
  _chatRead = true;
  _chatSource = rows;
  for (const QJsonObject& row : rows) {
    ++_chatsWalked;
    if (row.value(QLatin1String("id")).toString() != _chatId) continue;
    // The conversion to a map is the costly part for a large group, so it is repeated only when
    // this chat's row differs. A change to some other chat walks the list but keeps the map.
    if (_chatMap.isEmpty() || row != _chatRow) {
      _chatRow = row;
      _chatMap = row.toVariantMap();
    }
    return _chatMap;
  }
  // The chat is not in the session's list, so the map it was opened with stands in. Clearing
  // _chatRow makes the row count as changed if it turns up later, and the map is then converted
  // from it.
  _chatRow = QJsonObject();
  _chatMap = _opened;
  return _chatMap;
}

void ChatScreen::setActive(bool active) {
  if (active == _active) return;
  // Set before load() is spawned, because load() returns at once while _active is false.
  _active = active;
  if (active) {
    _session->setOpenChat(_chatId);
    spawn(load());
  } else {
    _session->leaveChat(_chatId);
  }
}

// ---- loading ----

QCoro::Task<void> ChatScreen::open() {
  QPointer<ChatScreen> self(this);
  auto reading = _session->cachedMessages(_chatId);
  QList<QJsonObject> list = co_await reading;
  if (!self) co_return;
  _messages = list;
  applyList();
  rebuild();
  // At the end at once, so the rows made on the way to the first frame are the last ones, not the first.
  if (!_messages.isEmpty()) jumpToEnd();
  // The second jump runs from the event loop, when the rows have had a chance to be laid out and
  // the end may have moved. The messages are tested again because the list can change in between.
  afterFrame([self] {
    if (self && !self->_messages.isEmpty()) self->jumpToEnd();
  });
  auto loading = load();
  co_await loading;
}

// The screen's own facts fill in only when the options bring none, while the social links are
// taken from the options in either case. The coroutine waits until the details are done and then
// syncs again.
QCoro::Task<void> ChatScreen::details() {
  QPointer<ChatScreen> self(this);
  DetailsLinks links = _options.details;
  if (!links.facts) links.facts = _facts;
  links.social = _options.social;
  co_await openChatDetails(this, _session, chat(), std::move(links));
  // What the details changed (remark, mute, members) shows once the page is closed.
  if (self) co_await load();
}

// Syncs the messages with the session, one run at a time. When it returns early, because a load is
// running, the screen is inactive or the session is in the background, no flag changes, so
// _firstLoadEnded stays as it was.
QCoro::Task<void> ChatScreen::load() {
  if (_loading || !_active || !_session->foreground()) co_return;
  QPointer<ChatScreen> self(this);
  _loading = true;
  rebuild();
  try {
    auto syncing = _session->syncMessages(_chatId);
    QList<QJsonObject> list = co_await syncing;
    if (!self) co_return;
    auto asking = _session->hasOlderMessages(_chatId, list);
    const bool older = co_await asking;
    if (!self) co_return;
    // Assigned only after both waits succeeded, so the messages and _olderAvailable change
    // together. A failure in either wait leaves the shown history as it is and adds the notice.
    _messages = list;
    _olderAvailable = older;
    _loadError.reset();
    applyList();
    rebuild();
  } catch (...) {
    const QString text = errorText(std::current_exception());
    if (!self) co_return;
    _loadError = text;
    rebuild();
  }
  _loading = false;
  // Set after a failure as well. Otherwise an empty chat whose first sync failed would go on
  // showing the loading placeholder.
  _firstLoadEnded = true;
  rebuild();
}

// Fetches the page before the oldest message held, from the local cache first and from the server
// only when the cache has nothing older. The session stores the page, and the merged list is read
// back from it rather than joined here.
QCoro::Task<void> ChatScreen::loadOlder() {
  if (_loadingOlder || !_olderAvailable || _messages.isEmpty()) co_return;
  QPointer<ChatScreen> self(this);
  _loadingOlder = true;
  rebuild();
  const QString oldest = idOf(_messages.constFirst());
  // Pages belong to the account that asked: one signed in meanwhile neither asks for them nor keeps them.
  const std::optional<QString> scope = _session->chatScope();
  // True when the coroutine has to stop. If the screen still stands but the account changed,
  // _loadingOlder is cleared here, since the line at the end that normally does it is not reached
  // and paging would stay blocked.
  const auto gone = [self, this, scope] {
    if (self && _session->chatScope() == scope) return false;
    if (self) _loadingOlder = false;
    return true;
  };
  try {
    auto paging = _session->cachedMessages(_chatId, oldest);
    const QList<QJsonObject> page = co_await paging;
    if (gone()) co_return;
    QJsonObject result;
    const bool fromServer = page.isEmpty();
    if (!fromServer) {
      QJsonArray rowsOut;
      for (const QJsonObject& m : page) rowsOut.append(m);
      // A page from the cache says nothing about where the history ends, so more is assumed. The
      // next request starts from the new oldest message, and once the cache has nothing before it
      // the server decides.
      result = QJsonObject{{QStringLiteral("messages"), rowsOut}, {QStringLiteral("hasMore"), true}};
    } else {
      // Ids come from the server: each goes in as one path segment or one query value.
      const QString path = QStringLiteral("/chats/") + encodePathSegment(_chatId) +
                           QStringLiteral("/messages?limit=40&before=") + encodeQueryValue(oldest) +
                           QStringLiteral("&markRead=false");
      auto asking = _session->api(path);
      result = co_await asking;
    }
    if (gone()) co_return;
    const QList<QJsonObject> received = rows(result.value(QLatin1String("messages")));
    // An empty page means the beginning has been reached. The session is told so, and with
    // _olderAvailable false the history row changes from the button to its closing line and
    // scrolling no longer asks.
    if (received.isEmpty()) {
      auto noting = _session->noteHistoryBoundary(_chatId, false);
      co_await noting;
      if (self) {
        _olderAvailable = false;
        _loadingOlder = false;
        rebuild();
      }
      co_return;
    }
    auto remembering = _session->rememberMessages(_chatId, received);
    co_await remembering;
    // Only the server knows whether more exists, so the boundary is not recorded for a page that
    // came from the cache.
    if (fromServer) {
      auto noting = _session->noteHistoryBoundary(_chatId, result.value(QLatin1String("hasMore")) == QJsonValue(true));
      co_await noting;
    }
    if (!self) co_return;
    if (auto cached = _session->messagesOf(_chatId)) _messages = *cached;
    _olderAvailable = result.value(QLatin1String("hasMore")) == QJsonValue(true);
    // The list keeps the rows in view where they are while the older ones appear above them.
    applyList();
    rebuild();
  } catch (...) {
    const QString text = errorText(std::current_exception());
    if (!self) co_return;
    // The failure appears in the same notice as a failed sync. _olderAvailable is left alone, so
    // the button or another scroll can try the same page again.
    _loadError = text;
    rebuild();
  }
  _loadingOlder = false;
  rebuild();
}

void ChatScreen::onScroll() {
  // Scrolling can report many values in a row. loadOlder sets _loadingOlder before its first wait,
  // so the later ones are turned away here while a page is on its way.
  if (_list->verticalScrollBar()->value() <= kPagingDistance && _olderAvailable && !_loadingOlder) {
    spawn(loadOlder());
  }
}

void ChatScreen::sessionChanged() {
  // An upload belongs to the account and backend it was started with. When either is no longer
  // current, the transfer is cancelled and the pending file dropped, so it cannot be sent under
  // another account.
  if (_transferAccount && !sameTransferAccount()) {
    if (_transfer) _transfer->cancel(false);
    _pendingFile.reset();
  }
  const std::optional<QList<QJsonObject>> cached = _session->messagesOf(_chatId);
  const QString lastId = _messages.isEmpty() ? QString() : idOf(_messages.constLast());
  QScrollBar* bar = _list->verticalScrollBar();
  // This and lastId are read before applyList, which can change both the last message and the
  // length of the scroll bar. Read afterwards, a reader at the end could seem to be far from it.
  const bool nearEnd = bar->maximum() - bar->value() < kFollowDistance;
  // AI replies notify many times a second: an untouched list costs nothing.
  if (cached && !Session::sameList(*cached, _messages)) {
    _messages = *cached;
    applyList();
  }
  rebuild();
  // Follows a new last message only for a reader who was near the end. An edit of the last message
  // keeps its id and does not scroll, and neither does a change while older messages are being
  // loaded.
  if (!_loadingOlder && nearEnd && cached && !cached->isEmpty() && idOf(cached->constLast()) != lastId) {
    QPointer<ChatScreen> self(this);
    afterFrame([self] {
      if (self) self->jumpToEnd();
    });
  }
}

// Both the user id and the backend object have to match. A backend that no longer exists fails to
// lock and counts as a different account.
bool ChatScreen::sameTransferAccount() const {
  const auto backend = _transferBackend.lock();
  return _session->userId() == _transferAccount && backend && backend == _session->backend();
}

// ---- list ----

bool ChatScreen::separated(std::optional<qint64> previous, std::optional<qint64> current) {
  // With both times known, a gap under five whole minutes needs no time line: 299000 ms gives 4
  // and returns false, 300000 ms gives 5 and returns true. The absolute value treats messages out
  // of order alike. When either time is unknown the row shows its time.
  if (current && previous) {
    const qint64 minutes = (*current - *previous) / 1000 / 60;  // whole minutes, truncated toward zero
    if (std::abs(minutes) < 5) return false;
  }
  return true;
}

bool ChatScreen::showTime(const QList<QJsonObject>& messages, int i) {
  if (i == 0) return true;
  const auto at = [&](int k) -> std::optional<qint64> {
    const auto parsed = parseTimestamp(messages.at(k).value(QLatin1String("createdAt")).toString());
    if (!parsed) return std::nullopt;
    return parsed->toMSecsSinceEpoch();
  };
  return separated(at(i - 1), at(i));
}

// Parsed times are kept by their text, since the same messages are looked at again and again. Text
// that cannot be parsed is stored as the smallest qint64, so it is not parsed a second time, and
// comes back as no value.
std::optional<qint64> ChatScreen::stamp(const QJsonObject& message) {
  constexpr qint64 kUnreadable = std::numeric_limits<qint64>::min();
  const QString text = message.value(QLatin1String("createdAt")).toString();
  auto found = _stamps.constFind(text);
  if (found == _stamps.cend()) {
    const auto parsed = parseTimestamp(text);
    found = _stamps.insert(text, parsed ? parsed->toMSecsSinceEpoch() : kUnreadable);
  }
  if (*found == kUnreadable) return std::nullopt;
  return *found;
}

QString ChatScreen::timeLabel(const QObject* context, const QJsonValue& createdAt, const QDateTime& now) {
  const auto parsed = parseTimestamp(createdAt.toString());
  if (!parsed) return QString();
  const QDateTime local = parsed->toLocalTime();
  const QString clock = local.toString(QStringLiteral("HH:mm"));
  // The local calendar day decides, not the hours passed: at 00:10 a message from 23:50 the
  // evening before already carries its month and day. The year is not shown, and an unreadable
  // time gives an empty label.
  if (local.date() == now.toLocalTime().date()) return clock;
  return veko::tr(context, QStringLiteral("{0}月{1}日 {2}"), {local.date().month(), local.date().day(), clock});
}

// True when the body only stands in for an attachment. The match is exact: with a file named
// a.pdf, "[文件] a.pdf" is a placeholder, but the same text followed by a remark is not.
bool ChatScreen::bodyIsPlaceholder(const QJsonObject& m) {
  const QString body = m.value(QLatin1String("body")).toString();
  if (body == QStringLiteral("[图片]")) return true;
  const QJsonValue file = m.value(QLatin1String("file"));
  return file.isObject() && body == QStringLiteral("[文件] ") + file.toObject().value(QLatin1String("name")).toString();
}

// Gathers what a row's look depends on, so that applyList can compare it with what the row was
// made from. It looks quotes up through _indexOf, which has to match _messages by then.
ChatScreen::Shown ChatScreen::shownOf(int index, std::optional<qint64> previous, std::optional<qint64> current) {
  const QJsonObject& m = _messages.at(index);
  Shown s{m, index == 0 || separated(previous, current), QString(),
          _originalId && *_originalId == m.value(QLatin1String("id")).toString()};
  const QJsonValue replyTo = m.value(QLatin1String("replyTo"));
  if (replyTo.isString()) {
    const int at = _indexOf.value(replyTo.toString(), -1);
    const QJsonObject* quoted = at >= 0 ? &_messages.at(at) : nullptr;
    if (quoted && readable(*quoted)) {
      s.quote = veko::tr(
          this, QStringLiteral("{0}：{1}"),
          {isolatedName(quoted->value(QLatin1String("sender")).toObject().value(QLatin1String("name")).toString()),
           quoted->value(QLatin1String("body")).toString()});
    } else {
      s.quote = veko::tr(this, QStringLiteral("查看引用消息"));
      // Remembers that a row shows the general text because the quoted message is absent or
      // unreadable. If that message arrives later, appendToList sees its id here and leaves the
      // work to the full pass, which remakes the row.
      _openQuotes.insert(replyTo.toString());
    }
  }
  return s;
}

ChatScreen::Shown ChatScreen::shownAt(int index) {
  return shownOf(index, index > 0 ? stamp(_messages.at(index - 1)) : std::nullopt, stamp(_messages.at(index)));
}

// Brings the list in line with _messages. Plain additions at the end take the short way through
// appendToList; anything else rebuilds the keys and the index first, because shownAt below
// resolves quotes through that index.
void ChatScreen::applyList() {
  if (appendToList()) return;
  QStringList keys;
  keys.reserve(_messages.size() + 1);
  keys.append(kHistoryKey);
  _indexOf.clear();
  _indexOf.reserve(_messages.size());
  for (int i = 0; i < _messages.size(); ++i) {
    const QString id = idOf(_messages.at(i));
    keys.append(ui::LazyList::itemKey(id));
    _indexOf.insert(id, i);
  }
  _applied = _messages;
  _keys = keys;
  _appliedOriginal = _originalId;
  // Only made rows are compared: a row out of view works out what it shows when it is made, so opening
  // a long chat looks at the rows in view, not at every message.
  _openQuotes.clear();
  QStringList changed;
  for (auto it = _shown.begin(); it != _shown.end();) {
    const int index = _indexOf.value(it.key(), -1);
    // An entry whose message is gone or whose row no longer stands is forgotten. buildRow records
    // it afresh if the row is made again.
    if (index < 0 || !_list->rowWidget(ui::LazyList::itemKey(it.key()))) {
      it = _shown.erase(it);
      continue;
    }
    const Shown s = shownAt(index);
    if (it->time != s.time || it->quote != s.quote || it->original != s.original || it->message != s.message)
      changed.append(it.key());
    *it = s;
    ++it;
  }
  // Changed rows are remade in place; new ids are inserted, gone ones removed.
  for (const QString& id : changed) _list->refresh(ui::LazyList::itemKey(id));
  _list->setKeys(keys);
}

// Handles the common case of new messages at the end. With 40 messages applied and 42 now, the
// first 40 must be equal and only two keys are added. Nothing is modified until every test has
// passed, so returning false hands applyList an untouched state.
bool ChatScreen::appendToList() {
  const qsizetype before = _applied.size();
  const qsizetype after = _messages.size();
  if (before == 0 || after < before || _appliedOriginal != _originalId) return false;
  // The session shares unchanged messages between its lists, so this compares pointers.
  for (qsizetype i = 0; i < before; ++i)
    if (_messages.at(i) != _applied.at(i)) return false;
  QStringList added;
  added.reserve(after - before);
  for (qsizetype i = before; i < after; ++i) {
    const QString id = idOf(_messages.at(i));
    // A repeated id or an answer to a quote a shown row waits for changes rows above: lay out anew.
    if (_indexOf.contains(id) || _openQuotes.contains(id) || added.contains(id)) return false;
    added.append(id);
  }
  for (qsizetype i = before; i < after; ++i) {
    _indexOf.insert(added.at(i - before), static_cast<int>(i));
    _keys.append(ui::LazyList::itemKey(added.at(i - before)));
  }
  _applied = _messages;
  _list->setKeys(_keys);
  return true;
}

QWidget* ChatScreen::rowOf(const QString& messageId) const {
  return _list->rowWidget(ui::LazyList::itemKey(messageId));
}

ChatScreen::RowTheme ChatScreen::rowTheme() const {
  return {window(), VekoPalette::of(_list).dark(), _facts ? _facts->textScale() : 1.0};
}

// Notes the conditions the newest row is made under. If one row is made in light and the next in
// dark before the first show, _rowTheme alone would match the dark window, and only _rowsRestyle
// still tells that an older row needs remaking.
void ChatScreen::noteRowTheme() {
  const RowTheme now = rowTheme();
  if (_rowTheme && *_rowTheme != now) _rowsRestyle = true;
  _rowTheme = now;
}

// Has three forms: the end of the history, a loading line, or a button that asks for more. They
// follow the same two flags from which rebuild derives its history number, and a change of that
// number is what has this row remade.
QWidget* ChatScreen::historyRow() {
  noteRowTheme();
  auto* row = new QWidget();
  row->setObjectName(QStringLiteral("chat-history-row"));
  auto* layout = new QVBoxLayout(row);
  layout->setContentsMargins(0, 4, 0, 16);
  const VekoPalette palette = VekoPalette::of(_list);
  if (!_olderAvailable) {
    auto* label = new QLabel(veko::tr(this, QStringLiteral("没有更早的消息了")), row);
    label->setObjectName(QStringLiteral("chat-history-end"));
    ui::setScaledStyleSheet(label,
                            QStringLiteral("font-size:10px;color:%1;").arg(palette.mutedText().name(QColor::HexArgb)));
    layout->addWidget(label, 0, Qt::AlignHCenter);
  } else if (_loadingOlder) {
    auto* label = new QLabel(veko::tr(this, QStringLiteral("正在加载更早的消息…")), row);
    label->setObjectName(QStringLiteral("chat-history-loading"));
    ui::setScaledStyleSheet(label,
                            QStringLiteral("font-size:11px;color:%1;").arg(palette.mutedText().name(QColor::HexArgb)));
    layout->addWidget(label, 0, Qt::AlignHCenter);
  } else {
    auto* button = new QPushButton(veko::tr(this, QStringLiteral("查看更早的消息")), row);
    button->setObjectName(QStringLiteral("chat-history-more"));
    button->setProperty("variant", "text");
    button->setFlat(true);
    button->setStyleSheet(
        QStringLiteral("QPushButton{color:%1;border:none;}").arg(palette.accent().name(QColor::HexArgb)));
    QPointer<ChatScreen> self(this);
    connect(button, &QPushButton::clicked, this, [self] {
      if (!self) return;
      spawn(self->loadOlder());
    });
    layout->addWidget(button, 0, Qt::AlignHCenter);
  }
  return row;
}

QWidget* ChatScreen::buildRow(const QString& key) {
  if (key == kHistoryKey) return historyRow();
  const QString id = ui::LazyList::itemId(key);
  const int index = _indexOf.value(id, -1);
  // A key without a message still has to yield a widget, so the list gets an empty one.
  if (index < 0) return new QWidget();
  const QJsonObject& m = _messages.at(index);
  const Shown shown = shownAt(index);
  // Records what this row shows, which is the state applyList later compares against to decide
  // whether the row must be remade.
  _shown.insert(id, shown);
  noteRowTheme();
  const QVariantMap user = _session->user() ? _session->user()->toVariantMap() : QVariantMap();
  const QString userId = user.value(QStringLiteral("id")).toString();
  MessageRowParts parts;
  parts.message = m;
  // The test for an empty user id matters when nobody is signed in: a message without a senderId
  // would otherwise equal it and be shown as the user's own.
  parts.mine = !userId.isEmpty() && m.value(QLatin1String("senderId")).toString() == userId;
  parts.group = chat().value(QStringLiteral("kind")).toString() == QLatin1String("group");
  parts.time = shown.time;
  parts.timeText = timeLabel(this, m.value(QLatin1String("createdAt")));
  parts.mentionsMe = m.value(QLatin1String("mentions")).toArray().contains(QJsonValue(userId));
  parts.quote = shown.quote;
  parts.user = user;
  parts.chatName = chat().value(QStringLiteral("name")).toString();
  parts.chatId = _chatId;
  QPointer<ChatScreen> self(this);
  // The message is captured by value, so the menu acts on the one the row was made from even if
  // _messages has been replaced. When the message itself changes, applyList remakes the row and
  // with it this capture.
  parts.onMenu = [self, m] {
    if (!self) return;
    spawn(self->messageActions(m));
  };
  const QString replyTo = m.value(QLatin1String("replyTo")).toString();
  parts.onQuote = [self, replyTo] {
    if (!self) return;
    spawn(self->showOriginal(replyTo));
  };
  const QVariantMap sender = m.value(QLatin1String("sender")).toObject().toVariantMap();
  if (_options.social.openUserProfile) {
    parts.onSender = [self, sender] {
      if (!self || !self->_options.social.openUserProfile) return;
      spawn(self->_options.social.openUserProfile(self, sender, false));
    };
  }
  parts.onDownload = [self](const QJsonObject& file) {
    if (!self) return;
    spawn(self->downloadFile(file));
  };
  const QVariantMap post = m.value(QLatin1String("sharedPost")).toObject().toVariantMap();
  if (_options.social.openPostDetail) {
    parts.onOpenPost = [self, post] {
      if (!self || !self->_options.social.openPostDetail) return;
      spawn(self->_options.social.openPostDetail(self, post, false));
    };
  }
  parts.onOpenImage = [self](const QByteArray& bytes) {
    if (!self) return;
    ViewerOptions viewer;
    viewer.chatTitle = self->chat().value(QStringLiteral("name")).toString();
    viewer.facts = self->_facts;
    spawn(openImageViewer(self, self->_session, bytes, std::move(viewer)));
  };
  return new MessageRow(std::move(parts), _facts, _list->viewport());
}

// Runs once control is back in the event loop. The timer has the screen as its context, so the
// call is dropped if the screen is destroyed first.
void ChatScreen::afterFrame(std::function<void()> run) { QTimer::singleShot(0, this, std::move(run)); }

void ChatScreen::jumpToEnd() {
  // Rows measured on the way may lengthen the list; a few passes reach the true end.
  QScrollBar* bar = _list->verticalScrollBar();
  // If the end is 1000 and moving there makes new rows stretch it to 1200, the second pass moves
  // to 1200 and stops when the maximum holds. The limit of four keeps a list that goes on growing
  // from looping here.
  for (int pass = 0; pass < 4; ++pass) {
    const int end = bar->maximum();
    bar->setValue(end);
    if (bar->maximum() == end) break;
  }
}

// ---- layout ----

void ChatScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeMain();
}

// The header and the list overlap, so they are placed by hand. At a width of 400 the header is 376
// wide with 12 on either side. It is raised each time because a placeholder made later would
// otherwise lie above it.
void ChatScreen::placeMain() {
  const QRect area = _main->rect();
  _list->setGeometry(area);
  if (_empty) _empty->setGeometry(0, 90, area.width(), std::max(0, area.height() - 90));
  const int headerHeight = std::max(60, _header->sizeHint().height());
  _header->setGeometry(12, 10, std::max(0, area.width() - 24), headerHeight);
  _header->raise();
}

void ChatScreen::paintEvent(QPaintEvent*) {
  // The themed backdrop under the whole column.
  QPainter p(this);
  p.fillRect(rect(), ui::buildVekoTheme(VekoPalette::of(this).dark()).background);
}

void ChatScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (_shownOnce) return;
  _shownOnce = true;
  // Rows made before the screen reached its themed window are made again under the theme; rows made
  // in it already (a chat opened in place) are kept, so a long chat's first frame makes its rows once.
  if (_rowsRestyle || (_rowTheme && *_rowTheme != rowTheme())) _list->refreshAll();
  _rowsRestyle = false;
  _strips->restyle(width());
  rebuild();
}

void ChatScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::LanguageChange ||
      event->type() == QEvent::StyleChange) {
    // Forgetting the key makes showEmptyState see a difference while the list is empty, so the
    // placeholder is made again with the new language or colours.
    _emptyShown.clear();
    _list->setAccessibleName(veko::tr(this, QStringLiteral("聊天记录")));
    _strips->restyle(width());
    // Before the first show the rows are made again as the screen shows (a new language always; a new
    // theme reaches the rows through what they were made under).
    if (_shownOnce) {
      _list->refreshAll();
    } else if (event->type() == QEvent::LanguageChange) {
      _rowsRestyle = true;
    }
    rebuild();
  }
}

ChatActions ChatScreen::chatActions() {
  QPointer<ChatScreen> self(this);
  ChatActions actions;
  actions.onAttach = [self](ImageSource source) {
    if (!self) return;
    spawn(self->attach(source));
  };
  actions.onUploadFile = [self] {
    if (!self) return;
    spawn(self->attachFile());
  };
  // Without a call family the chat offers no call.
  if (chat().value(QStringLiteral("kind")).toString() == QLatin1String("direct") && _options.social.startCall) {
    actions.onVoiceCall = [self] {
      if (!self) return;
      spawn(self->callPerson(false));
    };
    actions.onVideoCall = [self] {
      if (!self) return;
      spawn(self->callPerson(true));
    };
  }
  return actions;
}

QCoro::Task<void> ChatScreen::callPerson(bool video) {
  auto start = _options.social.startCall;
  const QString id = _chatId;
  if (!start) co_return;
  // The lambda is a named local because its coroutine reads the captures from the lambda object.
  // It stays in this frame until the call has been started or has failed. The captures are copies,
  // so the body does not reach into the screen.
  auto body = [start, id, video]() -> QCoro::Task<void> {
    auto starting = start(id, video);
    co_await starting;
  };
  auto running = guarded(this, body);
  co_await running;
}

// Can be called after any change of state, however small: the placeholder and the history row are
// remade only when what they show differs. placeMain comes last, since a new placeholder or header
// content needs its geometry.
void ChatScreen::rebuild() {
  const bool signedIn = _session->user().has_value();
  _main->setVisible(signedIn);
  _strips->setVisible(signedIn);
  _composer->setVisible(signedIn);
  showNotice(signedIn);
  showEmptyState();
  // 0 stands for the end of the history, 1 for the button and 2 for loading. The row is refreshed
  // only when this number changes, so frequent session notices leave it alone.
  const int history = _olderAvailable ? (_loadingOlder ? 2 : 1) : 0;
  if (history != _historyShown) {
    _historyShown = history;
    _list->refresh(kHistoryKey);
  }
  const QVariantMap current = chat();
  const bool busy = _sending || _uploading;
  showHeader(current, busy);
  showStrips(current, busy);
  showComposer();
  placeMain();
}

void ChatScreen::showNotice(bool signedIn) {
  // The warning over the list.
  if (_loadError && signedIn) {
    if (!_notice) {
      _notice = new Notice(*_loadError, true, this);
      _notice->setObjectName(QStringLiteral("chat-load-error"));
      _column->insertWidget(0, _notice);
    } else {
      _notice->setText(*_loadError);
    }
  } else if (_notice) {
    // Removed when a later load succeeds or the user signs out. Deletion waits for the event loop,
    // and the pointer is cleared now so that the next error makes a new notice.
    _notice->deleteLater();
    _notice = nullptr;
  }
}

void ChatScreen::showEmptyState() {
  // Before the first load has ended an empty list says nothing yet: it shows as loading, never as a
  // conversation without messages.
  const bool syncing = _loading || !_firstLoadEnded;
  const QString emptyKey =
      _messages.isEmpty() ? (syncing ? QStringLiteral("loading") : QStringLiteral("idle")) : QString();
  if (emptyKey != _emptyShown) {
    _emptyShown = emptyKey;
    if (_empty) {
      _empty->deleteLater();
      _empty = nullptr;
    }
    if (!emptyKey.isEmpty()) {
      _empty = syncing ? new QuietEmpty(ui::Glyph::forum, veko::tr(this, QStringLiteral("正在同步消息…")),
                                        veko::tr(this, QStringLiteral("已保存的消息会优先显示")), _main)
                       : new QuietEmpty(ui::Glyph::forum, veko::tr(this, QStringLiteral("从一句问候开始")),
                                        veko::tr(this, QStringLiteral("发送的内容会保存在当前会话。")), _main);
      _empty->setObjectName(QStringLiteral("chat-empty"));
      // A child made after its parent became visible stays hidden until it is shown explicitly.
      _empty->show();
    }
  }
  _list->setVisible(!_messages.isEmpty());
}

void ChatScreen::showHeader(const QVariantMap& current, bool busy) {
  const bool group = current.value(QStringLiteral("kind")).toString() == QLatin1String("group");
  const bool direct = current.value(QStringLiteral("kind")).toString() == QLatin1String("direct");
  QPointer<ChatScreen> self(this);
  ChatHeaderActions headerActions;
  headerActions.onDetails = [self] {
    if (!self) return;
    if (self->_options.openDetails) {
      self->_options.openDetails(self, self->chat());
      return;
    }
    spawn(self->details());
  };
  // While a message is being sent or a file uploaded, the header offers neither the action menu
  // nor a call. The details and the way back stay available.
  if (!busy) {
    headerActions.onActions = [self] {
      if (!self) return;
      spawn(showChatActions(self, self->chatActions()));
    };
    if (direct && _options.social.startCall) {
      headerActions.onVoiceCall = [self] {
        if (!self) return;
        spawn(self->callPerson(false));
      };
    }
  }
  headerActions.onBack = _options.onClose;
  QVariantMap person;
  if (!group) {
    const QString me = _session->userId().value_or(QString());
    // Outside a group the header shows the first member who is not the user: with the members me
    // and A, it is A. If there is no such member, the chat's own map is used.
    person = current;
    for (const QVariant& member : current.value(QStringLiteral("members")).toList()) {
      const QVariantMap map = member.toMap();
      if (map.value(QStringLiteral("id")).toString() != me) {
        person = map;
        break;
      }
    }
  }
  _header->setChat(current, person, headerActions);
}

// _quotedId must be set, as it is dereferenced here; showStrips checks it first. If the quoted
// message is not among the loaded ones, the general title remains.
QString ChatScreen::quoteTitle() const {
  QString title = veko::tr(this, QStringLiteral("引用消息"));
  for (const QJsonObject& m : std::as_const(_messages)) {
    if (idOf(m) == *_quotedId) {
      // The strip shows one line of it, as the bubble's quote shows two: a long message is cut before it
      // is measured, at every width the strip is laid out for.
      title =
          veko::tr(this, QStringLiteral("{0}：{1}"),
                   {isolatedName(m.value(QLatin1String("sender")).toObject().value(QLatin1String("name")).toString()),
                    excerptText(m.value(QLatin1String("body")).toString(), 200, 2)});
      break;
    }
  }
  return title;
}

void ChatScreen::showStrips(const QVariantMap& current, bool busy) {
  // Each strip changes only when what it shows changed.
  _strips->setPendingImage(_pendingImageId, _sending);
  _strips->setTransfer(_transfer, _transferLabel);
  _strips->setPendingFile(_pendingFile, !busy);
  _strips->setAiMembers(current.value(QStringLiteral("aiMembers")).toList());
  _strips->setQuote(_quotedId ? std::optional<QString>(quoteTitle()) : std::nullopt, width());
}

void ChatScreen::showComposer() {
  QPointer<ChatScreen> self(this);
  ComposerActions composerActions;
  composerActions.onSend = [self] {
    if (!self) return;
    spawn(self->send());
  };
  // Built again at each rebuild, because whether calls are offered depends on the chat's kind,
  // which chat() reads from the session's current list.
  composerActions.chat = chatActions();
  _composer->setActions(composerActions);
  // The last flag covers an image or a file waiting to be sent, so the composer can take an
  // attachment into account even when the text is empty.
  _composer->setFlags(_sending, _uploading, _pendingImageId.has_value() || _pendingFile.has_value());
}

}  // namespace veko

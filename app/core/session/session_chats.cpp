// Session: the account reload, the chat list, the per-chat message cache with its incremental sync and
// its copy in the local store, history boundaries, the shared image loader and the attachment
// pass-throughs to chat encryption.

#include "app/core/base/json_id.h"
#include "app/core/session/chats_walked.h"
#include "app/core/session/session.h"

#include "app/core/base/shared_completion.h"
#include "app/core/base/spawn.h"
#include "app/core/crypto/chat_crypto.h"
#include "app/core/session/message_order.h"
#include "app/core/session/presence.h"
#include "app/core/session/social_inbox.h"
#include "app/core/store/chat_store.h"

#include <QJsonArray>
#include <QLoggingCategory>
#include <QUrl>
#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

Q_DECLARE_LOGGING_CATEGORY(lcSession)

namespace veko {

namespace {

constexpr int kSyncPageLimit = 100;
constexpr int kSyncRequestLimit = 100;
// Syncs that wait for an undecryptable message before the stored cursor passes it.
constexpr int kSyncHoldLimit = 3;

QJsonArray toArray(const QList<QJsonObject>& list) {
  QJsonArray out;
  for (const QJsonObject& row : list) out.append(row);
  return out;
}

QString authorIdOf(const QJsonObject& post) {
  return post.value(QLatin1String("author")).toObject().value(QLatin1String("id")).toString();
}

// A direct chat with an account the user blocked: it stays out of the list whatever the server lists,
// and with it everything that takes a chat from the list (a call from that account rings only there).
bool directChatWithBlocked(const QJsonObject& chat, const QSet<QString>& blocked, const QString& self) {
  if (blocked.isEmpty() || chat.value(QLatin1String("kind")).toString() != QLatin1String("direct")) return false;
  for (const QJsonValue& member : chat.value(QLatin1String("members")).toArray()) {
    const QString id = member.toObject().value(QLatin1String("id")).toString();
    if (id != self && blocked.contains(id)) return true;
  }
  return false;
}

QSet<QString> idsOf(const QList<QJsonObject>& list) {
  QSet<QString> ids;
  for (const QJsonObject& row : list) ids.insert(idOf(row));
  return ids;
}

// A query value in form encoding: a space becomes "+", everything else outside the unreserved set is
// percent-encoded, so a cursor can never add a parameter.
QString formQueryValue(const QString& value) {
  QByteArray encoded = QUrl::toPercentEncoding(value, " ");
  encoded.replace(' ', '+');
  return QString::fromLatin1(encoded);
}

bool readable(const QJsonObject& message) { return message.value(QLatin1String("decrypted")) != QJsonValue(false); }

}  // namespace

// ---- notices and snapshots ----

QString Session::_failureNotice(std::exception_ptr failure) const {
  bool refused = false;
  try {
    std::rethrow_exception(failure);
  } catch (const ApiException& e) {
    refused = e.status() == 401;
  } catch (...) {
  }
  return _expired || refused ? kExpiredNoticeText : kOfflineText;
}

QCoro::Task<void> Session::_saveChatSnapshot() {
  auto keep = weak_from_this().lock();
  const auto scope = chatScope();
  if (!scope) co_return;
  // Taken at once, so that a later change cannot mix two states into one document.
  QJsonObject snapshot;
  snapshot.insert(QLatin1String("user"), _user ? QJsonValue(*_user) : QJsonValue());
  snapshot.insert(QLatin1String("chats"), toArray(_chats));
  snapshot.insert(kAccountLockField, _desktopLocked);
  auto savingAccount = _cacheSafely(_store->saveSnapshot(*scope, kAccountKind, snapshot));
  co_await savingAccount;
}

// ---- the account reload ----

QCoro::Task<QJsonObject> Session::settled(QCoro::Task<QJsonObject> read, std::exception_ptr& failure) {
  try {
    co_return co_await read;
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  co_return QJsonObject();
}

QList<QJsonObject> Session::_mergePosts(const QList<QJsonObject>& fresh, const QList<QJsonObject>& loaded) {
  if (fresh.isEmpty()) return {};
  const QSet<QString> freshIds = idsOf(fresh);
  const QString boundary = fresh.last().value(QLatin1String("createdAt")).toString();
  QList<QJsonObject> merged = fresh;
  for (const QJsonObject& post : loaded) {
    if (freshIds.contains(idOf(post))) continue;
    if (post.value(QLatin1String("createdAt")).toString() < boundary) merged.append(post);
  }
  return merged;
}

QCoro::Task<void> Session::loadSnapshot(std::shared_ptr<Backend> from, QString forUserId) {
  auto keep = weak_from_this().lock();
  const int presenceRevision = presence().revision;
  spawn(socialInbox().refresh());
  const int snapshotRevision = _snapshotRevision;
  const int aiRevision = _aiRevision;
  QString aiPath = utf8Text("/ai/messages");
  if (_ai->draft) {
    aiPath += utf8Text("?draft=1");
  } else if (_ai->conversationId) {
    aiPath += utf8Text("?conversationId=") + encodeQueryValue(*_ai->conversationId);
  }

  // The five reads run at once (tasks start eagerly); the reload waits for all of them.
  auto chatsRead = _ownRead(utf8Text("/chats"));
  auto worldRead = _ownRead(utf8Text("/posts?scope=world"));
  auto friendsFeedRead = _ownRead(utf8Text("/posts?scope=friends"));
  auto peopleRead = _ownRead(utf8Text("/friends"));
  auto aiRead = _ownRead(aiPath);
  std::exception_ptr failure;
  auto chatsSettling = settled(std::move(chatsRead), failure);
  const QJsonObject chatsReply = co_await chatsSettling;
  auto worldSettling = settled(std::move(worldRead), failure);
  const QJsonObject worldReply = co_await worldSettling;
  auto friendsFeedSettling = settled(std::move(friendsFeedRead), failure);
  const QJsonObject friendsFeedReply = co_await friendsFeedSettling;
  auto peopleSettling = settled(std::move(peopleRead), failure);
  const QJsonObject peopleReply = co_await peopleSettling;
  auto aiSettling = settled(std::move(aiRead), failure);
  const QJsonObject aiReply = co_await aiSettling;
  if (_disposed) co_return;
  // Sent before the lock and answered behind it: nothing of it is taken, and the unlock reads again.
  if (_heldBehindLock()) co_return;

  if (!failure && _backend == from && userId() == forUserId && _snapshotRevision == snapshotRevision) {
    try {
      // Everything is read before anything is applied: a malformed reply changes nothing.
      QList<QJsonObject> nextChats = rows(chatsReply.value(QLatin1String("chats")));
      QList<QJsonObject> nextFriends = rows(peopleReply.value(QLatin1String("friends")));
      QList<QJsonObject> nextFollowing = rows(peopleReply.value(QLatin1String("following")));
      QList<QJsonObject> nextFollowers = rows(peopleReply.value(QLatin1String("followers")));
      QList<QJsonObject> nextIncoming = rows(peopleReply.value(QLatin1String("incoming")));
      QList<QJsonObject> nextOutgoing = rows(peopleReply.value(QLatin1String("outgoing")));
      const QList<QJsonObject> worldPage = rows(worldReply.value(QLatin1String("posts")));
      const QList<QJsonObject> friendsPage = rows(friendsFeedReply.value(QLatin1String("posts")));
      QSet<QString> nextBlocked;
      for (const QJsonValue& id : peopleReply.value(QLatin1String("blockedUserIds")).toArray()) {
        if (id.isString()) nextBlocked.insert(id.toString());
      }
      const bool applyAi = _aiRevision == aiRevision;
      QList<QJsonObject> nextAiMessages, nextAiConversations;
      if (applyAi) {
        nextAiMessages = rows(aiReply.value(QLatin1String("messages")));
        nextAiConversations = rows(aiReply.value(QLatin1String("conversations")));
      }

      nextChats.removeIf([&](const QJsonObject& chat) { return directChatWithBlocked(chat, nextBlocked, forUserId); });
      _chats = std::move(nextChats);
      _acceptWorldControl(worldReply.value(QLatin1String("worldControl")));
      presence().snapshot(_chats, presenceRevision);
      const QSet<QString> friendIds = idsOf(nextFriends);
      if (friendIds != idsOf(_friends)) ++_socialRevision;
      _friends = std::move(nextFriends);
      _following = std::move(nextFollowing);
      _followers = std::move(nextFollowers);
      if (nextBlocked != _blockedUserIds) _clearImages();
      _blockedUserIds = nextBlocked;
      const WorldControl control = _worldControl;
      _worldPosts = _mergePosts(worldPage, _worldPosts);
      _worldPosts.removeIf([&](const QJsonObject& post) {
        if (!control.visible(post)) return true;
        if (control.announcementId && idOf(post) == *control.announcementId) return false;
        return nextBlocked.contains(authorIdOf(post));
      });
      _friendPosts = _mergePosts(friendsPage, _friendPosts);
      _friendPosts.removeIf([&](const QJsonObject& post) {
        const QString author = authorIdOf(post);
        return !control.visible(post) || (author != forUserId && !friendIds.contains(author));
      });
      _worldHasMore = worldReply.value(QLatin1String("hasMore")) == QJsonValue(true);
      _friendsHasMore = friendsFeedReply.value(QLatin1String("hasMore")) == QJsonValue(true);
      _incomingRequests = std::move(nextIncoming);
      _outgoingRequests = std::move(nextOutgoing);
      if (applyAi) {
        _ai->messages = std::move(nextAiMessages);
        _setAiConversations(std::move(nextAiConversations));
        const QJsonValue selected = aiReply.value(QLatin1String("conversationId"));
        _ai->conversationId = selected.isString() ? std::optional<QString>(selected.toString()) : std::nullopt;
      }
      _aiServerConfigured = aiReply.value(QLatin1String("configured")) == QJsonValue(true) ||
                            aiReply.value(QLatin1String("serverConfigured")) == QJsonValue(true);
      _aiServerModel = aiReply.value(QLatin1String("model")).toString();
      _statusNotice.reset();
      spawn(_saveChatSnapshot());
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure && _backend == from && userId() == forUserId && _foreground) _statusNotice = _failureNotice(failure);
  _notify();
}

// ---- the chat list ----

QCoro::Task<void> Session::refreshChats() {
  auto keep = weak_from_this().lock();
  const std::shared_ptr<Backend> from = _backend;
  const auto forUser = userId();
  if (!from || !forUser || _heldBehindLock()) co_return;
  const int presenceRevision = presence().revision;
  std::exception_ptr failure;
  try {
    auto readingChats = _ownRead(utf8Text("/chats"));
    const QJsonObject reply = co_await readingChats;
    if (_disposed || _backend != from || userId() != forUser) co_return;
    // Sent before the lock and answered behind it: left for the unlock, which reads it again.
    if (_heldBehindLock()) co_return;
    _chats = rows(reply.value(QLatin1String("chats")));
    _chats.removeIf([&](const QJsonObject& chat) { return directChatWithBlocked(chat, _blockedUserIds, *forUser); });
    presence().snapshot(_chats, presenceRevision);
    _statusNotice.reset();
    _notify();
    auto savingChats = _saveChatSnapshot();
    co_await savingChats;
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (_disposed || _backend != from || userId() != forUser || !_foreground || _heldBehindLock()) co_return;
  presence().clear();
  _statusNotice = _failureNotice(failure);
  _notify();
}

QList<QJsonObject> Session::messageChats() const { return messageChats(nullptr); }

namespace {
std::atomic<qint64> walkedChats{0};
}  // namespace

qint64 chatsWalked() { return walkedChats.load(std::memory_order_relaxed); }

void noteChatsWalked(qsizetype chats) { walkedChats.fetch_add(chats, std::memory_order_relaxed); }

QList<QJsonObject> Session::messageChats(QList<bool>* own) const {
  noteChatsWalked(_chats.size() + _aiConversations.size());
  QList<QJsonObject> list = _chats;
  for (const QJsonObject& conversation : _aiConversations) {
    if (conversation.value(QLatin1String("inPrivateChats")) != QJsonValue(true)) continue;
    const QString id = idOf(conversation);
    QJsonObject row;
    row.insert(QLatin1String("id"), QLatin1String("ai:") + id);
    row.insert(QLatin1String("conversationId"), id);
    row.insert(QLatin1String("kind"), QLatin1String("ai"));
    // A missing value stays a null member rather than vanishing from the row.
    const auto member = [&conversation](const char* key) {
      const QJsonValue value = conversation.value(QLatin1String(key));
      return value.isUndefined() ? QJsonValue() : value;
    };
    row.insert(QLatin1String("name"),
               conversation.contains(QLatin1String("accountName")) ? member("accountName") : member("title"));
    if (conversation.contains(QLatin1String("aiAccountId"))) {
      row.insert(QLatin1String("aiAccountId"), member("aiAccountId"));
      row.insert(QLatin1String("avatarImageId"), member("accountAvatar"));
    }
    row.insert(QLatin1String("lastMessage"), conversation.value(QLatin1String("lastMessage")).toString());
    row.insert(QLatin1String("updatedAt"), conversation.value(QLatin1String("updatedAt")).toString());
    row.insert(QLatin1String("vendor"), member("vendor"));
    row.insert(QLatin1String("providerId"), member("providerId"));
    row.insert(QLatin1String("unread"), 0);
    list.append(row);
  }
  const auto stamp = [](const QJsonObject& row) {
    const QJsonValue value = row.value(QLatin1String("updatedAt"));
    return value.isString() ? value.toString() : value.toVariant().toString();
  };
  // Sorted by place, so that each row's origin goes with it.
  std::vector<std::pair<QString, qsizetype>> order;
  order.reserve(list.size());
  for (qsizetype i = 0; i < list.size(); ++i) order.emplace_back(stamp(list.at(i)), i);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return b.first < a.first; });
  QList<QJsonObject> sorted;
  sorted.reserve(list.size());
  if (own) {
    own->clear();
    own->reserve(list.size());
  }
  for (const auto& [stamped, i] : order) {
    sorted.append(list.at(i));
    if (own) own->append(i >= _chats.size());
  }
  return sorted;
}

// ---- message cache ----

void Session::mergeMessages(const QString& chatId, const QList<QJsonObject>& messages, bool replaceExisting) {
  _messageCache.merge(chatId, messages, replaceExisting);
  _notify();
}

QCoro::Task<bool> Session::rememberMessages(QString chatId, QList<QJsonObject> messages) {
  auto keep = weak_from_this().lock();
  const auto scope = chatScope();
  mergeMessages(chatId, messages);
  if (!scope) co_return true;
  try {
    auto savingMessages = _store->saveMessages(*scope, chatId, messages);
    co_await savingMessages;
  } catch (const std::exception& e) {
    qCDebug(lcSession) << "messages not stored:" << e.what();
    co_return false;
  }
  co_return true;
}

QCoro::Task<QList<QJsonObject>> Session::cachedMessages(QString chatId, std::optional<QString> before) {
  auto keep = weak_from_this().lock();
  const auto scope = chatScope();
  if (!scope) co_return before ? QList<QJsonObject>() : _messageCache.value(chatId);
  try {
    auto readingStored = _store->messages(*scope, chatId, before);
    const QList<QJsonObject> stored = co_await readingStored;
    if (_disposed || chatScope() != scope) co_return {};
    if (before) co_return stored;
    // What memory already holds is newer than the store's copy.
    mergeMessages(chatId, stored, false);
    co_return _messageCache.value(chatId);
  } catch (const std::exception& e) {
    qCDebug(lcSession) << "stored messages unreadable:" << e.what();
  }
  co_return before ? QList<QJsonObject>() : _messageCache.value(chatId);
}

QCoro::Task<bool> Session::hasOlderMessages(QString chatId, QList<QJsonObject> shown) {
  auto keep = weak_from_this().lock();
  if (shown.isEmpty()) co_return false;
  const bool remembered = _messageCache.olderHistory(chatId);
  const auto scope = chatScope();
  if (!scope) co_return remembered;
  try {
    const QJsonValue first = shown.first().value(QLatin1String("id"));
    if (!first.isString()) co_return remembered;
    auto readingOlder = _store->messages(*scope, chatId, first.toString(), 1);
    const QList<QJsonObject> older = co_await readingOlder;
    if (!older.isEmpty()) co_return true;
    auto readingHistoryMark = _store->snapshot(*scope, utf8Text("history:") + chatId);
    const auto history = co_await readingHistoryMark;
    if (history && history->contains(QLatin1String("hasOlder"))) {
      const QJsonValue value = history->value(QLatin1String("hasOlder"));
      if (!value.isBool()) co_return remembered;
      co_return value.toBool();
    }
    auto readingSyncMark = _store->snapshot(*scope, utf8Text("sync:") + chatId);
    const auto sync = co_await readingSyncMark;
    co_return sync && sync->value(QLatin1String("hasOlder")) == QJsonValue(true);
  } catch (const std::exception& e) {
    qCDebug(lcSession) << "history boundary unreadable:" << e.what();
  }
  co_return remembered;
}

QCoro::Task<void> Session::noteHistoryBoundary(QString chatId, bool hasOlder) {
  auto keep = weak_from_this().lock();
  _messageCache.noteOlderHistory(chatId, hasOlder);
  const auto scope = chatScope();
  if (!scope) co_return;
  QJsonObject boundary;
  boundary.insert(QLatin1String("hasOlder"), hasOlder);
  auto savingHistoryMark = _cacheSafely(_store->saveSnapshot(*scope, utf8Text("history:") + chatId, boundary));
  co_await savingHistoryMark;
}

// ---- message sync ----

QCoro::Task<QList<QJsonObject>> Session::syncMessages(QString chatId) {
  auto keep = weak_from_this().lock();
  const std::shared_ptr<Backend> from = _backend;
  const auto scope = chatScope();
  if (!from) co_return {};
  // Behind the desktop lock a conversation shows what it holds; the unlock syncs the open one again.
  if (_heldBehindLock()) {
    auto reading = cachedMessages(chatId);
    QList<QJsonObject> held = co_await reading;
    co_return held;
  }
  // The running sync holds its backend, so the address cannot be reused while the key exists.
  const QString key = QString::number(reinterpret_cast<quintptr>(from.get()), 16) + QLatin1Char('\n') + chatId;
  const auto sync = [this, from, scope, chatId] { return _syncMessages(from, scope, chatId); };
  auto syncing = _messageCache.sharedSync(key, sync);
  QList<QJsonObject> result = co_await syncing;
  co_return result;
}

QCoro::Task<QList<QJsonObject>> Session::_syncMessages(std::shared_ptr<Backend> from, std::optional<QString> scope,
                                                       QString chatId) {
  auto keep = weak_from_this().lock();
  const auto stale = [&] { return _disposed || _backend != from || chatScope() != scope; };
  const QString syncKind = utf8Text("sync:") + chatId;
  std::optional<QString> cursor;
  // The undecryptable message the stored cursor waits before, and for how many syncs it has waited.
  std::optional<QString> heldAt;
  int heldSyncs = 0;
  if (scope) {
    try {
      auto readingPosition = _store->snapshot(*scope, syncKind);
      const auto stored = co_await readingPosition;
      if (stored && stored->value(QLatin1String("cursor")).isString()) {
        cursor = stored->value(QLatin1String("cursor")).toString();
      }
      if (stored && stored->value(QLatin1String("heldAt")).isString()) {
        heldAt = stored->value(QLatin1String("heldAt")).toString();
        heldSyncs = stored->value(QLatin1String("heldSyncs")).toInt();
      }
    } catch (const std::exception& e) {
      qCDebug(lcSession) << "sync cursor unreadable:" << e.what();
    }
  }
  // Once a page held a message this device could not decrypt, the stored cursor stays before it for
  // the rest of this sync, so that the next run fetches it again. A message that stays unreadable
  // for kSyncHoldLimit syncs is given up: its placeholder stays and the cursor moves past it, so
  // that it neither makes every sync walk all later pages again nor keeps a first page from ever
  // storing a cursor.
  bool cursorHeld = false;

  for (int request = 0; request < kSyncRequestLimit; ++request) {
    if (stale()) co_return {};
    if (_desktopLocked) {
      // Locked between two pages: the rest waits for the unlock.
      _heldByLock = true;
      break;
    }
    const bool markRead = _foreground && _openChatId == chatId;
    QString path = utf8Text("/chats/") + encodePathSegment(chatId) + utf8Text("/messages?limit=") +
                   QString::number(kSyncPageLimit) + utf8Text("&markRead=") +
                   (markRead ? utf8Text("true") : utf8Text("false"));
    const bool withCursor = cursor.has_value();
    if (cursor) path += utf8Text("&after=") + formQueryValue(*cursor);
    QJsonObject reply;
    bool failedForOtherAccount = false;
    try {
      auto readingPage = _ownRead(path);
      reply = co_await readingPage;
    } catch (...) {
      // A request of an account that is no longer shown (its token may already be revoked) is not
      // this account's failure to report.
      if (!stale()) throw;
      failedForOtherAccount = true;
    }
    if (failedForOtherAccount || stale()) co_return {};
    const QList<QJsonObject> page = rows(reply.value(QLatin1String("messages")));
    const bool hasMore = reply.value(QLatin1String("hasMore")) == QJsonValue(true);
    if (!withCursor) _messageCache.noteOlderHistory(chatId, hasMore);
    auto remembering = rememberMessages(chatId, page);
    const bool stored = co_await remembering;
    if (stale()) co_return {};
    const std::optional<QString> previous = cursor;

    if (scope && !page.isEmpty() && stored) {
      // The last message the store now holds without a gap before it.
      qsizetype last = page.size() - 1;
      std::optional<QString> holdFor;
      for (qsizetype i = 0; i < page.size(); ++i) {
        if (readable(page[i])) continue;
        const QString id = idOf(page[i]);
        if (heldAt && id == *heldAt && heldSyncs >= kSyncHoldLimit) continue;
        last = i - 1;
        holdFor = id;
        break;
      }
      if (!cursorHeld) {
        std::optional<QJsonObject> current;
        try {
          auto readingCurrent = _store->snapshot(*scope, syncKind);
          current = co_await readingCurrent;
        } catch (const std::exception&) {
          current.reset();
        }
        if (stale()) co_return {};
        QJsonObject position = current.value_or(QJsonObject());
        bool write = false;
        if (last >= 0 && page[last].value(QLatin1String("id")).isString()) {
          const QJsonObject& kept = page[last];
          const qint64 sequence = messageSequence(kept);
          const qint64 storedSequence = current ? messageSequence(*current) : 0;
          if (sequence >= storedSequence) {
            const bool hasOlder =
                withCursor ? (current && current->value(QLatin1String("hasOlder")) == QJsonValue(true)) : hasMore;
            position.insert(QLatin1String("cursor"), idOf(kept));
            position.insert(QLatin1String("sequence"), sequence);
            position.insert(QLatin1String("hasOlder"), hasOlder);
            write = true;
          }
        }
        if (holdFor) {
          position.insert(QLatin1String("heldAt"), *holdFor);
          position.insert(QLatin1String("heldSyncs"), (heldAt == holdFor ? heldSyncs : 0) + 1);
          write = true;
        } else if (write) {
          position.remove(QLatin1String("heldAt"));
          position.remove(QLatin1String("heldSyncs"));
        }
        if (write) {
          auto savingPosition = _cacheSafely(_store->saveSnapshot(*scope, syncKind, position));
          co_await savingPosition;
          if (stale()) co_return {};
        }
      }
      if (holdFor) cursorHeld = true;
      const QJsonValue lastId = page.last().value(QLatin1String("id"));
      if (lastId.isString()) cursor = lastId.toString();
    }
    const bool goOn = withCursor && reply.value(QLatin1String("incremental")) == QJsonValue(true) && hasMore &&
                      !page.isEmpty() && stored && cursor != previous;
    if (!goOn) break;
  }
  co_return _messageCache.value(chatId);
}

QCoro::Task<void> Session::_syncOpenChat() {
  auto keep = weak_from_this().lock();
  if (!_openChatId) co_return;
  try {
    auto syncingOpenChat = syncMessages(*_openChatId);
    co_await syncingOpenChat;
  } catch (const std::exception& e) {
    qCDebug(lcSession) << "open chat sync failed:" << e.what();
  }
}

// ---- images ----

QCoro::Task<QByteArray> Session::image(QString imageId, QString chatId) {
  auto keep = weak_from_this().lock();
  const bool sealed = imageId.startsWith(QLatin1String("e2ee:"));
  // A sealed picture is shared only within its chat: the same id shown in another chat is another load.
  const QString key = sealed ? chatId + QLatin1Char('\n') + imageId : imageId;
  if (const QByteArray* kept = _imageBytes.find(key)) {
    QByteArray bytes = *kept;
    co_return bytes;
  }
  // Plain locals: g++ 12 loses a variable declared in an if-condition across a suspension.
  const std::shared_ptr<ImageLoad> existing = _images.value(key);
  if (existing) {
    auto earlierLoad = existing->completion->wait();
    co_await earlierLoad;
    QByteArray shared = existing->bytes;  // co_return moves from what it is given
    co_return shared;
  }
  auto load = std::make_shared<ImageLoad>();
  load->completion = std::make_shared<SharedCompletion>();
  _images.insert(key, load);
  const Guard guard = capture();
  std::exception_ptr failure;
  try {
    auto reading = _pictureBehindLock(guard, [this, guard, sealed, imageId, chatId]() -> QCoro::Task<QByteArray> {
      QByteArray bytes;
      if (sealed) {
        std::shared_ptr<ChatCrypto> client = _crypto();
        auto opening = client->image(imageId, chatId);
        bytes = co_await opening;
      } else {
        if (!guard.backend) throw ApiException(kSignInFirstText, 0);
        auto fetching = guard.backend->readImage(imageId);
        bytes = co_await fetching;
      }
      co_return bytes;
    });
    QByteArray bytes = co_await reading;
    if (_disposed || _backend != guard.backend || userId() != guard.userId) {
      throw ApiException(utf8Text("账号已切换，请重新打开图片"), 0);
    }
    load->bytes = std::move(bytes);
    // Kept only while still the load of its key: a reload of the blocked list or a switch forgot it.
    if (_images.value(key) == load) {
      _images.remove(key);
      _imageBytes.insert(key, load->bytes);
    }
  } catch (...) {
    failure = std::current_exception();
    if (_images.value(key) == load) _images.remove(key);
  }
  load->completion->finish(failure);
  if (failure) std::rethrow_exception(failure);
  QByteArray bytes = load->bytes;  // co_return moves from what it is given; later callers share these
  co_return bytes;
}

// A picture is the account's content too: behind the lock it waits for the unlock, as a screen's read
// does, and one that arrives after the lock came down is loaded again then. The server's own word that
// this computer is locked brings the lock down, and the picture waits with the rest.
QCoro::Task<QByteArray> Session::_pictureBehindLock(Guard guard, std::function<QCoro::Task<QByteArray>()> read) {
  auto keep = weak_from_this().lock();
  for (;;) {
    auto waiting = _untilUnlocked(guard);
    co_await waiting;
    const int locks = _locksComeDown;
    bool refusedByLock = false;
    QByteArray bytes;
    try {
      auto reading = read();
      bytes = co_await reading;
    } catch (const ApiException& e) {
      if (e.status() != 423 || !current(guard)) throw;
      refusedByLock = true;
    }
    if (refusedByLock) {
      auto locking = _setDesktopLock(true);
      co_await locking;
      continue;
    }
    if (!_desktopLocked && _locksComeDown == locks) co_return bytes;
  }
}

QCoro::Task<QByteArray> Session::protectedImage(QString path) {
  auto keep = weak_from_this().lock();
  const Guard guard = capture();
  auto remote = std::dynamic_pointer_cast<RemoteBackend>(guard.backend);
  if (!remote) throw ApiException(kRealAccountText, 0);
  auto reading = _pictureBehindLock(guard, [remote, path] { return remote->readProtectedImage(path); });
  QByteArray bytes = co_await reading;
  if (!current(guard)) throw ApiException(utf8Text("账号已切换，请重新打开图片"), 0);
  co_return bytes;
}

void Session::_clearImages() {
  _images.clear();
  _imageBytes.clear();
}

// ---- attachments and drafts ----

QCoro::Task<QString> Session::uploadChatImage(QString chatId, QByteArray bytes) {
  auto keep = weak_from_this().lock();
  std::shared_ptr<ChatCrypto> client = _crypto();
  auto uploadingImage = client->uploadImage(std::move(chatId), std::move(bytes));
  co_return co_await uploadingImage;
}

QCoro::Task<QJsonObject> Session::uploadChatFile(QString chatId, QJsonObject file, ChatTransferProgress progress) {
  auto keep = weak_from_this().lock();
  std::shared_ptr<ChatCrypto> client = _crypto();
  auto uploadingFile = client->uploadFile(std::move(chatId), std::move(file), std::move(progress));
  co_return co_await uploadingFile;
}

QCoro::Task<void> Session::saveChatFile(QJsonObject file, QString target, ChatTransferProgress progress) {
  auto keep = weak_from_this().lock();
  std::shared_ptr<ChatCrypto> client = _crypto();
  auto savingFile = client->saveFile(std::move(file), std::move(target), std::move(progress));
  co_await savingFile;
}

QCoro::Task<QJsonObject> Session::resumeChatUpload(QString chatId) {
  auto keep = weak_from_this().lock();
  std::shared_ptr<ChatCrypto> client = _crypto();
  auto resumingUpload = client->resumeUpload(std::move(chatId));
  co_return co_await resumingUpload;
}

QCoro::Task<std::optional<QJsonObject>> Session::restoredChatDraft(QString chatId) {
  auto keep = weak_from_this().lock();
  if (_demo || !std::dynamic_pointer_cast<RemoteBackend>(_backend) || !_env.desktopServicesActive()) {
    co_return std::nullopt;
  }
  try {
    std::shared_ptr<ChatCrypto> client = _crypto();
    auto readingDraft = client->draft(std::move(chatId));
    co_return co_await readingDraft;
  } catch (const std::exception& e) {
    qCDebug(lcSession) << "chat draft unreadable:" << e.what();
  }
  co_return std::nullopt;
}

}  // namespace veko

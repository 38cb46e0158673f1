#pragma once
// The tests' one door into the session's internals: each function forwards to one private member, so a
// test reads or drives the same fact it did before the members became private. App code never uses it.

#include "app/core/base/byte_lru.h"
#include "app/core/base/serial_chain.h"
#include "app/core/session/message_cache.h"
#include "app/core/session/session.h"
#include "app/core/session/session_events.h"
#include "app/platform/clock.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <memory>
#include <optional>

namespace veko {

struct SessionProbe {
  // ---- state ----
  static MessageCache& messageCache(Session& s) { return s._messageCache; }
  static ByteLru& imageBytes(Session& s) { return s._imageBytes; }
  static int generation(const Session& s) { return s._generation; }
  static int& snapshotRevision(Session& s) { return s._snapshotRevision; }
  // True while a snapshot load runs for any backend.
  static bool snapshotLoading(const Session& s) { return !s._snapshotLoads.isEmpty(); }
  static SerialChain& authChain(Session& s) { return s._authChain; }
  static std::shared_ptr<Backend> loginDeviceBackend(const Session& s) { return s._loginDeviceBackend; }
  static std::shared_ptr<ChatCrypto>& chatCrypto(Session& s) { return s._chatCrypto; }
  static bool presenceChanging(const Session& s) { return s._presenceChanging; }
  // The timers of the live stream and the poll; null when none is set.
  static const TimerHandle* eventsWatchdog(const Session& s) { return s._events->_watchdog.get(); }
  static const TimerHandle* reconnectTimer(const Session& s) { return s._events->_reconnectTimer.get(); }
  static const TimerHandle* pollTimer(const Session& s) { return s._events->_pollTimer.get(); }
  // The AI chat pane's state, writable (screens only ever read it).
  static AiChatState& aiChat(Session& s) { return *s._ai; }

  // ---- signing in ----
  // Puts the session in the signed-in state a test needs, without the requests of a real sign-in:
  // `user` signed in through `backend`, and `server` the session's server from now on when one is
  // named. The account's lists and flags stay as they are (clearAccountData() empties them first where
  // a test wants a fresh account). The same call with the session's own backend gives the account a
  // changed profile; with another backend object, it is what the session makes for a switched account.
  static void signIn(Session& s, std::shared_ptr<Backend> backend, QJsonObject user,
                     const std::optional<QString>& server = std::nullopt) {
    if (server) s._serverUrl = *server;
    s._backend = std::move(backend);
    s._user = std::move(user);
  }

  // The state behind the session's getters, writable: a test sets up the account, lists and flags it
  // needs without the requests that would fill them.
  static auto& store(Session& s) { return s._store; }
  static auto& aiProviders(Session& s) { return s._aiProviders; }
  static auto& calls(Session& s) { return s._calls; }
  static auto& screenPrivacy(Session& s) { return s._screenPrivacy; }
  static auto& appUpdates(Session& s) { return s._appUpdates; }
  static auto& serverUrl(Session& s) { return s._serverUrl; }
  static auto& backend(Session& s) { return s._backend; }
  static auto& user(Session& s) { return s._user; }
  static auto& demo(Session& s) { return s._demo; }
  static auto& expired(Session& s) { return s._expired; }
  static auto& loading(Session& s) { return s._loading; }
  static auto& startupFailure(Session& s) { return s._startupFailure; }
  static auto& statusNotice(Session& s) { return s._statusNotice; }
  static auto& encryptionStatus(Session& s) { return s._encryptionStatus; }
  static auto& foreground(Session& s) { return s._foreground; }
  static auto& openChatId(Session& s) { return s._openChatId; }
  static auto& desktopLocked(Session& s) { return s._desktopLocked; }
  static auto& loginSessions(Session& s) { return s._loginSessions; }
  static auto& vaultWarning(Session& s) { return s._vaultWarning; }
  static auto& chats(Session& s) { return s._chats; }
  static auto& worldPosts(Session& s) { return s._worldPosts; }
  static auto& friendPosts(Session& s) { return s._friendPosts; }
  static auto& worldHasMore(Session& s) { return s._worldHasMore; }
  static auto& friendsHasMore(Session& s) { return s._friendsHasMore; }
  static auto& friends(Session& s) { return s._friends; }
  static auto& following(Session& s) { return s._following; }
  static auto& followers(Session& s) { return s._followers; }
  static auto& incomingRequests(Session& s) { return s._incomingRequests; }
  static auto& outgoingRequests(Session& s) { return s._outgoingRequests; }
  static auto& blockedUserIds(Session& s) { return s._blockedUserIds; }
  static auto& worldControl(Session& s) { return s._worldControl; }
  static auto& socialRevision(Session& s) { return s._socialRevision; }
  static auto& aiConversations(Session& s) { return s._aiConversations; }
  static auto& ownedAiAccounts(Session& s) { return s._ownedAiAccounts; }
  static auto& aiServerConfigured(Session& s) { return s._aiServerConfigured; }
  static auto& aiServerModel(Session& s) { return s._aiServerModel; }

  // Every event type the session has a handler of.
  static QStringList eventKinds() { return Session::_eventHandlers().keys(); }

  // ---- operations ----
  static void notify(Session& s) { s._notify(); }
  static void setAiConversations(Session& s, QList<QJsonObject> rows) { s._setAiConversations(std::move(rows)); }
  static void applyAiFrame(Session& s, const QJsonObject& frame, std::optional<QJsonObject>& result) {
    s._ai->applyFrame(frame, result);
  }
  static QList<QJsonObject> mergePosts(const QList<QJsonObject>& fresh, const QList<QJsonObject>& loaded) {
    return Session::_mergePosts(fresh, loaded);
  }
  static void acceptProfile(Session& s, QJsonObject profile) { s._acceptProfile(std::move(profile)); }
  static QCoro::Task<void> onEvent(Session& s, QJsonObject event) { return s._onEvent(std::move(event)); }
  static QCoro::Task<void> prepareEncryption(Session& s) { return s._prepareEncryption(); }
  static QCoro::Task<void> bindLoginDevice(Session& s) { return s._bindLoginDevice(); }
  static QCoro::Task<QJsonObject> deviceInfo(Session& s) { return s._deviceInfo(); }
  static QCoro::Task<QJsonObject> loadDeviceInfo(Session& s) { return s._loadDeviceInfo(); }
  static QCoro::Task<void> setDesktopLock(Session& s, bool locked) { return s._setDesktopLock(locked); }
  static QCoro::Task<void> expireSession(Session& s, std::shared_ptr<Backend> refused,
                                         std::optional<QString> refusedUserId) {
    return s._expireSession(std::move(refused), std::move(refusedUserId));
  }
};

}  // namespace veko

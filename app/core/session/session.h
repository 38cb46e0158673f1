#pragma once
// The one app-wide state and controller object: the current backend and account, every cached list
// the screens show, the services built for the account, and the timers and live stream that keep them
// current. Screens observe `changed()` and call its operations; they never write its fields.
//
// The class spans several files, one concern each: session.cpp (construction, guard, foreground,
// encryption bootstrap, disposal), session_restore.cpp (start-up restore and the account snapshot),
// session_routing.cpp (the request entry `api`), session_auth.cpp (sign-in, expiry, account-data
// clearing), session_accounts.cpp (saved logins), session_devices.cpp (login devices, desktop lock,
// profile), session_demo.cpp (the offline demo entry), session_events.cpp (the handlers of the live
// events), session_presence.cpp (presence, world control, social inbox), session_chats.cpp (chat cache
// and message sync), session_social.cpp (people and feeds), session_ai.cpp (AI conversations and sends).
// Three parts are classes of their own, owned by the session: SessionEvents (session_events.h: the
// live stream, its watchdog and backoff, the poll), AiChatState (ai_chat_state.h: the AI chat pane and
// its streamed reply) and MessageCache (message_cache.h).

#include "app/core/ai/ai_attachment.h"
#include "app/core/backend/api.h"
#include "app/core/base/byte_lru.h"
#include "app/core/base/serial_chain.h"
#include "app/core/session/account_vault.h"
#include "app/core/session/ai_chat_state.h"
#include "app/core/session/auth_challenge.h"
#include "app/core/session/message_cache.h"
#include "app/core/session/world_control.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#ifndef VEKO_DEFAULT_SERVER_URL
#define VEKO_DEFAULT_SERVER_URL "https://api.veko.example"
#endif

namespace veko {

class AiAccountRunner;
class AiProviderStore;
class AppUpdates;
class CallController;
class ChatCrypto;
class ChatStore;
class Clock;
class Preferences;
class Presence;
class PushService;
class RemoteBackend;
class ScreenPrivacy;
class SecureStore;
class SessionEvents;
class SharedCompletion;
class SocialInbox;

// Bytes done and bytes in all of a chat file transfer.
using ChatTransferProgress = std::function<void(qint64 done, qint64 total)>;

// What the session stands on; tests replace any of it.
struct SessionEnvironment {
  // Opens the preferences store; throws when it cannot be read. Default: Preferences::shared().
  std::function<std::shared_ptr<Preferences>()> preferences;
  // Tokens and saved logins. Must be set by the entry (the real store needs the data protector).
  std::shared_ptr<SecureStore> secureStore;
  // Drives every timer and time-out of the session and its backends. Default: the system clock.
  Clock* clock = nullptr;
  // Builds the chat encryption client of an account. Default: a ChatCrypto.
  std::function<std::shared_ptr<ChatCrypto>(QString userId, std::shared_ptr<RemoteBackend> backend,
                                            std::function<bool()> stillCurrent, std::shared_ptr<ChatStore> store)>
      chatCrypto;
  // The process-wide desktop flag: set once the desktop services are initialised.
  std::function<bool()> desktopServicesActive;
  QString defaultServerUrl = QStringLiteral(VEKO_DEFAULT_SERVER_URL);
  // Local notifications and the push scope. Default: a PushService that shows nothing.
  std::shared_ptr<PushService> push;
  // The update check with a backend, and forgetting it at an account change. Default: the session's
  // AppUpdates (which never asks the server once the desktop services run).
  std::function<void(std::shared_ptr<RemoteBackend>)> checkUpdates;
  std::function<void()> detachUpdates;
};

class Session : public QObject, public std::enable_shared_from_this<Session> {
  Q_OBJECT
 public:
  static inline const QString kStartupFailureText =
      QStringLiteral("暂时无法读取本机设置或登录信息，请重试。原有账号和消息已保留。");
  static inline const QString kOfflineText = QStringLiteral("暂时离线，已保存的消息仍可查看");
  static inline const QString kExpiredNoticeText = QStringLiteral("登录已过期，请重新验证账号；本机消息仍保留");
  static inline const QString kSignInFirstText = QStringLiteral("请先登录");
  static inline const QString kExpiredText = QStringLiteral("登录已过期，请重新验证账号");
  static inline const QString kRealAccountText = QStringLiteral("请先登录真实账号");
  static inline const QString kSessionTokenKey = QStringLiteral("veko_session");
  static inline const QString kServerUrlKey = QStringLiteral("veko_api_url");
  static inline const QString kDesktopLockKeyPrefix = QStringLiteral("veko_desktop_lock:");
  // The snapshot kind of the sealed copy of the lock state, in the account's chat scope.
  static inline const QString kDesktopLockKind = QStringLiteral("desktop-lock");
  // The cached account (profile and chat list) in the same scope, what an offline start shows.
  static inline const QString kAccountKind = QStringLiteral("account");
  // The lock state inside the cached account, so that the account never shows from the cache without
  // it. Its presence also tells that this account had the sealed copy of the lock state: a copy found
  // missing from then on was removed, and counts as locked.
  static inline const QString kAccountLockField = QStringLiteral("desktopLocked");

  Session(std::shared_ptr<ChatStore> store, SessionEnvironment environment = {});
  ~Session() override;

  // ---- services ----
  const std::shared_ptr<ChatStore>& store() const { return _store; }
  AiProviderStore* aiProviders() const { return _aiProviders; }    // owned by the session
  CallController* calls() const { return _calls; }                 // owned by the session
  ScreenPrivacy* screenPrivacy() const { return _screenPrivacy; }  // owned by the session
  AppUpdates* appUpdates() const { return _appUpdates; }           // owned by the session
  AiAccountRunner& aiRunner();
  // Built on first use, kept for the session's life.
  Presence& presence();
  SocialInbox& socialInbox();
  PushService& push();

  // ---- state read by screens and services (they observe `changed()`) ----
  const QString& serverUrl() const { return _serverUrl; }
  const std::shared_ptr<Backend>& backend() const { return _backend; }
  const std::optional<QJsonObject>& user() const { return _user; }
  bool demo() const { return _demo; }
  bool expired() const { return _expired; }
  bool loading() const { return _loading; }
  const std::optional<QString>& startupFailure() const { return _startupFailure; }
  const std::optional<QString>& statusNotice() const { return _statusNotice; }
  const QString& encryptionStatus() const { return _encryptionStatus; }
  bool foreground() const { return _foreground; }
  // The chat a conversation screen shows now; its sync marks messages read.
  const std::optional<QString>& openChatId() const { return _openChatId; }
  bool desktopLocked() const { return _desktopLocked; }
  const QList<QJsonObject>& loginSessions() const { return _loginSessions; }
  const std::optional<QString>& vaultWarning() const { return _vaultWarning; }
  const QList<QJsonObject>& chats() const { return _chats; }
  const QList<QJsonObject>& worldPosts() const { return _worldPosts; }
  const QList<QJsonObject>& friendPosts() const { return _friendPosts; }
  bool worldHasMore() const { return _worldHasMore; }
  bool friendsHasMore() const { return _friendsHasMore; }
  const QList<QJsonObject>& friends() const { return _friends; }
  const QList<QJsonObject>& following() const { return _following; }
  const QList<QJsonObject>& followers() const { return _followers; }
  const QList<QJsonObject>& incomingRequests() const { return _incomingRequests; }
  const QList<QJsonObject>& outgoingRequests() const { return _outgoingRequests; }
  const QSet<QString>& blockedUserIds() const { return _blockedUserIds; }
  const WorldControl& worldControl() const { return _worldControl; }
  int socialRevision() const { return _socialRevision; }
  const QList<QJsonObject>& aiConversations() const { return _aiConversations; }
  // The user's own AI accounts (rows with `aiAccountId`).
  const QList<QJsonObject>& ownedAiAccounts() const { return _ownedAiAccounts; }
  bool aiServerConfigured() const { return _aiServerConfigured; }
  const QString& aiServerModel() const { return _aiServerModel; }

  // ---- derived ----
  // The user's id when it is a text.
  std::optional<QString> userId() const;
  // The store scope of the signed-in real account; none in the demo or signed out.
  std::optional<QString> chatScope() const;
  bool disposed() const { return _disposed; }
  // The clock behind every timer of the session; screens that count time use it too.
  Clock& clock() const { return *_clock; }
  // The signed-in account's encryption client, made on first use; throws kRealAccountText in the demo
  // or signed out.
  std::shared_ptr<ChatCrypto> crypto() { return _crypto(); }

  // ---- operations ----
  // Start-up restore; never throws (failures land in startupFailure or statusNotice).
  QCoro::Task<void> restore();
  // Reloads the account snapshot, one load per backend at a time.
  QCoro::Task<void> refresh(bool fresh = true);
  // Called on every lifecycle change: true when the application becomes active.
  void setForeground(bool value);
  // The request entry of every screen (chat writes go through chat encryption on a real account).
  // Behind the desktop lock a read waits for the unlock and then goes out: nothing of the account is
  // fetched for a reader who is not there, and the screen neither fails nor misses its answer.
  QCoro::Task<QJsonObject> api(QString path, QString method = QStringLiteral("GET"),
                               QJsonValue data = QJsonValue(QJsonValue::Undefined));
  // A body-less write followed by a fresh refresh.
  QCoro::Task<void> mutate(QString path, QString method = QStringLiteral("POST"));
  // Forgets everything of the signed-in account that lives in memory (keeps user, backend, server URL
  // and everything persisted), voids every operation in flight for it and withdraws the desktop notices
  // it showed. `nextLocked` is the lock state of what is shown next: the flag never reads unlocked in
  // between, so a locked account signed in again is never shown open for a moment.
  void clearAccountData(bool nextLocked = false);
  // The sign-in screen's demo action: the offline demo backend, its own account, no poll, no stream.
  QCoro::Task<void> enterDemo();
  void dispose();

  // ---- live events and poll (session_events.cpp) ----
  void startPoll();
  void startRealtime();

  // ---- presence, world control, social inbox (session_presence.cpp) ----
  // False while hiding is pending; otherwise true unless the user's `presenceVisible` is false.
  bool presenceEnabled() const;
  QCoro::Task<void> setPresenceVisibility(bool visible);

  // ---- sign-in, saved accounts, lock, login devices, profile ----
  // session_auth.cpp: server choice, codes, sign-in, password, module binding, sign-out, expiry.
  static inline const QString kStateChangedText = QStringLiteral("登录状态已改变，请重新操作");
  // What a message read asked for behind the desktop lock answers; the lock screen's own title.
  static inline const QString kLockedText = QStringLiteral("此电脑上的 VEKO 已锁定");
  // A sign-in reply naming another account than the one it must be for.
  static inline const QString kOtherAccountText = QStringLiteral("已保存登录与账号不一致，请重新登录");
  static inline const QString kInvalidServerText = QStringLiteral("请输入完整服务地址，例如 https://192.168.1.10:8443");
  static inline const QString kLoginDeviceIdKey = QStringLiteral("veko_login_device_id");
  // Sets the server of later sign-ins (https only); a signed-in account stays signed in.
  void configure(const QString& address);
  QCoro::Task<AuthChallenge> requestAuthCode(QString email, AuthCodePurpose purpose);
  // A challenge when the server wants the address verified first; none when signed in already.
  QCoro::Task<std::optional<AuthChallenge>> registerAccount(QString email, QString password, QString name);
  QCoro::Task<void> verifyEmail(AuthChallenge challenge, QString code);
  QCoro::Task<void> resetPassword(AuthChallenge challenge, QString code, QString password);
  // With `sameAccount`, a reply for any other account is refused and nothing of it is kept.
  QCoro::Task<void> login(QString email, QString password, std::optional<QString> sameAccount = std::nullopt);
  QCoro::Task<AuthChallenge> requestPasswordChange();
  QCoro::Task<void> changePassword(AuthChallenge challenge, QString code, QString password);
  QCoro::Task<void> bindModule(QString code, QString key);
  QCoro::Task<void> logout();
  // session_accounts.cpp: saved logins.
  AccountVault& accounts();
  QCoro::Task<void> loadSavedAccounts();
  QCoro::Task<void> switchSavedAccount(SavedAccount account);
  QCoro::Task<void> removeSavedAccount(SavedAccount account);
  // session_devices.cpp: login devices, desktop lock, profile.
  QCoro::Task<void> unlockDesktop(QString password);
  // Another Windows computer of the account is signed in.
  bool windowsLoggedIn() const;
  QCoro::Task<void> refreshAccountProfile();
  QCoro::Task<void> refreshProfile();
  // PATCH /me with profile fields; accepts the returned user.
  QCoro::Task<void> updateProfile(QJsonObject fields);
  QCoro::Task<void> updateAccountNumber(QString accountNumber);
  // The first account penalty still running, or none.
  std::optional<QJsonObject> accountRestriction() const;
  QCoro::Task<void> refreshLoginDevices();

  // ---- chat cache, message sync, social lists (session_chats.cpp, session_social.cpp) ----
  // Reloads the chat list; never fails (a failure in the foreground becomes `statusNotice`).
  QCoro::Task<void> refreshChats();
  // Brings the chat's cache up to date with the server (one sync per backend and chat at a time) and
  // returns the chat's whole cached list; an empty list when the account changed meanwhile.
  QCoro::Task<QList<QJsonObject>> syncMessages(QString chatId);
  // Merges into the cache and the local store; false only when the store write failed.
  QCoro::Task<bool> rememberMessages(QString chatId, QList<QJsonObject> messages);
  // Merges into the chat's cached list (readable copies are never replaced by unreadable ones).
  void mergeMessages(const QString& chatId, const QList<QJsonObject>& messages, bool replaceExisting = true);
  // What the local store knows, oldest first: the newest page merged into the cache, or up to 40
  // stored messages older than `before` (not merged).
  QCoro::Task<QList<QJsonObject>> cachedMessages(QString chatId, std::optional<QString> before = std::nullopt);
  QCoro::Task<bool> hasOlderMessages(QString chatId, QList<QJsonObject> shown);
  // The chat's list in memory, or none. The session replaces a list rather than editing it, so an
  // unchanged list still shares its data with the copy a screen took before (see sameList).
  std::optional<QList<QJsonObject>> messagesOf(const QString& chatId) const { return _messageCache.find(chatId); }
  static bool sameList(const QList<QJsonObject>& a, const QList<QJsonObject>& b) {
    return a.size() == b.size() && a.constData() == b.constData();
  }
  QCoro::Task<void> noteHistoryBoundary(QString chatId, bool hasOlder);
  // A conversation screen shows the chat now (its syncs mark messages read), or no longer does; leaving
  // a chat that is not the open one changes nothing.
  void setOpenChat(const QString& chatId) { _openChatId = chatId; }
  void leaveChat(const QString& chatId) {
    if (_openChatId == chatId) _openChatId.reset();
  }
  // The chat list: server chats and the AI conversations listed among private chats, newest first.
  QList<QJsonObject> messageChats() const;
  // The same rows, and for each whether it is one of the account's own AI conversations rather than a chat
  // the server lists: a server chat can carry any id, that of an AI row included.
  QList<QJsonObject> messageChats(QList<bool>* own) const;
  QList<QJsonObject> invitablePeople() const { return _friends; }
  // One shared load per image id; a failed load is forgotten. Loaded pictures are kept by recent use
  // under a budget of bytes (kImageBudget). An encrypted picture ("e2ee:" id) opens only for the chat
  // whose message shows it.
  static constexpr qint64 kImageBudget = 48 * 1024 * 1024;
  QCoro::Task<QByteArray> image(QString imageId, QString chatId = QString());
  // A picture only the account may see (a report's screenshots), read at `path` with its token; not kept.
  // Behind the desktop lock it waits as every picture does; it fails once the account changed.
  QCoro::Task<QByteArray> protectedImage(QString path);
  QCoro::Task<QString> uploadChatImage(QString chatId, QByteArray bytes);
  QCoro::Task<QJsonObject> uploadChatFile(QString chatId, QJsonObject file, ChatTransferProgress progress);
  QCoro::Task<void> saveChatFile(QJsonObject file, QString target, ChatTransferProgress progress);
  QCoro::Task<QJsonObject> resumeChatUpload(QString chatId);
  // The chat's pending upload or unsent message on this device, or none; never fails.
  QCoro::Task<std::optional<QJsonObject>> restoredChatDraft(QString chatId);

  QCoro::Task<void> setFollowing(QString targetId, bool follow, std::optional<QString> message = std::nullopt);
  QCoro::Task<void> setBlocked(QString targetId, bool blocked);
  // Appends the next page of older posts to a feed; true when at least one post was appended.
  QCoro::Task<bool> loadMorePosts(bool friendsFeed);
  // Puts a post the server returned in place of the copies of both feeds; emits `changed()` when either
  // held it.
  void replacePost(const QJsonObject& post);
  // Takes a deleted post off both feeds; emits `changed()` when either held it.
  void removePost(const QString& postId);
  bool follows(const QString& id) const;
  bool isFriend(const QString& id) const;
  bool followedBy(const QString& id) const;
  QCoro::Task<void> loadSnapshot(std::shared_ptr<Backend> from, QString forUserId);

  // ---- AI chat (session_ai.cpp) ----
  // Sends one message to the selected AI conversation (or a new one while drafting) and returns the
  // final result; the answer streams into `aiChat().reasoning` and `aiChat().body` meanwhile.
  QCoro::Task<QJsonObject> sendAi(QString body, QList<AiAttachment> attachments = {});
  void stopAi();
  QCoro::Task<void> selectAiConversation(QString id);
  QCoro::Task<void> newAiConversation();
  QCoro::Task<void> refreshAiConversations();
  // Takes the conversation off the private chat list.
  QCoro::Task<void> setAiPrivateChat(QString id);
  QCoro::Task<AiAttachment> uploadAiAttachment(QString name, QByteArray bytes,
                                               std::optional<QString> conversationId = std::nullopt);
  QString activeAiModel() const;
  bool aiConfigured() const;
  QString aiAvatarScope() const;
  // The selected AI conversation, its messages and the streamed reply of the running send.
  const AiChatState& aiChat() const { return *_ai; }
  // Whether a streamed reply runs now (it can be stopped).
  bool aiStreaming() const { return _ai->streaming(); }
  static constexpr int kAiRepaintMs = AiChatState::kRepaintMs;
  static constexpr qsizetype kAiTextLimit = AiChatState::kTextLimit;
  static constexpr qsizetype kAiAttachmentLimit = 5242880;

  // ---- for the session's helpers in other files (post writes) ----
  // The values an asynchronous operation depends on, captured before its first await.
  struct Guard {
    std::shared_ptr<Backend> backend;
    std::optional<QString> userId;
    int generation = 0;
  };
  Guard capture() const { return {_backend, userId(), _generation}; }
  // True while the session is not disposed and all captured values still hold.
  bool current(const Guard& guard) const {
    return !_disposed && _backend == guard.backend && userId() == guard.userId && _generation == guard.generation;
  }
  // A local write changed the feeds or the people lists: a reload that read them before must not put
  // the old rows back. Called before the write's request and again once it answered.
  void invalidateSnapshot() { ++_snapshotRevision; }
  // Emits `changed()` unless the session is disposed.
  void notifyChanged() { _notify(); }
  // The reply of a read that runs beside others; its failure lands in `failure` (the first one wins) and
  // the reply is then empty.
  static QCoro::Task<QJsonObject> settled(QCoro::Task<QJsonObject> read, std::exception_ptr& failure);

 signals:
  void changed();
  // A report id per "report-update" event; none on every "ready" event (reload all reports).
  void reportUpdates(const std::optional<QString>& reportId);

 private:
  // Tests reach the internals through this one door (tests/support/session_probe.h).
  friend struct SessionProbe;
  // The live stream and the poll, cut out of the session but acting on it.
  friend class SessionEvents;

  // ---- the events of the live stream (session_events.cpp) ----
  // Applies one live event; its failure is the caller's to ignore.
  QCoro::Task<void> _onEvent(QJsonObject event);
  // While the desktop is locked: a message says only that something arrived, and nothing else of the
  // account reaches the window until the lock lifts and `_catchUpAfterLock` reloads it.
  QCoro::Task<void> _onEventWhileLocked(QString type, QJsonObject event);
  void _catchUpAfterLock();
  // The profile read again at the unlock; presence stays away until it has landed.
  QCoro::Task<void> _catchUpProfile();
  // True behind the desktop lock, marking that the unlock has something to read again: every reader of
  // the account's content asks it first, whatever path called it.
  bool _heldBehindLock();
  // One handler per event type. `accepts` (when set) checks the field the handler needs; an event
  // without it is handled as an unknown social event.
  struct EventHandler {
    bool (*accepts)(const QJsonObject& event) = nullptr;
    QCoro::Task<void> (Session::*handle)(QJsonObject event) = nullptr;
  };
  static const QHash<QString, EventHandler>& _eventHandlers();
  QCoro::Task<void> _onAiUpdate(QJsonObject event);
  QCoro::Task<void> _onLoginDevicesUpdate(QJsonObject event);
  QCoro::Task<void> _onReady(QJsonObject event);
  QCoro::Task<void> _onWorldControl(QJsonObject event);
  QCoro::Task<void> _onReportUpdate(QJsonObject event);
  QCoro::Task<void> _onModerationUpdate(QJsonObject event);
  QCoro::Task<void> _onPresenceSettings(QJsonObject event);
  QCoro::Task<void> _onPresence(QJsonObject event);
  QCoro::Task<void> _onChatUpdate(QJsonObject event);
  QCoro::Task<void> _onSocialNotification(QJsonObject event);
  QCoro::Task<void> _onMessageEvent(QJsonObject event);
  QCoro::Task<void> _onFollowChange(QJsonObject event);
  // Social events of every other type: at most one refresh per burst.
  QCoro::Task<void> _onSocialEvent(QString type);

  // ---- presence, world control (session_presence.cpp) ----
  // Takes a newer world control (true) and drops what the old one let through.
  bool _acceptWorldControl(const QJsonValue& value);
  // Binds presence: no backend in the demo, else `backend`; active only in the foreground.
  void _bindPresence();

  // ---- sign-in, login devices (session_auth.cpp, session_devices.cpp) ----
  // The one place where a bearer token becomes the session's; runs on the authentication chain. A
  // reply must name `sameAccount` when given (the signed-in account for a password change, the locked
  // one for the lock screen's sign-in) and the saved login's account for a switch; one naming another
  // account is refused before anything of it is kept.
  QCoro::Task<void> _acceptAuthentication(std::shared_ptr<RemoteBackend> accepted, QJsonObject reply, int generation,
                                          std::optional<SavedAccount> savedAccount = std::nullopt,
                                          std::optional<QString> sameAccount = std::nullopt);
  // {clientId, platform, deviceSlot} of this installation; cached once loaded.
  QCoro::Task<QJsonObject> _deviceInfo();
  QCoro::Task<QJsonObject> _loadDeviceInfo();
  // Registers this computer as a login device once per backend; never fails.
  QCoro::Task<void> _bindLoginDevice();
  Preferences& _prefs();
  // POST /auth/logout on `on`, waiting at most 5 s; every failure is ignored.
  QCoro::Task<void> _revoke(std::shared_ptr<Backend> on);
  // Closes an account's backend once the hang-up of its cut-off call went out on it.
  QCoro::Task<void> _closeAfterHangUp(std::shared_ptr<RemoteBackend> previous);

  // ---- chats and feeds (session_chats.cpp, session_social.cpp) ----
  // Syncs `openChatId`; swallows failures.
  QCoro::Task<void> _syncOpenChat();
  // Forgets every shared image load.
  void _clearImages();
  // A feed's fresh first page in front of the older loaded posts that lie beyond it.
  static QList<QJsonObject> _mergePosts(const QList<QJsonObject>& fresh, const QList<QJsonObject>& loaded);
  // The notice of a failed reload: expiry when the session expired or the server answered 401.
  QString _failureNotice(std::exception_ptr failure) const;
  QCoro::Task<QList<QJsonObject>> _syncMessages(std::shared_ptr<Backend> from, std::optional<QString> scope,
                                                QString chatId);

  // ---- AI chat (session_ai.cpp) ----
  // The provider store's listener.
  void _aiChanged();
  // Sets `aiConversations` and the owned AI accounts derived from it.
  void _setAiConversations(QList<QJsonObject> rows);
  QCoro::Task<void> _refreshAiConversations(int retriesLeft);

  // ---- internals shared by the session's files ----
  std::shared_ptr<ChatCrypto> _crypto();
  QCoro::Task<void> _prepareEncryption();
  QCoro::Task<void> _expireSession(std::shared_ptr<Backend> refused, std::optional<QString> refusedUserId);
  QCoro::Task<void> _setDesktopLock(bool locked);
  // The lock state of an account as stored: the sealed copy, the one inside the cached account and the
  // preference line; any of them saying locked locks, and a copy that cannot be read or is missing where
  // it should be locks too. Preferences from before the sealed copy existed are carried over. The first
  // form reads the cached account itself; the second takes the one the caller is about to show.
  QCoro::Task<bool> _storedDesktopLock(QString scope);
  QCoro::Task<bool> _storedDesktopLock(QString scope, std::optional<QJsonObject> account);
  QCoro::Task<void> _sealDesktopLock(QString scope, bool locked);
  void _acceptProfile(QJsonObject profile);
  // The profile of a reply's `user`, when it is an object of account `expectedId` (of any account with
  // an id when none is signed in yet); otherwise a status-0 failure that leaves `user` as it was.
  static QJsonObject _profileOf(const QJsonObject& reply, const std::optional<QString>& expectedId);
  QCoro::Task<void> _saveActiveAccount(QString token);
  QCoro::Task<void> _saveChatSnapshot();
  // Runs authentication changes one at a time.
  template <typename Op>
  auto _serializeAuth(Op op) -> decltype(op()) {
    return _authChain.run(std::move(op));
  }
  // Runs a local store write and swallows its failure.
  static QCoro::Task<void> _cacheSafely(QCoro::Task<void> write);
  void _notify();
  QCoro::Task<QJsonObject> _route(QString path, QString method, QJsonValue data, Guard captured);
  // The one entry of every request: a screen's (`api`) and the session's own reads (`_ownRead`). Behind
  // the desktop lock a screen's read waits for the unlock, and the session's own are refused unless
  // they are the lock's own; neither reaches the server.
  QCoro::Task<QJsonObject> _request(QString path, QString method, QJsonValue data, bool forScreen);
  QCoro::Task<QJsonObject> _ownRead(QString path);
  // Sends one request and applies what a 423 or a refused token says about this computer and session.
  QCoro::Task<QJsonObject> _send(QString path, QString method, QJsonValue data, Guard captured);
  // Completes once the lock has lifted; throws kStateChangedText when the account or session changed.
  QCoro::Task<void> _untilUnlocked(Guard captured);
  // Reads a picture once the lock lifted and again while a lock came down meanwhile.
  QCoro::Task<QByteArray> _pictureBehindLock(Guard guard, std::function<QCoro::Task<QByteArray>()> read);
  // Lets every read waiting for the unlock look again (at every change of the session).
  void _wakeLockWaiters();
  QCoro::Task<void> _restoreAccount(int generation);

  // ---- the state behind the getters ----
  std::shared_ptr<ChatStore> _store;
  AiProviderStore* _aiProviders = nullptr;
  CallController* _calls = nullptr;
  ScreenPrivacy* _screenPrivacy = nullptr;
  AppUpdates* _appUpdates = nullptr;
  QString _serverUrl;
  std::shared_ptr<Backend> _backend;
  std::optional<QJsonObject> _user;
  bool _demo = false;
  bool _expired = false;
  bool _loading = true;
  std::optional<QString> _startupFailure;
  std::optional<QString> _statusNotice;
  QString _encryptionStatus = QStringLiteral("正在准备加密设备");
  bool _foreground = true;
  std::optional<QString> _openChatId;
  bool _desktopLocked = false;
  // How often the lock came down: a screen's read sent before it and answered after it is asked again.
  int _locksComeDown = 0;
  std::shared_ptr<SharedCompletion> _lockWaiters;
  QList<QJsonObject> _loginSessions;
  std::optional<QString> _vaultWarning;
  QList<QJsonObject> _chats;
  QList<QJsonObject> _worldPosts;
  QList<QJsonObject> _friendPosts;
  bool _worldHasMore = false;
  bool _friendsHasMore = false;
  QList<QJsonObject> _friends, _following, _followers, _incomingRequests, _outgoingRequests;
  QSet<QString> _blockedUserIds;
  WorldControl _worldControl;
  int _socialRevision = 0;
  QList<QJsonObject> _aiConversations;
  QList<QJsonObject> _ownedAiAccounts;
  bool _aiServerConfigured = false;
  QString _aiServerModel;

  std::unique_ptr<AccountVault> _accounts;
  std::optional<QJsonObject> _deviceInfoValue;
  std::shared_ptr<SharedCompletion> _deviceInfoLoad;
  bool _appActive = false;
  int _generation = 0;
  SerialChain _authChain;
  // Sealed lock writes land in the order they were made, so an older state never overwrites a newer.
  SerialChain _lockSeals;
  std::shared_ptr<Backend> _loginDeviceBackend;
  int _loginDevicesRevision = 0;
  int _loginDevicesApplied = 0;  // the newest refresh whose reply was taken in
  std::shared_ptr<SecureStore> _secureStore;
  std::shared_ptr<Preferences> _preferences;
  bool _disposed = false;
  MessageCache _messageCache;
  struct ImageLoad {
    std::shared_ptr<SharedCompletion> completion;
    QByteArray bytes;
  };
  // Loads under way; what they loaded moves to _imageBytes.
  QHash<QString, std::shared_ptr<ImageLoad>> _images;
  ByteLru _imageBytes{kImageBudget};
  bool _loadingMorePosts = false;
  struct SnapshotLoad {
    std::weak_ptr<Backend> backend;
    std::shared_ptr<SharedCompletion> completion;
  };
  QList<SnapshotLoad> _snapshotLoads;
  QSet<QString> _followPending;
  int _snapshotRevision = 0;
  int _profileRevision = 0;
  bool _presenceHidePending = false;
  bool _presenceChanging = false;
  int _aiRevision = 0, _aiConversationsRevision = 0;
  std::unique_ptr<AiChatState> _ai;
  std::unique_ptr<SessionEvents> _events;
  QDateTime _lastSocialEvent = QDateTime::fromMSecsSinceEpoch(0);
  // Events of the account were left aside while the desktop was locked.
  bool _heldByLock = false;
  // Set from the unlock until the profile it reads again has landed: until then a presence setting
  // changed elsewhere under the lock is not known here, so nothing reports this computer present.
  bool _presenceAwaitsProfile = false;
  int _profileCatchUps = 0;
  std::shared_ptr<ChatCrypto> _chatCrypto;
  std::unique_ptr<AiAccountRunner> _aiRunner;
  std::unique_ptr<Presence> _presence;
  SocialInbox* _socialInbox = nullptr;  // a child of the session
  SessionEnvironment _env;
  Clock* _clock = nullptr;
};

}  // namespace veko

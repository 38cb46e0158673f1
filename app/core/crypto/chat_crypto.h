#pragma once
// The chat encryption client of one signed-in account: this installation's encryption device. It owns the
// device identity, its enrolment with the server, the pinned directory of other devices and everything
// of chat encryption that must outlive a restart, all in one state record kept sealed in the ChatStore.
// Every public operation runs in the client's one-at-a-time chain; a failed operation puts the stored
// state back before its failure reaches the caller, so memory never keeps half-applied changes.
//
// The object is split by concern like Session: chat_crypto.cpp (chain, state, commit),
// chat_crypto_binding.cpp (identity, enrolment, key packages, device check), chat_crypto_envelopes.cpp
// (signed texts, signing, verifying, server calls), chat_crypto_directory.cpp (who is trusted) and
// chat_crypto_devices.cpp (listing, approving and revoking devices), chat_crypto_sync.cpp (the sync log and
// what the device still owes the server), chat_crypto_apply.cpp (one log event), chat_crypto_groups.cpp
// (bringing a chat's group to its verified devices), chat_crypto_send.cpp (messages) and
// chat_crypto_readable.cpp (replies made readable, read markers), chat_crypto_controls.cpp (admin controls and
// settings), chat_crypto_signals.cpp (call signals) and chat_crypto_safety.cpp (safety code, re-keying).

#include "app/core/backend/api.h"
#include "app/core/base/serial_chain.h"
#include "app/core/crypto/device_ref.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace veko {

class ChatStore;
class Clock;
class NativeMlsEngine;
class PrivateAttachments;

// The texts a device signs. Every part goes in as text; parts are separated by NUL so that no part can
// run into the next. Peers check these bytes exactly: they must never change.
QString signedPacketPayload(const QString& kind, const QString& target, const QString& deviceId, const QString& packet);
QString deviceCertificatePayload(const QString& userId, const QString& deviceId, const QString& publicKey,
                                 const QString& nonce, const QString& issuer);
// The recovery backup's history merge, per chat: the old order kept, the device's copy wins, and a copy
// marked undecrypted never replaces one that is not.
QJsonObject mergeBackupMessages(const QJsonObject& old, const QJsonObject& fresh);

class ChatCrypto : public std::enable_shared_from_this<ChatCrypto> {
 public:
  static inline const QString kPreparingText = QStringLiteral("正在准备加密设备");
  static inline const QString kReadyText = QStringLiteral("加密设备已就绪");
  static inline const QString kAwaitingApprovalText =
      QStringLiteral("请用可信设备或 VEKO 管理系统批准此设备，或恢复聊天身份");
  static inline const QString kAccountChangedText = QStringLiteral("账号已改变，加密操作已停止");
  static inline const QString kEarlierIdentityText =
      QStringLiteral("检测到这台设备的原身份，请先恢复原记录，或在加密设备页明确申请新的聊天身份");
  static inline const QString kAccountKeyMismatchText = QStringLiteral("账号加密身份不匹配，原有聊天已保留");
  static inline const QString kDeviceNotApprovedText = QStringLiteral("当前加密设备已撤销或待批准");
  static inline const QString kRevokeSelfText = QStringLiteral("请在另一台可信设备上撤销当前设备");

  // Directory refusals.
  static inline const QString kOwnIdentityReplacedText = QStringLiteral("当前账号的加密身份被替换，消息未发送");
  static inline const QString kPeerIdentityChangedText = QStringLiteral("对方加密身份已改变，请先核验安全码");
  static inline const QString kRevocationProofMissingText = QStringLiteral("设备撤销缺少签名证明");
  static inline const QString kRevocationSignatureText = QStringLiteral("设备撤销签名无效");
  static inline const QString kRevokedRelistedText = QStringLiteral("服务器重新列出了已撤销设备，消息未发送");
  static inline const QString kDeviceVerificationText = QStringLiteral("设备身份验证未通过");
  static inline const QString kManagementMismatchText = QStringLiteral("管理系统的设备凭据与账号不匹配");
  static inline const QString kChainIncompleteText = QStringLiteral("设备批准链不完整");
  static inline const QString kReapprovalText = QStringLiteral("此设备需要由当前可信设备重新批准");
  static inline const QString kApprovalSignatureText = QStringLiteral("设备批准签名无效");
  static inline const QString kDeviceKeyChangedText = QStringLiteral("设备公钥发生变化，请先核验");
  static inline const QString kNotVerifiedText = QStringLiteral("加密设备尚未验证");
  // A device this account once saw revoked is never trusted again, whatever a later listing says.
  static inline const QString kRevokedDeviceText = QStringLiteral("加密设备已撤销，不再受信任");

  // The public half of the key with which the management system signs device certificates.
  static inline const QString kManagementKey = QStringLiteral("qc5APBzFuYzJdeQgGkxs0jgpsxywgghxG4UC/kiuB0o=");

  static constexpr int kVerifiedCacheLimit = 60000;
  static constexpr int kKeyPackageBatch = 10;
  // Fewer than this many unclaimed packages on the server at enrolment: upload a batch.
  static constexpr int kEnrolmentPackageFloor = 10;
  // Fewer than this many at a device check: upload a batch.
  static constexpr int kCheckPackageFloor = 5;
  static constexpr qint64 kDeviceCheckIntervalMs = 60000;
  static constexpr int kSyncPageLimit = 100;
  static constexpr int kClaimChunk = 100;
  static constexpr int kMaxGroupDevices = 20000;
  // An admin re-keys the group after this many own messages in one epoch.
  static constexpr int kRekeyAfterMessages = 100;
  static constexpr int kAcknowledgedLimit = 1000;
  // A log event whose signature checked out but that fails to apply this many syncs in a row is set aside,
  // so that one bad event cannot hold up every other chat of the device.
  static constexpr int kQuarantineTries = 3;
  static constexpr int kQuarantineLimit = 1000;
  // Controls of chats without a group, kept for a welcome that may follow, on the whole device: by count
  // and by the size of their texts (nothing of them is checked before they are kept).
  static constexpr int kEarlyControlsTotal = 1000;
  static constexpr qint64 kEarlyControlsBytes = 1024 * 1024;
  // Events of one chat kept waiting behind its failing event; later ones are fetched from the log again
  // once these have passed.
  static constexpr int kHeldEventsLimit = 1000;

  // Sync and apply refusals.
  static inline const QString kClientIdMismatchText = QStringLiteral("加密消息编号验证失败");
  static inline const QString kSyncSignatureText = QStringLiteral("加密同步签名无效，原有记录已保留");
  static inline const QString kBeforeRoomInviteText = QStringLiteral("建群前邀请的群主签名不匹配");
  static inline const QString kControlPolicyMissingText = QStringLiteral("群管理认证状态不完整");
  static inline const QString kControlVersionText = QStringLiteral("群管理事件版本不连续");
  static inline const QString kCommitPolicyText = QStringLiteral("群权限变更缺少可信设备签名");
  static inline const QString kWelcomeSenderText = QStringLiteral("加密邀请签名设备与协议发送者不一致");
  // A welcome into a new group must come from a device of the group's owner or of an admin.
  static inline const QString kWelcomeNotAdminText = QStringLiteral("加密邀请不是由群主或管理员的设备发出");
  static inline const QString kCommitSenderText = QStringLiteral("加密成员变更的发送设备不一致");
  // Only the owner or an admin may change or re-key a group's keys.
  static inline const QString kCommitNotAdminText = QStringLiteral("加密群更新不是由群主或管理员的设备发出");
  // A message from an account that holds no role in the group's verified policy.
  static inline const QString kSenderNotMemberText = QStringLiteral("加密消息的发送者已不是群成员");
  static inline const QString kEpochMismatchText = QStringLiteral("加密会话版本不一致");
  static inline const QString kMessageRowMissingText = QStringLiteral("加密消息信息不完整");
  static inline const QString kMessageRowMismatchText = QStringLiteral("加密消息的会话或发送者信息不一致");
  static inline const QString kMessageSenderText = QStringLiteral("发送设备身份不一致");
  static inline const QString kMessageContentText = QStringLiteral("加密消息内容验证失败");
  static inline const QString kRetryCiphertextText = QStringLiteral("重试密文与已发送消息不一致");
  static inline const QString kReceiptIdentityText = QStringLiteral("发送回执的身份或会话验证失败");
  static inline const QString kPendingReceiptText = QStringLiteral("待发送消息回执验证失败，原内容已保留");
  // Group preparation and send refusals.
  static inline const QString kDirectoryNotReadyText =
      QStringLiteral("请等待所有成员更新并连接 VEKO，消息未改为明文发送");
  static inline const QString kTooManyDevicesText =
      QStringLiteral("本群最多20000个活跃加密设备，请先撤销不再使用的设备");
  static inline const QString kMembersUnconfirmedText =
      QStringLiteral("加密成员与已确认的会话成员不一致，请先核验成员");
  static inline const QString kPolicyUnverifiedText = QStringLiteral("群权限变化尚未通过可信设备验证");
  static inline const QString kMembersChangedText = QStringLiteral("群成员变化需要通过加密群管理确认");
  static inline const QString kAdminMustUpdateText = QStringLiteral("请由群主或管理员更新加密设备");
  static inline const QString kNoInviteYetText = QStringLiteral("此设备尚未收到加密邀请，请等待可信设备加入");
  static inline const QString kPackagesIncompleteText = QStringLiteral("群设备密钥包不完整");
  static inline const QString kImageUnavailableText = QStringLiteral("图片加密信息不可用，请重新选择");
  static inline const QString kFileUnavailableText = QStringLiteral("文件加密信息不可用，请重新选择");
  static inline const QString kDuplicateContentText = QStringLiteral("重复消息内容不一致");
  static inline const QString kSessionUpdatedText = QStringLiteral("加密会话已更新，内容已保留，请再次发送");
  static inline const QString kReceiptMismatchText = QStringLiteral("服务器消息回执不一致，重试记录已保留");
  static inline const QString kNoHistoryText = QStringLiteral("此设备没有这段加密历史，请从可信设备恢复");
  // The device's group is behind the epoch the server's directory gives: a group change passed it by.
  static inline const QString kGroupBehindText =
      QStringLiteral("此设备错过了加密群的更新，消息未发送，请从可信设备恢复");
  // A signed group change the engine cannot take on this device.
  static inline const QString kCommitUnreadableText = QStringLiteral("加密成员变更无法在此设备应用，原有记录已保留");
  // Call signal and safety code refusals.
  static inline const QString kSignalUnsealedText = QStringLiteral("对方通话信令未加密，请双方更新后重试");
  static inline const QString kSignalDeviceText = QStringLiteral("通话设备身份验证失败");
  static inline const QString kSignalBindingText = QStringLiteral("通话信令绑定验证失败");
  static inline const QString kSafetyCodeWaitText = QStringLiteral("请等待双方建立加密身份");
  // Opened call signals remembered against replays.
  static constexpr int kReceivedSignalsLimit = 2000;
  // ... and by size: a payload larger than a call's signal can be (the call media refuses descriptions
  // beyond 64 KiB) is not kept, and the oldest go once all together pass the budget.
  static constexpr int kRememberedSignalBytes = 64 * 1024 + 1024;
  static constexpr int kReceivedSignalsBytes = 512 * 1024;
  // The body of a message whose log event was set aside because it could not be applied.
  static inline const QString kUndecryptableText = QStringLiteral("这条加密消息无法解密，已跳过");

  // Enrolment label: the platform this installation runs on.
  static inline const QString kEnrolmentLabel = QStringLiteral("Linux");

  // Does no input or output. The client stops work for the account once `stillCurrent` answers false.
  // `clock` (default: the system clock) times the device check.
  ChatCrypto(QString accountId, std::shared_ptr<RemoteBackend> backend, std::function<bool()> stillCurrent,
             std::shared_ptr<ChatStore> store, std::shared_ptr<NativeMlsEngine> engine = nullptr,
             Clock* clock = nullptr);
  virtual ~ChatCrypto();
  ChatCrypto(const ChatCrypto&) = delete;
  ChatCrypto& operator=(const ChatCrypto&) = delete;

  // Describes this device's encryption state; the session shows it as its encryption status.
  QString statusText() const { return _status; }
  bool isClosed() const { return _closed; }
  // Enrolled and approved.
  bool ready() const { return _ready; }
  const QString& accountId() const { return _accountId; }
  // This device's id, or none while no state is loaded.
  std::optional<QString> deviceId() const;

  // 16 random bytes from the system's secure source as 32 lowercase hex characters.
  static QString newId();
  // What two people compare before a device is approved: the first 24 hex characters of the SHA-256 of
  // the device's certificate text with the issuer "approval-code". Needs the entry's id, publicKey, nonce.
  static QString approvalCode(const QString& accountId, const QJsonObject& device);

  // Deployments whose management system signs with another key set it here before the first operation.
  void setManagementKey(QString publicKey) { _managementKey = std::move(publicKey); }
  // Whether an account is one of this user's own AI accounts: the only accounts an invite made before a
  // chat's group exists may bring in, as this client makes such invites. Unset: not checked.
  void setOwnedAiAccounts(std::function<bool(const QString&)> owns) { _ownsAiAccount = std::move(owns); }

  // Loads or creates the device identity, enrols it and tops up key packages. Fails with ApiException
  // (404 when the server offers no end-to-end encryption).
  virtual QCoro::Task<void> bind();
  // Refuses every later operation and drops in-memory state. Cannot fail.
  virtual void close();

  // The account's devices as the server lists them, with this device's `deviceId`, `statusText` and
  // `backupUpdatedAt` added. Works while this device still awaits approval.
  virtual QCoro::Task<QJsonObject> devices();
  // Certifies another device of this account (entry with id, publicKey and nonce texts).
  virtual QCoro::Task<void> approveDevice(QJsonObject device);
  // Revokes another device of this account and remembers it as revoked for good.
  virtual QCoro::Task<void> revokeDevice(QString deviceId);
  // Creates and enrols a new identity although the server names an earlier one of this installation;
  // with a stored state it is an ordinary bind.
  virtual QCoro::Task<void> requestReplacement();

  // One signed group administration control ("invite", "remove", "role", "silence", "owner",
  // "permissions"); `ownedAiInvite` marks an invite of the user's own AI accounts.
  virtual QCoro::Task<QJsonObject> control(QString chatId, QString action, QJsonObject data,
                                           bool ownedAiInvite = false);
  // Chat settings, sent as the "permissions" control.
  virtual QCoro::Task<QJsonObject> settings(QString chatId, QJsonObject data);
  // Brings the device up to date with its sync log and retries what it still owes the server; does
  // nothing else while the device awaits approval.
  virtual QCoro::Task<void> sync();
  // Encrypts and posts one message; idempotent by the body's clientId. Returns {message}.
  virtual QCoro::Task<QJsonObject> send(QString chatId, QJsonObject message);
  // A copy of `reply` whose encrypted rows carry locally decrypted content (marked decrypted true).
  virtual QCoro::Task<QJsonObject> readable(QJsonObject reply);
  // Store reads a walk over a list someone else makes (a reply's rows and chats, an archive's messages) takes
  // in a slice before the window takes its turn, and how many such reads were made (for measuring, not for
  // behaviour).
  static constexpr int kReadsPerTurn = 32;
  qint64 listReads() const { return _listReads; }
  // Sends a signed read marker when the device is ready; otherwise does nothing.
  virtual QCoro::Task<void> markRead(QString chatId, QString messageId);
  // Seals and opens the signalling of a call inside the direct chat's group.
  virtual QCoro::Task<QJsonObject> sealSignal(QString chatId, QString callId, QString type, QJsonObject payload);
  // `followId` names the one following of the call the signal is opened for: a signal is answered from
  // memory only within the following that first opened it.
  virtual QCoro::Task<QJsonObject> openSignal(QString chatId, QString callId, QString type, QJsonObject sealed,
                                              QString senderId, QString followId = QString());
  // The chat's safety code: 16 groups of 4 hex digits over the members' account keys.
  virtual QCoro::Task<QString> safetyCode(QString chatId);
  // Forces a re-key of the chat's group.
  virtual QCoro::Task<void> rotateSession(QString chatId);

  // Encrypted attachments. `progress` reports bytes done and bytes in all.
  using Progress = std::function<void(qint64 done, qint64 total)>;
  // Reads and decrypts the attachment behind an "e2ee:" image id shown in a message of `chatId`; only an
  // object of that chat opens.
  virtual QCoro::Task<QByteArray> image(QString imageId, QString chatId);
  // Seals and uploads an image for the chat; returns "e2ee:" followed by the object id.
  virtual QCoro::Task<QString> uploadImage(QString chatId, QByteArray bytes);
  // Seals and uploads a picked file in chunks; returns the uploaded file object.
  virtual QCoro::Task<QJsonObject> uploadFile(QString chatId, QJsonObject file, Progress progress);
  // Downloads and decrypts a message's file object into the save target.
  virtual QCoro::Task<void> saveFile(QJsonObject file, QString target, Progress progress);
  // Finishes the chat's pending upload; returns message content that references it.
  virtual QCoro::Task<QJsonObject> resumeUpload(QString chatId);
  // The chat's pending upload marker or its failed or pending message content, or none.
  virtual QCoro::Task<std::optional<QJsonObject>> draft(QString chatId);

  // The recovery backup (chat_crypto_backup.cpp). Creates the recovery code and the first backup;
  // returns the code.
  virtual QCoro::Task<QString> createRecoveryBackup();
  virtual QCoro::Task<void> refreshBackup();
  virtual QCoro::Task<QJsonObject> backupStatus();
  // Opens the server's backup with the code; returns its summary.
  virtual QCoro::Task<QJsonObject> verifyRecoveryBackup(QString code);
  // Restores the root identity, the pins and the history of the backup onto this installation.
  virtual QCoro::Task<void> recover(QString code);

 protected:
  // --- chain, state and commit (chat_crypto.cpp) ---

  // Runs `operation` as the next link of the chain, after the still-current check. When it fails on an
  // object that is still open and current, the stored state replaces the in-memory one before the
  // failure is passed on.
  template <typename T>
  QCoro::Task<T> _serial(std::function<QCoro::Task<T>()> operation);
  // Refuses with kAccountChangedText once closed or no longer current.
  void _guard() const;
  // Replaces the in-memory state with the stored one (or forgets it when the store cannot be read).
  QCoro::Task<void> _restoreStored();
  // Loads the stored state when none is in memory.
  QCoro::Task<void> _loadStored();
  // Commits the state (and the messages it produced) at the revision it was loaded at; while a batch is
  // open, adds them to the batch instead.
  QCoro::Task<void> _save(QMap<QString, QList<QJsonObject>> messagesByChat = {});
  // Saves gathered while a page of the log is applied: the state as of the last save and the messages of
  // every save. _restoreStored goes back to that state, as it would to the stored one.
  struct SaveBatch {
    QJsonObject state;
    QMap<QString, QList<QJsonObject>> messages;
    bool saved = false;
  };
  std::optional<SaveBatch> _batch;
  // Closes the batch and commits it; after a failure, first puts the state back to its last save.
  QCoro::Task<void> _commitBatch(bool failed);
  // The decrypted copy this device keeps of a message, in the open batch or in the store.
  QCoro::Task<std::optional<QJsonObject>> _keptMessage(QString chatId, QString messageId);
  // One engine operation on the device identity; keeps the new engine state, returns a copy of `result`.
  QCoro::Task<QJsonObject> _protocol(QString op, QJsonObject fields);
  QString _scope();
  // The loaded state; refuses with kAccountChangedText when none is loaded (closed meanwhile).
  QJsonObject& _stateRef();
  // A map-valued key of the state (empty when missing).
  QJsonObject _stateMap(const QString& key);
  QJsonObject _groups() { return _stateMap(QStringLiteral("groups")); }

  // --- binding (chat_crypto_binding.cpp) ---
  QCoro::Task<void> _bind(bool requestNew = false);
  QCoro::Task<void> _topUpKeyPackages();
  // Verifies, at most once a minute, that this device is still approved and has key packages left.
  QCoro::Task<void> _deviceCheck();

  // --- envelopes (chat_crypto_envelopes.cpp) ---
  // `method` empty means GET.
  QCoro::Task<QJsonObject> _raw(QString path, QString method = QString(),
                                QJsonValue data = QJsonValue(QJsonValue::Undefined));
  QCoro::Task<QJsonObject> _signed(QString kind, QString target, QJsonObject packet);
  // As _signed, over a packet already written as JSON text (for packets whose key order is fixed).
  QCoro::Task<QJsonObject> _signedText(QString kind, QString target, QString packetJson);
  QCoro::Task<QString> _sign(QString text, bool root = false);
  QCoro::Task<bool> _verify(QString publicKey, QString text, QString signature);
  bool _isVerified(const QString& key) const { return _verified.contains(key); }
  void _rememberVerified(const QString& key);
  static QString _verifiedKey(const QString& publicKey, const QString& text, const QString& signature);

  // --- sync (chat_crypto_sync.cpp, chat_crypto_apply.cpp) ---
  // With `reportOwed` false, a failure of what the device still owes the server (a control, commit or
  // message it posts again) is left for the next sync to tell; the log is applied either way.
  QCoro::Task<void> _sync(bool reportOwed = true);
  QCoro::Task<void> _flushControls();
  QCoro::Task<void> _flushCommits();
  QCoro::Task<void> _flushMessages();
  // Applies the log from the cursor, at most kSyncPageLimit pages. With `stopBeforeCommitOf` a chat id,
  // stops before the first commit event of that chat (it is left for after the own commit's merge).
  // Whether the page limit ended it while the log has more.
  QCoro::Task<bool> _applyLog(QString stopBeforeCommitOf = QString());
  // Applies the events of one page of the log; whether another page follows.
  QCoro::Task<bool> _applyPage(QJsonObject reply, QString deviceId, QString stopBeforeCommitOf);
  // Tries once per sync the events each chat keeps waiting behind its failing one, oldest first.
  QCoro::Task<void> _retryHeld();
  QCoro::Task<bool> _retryHeldRun(QString chatId);
  // Fetches again from the log the chat's events that did not fit its waiting list (from its
  // `resumeAt` up to the cursor), as many as fit now.
  QCoro::Task<void> _refillHeld(QString chatId);
  // kHeldEventsLimit; tests lower it.
  int _heldEventsLimit = kHeldEventsLimit;
  // This device's log after a sequence, read page by page as every look into it beside _applyLog reads
  // it: at most kSyncPageLimit pages, ending at the first page that says no more or brings nothing. A
  // failed request ends the walk with its failure.
  //   LogWalk walk(*this, after);
  //   while (const auto event = co_await walk.next()) { ... }
  class LogWalk {
   public:
    LogWalk(ChatCrypto& crypto, qint64 after);
    // The next event of the log, or none at its end or the page limit.
    QCoro::Task<std::optional<QJsonObject>> next();
    // The highest sequence handed out so far (at first the one the walk began after).
    qint64 after() const { return _after; }
    // Whether the log itself ended the walk, rather than the page limit.
    bool reachedEnd() const { return _reachedEnd; }

   private:
    ChatCrypto& _crypto;
    QString _deviceId;
    qint64 _after;
    QJsonArray _page;
    qsizetype _next = 0;
    int _pages = 0;
    bool _reachedEnd = false;
  };
  // How one event fared: applied; refused for good (set aside at once); failed after its signature checked
  // out (set aside after kQuarantineTries); failed before that (its chat waits, uncounted).
  enum class EventOutcome { Applied, Refused, FailedVerified, FailedUnverified };
  struct EventResult {
    EventOutcome outcome = EventOutcome::Applied;
    QString error;
    std::exception_ptr failure;
  };
  // Runs _apply on one event. A failure of the server or of the account ends the sync; any other leaves
  // the state as stored and is reported as the outcome.
  QCoro::Task<EventResult> _tryApply(QJsonObject event);
  // Records an event as passed over for good; readable rows of it show kUndecryptableText.
  void _setAside(const QJsonObject& event, const QString& error);
  // The events that came into the log behind the chat's waiting list, in log order, and taking them into
  // the list (whether there were any).
  QJsonArray _heldArrivals(const QString& chatId);
  bool _foldHeldArrivals(const QString& chatId);
  // Whether a commit of the chat's group was set aside, so that the group is behind for good.
  bool _missedCommit(const QString& chatId);
  QCoro::Task<void> _apply(QJsonObject event);
  // An event whose signature checked out, with what its steps read: the signer's device, user and engine
  // identity, and the chat's directory (empty when it could not be read for a group already held).
  struct SignedEvent {
    QJsonObject event;
    QJsonObject packet;
    QString chatId;
    QString signer;
    QString ownDevice;
    QString groupId;
    QJsonObject directory;
    QString signerUser;
    QJsonValue signerIdentity;
    // Where several accounts list the signing device under its id and key and no group here names the
    // member yet: every pin that verifies (a welcome's join names the sender; an invite before the room is
    // this account's where it is one of them).
    QList<QJsonObject> signers;
  };
  // The steps of _apply, one per kind of event.
  QCoro::Task<void> _applyBeforeRoom(SignedEvent e);
  QCoro::Task<void> _applyControl(SignedEvent e);
  // Keeps the chat's group record under a policy a control changed, with the accounts and admins it names.
  void _keepChangedPolicy(const QString& chatId, QJsonObject group, const QJsonObject& policy);
  QCoro::Task<void> _applyWelcome(SignedEvent e);
  enum class WelcomeChain { Follows, Broken, NotYet };
  QCoro::Task<WelcomeChain> _policyFollowsWelcome(QString chatId, qint64 sequence, QJsonObject policy,
                                                  QJsonObject listed);
  // Where a walk of _policyFollowsWelcome (or of a welcome's re-read of dropped controls) stopped short of
  // the log's end, per chat. Kept in the state (welcomeWalks), so that a restart between tries goes on from
  // there: noted while the event is tried and written once its try ends, applied or not (a failed try
  // puts the state back, the notes are kept apart from it).
  struct WelcomeWalk {
    qint64 sequence = 0;
    qint64 after = 0;
    QJsonObject policy;
  };
  std::optional<WelcomeWalk> _walkAt(const QString& key);
  void _noteWalk(const QString& key, std::optional<WelcomeWalk> walk);
  void _keepWalkNotes();
  QMap<QString, QJsonValue> _walkNotes;
  QCoro::Task<void> _applyCommit(SignedEvent e);
  QCoro::Task<void> _applyMessage(SignedEvent e);
  QList<QJsonObject> _roster(const SignedEvent& e, QStringList* unpinned, const QSet<QString>& members = {},
                             QHash<QString, QList<QJsonObject>>* shared = nullptr,
                             const QStringList* accounts = nullptr);
  // A control of a chat this device has no group for yet, kept (earlyControls) for the welcome that may
  // follow; _applyEarlyControls applies them once the welcome (logged at `welcomeAt`) made the group, with
  // those a budget dropped, read again from the log from `droppedFrom`. With `othersFrom`, the first place
  // of that read holding a control of another chat without a group here (where a folded note may point).
  void _keepEarlyControl(const QJsonObject& event);
  QCoro::Task<void> _applyEarlyControls(QString chatId, QJsonArray members, qint64 welcomeAt,
                                        std::optional<qint64> droppedFrom, std::optional<qint64>* othersFrom = nullptr);
  QCoro::Task<void> _applyEarlyControl(QString chatId, QHash<QString, QList<QJsonObject>> joinedKeys,
                                       QJsonObject event);
  static constexpr int kEarlyControlsLimit = 100;
  // The controls before a welcome _applyEarlyControls looked at, kept or read again, over the device's
  // life (tests count the work a welcome's controls cost, whatever order the server logged them in).
  qint64 _earlyControlSteps = 0;
  // A verified control that may not change the policy is passed over, and why is kept for its sender.
  void _skipControl(const QJsonObject& packet, const QString& reason);
  QCoro::Task<void> _acknowledge(QJsonObject row, QJsonObject content, QString contentHash);
  // The server row merged with its decrypted content; learns the attachments the content names.
  QJsonObject _readable(const QJsonObject& row, const QJsonObject& content);
  // The last step of every sync; it never makes the sync fail. Nothing to do until a backup exists.
  virtual QCoro::Task<void> _afterSync();

  // --- groups (chat_crypto_groups.cpp) ---
  QCoro::Task<void> _prepareGroup(QString chatId, bool force = false);
  // One round of _prepareGroup after its sync; false when a device it was about to add was revoked
  // meanwhile, the group is behind the server's epoch, or the server refused the round's commit as
  // conflicting (409), and `mayRestart` allows another round.
  // With `revokedOnly`, only a change any member may commit is made, and only where it takes a revoked device
  // out (_takeOutRevoked).
  QCoro::Task<bool> _prepareOnce(QString chatId, bool force, bool mayRestart, bool revokedOnly = false);
  // Of the chat's roster ids, those whose device the group holds for an account that revoked it: the devices
  // any member may take out. Read from the engine's identities of the group, so another account listing the
  // id decides nothing.
  QCoro::Task<QStringList> _revokedInRoster(QString chatId, QStringList ids);
  // Takes every device whose own account revoked it out of each group of this device that still holds it,
  // whatever this account's role; a chat it cannot be done in now waits for the next sync or send.
  QCoro::Task<void> _takeOutRevoked();
  // What a chat's take-out was last settled at: the group's epoch, its policy's version (an admin role comes
  // with it) and how many revocations this device held. A chat settles where it held no revoked device, where
  // nothing in it was left to take out, or where the server refused a member's commit (a server that takes
  // commits from admins only refuses it again each time, and each try claims a key package of every device
  // the commit would welcome). It is looked at again only once one of them moves, or at a send in the chat.
  struct TakeOutSettled {
    qint64 epoch = -1;
    QJsonValue policyVersion;
    qsizetype revocations = 0;
    friend bool operator==(const TakeOutSettled&, const TakeOutSettled&) = default;
  };
  TakeOutSettled _takeOutPoint(const QString& chatId, qsizetype revocations);
  // By chat id; kept while the state is only put back after a failed step (the points read the state itself).
  QHash<QString, TakeOutSettled> _takeOutSettled;
  // Set where a member's commit was refused by a server that takes commits from admins only.
  bool _memberCommitRefused = false;
  // Whether the server refused a member's commit as taking commits from admins only, and took none since: the
  // take-out passes then make none in chats where this account is no admin (a send still tries).
  bool _membersCommitRefusedHere = false;
  // Revoked devices the take-out passes looked up in rosters, and chats they tried, over the device's life
  // (tests hold a sync's work against the number of chats and revocations).
  qint64 _takeOutSteps = 0;
  static constexpr int kPrepareRounds = 3;
  // Reads of the log (kSyncPageLimit pages each) one preparation may make beyond its sync to catch up with
  // the server's epoch; past them the group is not ready yet.
  static constexpr int kPrepareLogReads = 5;
  int _prepareLogReads = 0;
  // The steps of _prepareGroup: the accounts whose devices may be in the group, the key packages of the
  // devices it adds, the leaf indices of those it removes.
  QCoro::Task<QStringList> _groupMembers(QString chatId, QJsonObject directory, QStringList listedAccounts);
  QCoro::Task<QJsonArray> _claimKeyPackages(QString chatId, QStringList added);
  QCoro::Task<QJsonArray> _memberIndices(QString groupId, QStringList removed);
  // Merges the chat's posted pending commit into the group record, unless the controls logged before it
  // took this account's admin role: every member refuses it then, so it is discarded here too (false).
  QCoro::Task<bool> _mergeCommit(QString chatId);
  // Discards the chat's pending commit in the engine and the state, saved.
  QCoro::Task<void> _dropPendingCommit(QString chatId);
  // Whether the server's log already holds this device's commit of that client id.
  QCoro::Task<bool> _serverHoldsCommit(QString chatId, QString clientId);

  // --- call signals (chat_crypto_signals.cpp) ---
  // The pin of the trusted device of `senderId` that signed a sealed signal for `target`, and the signal's
  // client id; none when no such pin is held or the signature does not check.
  QCoro::Task<std::optional<std::pair<QJsonObject, QString>>> _signalSigner(QJsonObject envelope, QString senderId,
                                                                            QString target);

  // --- devices (chat_crypto_devices.cpp) ---
  // Signs a (fresh) certificate for a listed device of this account and posts it: with the account root
  // when this device holds it, else with this device's key.
  QCoro::Task<void> _certify(QJsonObject device);
  // The account's listed devices with each claim of an enrolment with the account root (issuer "root",
  // nonce "initial") kept only where the device's certificate bears it: what such a device approved
  // outlives its revocation, so a server's word alone must not give a device that mark.
  QCoro::Task<QJsonArray> _rootClaimsBorne(QJsonArray devices);

  // --- admin controls (chat_crypto_controls.cpp) ---
  // `settingsChange` set: the "permissions" control whose data comes from that change over the policy
  // the pre-check uses.
  QCoro::Task<QJsonObject> _control(QString chatId, QString action, QJsonObject data, bool ownedAiInvite,
                                    std::optional<QJsonObject> settingsChange);

  // --- attachments (chat_crypto_attachments.cpp) ---
  PrivateAttachments& _attachmentsRef();
  // Keeps the sealed cache file and records the upload in pendingUploads, saved.
  QCoro::Task<void> _retainUpload(QJsonObject record);
  // Sends what the server lacks, records the object, forgets the pending entry, deletes the cache file.
  QCoro::Task<QJsonObject> _finishUpload(QJsonObject record, std::optional<QString> token, Progress progress);

  // --- recovery backup (chat_crypto_backup.cpp) ---
  QCoro::Task<void> _backup();
  QCoro::Task<void> _uploadBackup();
  QCoro::Task<QJsonObject> _openBackup(QJsonObject reply, QString code);
  static QJsonObject _backupSummary(const QJsonObject& archive);
  // When the last automatic backup failed (milliseconds since the epoch); it waits as long as a success.
  std::optional<qint64> _backupFailedAtMs;

  // --- directory (chat_crypto_directory.cpp) ---
  QCoro::Task<QJsonObject> _directory(QString chatId);
  // Judges a listing of accounts' devices as the chat's directory gives it, and keeps what it learned (pins,
  // revocations, devices waiting for a new approval); the listing as judged.
  QCoro::Task<QJsonObject> _judgeListing(QJsonObject reply);
  // A member's commit that takes out revoked devices carries the listings of their accounts as its maker
  // read them. A reader whose chat directory no longer lists such an account (it left the chat since) judges
  // the carried listing under the account key it pinned, so that it holds the revocation the commit rests
  // on, as every reader that read the commit earlier did. `leaving`: the roster ids the commit takes out.
  QCoro::Task<void> _judgeCarriedListings(QString chatId, QJsonObject packet, QJsonObject directory,
                                          QStringList leaving);
  // Copies of the pins of these devices, in order; refuses an unpinned or revoked device. With `roster`
  // (the roster of a received commit), a revoked device counts too, with its pin or, never pinned here,
  // the key its verified certificate names (rosterPins).
  // With `unpinned`, a device this device has no key for is listed there instead of refused (the caller
  // decides whether its account has left).
  // One pin per device id, as the engine holds a group to one identity per member: where several accounts
  // list a device under the id, the one among `members` (the engine's identities of the group), else the
  // one trusted now; with `shared`, an id still open is left out and listed there with its pins.
  // With `accounts` (the accounts a received roster's signed policy names), another account's device never
  // stands for a roster's device: an id only such accounts list counts as unpinned.
  QList<QJsonObject> _trusted(const QStringList& deviceIds, bool roster = false, QStringList* unpinned = nullptr,
                              const QSet<QString>& members = {}, QHash<QString, QList<QJsonObject>>* shared = nullptr,
                              const QStringList* accounts = nullptr);
  // The pin of an account's device that may be trusted now: pinned and never seen revoked.
  std::optional<QJsonObject> _trustedPin(const DeviceRef& device);
  // The keys that may check what a device id signed, one per account that lists a device under it: its
  // pin, or for a device revoked before this one met it, the key its verified certificate names
  // (rosterPins). Empty when none is held.
  QList<QJsonObject> _signerPins(const QString& deviceId);
  // Which of `candidates` (the _signerPins of the device id) signed `payload`: the one whose key verifies
  // the signature; where the keys of several accounts do, the one the chat's group holds as a member by the
  // engine's identity (or one taken out of it, revoked). None when no key verifies, or when several do and
  // no device of those accounts is in the group; refused as not verified while it stays undecided. With
  // `undecided`, a chat without a group here gives the first and puts every pin that verifies there, for a
  // welcome's join to name the sender.
  QCoro::Task<std::optional<QJsonObject>> _signingPin(QString chatId, QList<QJsonObject> candidates, QString payload,
                                                      QString signature, QList<QJsonObject>* undecided = nullptr);
  // Whether the group of the chat has left out a device revoked (or waiting for a new approval) in the
  // roster of a commit its own log chains: from then on nothing the device signs in the chat counts, on
  // every device alike. Until then it was a member of every epoch it signed in, and what it signed counts,
  // whenever a device reads it and whatever place the server gives the revocation. Never by a number the
  // server can give: the roster changes only through a commit the engine takes at the next epoch.
  // Only where the roster's id may stand for another account's device too, the engine's identities of
  // the group's members decide.
  QCoro::Task<bool> _removedFromGroup(QString chatId, DeviceRef device);
  // The engine's identities ("account:device") of the members of the chat's group at the epoch its record
  // stands at. Read from the engine once per epoch: every engine reply that opens an epoch names its
  // members (_learnMembers), so an event of the epoch costs a look-up, not a member list.
  QCoro::Task<QSet<QString>> _memberIdentities(QString chatId);
  // Keeps the members an engine reply names for its group (a reply without members changes nothing).
  void _learnMembers(const QJsonObject& fields, const QJsonObject& result);
  struct GroupMembers {
    qint64 epoch = -1;
    QSet<QString> identities;
  };
  // By engine group id; only ever a copy of what the engine said (_forgetKeptGroups).
  QHash<QString, GroupMembers> _members;
  // Whether the roster of the chat's group record names the device id; the roster is read once per epoch.
  bool _inRoster(const QString& chatId, const QString& deviceId) { return _roster(chatId).contains(deviceId); }
  const QSet<QString>& _roster(const QString& chatId);
  struct GroupRoster {
    qint64 epoch = -2;
    QSet<QString> devices;
  };
  // By chat id.
  QHash<QString, GroupRoster> _rosters;
  // Drops what was kept of the groups (_members, _rosters) wherever the state is put back or replaced.
  void _forgetKeptGroups() {
    _members.clear();
    _rosters.clear();
  }
  qint64 _rosterDevicesRead = 0;
  // Identities read out of the engine's member lists, over the device's life (tests hold the work an
  // event costs against the group's size).
  qint64 _memberIdentitiesRead = 0;
  // Certificate steps the directory walks took (one per device looked at in a chain), so that the cost of
  // a listing can be held against its size.
  qint64 _certificateSteps = 0;
  // Listed devices the directory walks looked at to find a device by its id (tests hold it against the
  // length of the account's listing).
  qint64 _deviceLookups = 0;
  // Entries the directory walks wrote into their sets of verified and pinned devices, taken back or copied
  // included (tests hold it against the length of the account's listing).
  qint64 _walkEntriesWritten = 0;
  // Counts a store read of a walk over an outside list; the window takes its turn after each slice of them.
  QCoro::Task<void> _listRead();
  qint64 _listReads = 0;
  int _readsInSlice = 0;
  // The device maps of the state (pins, rosterPins, unvouched) and its revocations, read by DeviceRef.
  DeviceMap _deviceMap(const QString& key) { return DeviceMap(_stateMap(key)); }
  Revocations _revocations();
  // Whether the device is revoked: a revocation counts only within the account whose device signed it.
  bool _revoked(const DeviceRef& device);
  // Whether the device waits for a new approval (its approval came from a device revoked since).
  bool _waiting(const DeviceRef& device);
  // Keeps in the chat's group record (`revokedOut`, engine identities) each device a commit of its chain
  // took out while this device held it revoked: the signed removal is what says a later commit bringing it
  // back came after its revocation. `before` is the roster the commit started from.
  void _noteRevokedOut(QJsonObject& group, const QStringList& before);
  // Whether every device this device holds a key of under the id is revoked (and one is); an id it holds
  // no key for is revoked for none, whatever another account revoked under it.
  bool _revokedUnderEveryKey(const QString& deviceId);

  QString _accountId;
  std::shared_ptr<RemoteBackend> _backend;
  std::function<bool()> _stillCurrent;
  std::shared_ptr<ChatStore> _store;
  std::shared_ptr<NativeMlsEngine> _engine;
  Clock* _clock;
  QString _managementKey = kManagementKey;
  std::function<bool(const QString&)> _ownsAiAccount;
  QString _scopeText;
  std::optional<QJsonObject> _state;
  qint64 _revision = 0;
  bool _ready = false;
  QString _status = kPreparingText;
  bool _closed = false;
  SerialChain _chain;
  std::optional<qint64> _lastDeviceCheckMs;
  // Set by _apply once the event's signature checked out: only such an event may be quarantined.
  bool _eventVerified = false;
  // Set by _apply when the event can never apply, whoever tries: it is set aside at once.
  bool _eventRefused = false;
  // Chats whose waiting events were already tried in the current sync, so that no event counts twice.
  QSet<QString> _heldTried;
  // The first event failure of the current sync: sync() reports it once the rest of the log is applied.
  std::exception_ptr _syncFailure;
  // Set by _apply when it already saved the state with the cursor on the event.
  bool _eventSaved = false;
  // Controls passed over by _apply in the current operation: client id -> refusal text.
  QMap<QString, QString> _skippedControls;
  // Successful signature checks, oldest first.
  QSet<QString> _verified;
  std::deque<QString> _verifiedOrder;
  std::unique_ptr<PrivateAttachments> _attachments;

 private:
  struct DirectoryWalk;
  QCoro::Task<void> _verifyDevice(DirectoryWalk& walk, QJsonObject device, QSet<QString> chain);
  // Tries a listed device on the walk itself; true where it needs a new approval (what the try added is taken back).
  QCoro::Task<bool> _tryDevice(DirectoryWalk& walk, QJsonObject device);
  // Verifies a device past revoked approvers; the refusal where its certificate does not hold.
  QCoro::Task<std::optional<QString>> _verifyPastRevokedApprovers(DirectoryWalk& walk, QJsonObject device);
  // Whether a listed revocation was signed by a device the revoked device's approver had already seen
  // revoked when it approved it (knownRevocations, signed with the approval's key): it counts nowhere.
  QCoro::Task<bool> _revokedAfterItsRevoker(DirectoryWalk& walk, QJsonObject device);
  QCoro::Task<QJsonObject> _initialize(QString identity);
};

template <typename T>
QCoro::Task<T> ChatCrypto::_serial(std::function<QCoro::Task<T>()> operation) {
  // Holding the object keeps it alive while its queued steps run, even after the owner has let go.
  auto keep = weak_from_this().lock();
  auto step = [this, keep, operation = std::move(operation)]() -> QCoro::Task<T> {
    _guard();
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
      try {
        co_await operation();
        co_return;
      } catch (...) {
        failure = std::current_exception();
      }
    } else {
      try {
        co_return co_await operation();
      } catch (...) {
        failure = std::current_exception();
      }
    }
    co_await _restoreStored();
    std::rethrow_exception(failure);
  };
  return _chain.run(std::move(step));
}

}  // namespace veko

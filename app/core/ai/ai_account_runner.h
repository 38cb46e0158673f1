#pragma once
// Answers in group chats as the user's AI accounts enabled on this device: every 12 s in the
// foreground it asks the server which groups have news for each account, reads them from the local
// store after the account's own encryption client synchronised them, answers the messages that
// mention the account or quote it through the owner's local model provider, and posts the answer
// end-to-end encrypted as the AI account. Made once by the session; reset at every account change.

#include "app/core/ai/ai_provider_store.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

namespace veko {

class AiModelClient;
class Backend;
class ChatCrypto;
class ChatStore;
class Clock;
class RemoteBackend;
class SharedCompletion;
class TimerHandle;

class AiAccountRunner {
 public:
  static constexpr int kIntervalMs = 12000;
  static constexpr int kAnswerLimit = 4000;  // code points
  static constexpr int kContextMessages = 15;
  // Steps of a pass (a listed group, a message read of a group), each a few store reads, taken before the
  // window takes its turn.
  static constexpr int kStepsPerTurn = 32;
  // A message the model answered this many times without usable text is passed over, so that one
  // message cannot hold up its group and bill the user every pass.
  static constexpr int kDefiniteFailureLimit = 3;
  // An answer already bought from the model is kept when it cannot be posted and only the post is
  // tried again; after this many failed posts the message is passed over.
  static constexpr int kSendFailureLimit = 5;
  // Model input bounds. One message's text is cut to the length of the account's own longest answer,
  // so a conversation with the account fits whole; its other fields (name, ids, time) are short by
  // nature and cut much shorter. One request holds at most kInputRequestChars characters of rows: the
  // answered message always, then its quote, then the newest context back to the first that no longer
  // fits. A member who posts huge messages thus costs one bounded request per answer, not the sum of
  // everything they posted riding in every later answer.
  static constexpr int kInputMessageChars = kAnswerLimit;
  static constexpr int kInputFieldChars = 200;
  static constexpr int kInputRequestChars = 24000;
  // Model calls budgeted per account: one member may cause kMemberCalls within kMemberWindowMs (a
  // person talking with the account is answered every time; a burst of mentions is not), and all
  // members of all groups together kAccountCalls within kAccountWindowMs, which bounds what many
  // members (or one member under many names) can spend. A message the budget stops is passed over and
  // counted for the owner to see; an answer already bought costs no budget to post again.
  static constexpr int kMemberCalls = 6;
  static constexpr qint64 kMemberWindowMs = 10LL * 60 * 1000;
  static constexpr int kAccountCalls = 60;
  static constexpr qint64 kAccountWindowMs = 60LL * 60 * 1000;
  static inline const QString kAccountsKind = QStringLiteral("ai-runner-accounts");
  static inline const QString kCursorKindPrefix = QStringLiteral("ai-cursor:");
  // What an account spent, under its own scope: the times (ms since the epoch) of its model calls within
  // the budget windows, whole and by member, and the answers bought but not yet posted with what their
  // messages cost so far. Read before the account's first pass after a start or a sign-in and written
  // before each model call and after each change, so that a restart neither refills a budget nor buys
  // an answer again.
  static inline const QString kLedgerKind = QStringLiteral("ai-runner-ledger");
  static inline const QString kAccountChangedText = QStringLiteral("账号已改变");
  // The session's refusal outside a real account, in the same words.
  static inline const QString kRealAccountText = QStringLiteral("请先登录真实账号");
  static inline const QString kInvalidEndpointText = QStringLiteral("模型地址无效");
  static inline const QString kNoTextText = QStringLiteral("模型未返回文字");

  // What the runner asks of an encryption client: whether the device is ready, its device id, and
  // fetching and decrypting new group messages into the store. The defaults ask ChatCrypto itself;
  // tests replace them.
  struct Device {
    std::function<QCoro::Task<void>(ChatCrypto&)> sync;
    std::function<bool(const ChatCrypto&)> ready;
    std::function<QString(const ChatCrypto&)> deviceId;
  };

  // What the runner reads of the signed-in owner, each asked when needed because the owner's account,
  // backend and store change under it. The session fills it.
  struct Owner {
    Clock* clock = nullptr;
    std::function<bool()> foreground;
    std::function<QList<AiProvider>()> providers;
    std::function<QList<QJsonObject>()> aiConversations;
    std::function<std::optional<QString>()> chatScope;
    std::function<std::shared_ptr<Backend>()> backend;
    std::function<std::shared_ptr<ChatStore>()> store;
    // The owner's own encryption client, and a new one for an AI account.
    std::function<std::shared_ptr<ChatCrypto>()> crypto;
    std::function<std::shared_ptr<ChatCrypto>(QString accountId, std::shared_ptr<RemoteBackend> backend,
                                              std::function<bool()> stillCurrent, std::shared_ptr<ChatStore> store)>
        accountCrypto;
  };

  explicit AiAccountRunner(Owner owner);
  ~AiAccountRunner();

  // Loads the AI accounts enabled on this device for the signed-in owner and starts the timer; only
  // with a chat scope and a remote backend, and only when the scope changed since the last load.
  QCoro::Task<void> restore();
  // Opens the account's encryption device now and enables it on this device for good.
  QCoro::Task<void> enable(QString accountId);
  // Stops everything, aborts what is in flight and forgets every session. Cannot fail.
  void reset();
  // One polling pass; does nothing while a pass runs or in the background.
  QCoro::Task<void> tick();

  // The provider bound to an AI conversation row (by endpoint and model), or none.
  std::optional<AiProvider> modelFor(const QJsonObject& row) const;
  // The base URL with its path's trailing "/" removed ("/v1" when nothing is left).
  static QString modelEndpoint(const QString& baseUrl);

  int generation() const { return _generation; }
  bool busy() const { return _busy; }
  bool running() const;
  const QStringList& enabledIds() const { return _enabled; }
  bool hasSession(const QString& accountId) const { return _sessions.contains(accountId); }
  // Messages of this account the call budget left unanswered since this device started running it.
  int budgetStops(const QString& accountId) const { return _budgetStops.value(accountId); }
  // How many steps the passes took: listed groups and messages looked at (for measuring, not for behaviour).
  qint64 stepsTaken() const { return _steps; }

  Device device;

 private:
  struct Open {
    std::shared_ptr<ChatCrypto> crypto;
    std::shared_ptr<RemoteBackend> backend;
  };
  struct PendingOpen;

  void _start();
  QCoro::Task<Open> _actor(QString accountId, std::shared_ptr<RemoteBackend> owner, int generation);
  QCoro::Task<Open> _open(QString accountId, std::shared_ptr<RemoteBackend> owner, int generation);
  QCoro::Task<void> _process(QString accountId, Open open, QJsonObject group, AiProvider provider, int generation);
  QCoro::Task<QString> _complete(QString accountId, AiProvider provider, QList<QByteArray> rowTexts);
  QCoro::Task<void> _saveEnabled(QString scope);
  // Counts a step of a pass; the window takes its turn after each slice of steps.
  QCoro::Task<void> _step();
  void _closeSession(const QString& accountId);
  bool _stillForeground() const;

  Owner _owner;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
  QHash<QString, Open> _sessions;
  QHash<QString, std::shared_ptr<AiModelClient>> _clients;
  QStringList _enabled;
  std::unique_ptr<TimerHandle> _timer;
  std::optional<QString> _scope;
  int _generation = 0;
  bool _busy = false;
  qint64 _steps = 0;
  int _stepsInSlice = 0;
  QHash<QString, std::shared_ptr<PendingOpen>> _pending;
  // What a message that could not be answered yet has cost so far, by account, chat and message.
  struct Attempts {
    int noText = 0;        // model answers without usable text
    int sendFailures = 0;  // failed posts of the bought answer
    std::optional<QString> answer;
  };
  QHash<QString, Attempts> _attempts;
  // Model calls made, by account (whole account) and by account and member, as wall-clock times in ms
  // since the epoch (they outlive the process in the ledger).
  QHash<QString, QList<qint64>> _accountCalls;
  QHash<QString, QList<qint64>> _memberCalls;
  QHash<QString, int> _budgetStops;
  // Accounts whose ledger was read from the store since the last reset.
  QStringList _ledgersRead;
  bool _budgetAllows(const QString& accountId, const QString& memberId);
  void _spendBudget(const QString& accountId, const QString& memberId);
  qint64 _wallMs() const;
  QCoro::Task<void> _readLedger(QString accountId, QString scope, int generation);
  QCoro::Task<void> _saveLedger(QString accountId, QString scope);
};

}  // namespace veko

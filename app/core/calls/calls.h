#pragma once
// Follows at most one one-to-one voice or video call of the signed-in account. The server keeps the
// call record and relays opaque signals; the controller learns the record's state by asking (a 1 s poll
// while the call page can show, a refresh on every "call-" event and on the return to the foreground),
// places, answers and ends calls, and relays the sealed offer, answer and candidates between the
// server and the call's media. The session builds exactly one controller and hands it hooks into its
// own state; the call screens observe it.
//
// Every operation captures the backend object, the user id and the generation before its first wait
// and checks them again after every wait: work of a signed-out or switched account, or of a call that
// was reset meanwhile, is dropped, never merged.

#include "app/core/backend/api.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace veko {

class CallMedia;
class Clock;
class SharedCompletion;
class TimerHandle;

class CallController : public QObject {
  Q_OBJECT
 public:
  static inline const QString kBusyText = QStringLiteral("正在通话，请先结束当前通话");
  static inline const QString kRealServiceText = QStringLiteral("语音和视频通话需要登录真实服务");
  static inline const QString kMismatchText = QStringLiteral("通话对象或会话验证失败");
  static inline const QString kIdentityChangedText = QStringLiteral("通话身份发生变化，连接已停止");
  static inline const QString kForeignSignalText = QStringLiteral("通话信令来自另一账号，连接已停止");
  static inline const QString kEndFailedText = QStringLiteral("连接已关闭，服务恢复后会清理这次通话");
  static inline const QString kLostText = QStringLiteral("通话连接已中断");
  // The call was answered but its media never connected.
  static inline const QString kNeverConnectedText = QStringLiteral("无法建立通话连接，请检查网络后重试");

  static constexpr std::chrono::milliseconds kPollInterval{1000};
  static constexpr std::chrono::milliseconds kDisconnectGrace{15000};
  static constexpr std::chrono::milliseconds kDismissDelay{4000};
  static constexpr std::chrono::milliseconds kEndTimeout{6000};
  static constexpr std::chrono::milliseconds kResetEndTimeout{5000};
  // How long an answered call may take to connect its media before it ends as failed: a relay that
  // passes no signal would otherwise keep both computers' microphones (and cameras) open for good.
  static constexpr std::chrono::milliseconds kConnectDeadline{45000};
  // How long an outgoing call may ring before this side withdraws it, whatever the server reports: the
  // caller's devices are open from the moment it is placed, and a server that never stops the ring would
  // keep them so. The server's own ring window is about a minute; this leaves it a margin.
  static constexpr std::chrono::milliseconds kRingDeadline{75000};
  // How long this computer keeps the devices of a call it placed or answered open before the call has
  // connected, counted from the moment they open, whatever the server reports about the call or leaves
  // out: an answered call gets the connect deadline, a placed one the ring and then the connect deadline.
  // The two deadlines above end a call sooner when the server's records say where it stands.
  static std::chrono::milliseconds unconnectedLimit(bool incoming) {
    return incoming ? kConnectDeadline : kRingDeadline + kConnectDeadline;
  }
  // The text of a call withdrawn at that deadline (the call page's text for a missed call).
  static inline const QString kNoAnswerText = QStringLiteral("对方未接听");
  // Signals one call takes from the other party: a description each way and the candidates, with room
  // to spare. Past it the call ends before any of them is opened, since each open costs the device work
  // and requests.
  static constexpr int kMaxSignals = 160;
  // The sealed form of one signal: a description at its own bound, sealed and signed, stays well below.
  static constexpr int kMaxSealedSignalBytes = 256 * 1024;

  struct Hooks {
    // The current backend; none in the offline demo and when signed out.
    std::function<std::shared_ptr<Backend>()> backend;
    // The signed-in user record, or none.
    std::function<std::optional<QJsonObject>()> user;
    // The session's chat record with that id, or none.
    std::function<std::optional<QJsonObject>(const QString& chatId)> chat;
    // Seals a signal payload: (chat id, call id, type, payload) -> {"e2ee": envelope}.
    std::function<QCoro::Task<QJsonObject>(QString, QString, QString, QJsonObject)> seal;
    // Opens a received signal: (chat id, call id, type, sealed payload, sender id, follow id) -> payload.
    // The follow id names this one following of the call: a signal remembered from an earlier one (the
    // server set an ended call ringing again) is not handed out again.
    std::function<QCoro::Task<QJsonObject>(QString, QString, QString, QJsonObject, QString, QString)> open;
    // Whether the signed-in user has blocked this account: its calls never ring.
    std::function<bool(const QString& userId)> blocked;
    // Makes the media of one call. Default: a call media on the desktop's devices.
    std::function<std::shared_ptr<CallMedia>()> media;
    // Drives the poll, the grace, the dismissal and the end request's time-out. Default: the system clock.
    Clock* clock = nullptr;
  };

  explicit CallController(Hooks hooks, QObject* parent = nullptr);
  ~CallController() override;

  // ---- observable state (read only) ----
  // The current call record, or none.
  const std::optional<QJsonObject>& call() const { return _call; }
  // The media of the current call once it is being prepared.
  CallMedia* media() const { return _media.get(); }
  std::optional<QString> error() const { return _error; }
  std::optional<QDateTime> connectedAt() const { return _connectedAt; }
  bool acting() const { return _acting; }
  bool ending() const { return _ending; }
  bool starting() const { return _starting; }
  bool foreground = true;
  bool busy() const;
  bool incoming() const;
  // This computer answered the current incoming call (its answer is on its way or was taken, and its
  // devices are open): the call no longer rings here, whatever the server's record still says.
  bool answeredHere() const;
  // The call still rings as this computer knows it: the server's record says "ringing" and this computer
  // has neither answered it nor seen its media connect. A call that connected here is live, whatever
  // label the server's record carries.
  bool ringsHere() const;
  QJsonObject peer() const;
  bool video() const;
  bool terminal() const { return isTerminal(_call); }
  static bool isTerminal(const std::optional<QJsonObject>& record);
  // The signal cursor of the current call.
  qint64 cursor() const { return _cursor; }
  int generation() const { return _generation; }
  bool polling() const { return _pollTimer != nullptr; }
  bool disposed() const { return _disposed; }

  // Replaces the media factory for the calls placed or answered from now on (tests give the scripted
  // layer or test sources).
  void setMediaFactory(std::function<std::shared_ptr<CallMedia>()> factory) { _hooks.media = std::move(factory); }
  // A new media from the current factory, for a call that is not the controller's (the AI voice call
  // uses the same devices).
  std::shared_ptr<CallMedia> makeMedia() const { return _hooks.media ? _hooks.media() : nullptr; }

  // ---- operations ----
  // Places an outgoing call in a direct chat; refusals and early failures reach the caller.
  QCoro::Task<void> start(QString chatId, bool video);
  // Answers the current incoming ringing call; a failure ends the call instead.
  QCoro::Task<void> accept();
  // Ends the current call; without a reason the controller picks "reject", "cancel" or "hangup".
  QCoro::Task<void> end(std::optional<QString> reason = std::nullopt);
  // One pass of polling and signal relay; single flight, never throws. Runs in the background too (a
  // "call-" event must ring a minimized program); only the poll's own ticks wait for the foreground.
  QCoro::Task<void> refresh();
  // Forgets the current call at once; with `endRemote`, a live call this computer placed or answered is
  // also ended on the server ("hangup", 5 s, errors ignored).
  QCoro::Task<void> reset(bool endRemote = false, bool keepStarting = false);
  // Finishes once the hang-up of the last `reset` with `endRemote` was answered or given up (at once
  // when none is on its way): whoever closes the call's backend waits for it, or the hang-up never
  // leaves this computer.
  QCoro::Task<void> hangUpSent();
  // Forgets the current call when it is terminal.
  void dismiss();
  void enablePolling();
  void stopPolling();
  void setForeground(bool value);
  void dispose();

 signals:
  void changed();

 private:
  struct Scope {
    std::shared_ptr<Backend> backend;
    QString userId;
    int generation = 0;
  };

  void _notify();
  QString _userId() const;
  bool _valid(const Scope& scope) const;
  QString _callId() const;
  QString _mediaErrorOr(std::exception_ptr failure) const;
  QCoro::Task<void> _apply(QJsonObject record);
  QCoro::Task<void> _prepare();
  QCoro::Task<void> _prepareSteps(Scope scope, QString callId, std::shared_ptr<SharedCompletion> done);
  QCoro::Task<void> _refreshSteps(Scope scope);
  QCoro::Task<void> _refreshBody(Scope scope);
  // A request of the poll; a failure that says nothing about the call (no connection, a time-out, a
  // server error) comes back as a PollUnreachable.
  QCoro::Task<QJsonObject> _poll(const Scope& scope, QString path);
  // The other party's ringing call to this user that crossed the own outgoing one, or none.
  QCoro::Task<std::optional<QJsonObject>> _crossedCall(Scope scope);
  // A ringing call addressed to this user that its chat ties to its caller.
  bool _ringsForUs(const QJsonObject& row, const QString& userId) const;
  // The call stays unless the other party's call wins by the rule both sides apply: then the own one is
  // withdrawn and the other adopted, to ring here.
  QCoro::Task<void> _giveWayTo(Scope scope, QJsonObject theirs);
  // Whether a computer that never won the answer may still end the call for everyone: only while the
  // server still has it ringing. Otherwise it is forgotten here.
  QCoro::Task<bool> _stillRingingHere(QString id, int generation);
  QCoro::Task<void> _sendSignal(Scope scope, QString callId, QString type, QJsonObject payload);
  void _mediaChanged();
  // Starts the connect deadline once the call was answered and its media has not connected yet.
  void _watchConnecting();
  // Starts the ring deadline of an outgoing call that still rings.
  void _watchRinging();
  // Starts the deadline of the call's open devices: it ends the call unless it connects in time.
  void _watchDevices();
  void _startEnd(QString reason);
  void _pollTick();
  QCoro::Task<void> _closeMedia();

  Hooks _hooks;
  Clock* _clock = nullptr;
  std::optional<QJsonObject> _call;
  std::shared_ptr<CallMedia> _media;
  std::optional<QString> _error;
  std::optional<QDateTime> _connectedAt;
  bool _starting = false;
  bool _acting = false;
  bool _ending = false;
  std::shared_ptr<Backend> _callBackend;
  std::optional<QString> _callUserId;
  std::unique_ptr<TimerHandle> _pollTimer;
  std::unique_ptr<TimerHandle> _disconnectTimer;
  std::unique_ptr<TimerHandle> _dismissTimer;
  std::unique_ptr<TimerHandle> _connectTimer;
  std::unique_ptr<TimerHandle> _ringTimer;
  std::unique_ptr<TimerHandle> _devicesTimer;
  // Names this following of the current call for the open hook; new with every reset.
  QString _followId;
  std::shared_ptr<SharedCompletion> _hangUp;
  std::shared_ptr<SharedCompletion> _prepareTask;
  int _refreshMark = 0;
  int _nextMark = 0;
  bool _offerSent = false;
  // This computer's answer is on its way to the server: its polls leave the call to the answer.
  bool _answering = false;
  // The server took this computer's answer: only then does a callee open its devices for the call,
  // answer its offer or end it for everyone once it no longer rings.
  bool _answeredHere = false;
  // Since when the poll's requests have failed without a word from the server about the call.
  std::optional<qint64> _unreachableSince;
  bool _disposed = false;
  qint64 _cursor = 0;
  // Signals of the current call opened so far, and the digests of those already handed to
  // the media: a repeat of one of them is passed over without being opened again.
  int _signalsTaken = 0;
  QSet<QByteArray> _signalsHandled;
  int _generation = 0;
  std::shared_ptr<SharedCompletion> _pendingClose;
};

}  // namespace veko

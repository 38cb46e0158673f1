#pragma once
// The media side of one call: one peer connection, the local capture, the stream that collects the
// remote tracks and the two renderers. It never talks to the server: outgoing signals go through the
// send callback given to `initialize`, incoming ones arrive through `receiveSignal`.
//
// Every use of the peer connection and the devices runs one at a time on the operation chain; outgoing
// signals run one at a time on the send chain, so an offer or answer always leaves before the
// candidates that were held for it. After every wait the media checks whether it was closed meanwhile.

#include "app/core/backend/api.h"
#include "app/core/base/serial_chain.h"
#include "app/core/base/shared_completion.h"
#include "app/platform/webrtc.h"

#include <QCoro/QCoroTask>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace veko {

// An operation found the media in the wrong state (closed, not initialised, wrong call role).
class CallMediaStateError : public ApiException {
 public:
  using ApiException::ApiException;
};

// A received signal that cannot be understood.
class CallMediaFormatError : public ApiException {
 public:
  using ApiException::ApiException;
};

// A camera that would not turn on or switch: the call goes on with the camera as it was left, and the
// caller shows the text.
class CallMediaDeviceError : public ApiException {
 public:
  using ApiException::ApiException;
};

class CallMedia : public QObject {
  Q_OBJECT
 public:
  // (type, payload): "offer"/"answer" {"sdp", "type"}, "ice" {"candidate", "sdpMid", "sdpMLineIndex"}.
  using SendCallback = std::function<QCoro::Task<void>(QString type, QJsonObject payload)>;

  // The far side's handshake showed another certificate than its sealed description names.
  static inline const QString kPeerUnverifiedText = QStringLiteral("无法验证通话对方的加密身份，通话已停止");
  // A description or candidate beyond anything a one-to-one call needs.
  static inline const QString kOversizedText = QStringLiteral("通话连接信息超出允许的大小");
  // The camera did not turn on again, or the next camera did not open: the call goes on.
  static inline const QString kCameraOnFailedText = QStringLiteral("无法打开摄像头，通话继续");
  static inline const QString kCameraSwitchFailedText = QStringLiteral("无法切换摄像头，通话继续");
  // What a description may hold: a call has one audio and one video line (a browser adds a data line);
  // descriptions of real calls stay far below these.
  static constexpr int kMaxDescriptionBytes = 64 * 1024;
  static constexpr int kMaxDescriptionLines = 1000;
  static constexpr int kMaxMediaLines = 8;
  static constexpr int kMaxDescribedCandidates = 64;
  static constexpr int kMaxCandidateBytes = 1024;
  // Candidates trickled by the far side over one call: a computer with many addresses gathers a few
  // dozen.
  static constexpr int kMaxReceivedCandidates = 128;

  explicit CallMedia(std::shared_ptr<webrtc::WebRtc> plugin, QObject* parent = nullptr);
  ~CallMedia() override;

  webrtc::RendererPtr localRenderer() const { return _localRenderer; }
  webrtc::RendererPtr remoteRenderer() const { return _remoteRenderer; }
  bool connected() const { return _connected; }
  bool micEnabled() const { return _micEnabled; }
  bool speakerOn() const { return _speakerOn; }
  bool cameraOn() const { return _cameraOn; }
  // What the call can offer here: a loudspeaker to switch to, a second camera to flip to.
  bool speakerSwitchable() const;
  bool cameraSwitchable() const;
  std::optional<QString> error() const { return _error; }
  std::optional<QString> connectionState() const { return _connectionState; }
  bool closed() const { return _closed; }

  // Prepares devices and the peer connection. A second call returns the first call's task; after
  // close it fails at once.
  QCoro::Task<void> initialize(bool caller, QJsonArray iceServers, SendCallback send, bool video);
  QCoro::Task<void> createOffer();
  QCoro::Task<void> receiveSignal(QString type, QJsonObject payload);
  QCoro::Task<void> toggleMic();
  QCoro::Task<void> toggleSpeaker();
  QCoro::Task<void> toggleCamera();
  QCoro::Task<void> switchCamera();
  // Idempotent: every call returns the same close.
  QCoro::Task<void> close();
  void dispose();

 signals:
  void changed();

 private:
  using Operation = std::function<QCoro::Task<void>()>;

  QCoro::Task<void> _enqueue(Operation op);
  // Runs on the chain after the media may have been deleted: it touches the media only through `self`.
  static QCoro::Task<void> _runQueued(QPointer<CallMedia> self, Operation op);
  QCoro::Task<void> _waitInitialized();
  QCoro::Task<void> _prepare(bool video, QJsonArray iceServers);
  QCoro::Task<void> _prepareSteps(bool video, QJsonArray iceServers);
  void _ensureOpen() const;
  // After a wait inside an operation: the owner may have deleted the media meanwhile.
  static void _ensureOpen(const QPointer<CallMedia>& self);
  void _attachHandlers();
  QCoro::Task<void> _addRemoteTrack(webrtc::TrackPtr track);
  QCoro::Task<void> _reportQueued(Operation op);

  QCoro::Task<void> _createOffer();
  QCoro::Task<void> _receiveSignal(QString type, QJsonObject payload);
  QCoro::Task<void> _send(QString type, QJsonObject payload);
  static QCoro::Task<void> _sendNow(QPointer<CallMedia> self, QString type, QJsonObject payload);
  QCoro::Task<void> _sendDescription(QString type, webrtc::SessionDescription description);
  QCoro::Task<void> _sendCandidate(webrtc::IceCandidate candidate);

  // What a release takes out of the media, so that it can finish after the media is gone.
  struct Resources {
    webrtc::PeerPtr peer;
    webrtc::StreamPtr localStream;
    webrtc::StreamPtr remoteStream;
    webrtc::RendererPtr localRenderer;  // set when it was initialised
    webrtc::RendererPtr remoteRenderer;
  };

  QCoro::Task<void> _close();
  Resources _takeResources();
  static QCoro::Task<void> _release(Resources taken);
  static QCoro::Task<void> _stopCapture(QList<webrtc::TrackPtr> tracks);

  void _setError(const QString& text);
  void _notify();

  std::shared_ptr<webrtc::WebRtc> _plugin;
  webrtc::RendererPtr _localRenderer;
  webrtc::RendererPtr _remoteRenderer;
  bool _connected = false;
  bool _micEnabled = true;
  bool _speakerOn = false;
  bool _cameraOn = false;
  std::optional<QString> _error;
  std::optional<QString> _connectionState;
  webrtc::PeerPtr _peer;
  webrtc::StreamPtr _localStream;
  webrtc::StreamPtr _remoteStream;
  SendCallback _sendCallback;
  std::shared_ptr<SharedCompletion> _prepareDone;
  std::shared_ptr<SharedCompletion> _closeDone;
  SerialChain _operations;
  SerialChain _sends;
  QList<webrtc::IceCandidate> _heldRemote;
  QList<webrtc::IceCandidate> _heldLocal;
  bool _caller = false;
  bool _closed = false;
  bool _disposed = false;
  bool _localRendererReady = false;
  bool _remoteRendererReady = false;
  bool _remoteDescriptionSet = false;
  bool _localDescriptionSent = false;
  bool _offerCreated = false;
  bool _peerUnverified = false;
  int _receivedCandidates = 0;
};

}  // namespace veko

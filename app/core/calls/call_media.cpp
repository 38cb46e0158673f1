#include "app/core/calls/call_media.h"
#include "app/core/base/spawn.h"

#include <QLoggingCategory>
#include <QPointer>
#include <cctype>
#include <cmath>

Q_LOGGING_CATEGORY(lcCallMedia, "veko.calls.media")

namespace veko {

namespace {
const char* const kEnded = "通话已经结束";
const char* const kNotInitialized = "通话媒体尚未初始化";
const char* const kPrepareFailed = "无法开启通话，请检查麦克风、摄像头权限和设备";
const char* const kOperationFailed = "无法处理通话连接或设备操作，请重试";
const char* const kExchangeFailed = "无法交换通话连接信息，请检查网络";
const char* const kConnectFailed = "无法建立通话连接，请检查网络后重试";
const char* const kNoDevices = "没有可用的麦克风或摄像头";
const char* const kOnlyCaller = "只有呼叫方可以创建通话邀请";
const char* const kBadDescription = "通话描述无效";
const char* const kWrongRole = "通话描述与呼叫角色不符";
const char* const kBadCandidate = "通话连接信息无效";
const char* const kUnsupported = "不支持的通话连接信息";

bool withinLimits(const QString& sdp) {
  if (sdp.size() > CallMedia::kMaxDescriptionBytes || sdp.toUtf8().size() > CallMedia::kMaxDescriptionBytes)
    return false;
  int lines = 0;
  int media = 0;
  int candidates = 0;
  for (QStringView line : QStringView(sdp).split(QLatin1Char('\n'))) {
    if (++lines > CallMedia::kMaxDescriptionLines) return false;
    // Counted as the description parser reads a line: it passes over the white space in front.
    while (!line.isEmpty() && line.front().unicode() < 0x80 && std::isspace(line.front().unicode())) line = line.mid(1);
    if (line.startsWith(QLatin1String("m=")) && ++media > CallMedia::kMaxMediaLines) return false;
    if (line.startsWith(QLatin1String("a=candidate:")) && ++candidates > CallMedia::kMaxDescribedCandidates)
      return false;
  }
  return true;
}
}  // namespace

CallMedia::CallMedia(std::shared_ptr<webrtc::WebRtc> plugin, QObject* parent)
    : QObject(parent),
      _plugin(std::move(plugin)),
      _localRenderer(_plugin->createRenderer()),
      _remoteRenderer(_plugin->createRenderer()) {}

CallMedia::~CallMedia() {
  // Deleted without a finished close (or while one runs): what it still holds is released on its own,
  // and no handler of the peer connection points here any more.
  Resources left = _takeResources();
  if (left.peer || left.localStream || left.remoteStream || left.localRenderer || left.remoteRenderer) {
    spawn(_release(std::move(left)));
  }
}

void CallMedia::_notify() {
  if (!_closed && !_disposed) emit changed();
}

void CallMedia::_setError(const QString& text) {
  _error = text;
  _notify();
}

void CallMedia::_ensureOpen() const {
  if (_closed) throw CallMediaStateError(utf8Text(kEnded));
}

void CallMedia::_ensureOpen(const QPointer<CallMedia>& self) {
  if (!self || self->_closed) throw CallMediaStateError(utf8Text(kEnded));
}

QCoro::Task<void> CallMedia::initialize(bool caller, QJsonArray iceServers, SendCallback send, bool video) {
  if (_closed) throw CallMediaStateError(utf8Text(kEnded));
  if (!_prepareDone) {
    _caller = caller;
    _sendCallback = std::move(send);
    _prepareDone = std::make_shared<SharedCompletion>();
    // Eager: preparation runs whether or not this caller waits.
    _prepare(video, iceServers);
  }
  auto done = _prepareDone;
  co_await done->wait();
}

QCoro::Task<void> CallMedia::_prepare(bool video, QJsonArray iceServers) {
  auto done = _prepareDone;
  QPointer<CallMedia> self(this);
  std::exception_ptr failure;
  try {
    co_await _prepareSteps(video, iceServers);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && self) {
    if (!_closed) _setError(utf8Text(kPrepareFailed));
    co_await _release(_takeResources());
  }
  done->finish(failure);
}

QCoro::Task<void> CallMedia::_prepareSteps(bool video, QJsonArray iceServers) {
  // The owner may delete the media while a step waits: nothing of it is touched after that.
  QPointer<CallMedia> self(this);
  auto open = [&self] {
    if (!self) throw CallMediaStateError(utf8Text(kEnded));
    self->_ensureOpen();
  };
  auto plugin = _plugin;
  // The servers' names are looked up before the microphone or camera opens: a server whose names are
  // slow to answer keeps no device open while the call waits for them.
  webrtc::PeerConfiguration configuration;
  configuration.iceServers = iceServers;
  configuration = co_await plugin->settleConfiguration(configuration);
  open();
  auto localRenderer = _localRenderer;
  auto remoteRenderer = _remoteRenderer;
  co_await localRenderer->initialize();
  if (!self) throw CallMediaStateError(utf8Text(kEnded));
  _localRendererReady = true;
  open();
  co_await remoteRenderer->initialize();
  if (!self) throw CallMediaStateError(utf8Text(kEnded));
  _remoteRendererReady = true;
  open();

  webrtc::CaptureConstraints constraints;
  constraints.audio = true;
  constraints.video = video;
  webrtc::StreamPtr captured = co_await plugin->getUserMedia(constraints);
  if (!self) {
    // Nobody will release this capture later: stop it here.
    if (captured) {
      for (const auto& track : captured->tracks()) co_await track->stop();
      co_await captured->dispose();
    }
    throw CallMediaStateError(utf8Text(kEnded));
  }
  _localStream = captured;
  open();
  if (!_localStream || _localStream->audioTracks().isEmpty() || (video && _localStream->videoTracks().isEmpty()))
    throw CallMediaStateError(utf8Text(kNoDevices));
  _localRenderer->setSource(_localStream);

  _cameraOn = video;
  _speakerOn = video;
  co_await plugin->setSpeakerphone(video);
  open();

  webrtc::StreamPtr remote = co_await plugin->createLocalMediaStream(QStringLiteral("veko-call-remote"));
  if (!self) {
    co_await remote->dispose();
    throw CallMediaStateError(utf8Text(kEnded));
  }
  _remoteStream = remote;
  open();
  _remoteRenderer->setSource(_remoteStream);

  webrtc::PeerPtr peer = co_await plugin->createPeerConnection(configuration);
  if (!self) {
    co_await peer->close();
    co_await peer->dispose();
    throw CallMediaStateError(utf8Text(kEnded));
  }
  _peer = peer;
  open();
  _attachHandlers();

  const auto tracks = _localStream->audioTracks() + _localStream->videoTracks();
  auto stream = _localStream;
  for (const auto& track : tracks) {
    co_await peer->addTrack(track, stream);
    open();
  }
  _notify();
}

void CallMedia::_attachHandlers() {
  _peer->onConnectionState = [this](const QString& state) {
    if (_closed) return;
    _connectionState = state;
    _connected = state == QLatin1String("connected");
    if (state == QLatin1String("failed")) _error = _peerUnverified ? kPeerUnverifiedText : utf8Text(kConnectFailed);
    if (state == QLatin1String("connected")) _error.reset();
    _notify();
  };
  _peer->onPeerUnverified = [this] {
    if (_closed) return;
    _peerUnverified = true;
    _connected = false;
    _setError(kPeerUnverifiedText);
  };
  _peer->onIceCandidate = [this](const webrtc::IceCandidate& candidate) {
    if (_closed || candidate.candidate.isEmpty()) return;
    if (_localDescriptionSent)
      _sendCandidate(candidate);
    else
      _heldLocal.append(candidate);
  };
  _peer->onTrack = [this](const webrtc::TrackEvent& event) {
    if (_closed || !event.track) return;
    auto track = event.track;
    Operation op = [this, track] { return _addRemoteTrack(track); };
    _reportQueued(op);
  };
}

QCoro::Task<void> CallMedia::_reportQueued(Operation op) {
  try {
    co_await _enqueue(op);
  } catch (const std::exception& e) {
    // Already reported by the queue; a track event has no caller to pass it to.
    qCDebug(lcCallMedia) << "remote track not added:" << e.what();
  }
}

QCoro::Task<void> CallMedia::_addRemoteTrack(webrtc::TrackPtr track) {
  QPointer<CallMedia> self(this);
  if (_remoteStream) {
    bool present = false;
    for (const auto& existing : _remoteStream->tracks()) present = present || existing->id() == track->id();
    if (!present) {
      auto stream = _remoteStream;
      co_await stream->addTrack(track);
      _ensureOpen(self);
    }
  }
  if (_closed) co_return;
  _remoteRenderer->setSource(_remoteStream);
  _notify();
}

QCoro::Task<void> CallMedia::_enqueue(Operation op) {
  QPointer<CallMedia> self(this);
  auto step = [self, op]() { return _runQueued(self, op); };
  return _operations.run(step);
}

QCoro::Task<void> CallMedia::_runQueued(QPointer<CallMedia> self, Operation op) {
  if (!self || self->_closed) co_return;
  if (!self->_prepareDone) throw CallMediaStateError(utf8Text(kNotInitialized));
  auto prepared = self->_prepareDone;
  co_await prepared->wait();
  if (!self || self->_closed) co_return;
  try {
    co_await op();
  } catch (const CallMediaDeviceError&) {
    // The call goes on: the operation left the devices in a usable state and its caller says why.
    throw;
  } catch (...) {
    if (self && !self->_closed) self->_setError(utf8Text(kOperationFailed));
    throw;
  }
}

QCoro::Task<void> CallMedia::createOffer() {
  Operation op = [this] { return _createOffer(); };
  return _enqueue(op);
}

QCoro::Task<void> CallMedia::_createOffer() {
  if (!_caller) throw CallMediaStateError(utf8Text(kOnlyCaller));
  if (_offerCreated) co_return;
  QPointer<CallMedia> self(this);
  auto peer = _peer;
  auto offer = co_await peer->createOffer();
  _ensureOpen(self);
  co_await peer->setLocalDescription(offer);
  _ensureOpen(self);
  co_await _sendDescription(QStringLiteral("offer"), offer);
  _ensureOpen(self);
  _offerCreated = true;
}

QCoro::Task<void> CallMedia::receiveSignal(QString type, QJsonObject payload) {
  // The payload is a copy from here on: the caller may change its own.
  Operation op = [this, type, payload] { return _receiveSignal(type, payload); };
  return _enqueue(op);
}

QCoro::Task<void> CallMedia::_receiveSignal(QString type, QJsonObject payload) {
  QPointer<CallMedia> self(this);
  auto peer = _peer;
  if (type == QLatin1String("ice")) {
    const QJsonValue text = payload.value(QLatin1String("candidate"));
    if (!text.isString()) throw CallMediaFormatError(utf8Text(kBadCandidate));
    if (text.toString().isEmpty()) co_return;
    // Counted before anything of it is read: each one costs the peer connection work, and those that
    // come before the description are held until it arrives.
    if (++_receivedCandidates > kMaxReceivedCandidates) throw CallMediaFormatError(kOversizedText);
    const QString line = text.toString();
    if (line.size() > kMaxCandidateBytes || line.toUtf8().size() > kMaxCandidateBytes)
      throw CallMediaFormatError(kOversizedText);
    webrtc::IceCandidate candidate;
    candidate.candidate = line;
    const QJsonValue mid = payload.value(QLatin1String("sdpMid"));
    if (mid.isString()) {
      if (mid.toString().size() > kMaxCandidateBytes) throw CallMediaFormatError(kOversizedText);
      candidate.sdpMid = mid.toString();
    }
    const QJsonValue index = payload.value(QLatin1String("sdpMLineIndex"));
    if (index.isDouble()) {
      // A media line of a description within its bound; anything else names no line (and a number
      // outside int's range cannot be converted at all).
      const double number = index.toDouble();
      if (!(number >= 0 && number < kMaxMediaLines) || number != std::floor(number))
        throw CallMediaFormatError(utf8Text(kBadCandidate));
      candidate.sdpMLineIndex = static_cast<int>(number);
    }
    if (_remoteDescriptionSet) {
      co_await peer->addCandidate(candidate);
      _ensureOpen(self);
    } else {
      _heldRemote.append(candidate);
    }
    co_return;
  }
  if (type != QLatin1String("offer") && type != QLatin1String("answer"))
    throw CallMediaFormatError(utf8Text(kUnsupported));
  const QJsonValue sdp = payload.value(QLatin1String("sdp"));
  if (!sdp.isString() || sdp.toString().isEmpty()) throw CallMediaFormatError(utf8Text(kBadDescription));
  // Refused before the peer connection reads it: an oversized description would hold the operation
  // chain (and with it the release of the devices at hang-up) for as long as the layer takes to parse it.
  if (!withinLimits(sdp.toString())) throw CallMediaFormatError(kOversizedText);
  const bool offer = type == QLatin1String("offer");
  if (offer == _caller) throw CallMediaStateError(utf8Text(kWrongRole));
  webrtc::SessionDescription remote{type, sdp.toString()};
  co_await peer->setRemoteDescription(remote);
  _ensureOpen(self);
  _remoteDescriptionSet = true;
  const auto held = _heldRemote;
  for (const auto& candidate : held) {
    co_await peer->addCandidate(candidate);
    _ensureOpen(self);
  }
  _heldRemote.clear();
  if (!offer) co_return;
  auto answer = co_await peer->createAnswer();
  _ensureOpen(self);
  co_await peer->setLocalDescription(answer);
  _ensureOpen(self);
  co_await _sendDescription(QStringLiteral("answer"), answer);
}

QCoro::Task<void> CallMedia::_send(QString type, QJsonObject payload) {
  QPointer<CallMedia> self(this);
  auto step = [self, type, payload]() { return _sendNow(self, type, payload); };
  return _sends.run(step);
}

QCoro::Task<void> CallMedia::_sendNow(QPointer<CallMedia> self, QString type, QJsonObject payload) {
  if (!self || self->_closed || !self->_sendCallback) co_return;
  auto send = self->_sendCallback;
  co_await send(type, payload);
}

QCoro::Task<void> CallMedia::_sendDescription(QString type, webrtc::SessionDescription description) {
  QPointer<CallMedia> self(this);
  QJsonObject payload{{QStringLiteral("sdp"), description.sdp}, {QStringLiteral("type"), type}};
  co_await _send(type, payload);
  if (!self || _closed) co_return;
  _localDescriptionSent = true;
  const auto held = _heldLocal;
  _heldLocal.clear();
  for (const auto& candidate : held) _sendCandidate(candidate);
}

QCoro::Task<void> CallMedia::_sendCandidate(webrtc::IceCandidate candidate) {
  QJsonObject payload{
      {QStringLiteral("candidate"), candidate.candidate},
      {QStringLiteral("sdpMid"), candidate.sdpMid ? QJsonValue(*candidate.sdpMid) : QJsonValue(QJsonValue::Null)},
      {QStringLiteral("sdpMLineIndex"),
       candidate.sdpMLineIndex ? QJsonValue(*candidate.sdpMLineIndex) : QJsonValue(QJsonValue::Null)},
  };
  QPointer<CallMedia> self(this);
  try {
    co_await _send(QStringLiteral("ice"), payload);
  } catch (const std::exception& e) {
    qCDebug(lcCallMedia) << "candidate not sent:" << e.what();
    if (self && !self->_closed) self->_setError(utf8Text(kExchangeFailed));
  }
}

QCoro::Task<void> CallMedia::toggleMic() {
  Operation op = [this]() -> QCoro::Task<void> {
    const bool value = !_micEnabled;
    for (const auto& track : _localStream->audioTracks()) track->setEnabled(value);
    _micEnabled = value;
    _notify();
    co_return;
  };
  return _enqueue(op);
}

bool CallMedia::speakerSwitchable() const { return _plugin && _plugin->routesSpeakerphone(); }

bool CallMedia::cameraSwitchable() const {
  if (!_localStream) return false;
  const auto videos = _localStream->videoTracks();
  return !videos.isEmpty() && videos.first()->cameras() > 1;
}

QCoro::Task<void> CallMedia::toggleSpeaker() {
  Operation op = [this]() -> QCoro::Task<void> {
    QPointer<CallMedia> self(this);
    const bool value = !_speakerOn;
    auto plugin = _plugin;
    co_await plugin->setSpeakerphone(value);
    if (!self || _closed) co_return;
    _speakerOn = value;
    _notify();
  };
  return _enqueue(op);
}

QCoro::Task<void> CallMedia::toggleCamera() {
  Operation op = [this]() -> QCoro::Task<void> {
    const auto videos = _localStream->videoTracks();
    if (videos.isEmpty()) co_return;
    const bool value = !_cameraOn;
    // Off closes the camera; on opens it again, which may fail (the device went or another program
    // holds it): the camera then stays off and the call goes on.
    bool failed = false;
    bool switchFailed = false;
    for (const auto& track : videos) {
      try {
        track->setEnabled(value);
      } catch (const webrtc::CameraSwitchError& e) {
        qCWarning(lcCallMedia) << "the camera chosen while off did not open:" << e.what();
        switchFailed = true;
      } catch (const std::exception& e) {
        qCWarning(lcCallMedia) << "the camera did not turn on:" << e.what();
        failed = true;
      }
    }
    _cameraOn = false;
    for (const auto& track : videos) _cameraOn = _cameraOn || track->enabled();
    _notify();
    if (failed) throw CallMediaDeviceError(kCameraOnFailedText, 0);
    if (switchFailed) throw CallMediaDeviceError(kCameraSwitchFailedText, 0);
  };
  return _enqueue(op);
}

QCoro::Task<void> CallMedia::switchCamera() {
  Operation op = [this]() -> QCoro::Task<void> {
    const auto videos = _localStream->videoTracks();
    if (videos.isEmpty()) co_return;
    QPointer<CallMedia> self(this);
    auto track = videos.first();
    std::optional<QString> failure;
    try {
      co_await track->switchCamera();
    } catch (const std::exception& e) {
      // The layer kept the previous camera (or none, when that one would not open again either).
      failure = QString::fromUtf8(e.what());
    }
    if (!self || _closed) co_return;
    _cameraOn = track->enabled();
    _notify();
    if (failure) {
      qCWarning(lcCallMedia) << "the camera did not switch:" << *failure;
      throw CallMediaDeviceError(kCameraSwitchFailedText, 0);
    }
  };
  return _enqueue(op);
}

QCoro::Task<void> CallMedia::close() {
  if (!_closeDone) {
    _closed = true;
    _connected = false;
    _connectionState = QStringLiteral("closed");
    _closeDone = std::make_shared<SharedCompletion>();
    _close();
  }
  auto done = _closeDone;
  co_await done->wait();
}

QCoro::Task<void> CallMedia::_close() {
  auto done = _closeDone;
  // The microphone and camera go at once. The rest of the close waits for the operation that is running
  // on the peer connection, and the far side decides how long some of those take (an offer under codec
  // numbers this side cannot send under is waited on for seconds): a hang-up must not leave the devices
  // open for that long. The release below stops the same tracks again, which changes nothing.
  if (_localStream) spawn(_stopCapture(_localStream->tracks()));
  // The owner may delete the media while its close waits: what is left of the close then runs on what
  // it took out of the media, and the destructor releases whatever the close had not taken yet.
  QPointer<CallMedia> self(this);
  if (_prepareDone) {
    auto prepared = _prepareDone;
    try {
      co_await prepared->wait();
    } catch (...) {
    }
  }
  if (!self) {
    done->finish();
    co_return;
  }
  // Every queued operation finds the media closed and ends at once; wait for the running one.
  Operation drained = []() -> QCoro::Task<void> { co_return; };
  auto draining = _operations.run(drained);
  co_await draining;
  if (!self) {
    done->finish();
    co_return;
  }
  auto releasing = _release(_takeResources());
  co_await releasing;
  if (self) {
    _heldLocal.clear();
    _heldRemote.clear();
    _sendCallback = nullptr;
    if (!_disposed) emit changed();
  }
  done->finish();
}

CallMedia::Resources CallMedia::_takeResources() {
  Resources taken;
  taken.peer = std::exchange(_peer, nullptr);
  if (taken.peer) {
    taken.peer->onConnectionState = nullptr;
    taken.peer->onPeerUnverified = nullptr;
    taken.peer->onIceCandidate = nullptr;
    taken.peer->onTrack = nullptr;
  }
  if (_localRendererReady) _localRenderer->setSource(nullptr);
  if (_remoteRendererReady) _remoteRenderer->setSource(nullptr);
  taken.localStream = std::exchange(_localStream, nullptr);
  taken.remoteStream = std::exchange(_remoteStream, nullptr);
  if (std::exchange(_localRendererReady, false)) taken.localRenderer = _localRenderer;
  if (std::exchange(_remoteRendererReady, false)) taken.remoteRenderer = _remoteRenderer;
  return taken;
}

QCoro::Task<void> CallMedia::_stopCapture(QList<webrtc::TrackPtr> tracks) {
  for (const auto& track : tracks) {
    try {
      co_await track->stop();
    } catch (const std::exception& e) {
      qCDebug(lcCallMedia) << "track stop failed:" << e.what();
    }
  }
}

// Touches nothing of the media: it may be gone before this ends.
QCoro::Task<void> CallMedia::_release(Resources taken) {
  QList<webrtc::TrackPtr> tracks;
  const QList<webrtc::StreamPtr> held{taken.localStream, taken.remoteStream};
  for (const auto& stream : held) {
    if (stream) tracks += stream->audioTracks() + stream->videoTracks();
  }
  for (const auto& track : tracks) {
    try {
      co_await track->stop();
    } catch (const std::exception& e) {
      qCDebug(lcCallMedia) << "track stop failed:" << e.what();
    }
  }
  if (taken.peer) {
    try {
      co_await taken.peer->close();
    } catch (const std::exception& e) {
      qCDebug(lcCallMedia) << "peer close failed:" << e.what();
    }
    try {
      co_await taken.peer->dispose();
    } catch (const std::exception& e) {
      qCDebug(lcCallMedia) << "peer dispose failed:" << e.what();
    }
  }
  for (const auto& stream : held) {
    if (!stream) continue;
    try {
      co_await stream->dispose();
    } catch (const std::exception& e) {
      qCDebug(lcCallMedia) << "stream dispose failed:" << e.what();
    }
  }
  const QList<webrtc::RendererPtr> renderers{taken.localRenderer, taken.remoteRenderer};
  for (const auto& renderer : renderers) {
    if (!renderer) continue;
    try {
      co_await renderer->dispose();
    } catch (const std::exception& e) {
      qCDebug(lcCallMedia) << "renderer dispose failed:" << e.what();
    }
  }
}

void CallMedia::dispose() {
  if (_disposed) return;
  _disposed = true;
  close();
}

}  // namespace veko

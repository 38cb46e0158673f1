/*
 * Scripts the WebRTC layer without media or network. The asynchronous calls all await
 * FakeWebRtc::step first, which logs the step's name, may wait on the gate and may throw; their
 * effects come after it, so a held or failed step leaves flags, counters and lists untouched.
 * Tracks, streams, renderers and the peer share that one log through a raw pointer to the
 * FakeWebRtc, which must therefore outlive their calls.
 */
#include "tests/support/calls/fake_webrtc.h"

#include <QCoro/QCoroSignal>

namespace veko::test {

// Synchronous, so it writes the log itself instead of going through step: it can be neither held
// nor made to fail.
void FakeTrack::setEnabled(bool enabled) {
  _enabled = enabled;
  _fake->log << QStringLiteral("track.enable:%1:%2").arg(_id, enabled ? QStringLiteral("on") : QStringLiteral("off"));
}

QCoro::Task<void> FakeTrack::stop() {
  co_await _fake->step(QStringLiteral("track.stop:") + _id);
  stopped = true;
}

QCoro::Task<void> FakeTrack::switchCamera() {
  co_await _fake->step(QStringLiteral("track.switchCamera:") + _id);
  // Wraps by the fake's own count: with 2 cameras it goes 0, 1, 0. The max keeps the modulo from
  // dividing by zero when a test sets no cameras.
  camera = (camera + 1) % std::max(1, _fake->cameras);
}

QCoro::Task<void> FakeStream::addTrack(webrtc::TrackPtr track) {
  co_await _fake->step(QStringLiteral("stream.addTrack:%1:%2").arg(_label, track->id()));
  co_await MediaStream::addTrack(track);
}

QCoro::Task<void> FakeStream::dispose() {
  co_await _fake->step(QStringLiteral("stream.dispose:") + _label);
  disposed = true;
  co_await MediaStream::dispose();
}

QCoro::Task<void> FakeRenderer::initialize() {
  co_await _fake->step(QStringLiteral("renderer.initialize:") + _name);
  initialized = true;
}

QCoro::Task<void> FakeRenderer::dispose() {
  co_await _fake->step(QStringLiteral("renderer.dispose:") + _name);
  disposed = true;
  co_await VideoRenderer::dispose();
}

QCoro::Task<void> FakePeer::addTrack(webrtc::TrackPtr track, webrtc::StreamPtr stream) {
  Q_UNUSED(stream);
  // Named by the track's kind, not its id, so two audio tracks log the same step.
  co_await _fake->step(QStringLiteral("peer.addTrack:") + track->kind());
}

QCoro::Task<webrtc::SessionDescription> FakePeer::createOffer() {
  co_await _fake->step(QStringLiteral("peer.createOffer"));
  // Counted after the step, so a failed offer uses up no number and the first successful one is
  // "offer-sdp-1".
  ++offers;
  co_return webrtc::SessionDescription{QStringLiteral("offer"), QStringLiteral("offer-sdp-%1").arg(offers)};
}

QCoro::Task<webrtc::SessionDescription> FakePeer::createAnswer() {
  co_await _fake->step(QStringLiteral("peer.createAnswer"));
  ++answers;
  co_return webrtc::SessionDescription{QStringLiteral("answer"), QStringLiteral("answer-sdp-%1").arg(answers)};
}

QCoro::Task<void> FakePeer::setLocalDescription(webrtc::SessionDescription description) {
  // The SDP is part of the name, so failing this step takes the full text, such as
  // "peer.setLocalDescription:offer-sdp-1".
  co_await _fake->step(QStringLiteral("peer.setLocalDescription:") + description.sdp);
}

QCoro::Task<void> FakePeer::setRemoteDescription(webrtc::SessionDescription description) {
  co_await _fake->step(QStringLiteral("peer.setRemoteDescription:%1:%2").arg(description.type, description.sdp));
}

QCoro::Task<void> FakePeer::addCandidate(webrtc::IceCandidate candidate) {
  co_await _fake->step(QStringLiteral("peer.addCandidate:") + candidate.candidate);
  added << candidate.candidate;
}

QCoro::Task<void> FakePeer::close() {
  co_await _fake->step(QStringLiteral("peer.close"));
  closed = true;
}

QCoro::Task<void> FakePeer::dispose() {
  co_await _fake->step(QStringLiteral("peer.dispose"));
  disposed = true;
}

void FakePeer::fireCandidate(const QString& text, int index) {
  // The index also serves as the section's id in text form: index 0 goes out with "0".
  if (onIceCandidate) onIceCandidate(webrtc::IceCandidate{text, QString::number(index), index});
}

void FakePeer::fireState(const QString& state) {
  if (onConnectionState) onConnectionState(state);
}

void FakePeer::fireTrack(webrtc::TrackPtr track) {
  if (onTrack) onTrack(webrtc::TrackEvent{std::move(track), {}});
}

FakeWebRtc::FakeWebRtc() = default;
FakeWebRtc::~FakeWebRtc() = default;

// Names go by creation order: the first renderer is "local" and later ones are "remote", which
// decides the step names they log.
webrtc::RendererPtr FakeWebRtc::createRenderer() {
  auto renderer =
      std::make_shared<FakeRenderer>(this, renderers.isEmpty() ? QStringLiteral("local") : QStringLiteral("remote"));
  renderers << renderer;
  return renderer;
}

QCoro::Task<webrtc::StreamPtr> FakeWebRtc::getUserMedia(webrtc::CaptureConstraints constraints) {
  co_await step(constraints.video ? QStringLiteral("getUserMedia:video") : QStringLiteral("getUserMedia:audio"));
  auto stream = std::make_shared<FakeStream>(this, QStringLiteral("local"));
  streams << stream;
  // A missing device is no error here: the stream simply comes back without that track.
  if (constraints.audio && microphone) {
    auto track = std::make_shared<FakeTrack>(this, QStringLiteral("audio"), QStringLiteral("mic"));
    tracks << track;
    // The qualified call skips FakeStream's override, so filling the stream logs no
    // "stream.addTrack" step.
    co_await stream->MediaStream::addTrack(track);
  }
  if (constraints.video && cameras > 0) {
    auto track = std::make_shared<FakeTrack>(this, QStringLiteral("video"), QStringLiteral("cam"));
    tracks << track;
    co_await stream->MediaStream::addTrack(track);
  }
  co_return stream;
}

QCoro::Task<void> FakeWebRtc::setSpeakerphone(bool on) {
  co_await step(on ? QStringLiteral("setSpeakerphone:on") : QStringLiteral("setSpeakerphone:off"));
  speakerphone = on;
}

QCoro::Task<webrtc::StreamPtr> FakeWebRtc::createLocalMediaStream(QString label) {
  co_await step(QStringLiteral("createLocalMediaStream:") + label);
  auto stream = std::make_shared<FakeStream>(this, label);
  streams << stream;
  co_return stream;
}

QCoro::Task<webrtc::PeerPtr> FakeWebRtc::createPeerConnection(webrtc::PeerConfiguration configuration) {
  co_await step(QStringLiteral("createPeerConnection"));
  // Holds the latest peer; another call replaces it, while earlier ones live on with whoever holds
  // them.
  peer = std::make_shared<FakePeer>(this);
  peer->configuration = configuration;
  webrtc::PeerPtr out = peer;  // co_return would move from the member
  co_return out;
}

QCoro::Task<void> FakeWebRtc::step(QString name) {
  log << name;
  // Holding matches by prefix, failing by whole name: "peer." holds at any peer step, but failing
  // needs "peer.createOffer" in full.
  if (!holdAt.isEmpty() && name.startsWith(holdAt)) {
    _holding = true;
    co_await qCoro(&_gate, &FakeGate::released);
  }
  // Looked up after the wait, so a test can still choose failure while the step is held.
  if (failing.contains(name)) throw webrtc::WebRtcError(name.toStdString());
}

void FakeWebRtc::release() {
  // Cleared before the signal, so that steps following the resumed one do not match and wait
  // again.
  holdAt.clear();
  _holding = false;
  emit _gate.released();
}

}  // namespace veko::test

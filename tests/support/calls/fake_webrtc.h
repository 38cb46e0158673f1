#pragma once
// A scripted WebRTC layer: every call is logged by name, any named step can be held until the test
// releases it or made to fail, and the test fires the peer connection's notifications itself. The call
// media's ordering cases run on it without devices or network.

#include "app/platform/webrtc.h"

#include <QObject>
#include <QSet>
#include <QStringList>
#include <memory>

namespace veko::test {

class FakeWebRtc;

class FakeGate : public QObject {
  Q_OBJECT
 signals:
  void released();
};

class FakeTrack final : public webrtc::MediaStreamTrack {
 public:
  FakeTrack(FakeWebRtc* fake, QString kind, QString id) : _fake(fake), _kind(std::move(kind)), _id(std::move(id)) {}
  QString id() const override { return _id; }
  QString kind() const override { return _kind; }
  bool enabled() const override { return _enabled; }
  void setEnabled(bool enabled) override;
  QCoro::Task<void> stop() override;
  QCoro::Task<void> switchCamera() override;
  int cameras() const override { return _kind == QLatin1String("video") ? cameraCount : 0; }
  bool stopped = false;
  int camera = 0;
  int cameraCount = 2;

 private:
  FakeWebRtc* _fake;
  QString _kind;
  QString _id;
  bool _enabled = true;
};

class FakeStream final : public webrtc::MediaStream {
 public:
  FakeStream(FakeWebRtc* fake, QString label) : MediaStream(std::move(label)), _fake(fake) {}
  QCoro::Task<void> addTrack(webrtc::TrackPtr track) override;
  QCoro::Task<void> dispose() override;
  bool disposed = false;

 private:
  FakeWebRtc* _fake;
};

class FakeRenderer final : public webrtc::VideoRenderer {
 public:
  FakeRenderer(FakeWebRtc* fake, QString name) : _fake(fake), _name(std::move(name)) {}
  QCoro::Task<void> initialize() override;
  QCoro::Task<void> dispose() override;
  bool initialized = false;
  bool disposed = false;

 private:
  FakeWebRtc* _fake;
  QString _name;
};

class FakePeer final : public webrtc::PeerConnection {
 public:
  explicit FakePeer(FakeWebRtc* fake) : _fake(fake) {}
  QCoro::Task<void> addTrack(webrtc::TrackPtr track, webrtc::StreamPtr stream) override;
  QCoro::Task<webrtc::SessionDescription> createOffer() override;
  QCoro::Task<webrtc::SessionDescription> createAnswer() override;
  QCoro::Task<void> setLocalDescription(webrtc::SessionDescription description) override;
  QCoro::Task<void> setRemoteDescription(webrtc::SessionDescription description) override;
  QCoro::Task<void> addCandidate(webrtc::IceCandidate candidate) override;
  QCoro::Task<void> close() override;
  QCoro::Task<void> dispose() override;

  // The notifications, as webrtcbin would give them (no-ops once the media detached its handlers).
  void fireCandidate(const QString& text, int index = 0);
  void fireState(const QString& state);
  void fireTrack(webrtc::TrackPtr track);

  webrtc::PeerConfiguration configuration;
  QStringList added;  // candidates added, in order
  bool closed = false;
  bool disposed = false;
  int offers = 0;
  int answers = 0;

 private:
  FakeWebRtc* _fake;
};

class FakeWebRtc final : public webrtc::WebRtc {
 public:
  FakeWebRtc();
  ~FakeWebRtc() override;

  webrtc::RendererPtr createRenderer() override;
  QCoro::Task<webrtc::StreamPtr> getUserMedia(webrtc::CaptureConstraints constraints) override;
  QCoro::Task<void> setSpeakerphone(bool on) override;
  bool routesSpeakerphone() const override { return routesSpeaker; }
  bool routesSpeaker = true;
  QCoro::Task<webrtc::StreamPtr> createLocalMediaStream(QString label) override;
  QCoro::Task<webrtc::PeerPtr> createPeerConnection(webrtc::PeerConfiguration configuration) override;

  // Logs `name`, waits while it is the held step, then fails when it is one of the failing steps.
  QCoro::Task<void> step(QString name);
  // Lets the held step go on (and holds nothing further).
  void release();
  bool holding() const { return _holding; }

  QStringList log;
  QString holdAt;
  QSet<QString> failing;
  bool microphone = true;
  int cameras = 2;
  bool speakerphone = false;
  std::shared_ptr<FakePeer> peer;
  QList<std::shared_ptr<FakeRenderer>> renderers;
  QList<std::shared_ptr<FakeStream>> streams;
  QList<std::shared_ptr<FakeTrack>> tracks;

 private:
  FakeGate _gate;
  bool _holding = false;
};

}  // namespace veko::test

#pragma once
// The WebRTC layer the call media talks to: capture with constraints, media streams and tracks, video
// renderers, and one peer connection with its notifications. The core sees only these interfaces; the
// GStreamer implementation (webrtc_gstreamer.cpp) and the scripted fake of the tests stand behind them.
//
// Everything here is used from the Qt thread only. Implementations that do work on other threads hop
// back to the Qt thread before they call a handler or emit a signal.

#include "app/platform/clock.h"
#include "app/platform/ice_addresses.h"

#include <QCoro/QCoroTask>
#include <QImage>
#include <QJsonArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace veko::webrtc {

// A failure inside the layer (an element missing, a refused description, a device that will not open).
class WebRtcError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A camera chosen while the camera was off did not open when it was turned on; the previous camera is
// back on instead.
class CameraSwitchError : public WebRtcError {
 public:
  using WebRtcError::WebRtcError;
};

struct SessionDescription {
  QString type;  // "offer" or "answer"
  QString sdp;
};

struct IceCandidate {
  QString candidate;
  std::optional<QString> sdpMid;
  std::optional<int> sdpMLineIndex;
};

// One audio or video track. Video tracks emit every new picture; the renderers listen to them.
class MediaStreamTrack : public QObject {
  Q_OBJECT
 public:
  virtual QString id() const = 0;
  virtual QString kind() const = 0;  // "audio" or "video"
  virtual bool enabled() const = 0;
  // A disabled audio track sends silence, so the far end keeps a live track. A disabled camera track
  // lets go of its camera and sends nothing; enabling it opens the camera again, and throws (staying
  // disabled) when the camera will not open.
  virtual void setEnabled(bool enabled) = 0;
  virtual QCoro::Task<void> stop() = 0;
  // Moves a camera track to the next camera; nothing for other tracks. When the next camera will not
  // open it throws, and the track keeps the camera it had (disabled, when that one will not open again).
  virtual QCoro::Task<void> switchCamera() = 0;
  // How many cameras a camera track can move between; a switch needs two.
  virtual int cameras() const { return kind() == QLatin1String("video") ? 2 : 0; }
  // The last `ms` of what a received audio track played, mono 48 kHz, when the layer keeps a tap on
  // received audio (tests and measurements); empty otherwise.
  virtual std::vector<float> recentSamples(int ms) const {
    Q_UNUSED(ms);
    return {};
  }

 signals:
  void frame(const QImage& picture);
};

using TrackPtr = std::shared_ptr<MediaStreamTrack>;

class MediaStream : public QObject {
  Q_OBJECT
 public:
  explicit MediaStream(QString label) : _label(std::move(label)) {}
  QString label() const { return _label; }
  QList<TrackPtr> audioTracks() const;
  QList<TrackPtr> videoTracks() const;
  QList<TrackPtr> tracks() const { return _tracks; }
  virtual QCoro::Task<void> addTrack(TrackPtr track);
  virtual QCoro::Task<void> dispose();

 signals:
  void tracksChanged();

 protected:
  QString _label;
  QList<TrackPtr> _tracks;
};

using StreamPtr = std::shared_ptr<MediaStream>;

// Shows the pictures of the first video track of its source stream. There are no texture ids on this
// platform: the widgets paint `picture()` when `pictureChanged` fires.
class VideoRenderer : public QObject {
  Q_OBJECT
 public:
  virtual QCoro::Task<void> initialize();
  // A null stream clears the source.
  virtual void setSource(StreamPtr stream);
  virtual QCoro::Task<void> dispose();

  StreamPtr source() const { return _source; }
  QImage picture() const { return _picture; }
  // Pictures received since the source was last set.
  int pictures() const { return _pictures; }

 signals:
  void pictureChanged();

 private:
  StreamPtr _source;
  QImage _picture;
  int _pictures = 0;
  QMetaObject::Connection _frames;
};

using RendererPtr = std::shared_ptr<VideoRenderer>;

struct TrackEvent {
  TrackPtr track;
  QList<StreamPtr> streams;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  // Called on the Qt thread. Connection states: "new", "connecting", "connected", "disconnected",
  // "failed", "closed".
  std::function<void(const IceCandidate&)> onIceCandidate;
  std::function<void(const TrackEvent&)> onTrack;
  std::function<void(const QString&)> onConnectionState;
  // The certificate the far side showed in its handshake is not the one its description names: the
  // connection carries no media and reports "failed" next.
  std::function<void()> onPeerUnverified;

  virtual QCoro::Task<void> addTrack(TrackPtr track, StreamPtr stream) = 0;
  virtual QCoro::Task<SessionDescription> createOffer() = 0;
  virtual QCoro::Task<SessionDescription> createAnswer() = 0;
  virtual QCoro::Task<void> setLocalDescription(SessionDescription description) = 0;
  virtual QCoro::Task<void> setRemoteDescription(SessionDescription description) = 0;
  virtual QCoro::Task<void> addCandidate(IceCandidate candidate) = 0;
  virtual QCoro::Task<void> close() = 0;
  virtual QCoro::Task<void> dispose() = 0;
};

using PeerPtr = std::shared_ptr<PeerConnection>;

struct CaptureConstraints {
  bool audio = true;
  bool video = false;
  QString facingMode = QStringLiteral("user");
  int width = 640;
  int height = 480;
  int frameRate = 24;
};

struct PeerConfiguration {
  QJsonArray iceServers;  // as the server gives them: {"urls", "username", "credential"}
  QString sdpSemantics = QStringLiteral("unified-plan");
  // The servers as settleConfiguration read them (names looked up, each checked), once it has run.
  std::optional<QStringList> settledIceServers;
};

class WebRtc {
 public:
  virtual ~WebRtc() = default;
  virtual RendererPtr createRenderer() = 0;
  // A stream with the tracks that could be captured; no track when there is no device.
  virtual QCoro::Task<StreamPtr> getUserMedia(CaptureConstraints constraints) = 0;
  virtual QCoro::Task<void> setSpeakerphone(bool on) = 0;
  // Whether setSpeakerphone moves the sound anywhere (an earpiece and a loudspeaker); false where all
  // sound plays on one output.
  virtual bool routesSpeakerphone() const { return true; }
  virtual QCoro::Task<StreamPtr> createLocalMediaStream(QString label) = 0;
  // Reads the call's servers as the peer connection will be given them, looking up the names they carry
  // (bounded in time). A call settles its configuration before it opens any device, so that a server
  // whose names are slow or never answer holds no microphone or camera open meanwhile; the peer
  // connection made from a settled configuration looks nothing up again.
  virtual QCoro::Task<PeerConfiguration> settleConfiguration(PeerConfiguration configuration) {
    co_return configuration;
  }
  virtual QCoro::Task<PeerPtr> createPeerConnection(PeerConfiguration configuration) = 0;
};

// Where the GStreamer layer takes its media from and where received media goes. The defaults are the
// desktop's devices; tests give test sources and keep a tap on what arrives.
struct GstOptions {
  // A GStreamer launch fragment for the microphone (e.g. "audiotestsrc is-live=true freq=440");
  // empty: the first audio source of the device monitor.
  QString audioSource;
  // Launch fragments, one per camera, the "user" facing one first; empty: the device monitor's cameras.
  QStringList cameras;
  // Cancel the echo of received audio in the microphone's sound (GStreamer's webrtcdsp, where it is
  // installed). Default: on for the desktop's microphone, off for a test source.
  std::optional<bool> echoCancel;
  // Received audio: played on the default output, or kept in a tap (recentSamples) and not played.
  bool tapReceivedAudio = false;
  // Gather only 127.0.0.1 candidates over UDP (loopback tests, no network needed).
  bool loopbackOnly = false;
  // A peer that sends no RTP for this long while "connected" is reported "disconnected": ICE alone
  // may keep a vanished peer connected.
  std::chrono::milliseconds silenceLimit{5000};
  // The payload numbers this side offers for Opus and VP8. An answer always takes the numbers of the
  // offer it answers, whatever these are.
  int audioPayloadType = 111;
  int videoPayloadType = 96;
  Clock* clock = nullptr;  // the clock of that watch and of the server name lookups; the system clock when none
  // Looks up the names of the call's STUN and relay servers; empty: the system's resolver.
  HostLookup lookUpHost;
};

// The GStreamer implementation. Throws WebRtcError when GStreamer or an element it needs is missing.
std::shared_ptr<WebRtc> createGstWebRtc(GstOptions options = {});

// Capture source elements open in this process (made, and neither closed for good nor gone): a closed
// call, or a camera turned off, has released its device when this drops back.
int gstCaptureSourcesAlive();
// Echo cancellers alive in this process (one per captured microphone whose echo is cancelled).
int gstEchoCancellersAlive();
// Streams received from peers in this process whose branch is alive: those decoded, and those
// dropped undecoded.
int gstReceivedStreamsDecoded();
int gstReceivedStreamsDropped();

}  // namespace veko::webrtc

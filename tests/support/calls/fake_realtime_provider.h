#pragma once
// A realtime voice provider for tests, on the loopback HTTPS test server: POST <base>/realtime/calls
// (multipart "sdp" and "session") and POST <base>/live/sessions (JSON) with the bearer key checked.
// By default it answers the offer with its own GStreamer peer: the answer is written only after that
// peer has gathered its candidates (they travel inside the answer, as a provider's do), the peer plays
// a tone and keeps a tap on what it hears. Tests may instead hold the replies or script one reply.

#include "app/platform/webrtc.h"
#include "tests/support/test_server.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

namespace veko::test {

class FakeRealtimeProvider : public QObject {
  Q_OBJECT
 public:
  static inline const QString kKey = QStringLiteral("sk-voice-test-3b9f");

  explicit FakeRealtimeProvider(int toneHz = 660, QObject* parent = nullptr);
  ~FakeRealtimeProvider() override;

  TestServer& server() { return _server; }
  // "https://127.0.0.1:<port>/v1"
  QString baseUrl() const { return _server.url() + QStringLiteral("/v1"); }

  // What one POST carried.
  struct Offer {
    QString path;
    QByteArray authorization;
    QByteArray contentType;
    QString sdp;
    QByteArray session;  // the calls form's "session" field, as sent
    QByteArray body;     // the whole body, as sent
  };
  const QList<Offer>& offers() const { return _offers; }

  // Replies held open instead of answered (answerHeld / the client closing them).
  bool hold = false;
  // Answers the next requests with this instead of a peer (cleared by setting none).
  std::optional<TestResponse> scripted;
  // Takes over the answering: given the offer, it calls `reply` with the answer's SDP once it has it.
  std::function<void(const QString& offer, std::function<void(QString sdp)> reply)> mediaSide;

  // The provider's peer: its connection state and the strength of `hz` in the last `ms` heard.
  QString peerState() const { return _state; }
  double heard(double hz, int ms = 200) const;
  double loudness(int ms = 200) const;
  // Drops the provider's peer (a provider ending the call).
  void hangUpPeer();
  // Stops sending while its peer stays up and goes on listening (a provider that fell silent).
  void fallSilent();

 private:
  TestResponse _handle(const TestRequest& request);
  void _answerWithPeer(QString path, QString offer, bool live);
  void _reply(const QString& path, const QString& sdp, bool live);

  TestServer _server;
  QList<Offer> _offers;
  int _toneHz;
  std::shared_ptr<webrtc::WebRtc> _plugin;
  webrtc::PeerPtr _peer;
  webrtc::StreamPtr _local;
  webrtc::TrackPtr _received;
  QString _state;
  int _generation = 0;
};

// The SDP with these candidate lines ("candidate:..." as the peer reports them) placed in the media
// section of their index, followed by "a=end-of-candidates".
QString withCandidates(const QString& sdp, const QList<std::pair<int, QString>>& candidates);

}  // namespace veko::test

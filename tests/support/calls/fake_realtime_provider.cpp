#include "tests/support/calls/fake_realtime_provider.h"

#include "app/core/base/spawn.h"
#include "tests/support/calls/call_loopback.h"

#include <QJsonDocument>
#include <QPointer>
#include <QRegularExpression>

namespace veko::test {

namespace {

// The fields of a multipart/form-data body by name.
QHash<QByteArray, QByteArray> formFields(const QByteArray& contentType, const QByteArray& body) {
  QHash<QByteArray, QByteArray> fields;
  static const QRegularExpression boundaryPattern(QStringLiteral("boundary=\"?([^\";]+)\"?"));
  const auto match = boundaryPattern.match(QString::fromLatin1(contentType));
  if (!match.hasMatch()) return fields;
  const QByteArray delimiter = "--" + match.captured(1).toLatin1();
  qsizetype at = body.indexOf(delimiter);
  while (at >= 0) {
    const qsizetype start = at + delimiter.size();
    if (body.mid(start, 2) == "--") break;
    const qsizetype next = body.indexOf(delimiter, start);
    if (next < 0) break;
    QByteArray part = body.mid(start, next - start);
    if (part.startsWith("\r\n")) part.remove(0, 2);
    if (part.endsWith("\r\n")) part.chop(2);
    const qsizetype headEnd = part.indexOf("\r\n\r\n");
    if (headEnd >= 0) {
      static const QRegularExpression namePattern(QStringLiteral("name=\"([^\"]*)\""));
      const auto name = namePattern.match(QString::fromLatin1(part.left(headEnd)));
      if (name.hasMatch()) fields.insert(name.captured(1).toLatin1(), part.mid(headEnd + 4));
    }
    at = next;
  }
  return fields;
}

}  // namespace

QString withCandidates(const QString& sdp, const QList<std::pair<int, QString>>& candidates) {
  QStringList lines = sdp.split(QStringLiteral("\r\n"));
  while (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  // The end of every media section, by index.
  QList<int> ends;
  for (int i = 0; i < lines.size(); ++i) {
    if (lines[i].startsWith(QLatin1String("m="))) {
      if (!ends.isEmpty()) ends.last() = i;
      ends.append(int(lines.size()));
    }
  }
  for (int section = int(ends.size()) - 1; section >= 0; --section) {
    QStringList added;
    for (const auto& [index, text] : candidates) {
      if (index == section) added << QStringLiteral("a=") + text;
    }
    if (added.isEmpty()) continue;
    added << QStringLiteral("a=end-of-candidates");
    for (int i = int(added.size()) - 1; i >= 0; --i) lines.insert(ends[section], added[i]);
  }
  return lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
}

FakeRealtimeProvider::FakeRealtimeProvider(int toneHz, QObject* parent) : QObject(parent), _toneHz(toneHz) {
  _server.route("POST", QStringLiteral("*"), [this](const TestRequest& request) { return _handle(request); });
}

FakeRealtimeProvider::~FakeRealtimeProvider() { hangUpPeer(); }

TestResponse FakeRealtimeProvider::_handle(const TestRequest& request) {
  Offer offer;
  offer.path = request.path();
  offer.authorization = request.header("authorization");
  offer.contentType = request.header("content-type");
  offer.body = request.body;
  const bool live = offer.path.endsWith(QLatin1String("/live/sessions"));
  if (live) {
    offer.sdp = request.json().value(QStringLiteral("transport")).toObject().value(QStringLiteral("sdp")).toString();
  } else {
    const auto fields = formFields(offer.contentType, request.body);
    offer.sdp = QString::fromUtf8(fields.value("sdp"));
    offer.session = fields.value("session");
  }
  _offers.append(offer);

  if (!live && !offer.path.endsWith(QLatin1String("/realtime/calls")))
    return TestResponse::json({{QStringLiteral("error"), QStringLiteral("no route")}}, 404);
  if (offer.authorization != "Bearer " + kKey.toUtf8())
    return TestResponse::json({{QStringLiteral("error"), QStringLiteral("bad key")}}, 401);
  if (scripted) return *scripted;
  if (hold) return TestResponse::held();
  _answerWithPeer(offer.path, offer.sdp, live);
  return TestResponse::held();
}

void FakeRealtimeProvider::_reply(const QString& path, const QString& sdp, bool live) {
  TestResponse response = TestResponse::raw(201, sdp.toUtf8(), "application/sdp");
  if (live) {
    const QJsonObject transport{{QStringLiteral("type"), QStringLiteral("webrtc")}, {QStringLiteral("sdp"), sdp}};
    response = TestResponse::json(
        {{QStringLiteral("id"), QStringLiteral("sess_1")}, {QStringLiteral("transport"), transport}}, 200);
  }
  // Requests the client already gave up are still listed first: pass over them to the open one.
  for (int i = 0; i < 64 && _server.heldCount() > 0; ++i) {
    if (_server.answerHeld(path, response)) return;
  }
}

void FakeRealtimeProvider::_answerWithPeer(QString path, QString offer, bool live) {
  QPointer<FakeRealtimeProvider> self(this);
  if (mediaSide) {
    mediaSide(offer, [self, path, live](QString sdp) {
      if (self) self->_reply(path, sdp, live);
    });
    return;
  }
  hangUpPeer();
  const int generation = ++_generation;
  auto run = [](QPointer<FakeRealtimeProvider> self, int generation, QString path, QString offer,
                bool live) -> QCoro::Task<void> {
    auto plugin = webrtc::createGstWebRtc(loopbackOptions(self->_toneHz, {}));
    self->_plugin = plugin;
    webrtc::CaptureConstraints audioOnly;
    auto capturing = plugin->getUserMedia(audioOnly);
    webrtc::StreamPtr local = co_await capturing;
    if (!self || self->_generation != generation) co_return;
    self->_local = local;
    auto creating = plugin->createPeerConnection(webrtc::PeerConfiguration{});
    webrtc::PeerPtr peer = co_await creating;
    if (!self || self->_generation != generation) {
      co_await peer->close();
      co_return;
    }
    self->_peer = peer;
    auto candidates = std::make_shared<QList<std::pair<int, QString>>>();
    auto lastCandidate = std::make_shared<QElapsedTimer>();
    peer->onIceCandidate = [candidates, lastCandidate](const webrtc::IceCandidate& candidate) {
      if (candidate.candidate.isEmpty()) return;
      candidates->append({candidate.sdpMLineIndex.value_or(0), candidate.candidate});
      lastCandidate->start();
    };
    peer->onTrack = [self](const webrtc::TrackEvent& event) {
      if (self && event.track && event.track->kind() == QLatin1String("audio")) self->_received = event.track;
    };
    peer->onConnectionState = [self](const QString& state) {
      if (self) self->_state = state;
    };
    for (const auto& track : local->audioTracks()) co_await peer->addTrack(track, local);
    const webrtc::SessionDescription remote{QStringLiteral("offer"), offer};
    co_await peer->setRemoteDescription(remote);
    auto answering = peer->createAnswer();
    webrtc::SessionDescription answer = co_await answering;
    co_await peer->setLocalDescription(answer);
    if (!self || self->_generation != generation) co_return;
    // Gathering is over once no candidate has come for a while.
    auto* poll = new QTimer(self);
    QElapsedTimer since;
    since.start();
    QObject::connect(poll, &QTimer::timeout, self, [self, poll, since, candidates, lastCandidate, path, answer, live] {
      const bool quiet = !candidates->isEmpty() && lastCandidate->isValid() && lastCandidate->elapsed() >= 300;
      if (!quiet && since.elapsed() < 5000) return;
      poll->deleteLater();
      if (self) self->_reply(path, withCandidates(answer.sdp, *candidates), live);
    });
    poll->start(50);
  };
  veko::spawn(run(self, generation, path, offer, live));
}

double FakeRealtimeProvider::heard(double hz, int ms) const {
  return _received ? toneStrength(_received->recentSamples(ms), hz) : 0;
}

double FakeRealtimeProvider::loudness(int ms) const { return _received ? rms(_received->recentSamples(ms)) : 0; }

void FakeRealtimeProvider::fallSilent() {
  if (!_local) return;
  for (const auto& track : _local->tracks()) veko::spawn(track->stop());
}

void FakeRealtimeProvider::hangUpPeer() {
  ++_generation;
  auto peer = std::exchange(_peer, nullptr);
  auto local = std::exchange(_local, nullptr);
  _received.reset();
  if (peer) {
    peer->onIceCandidate = nullptr;
    peer->onTrack = nullptr;
    peer->onConnectionState = nullptr;
  }
  auto release = [](webrtc::PeerPtr peer, webrtc::StreamPtr local) -> QCoro::Task<void> {
    if (local)
      for (const auto& track : local->tracks()) co_await track->stop();
    if (peer) {
      co_await peer->close();
      co_await peer->dispose();
    }
    if (local) co_await local->dispose();
  };
  if (peer || local) veko::spawn(release(peer, local));
}

}  // namespace veko::test

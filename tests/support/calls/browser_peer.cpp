#include "tests/support/calls/browser_peer.h"

#include "tests/support/manual_clock.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTcpSocket>

namespace veko::test {

namespace {

const char* const kPage = R"html(<!doctype html>
<html><body>
<video id="remote" autoplay muted playsinline></video>
<script>
const role = "%ROLE%";
const status = {state: "new", toneHz: 0, tone440: -200, toneOther: -200, frames: 0, width: 0, height: 0, error: "",
                candidates: 0, gathered: false};
const post = (path, body) => fetch(path, {method: "POST", body: JSON.stringify(body)});
const fail = (where, e) => { status.error = where + ": " + e; };
let pc, analyser, audioContext;

function measure() {
  if (!analyser) return;
  const bins = new Float32Array(analyser.frequencyBinCount);
  analyser.getFloatFrequencyData(bins);
  const hzPerBin = audioContext.sampleRate / analyser.fftSize;
  let peak = 0;
  for (let i = 1; i < bins.length; i++) if (bins[i] > bins[peak]) peak = i;
  status.toneHz = peak * hzPerBin;
  const at = hz => Math.max(...[-1, 0, 1].map(d => bins[Math.round(hz / hzPerBin) + d]));
  status.tone440 = at(440);
  status.toneOther = at(1000);
}

function listen(track) {
  audioContext = new AudioContext();
  // Chromium feeds received audio to Web Audio only while an element plays the stream.
  const sink = new Audio();
  sink.muted = true;
  sink.srcObject = new MediaStream([track]);
  sink.play().catch(e => fail("audio", e));
  const source = audioContext.createMediaStreamSource(new MediaStream([track]));
  analyser = audioContext.createAnalyser();
  analyser.fftSize = 16384;
  analyser.smoothingTimeConstant = 0;
  source.connect(analyser);
  audioContext.resume();
}

function watch(track) {
  const video = document.getElementById("remote");
  video.srcObject = new MediaStream([track]);
  video.play().catch(e => fail("video", e));
  const count = () => {
    status.frames++;
    status.width = video.videoWidth;
    status.height = video.videoHeight;
    video.requestVideoFrameCallback(count);
  };
  video.requestVideoFrameCallback(count);
}

async function handle(message) {
  const p = message.payload;
  if (message.type === "offer" || message.type === "answer") {
    await pc.setRemoteDescription({type: p.type, sdp: p.sdp});
    if (message.type === "offer") {
      const answer = await pc.createAnswer();
      await pc.setLocalDescription(answer);
      await post("/signal", {type: "answer", payload: {sdp: answer.sdp, type: "answer"}});
    }
  } else if (message.type === "ice") {
    await pc.addIceCandidate({candidate: p.candidate, sdpMid: p.sdpMid, sdpMLineIndex: p.sdpMLineIndex});
  }
}

async function poll() {
  for (;;) {
    try {
      const messages = await (await fetch("/poll")).json();
      for (const m of messages) await handle(m).catch(e => fail("signal " + m.type, e));
    } catch (e) { fail("poll", e); }
    await new Promise(r => setTimeout(r, 50));
  }
}

async function main() {
  pc = new RTCPeerConnection({iceServers: []});
  pc.onicecandidate = e => {
    if (e.candidate && e.candidate.candidate) {
      status.candidates++;
      post("/signal", {type: "ice", payload: {candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid,
                                              sdpMLineIndex: e.candidate.sdpMLineIndex}});
    } else if (!e.candidate) {
      status.gathered = true;
    }
  };
  pc.onconnectionstatechange = () => { status.state = pc.connectionState; };
  pc.ontrack = e => { if (e.track.kind === "audio") listen(e.track); else watch(e.track); };
  const local = await navigator.mediaDevices.getUserMedia({audio: true, video: {width: 640, height: 480}});
  for (const track of local.getTracks()) pc.addTrack(track, local);
  setInterval(() => { measure(); post("/report", status); }, 200);
  poll();
  if (role === "calls") {
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    await post("/signal", {type: "offer", payload: {sdp: offer.sdp, type: "offer"}});
  }
}
main().catch(e => { fail("main", e); post("/report", status); });
</script></body></html>
)html";

QString chromiumProgram() {
  for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
    const QString found = QStandardPaths::findExecutable(QString::fromLatin1(name));
    if (!found.isEmpty()) return found;
  }
  return {};
}

}  // namespace

BrowserPeer::BrowserPeer(Role role, QObject* parent) : QObject(parent), _role(role) {
  connect(&_server, &QTcpServer::newConnection, this, [this] {
    while (QTcpSocket* socket = _server.nextPendingConnection()) serve(socket);
  });
  connect(&_chromium, &QProcess::readyReadStandardError, this,
          [this] { _log += QString::fromUtf8(_chromium.readAllStandardError()).right(4000); });
}

BrowserPeer::~BrowserPeer() {
  // The browser keeps its single-instance socket in a folder of the system's temporary folder, whatever
  // TMPDIR says, and takes it away only when it ends by itself: a killed browser leaves it behind.
  const QFileInfo socket(_profile.path() + QStringLiteral("/SingletonSocket"));
  const QString socketFolder = socket.isSymLink() ? QFileInfo(socket.symLinkTarget()).absolutePath() : QString();
  if (_chromium.state() != QProcess::NotRunning) {
    _chromium.kill();
    _chromium.waitForFinished(5000);
  }
  if (QFileInfo(socketFolder).fileName().startsWith(QStringLiteral("org.chromium.Chromium."))) {
    QDir(socketFolder).removeRecursively();
  }
}

QByteArray BrowserPeer::page(Role role) {
  return QByteArray(kPage).replace("%ROLE%", role == Role::Calls ? "calls" : "answers");
}

bool BrowserPeer::start(QString* why, int timeoutMs) {
  const QString program = chromiumProgram();
  if (program.isEmpty()) {
    *why = QStringLiteral("chromium is not installed");
    return false;
  }
  if (!_server.listen(QHostAddress::LocalHost, 0) || !_profile.isValid()) {
    *why = QStringLiteral("cannot listen on 127.0.0.1");
    return false;
  }
  const QString url = QStringLiteral("http://127.0.0.1:%1/").arg(_server.serverPort());
  _chromium.start(
      program,
      {QStringLiteral("--headless=new"), QStringLiteral("--no-sandbox"), QStringLiteral("--disable-gpu"),
       QStringLiteral("--no-first-run"), QStringLiteral("--use-fake-device-for-media-stream"),
       QStringLiteral("--use-fake-ui-for-media-stream"), QStringLiteral("--autoplay-policy=no-user-gesture-required"),
       QStringLiteral("--user-data-dir=") + _profile.path(), url});
  if (!_chromium.waitForStarted(patience(10000))) {
    *why = QStringLiteral("chromium cannot start: ") + _chromium.errorString();
    return false;
  }
  if (!waitUntil([&] { return _loaded || _chromium.state() == QProcess::NotRunning; }, timeoutMs) || !_loaded) {
    *why = QStringLiteral("chromium did not load the page: ") + _log.right(600);
    return false;
  }
  return true;
}

CallMedia::SendCallback BrowserPeer::sender() {
  QPointer<BrowserPeer> self(this);
  return [self](QString type, QJsonObject payload) -> QCoro::Task<void> {
    if (self) self->_outbox.append(QJsonObject{{QStringLiteral("type"), type}, {QStringLiteral("payload"), payload}});
    co_return;
  };
}

void BrowserPeer::serve(QTcpSocket* socket) {
  connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  auto buffer = std::make_shared<QByteArray>();
  connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
    buffer->append(socket->readAll());
    const int headEnd = buffer->indexOf("\r\n\r\n");
    if (headEnd < 0) return;
    const QList<QByteArray> lines = buffer->left(headEnd).split('\n');
    const QList<QByteArray> request = lines.value(0).trimmed().split(' ');
    qsizetype length = 0;
    for (const QByteArray& line : lines) {
      if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
    }
    if (buffer->size() < headEnd + 4 + length) return;
    answer(socket, request.value(0), request.value(1), buffer->mid(headEnd + 4, length));
    buffer->clear();
  });
}

void BrowserPeer::answer(QTcpSocket* socket, const QByteArray& method, const QByteArray& path, const QByteArray& body) {
  QByteArray type = "application/json";
  QByteArray content = "{}";
  if (method == "GET" && (path == "/" || path.startsWith("/?"))) {
    type = "text/html; charset=utf-8";
    content = page(_role);
    _loaded = true;
  } else if (method == "GET" && path == "/poll") {
    content = QJsonDocument(_outbox).toJson(QJsonDocument::Compact);
    _outbox = QJsonArray();
  } else if (method == "POST" && path == "/signal") {
    const QJsonObject message = QJsonDocument::fromJson(body).object();
    if (onSignal)
      onSignal(message.value(QStringLiteral("type")).toString(), message.value(QStringLiteral("payload")).toObject());
  } else if (method == "POST" && path == "/report") {
    _report = QJsonDocument::fromJson(body).object();
  } else {
    socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    socket->disconnectFromHost();
    return;
  }
  socket->write("HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nCache-Control: no-store\r\nContent-Length: " +
                QByteArray::number(content.size()) + "\r\nConnection: close\r\n\r\n" + content);
  socket->disconnectFromHost();
}

}  // namespace veko::test

#pragma once
// A WebRTC peer that nobody here wrote: headless chromium runs a small page, served on 127.0.0.1, whose
// RTCPeerConnection exchanges offer, answer and candidates with us through plain HTTP (the page posts
// its signals and polls for ours). The page calls or answers, sends the fake camera and microphone,
// measures our tone with an AnalyserNode and reports its findings.

#include "app/core/calls/call_media.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <functional>
#include <memory>

namespace veko::test {

class BrowserPeer : public QObject {
  Q_OBJECT
 public:
  enum class Role { Calls, Answers };
  explicit BrowserPeer(Role role, QObject* parent = nullptr);
  ~BrowserPeer() override;

  // Starts chromium on the page. False, with the reason, when chromium is missing or never loads the
  // page within `timeoutMs`.
  bool start(QString* why, int timeoutMs = 20000);

  // The send callback of our media: each signal is queued for the page.
  CallMedia::SendCallback sender();
  // Called with every signal the page posts.
  std::function<void(QString type, QJsonObject payload)> onSignal;

  // The page's latest report: {"state", "toneHz", "tone440", "toneOther", "frames", "width", "height",
  // "error", "candidates", "gathered"}; "candidates" counts the candidates the page has posted, and
  // "gathered" turns true once it has gathered all it will.
  QJsonObject report() const { return _report; }
  QString log() const { return _log; }

 private:
  void serve(QTcpSocket* socket);
  void answer(QTcpSocket* socket, const QByteArray& method, const QByteArray& path, const QByteArray& body);
  static QByteArray page(Role role);

  Role _role;
  QTcpServer _server;
  QProcess _chromium;
  QTemporaryDir _profile;
  QJsonArray _outbox;
  QJsonObject _report;
  QString _log;
  bool _loaded = false;
};

}  // namespace veko::test

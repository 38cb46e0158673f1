#pragma once
// Two call medias joined through an in-process relay (signals hop through the event loop, as they would
// through the server), the GStreamer options that make such a call run on test sources over 127.0.0.1,
// and the measurements the tests take of what arrived.

#include "app/core/calls/call_media.h"
#include "app/platform/webrtc.h"

#include <QImage>
#include <QString>
#include <functional>
#include <vector>

namespace veko::test {

// GStreamer options for a side that sends a sine tone at `toneHz` and shows the given camera patterns
// (videotestsrc pattern nicks, one fake camera each); received audio goes to a tap.
webrtc::GstOptions loopbackOptions(int toneHz, const QStringList& cameraPatterns = {QStringLiteral("smpte")},
                                   Clock* clock = nullptr);

// Relative strength of `hz` in mono 48 kHz samples (Goertzel), 0 when there are none.
double toneStrength(const std::vector<float>& samples, double hz);
// Root mean square of the samples.
double rms(const std::vector<float>& samples);
// The received audio track of a media, or none yet.
webrtc::TrackPtr receivedAudio(CallMedia& media);
// Mean colour of the picture's middle.
QColor middleColour(const QImage& picture);

// Relays every signal of one media to the other, each on a later turn of the event loop.
class CallRelay {
 public:
  CallRelay(CallMedia& caller, CallMedia& callee) : _caller(caller), _callee(callee) {}
  CallMedia::SendCallback toCallee() { return sender(_callee); }
  CallMedia::SendCallback toCaller() { return sender(_caller); }
  int failures = 0;
  // Edits each signal on its way (a far side that describes its media otherwise) and returns whether it
  // goes on; none: every signal is passed as sent.
  std::function<bool(const QString& type, QJsonObject& payload)> rewrite;

 private:
  CallMedia::SendCallback sender(CallMedia& target);
  CallMedia& _caller;
  CallMedia& _callee;
};

}  // namespace veko::test

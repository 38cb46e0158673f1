#include "tests/support/calls/call_loopback.h"

#include <QColor>
#include <QPointer>
#include <QTimer>
#include <cmath>

namespace veko::test {

webrtc::GstOptions loopbackOptions(int toneHz, const QStringList& cameraPatterns, Clock* clock) {
  webrtc::GstOptions options;
  options.audioSource = QStringLiteral("audiotestsrc is-live=true wave=sine volume=0.3 freq=%1").arg(toneHz);
  for (const QString& pattern : cameraPatterns)
    options.cameras << QStringLiteral("videotestsrc is-live=true pattern=%1").arg(pattern);
  options.tapReceivedAudio = true;
  options.loopbackOnly = true;
  options.clock = clock;
  return options;
}

double toneStrength(const std::vector<float>& samples, double hz) {
  if (samples.empty()) return 0;
  const double omega = 2.0 * M_PI * hz / 48000.0;
  const double coefficient = 2.0 * std::cos(omega);
  double previous = 0, beforePrevious = 0;
  for (float sample : samples) {
    const double current = sample + coefficient * previous - beforePrevious;
    beforePrevious = previous;
    previous = current;
  }
  const double power = previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
  return std::sqrt(std::max(0.0, power)) / samples.size();
}

double rms(const std::vector<float>& samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (float sample : samples) sum += double(sample) * sample;
  return std::sqrt(sum / samples.size());
}

webrtc::TrackPtr receivedAudio(CallMedia& media) {
  auto stream = media.remoteRenderer()->source();
  if (!stream || stream->audioTracks().isEmpty()) return nullptr;
  return stream->audioTracks().first();
}

QColor middleColour(const QImage& picture) {
  if (picture.isNull()) return {};
  long r = 0, g = 0, b = 0, n = 0;
  const int cx = picture.width() / 2, cy = picture.height() / 2;
  for (int y = cy - 8; y < cy + 8; ++y) {
    for (int x = cx - 8; x < cx + 8; ++x) {
      const QRgb pixel = picture.pixel(x, y);
      r += qRed(pixel);
      g += qGreen(pixel);
      b += qBlue(pixel);
      ++n;
    }
  }
  return QColor(int(r / n), int(g / n), int(b / n));
}

CallMedia::SendCallback CallRelay::sender(CallMedia& target) {
  QPointer<CallMedia> receiver(&target);
  int* failures = &this->failures;
  auto* rewrite = &this->rewrite;
  return [receiver, failures, rewrite](QString type, QJsonObject payload) -> QCoro::Task<void> {
    if (*rewrite && !(*rewrite)(type, payload)) co_return;
    QTimer::singleShot(0, receiver, [receiver, failures, type, payload] {
      if (!receiver) return;
      auto task = receiver->receiveSignal(type, payload);
      auto watch = [](QCoro::Task<void> task, int* failures) -> QCoro::Task<void> {
        try {
          co_await task;
        } catch (...) {
          ++*failures;
        }
      };
      watch(std::move(task), failures);
    });
    co_return;
  };
}

}  // namespace veko::test

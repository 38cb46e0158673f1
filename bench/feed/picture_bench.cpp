// What pictures from others cost the decoder, as ratios against an ordinary picture of about their file
// size decoded in the same run: a progressive JPEG of 2,000 empty scans and a GIF declaring 1 x 1 around a
// frame of half a billion pixels (both refused from their markers), a strip covering an avatar (only its
// middle is handed on). The counter "ratio" is the case's time over the ordinary picture's; it should stay
// near 1 or below. Also the time an ordinary avatar waits behind eight hostile pictures queued before it.
#include <benchmark/benchmark.h>
#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>

#include <map>
#include <memory>

#include "app/ui/picture_decoder.h"
#include "bench/bench_main.h"
#include "tests/support/hostile_pictures.h"
#include "tests/support/large_png.h"

namespace {

// An ordinary photo of about 20 KB.
QByteArray ordinaryPicture() {
  QImage image(480, 360, QImage::Format_RGB32);
  QPainter painter(&image);
  QLinearGradient fill(0, 0, 480, 360);
  fill.setColorAt(0, QColor(0x3a6ea5));
  fill.setColorAt(1, QColor(0xe0a030));
  painter.fillRect(image.rect(), fill);
  painter.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG", 80);
  return bytes;
}

const std::map<std::string, QByteArray>& pictureBenchCases() {
  static const std::map<std::string, QByteArray> cases = {
      {"ordinary", ordinaryPicture()},
      {"empty_scans", veko::test::jpegWithScans({1024, 1024}, 2000)},
      {"frame_outside", veko::test::gifWithFrame({1, 1}, {65535, 8192})},
      {"strip", veko::test::largePng(1000000, 20)},
      {"one_colour_webp", veko::test::webpOfOneColour({6000, 4000})},
      {"one_colour_png", veko::test::largePng(6000, 4000)},
  };
  return cases;
}

double ordinaryNanoseconds() {
  static const double nanoseconds = [] {
    const QByteArray bytes = pictureBenchCases().at("ordinary");
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < 20; ++i)
      benchmark::DoNotOptimize(veko::decodePicture(bytes, {80, 80}, veko::PictureFit::cover));
    return double(timer.nsecsElapsed()) / 20;
  }();
  return nanoseconds;
}

void BM_DecodeAvatar(benchmark::State& state, const std::string& name) {
  const QByteArray bytes = pictureBenchCases().at(name);
  QElapsedTimer timer;
  qint64 spent = 0;
  for (auto _ : state) {
    timer.start();
    const QImage image = veko::decodePicture(bytes, {80, 80}, veko::PictureFit::cover);
    spent += timer.nsecsElapsed();
    benchmark::DoNotOptimize(image);
  }
  state.counters["ratio"] = double(spent) / double(state.iterations()) / ordinaryNanoseconds();
}
BENCHMARK_CAPTURE(BM_DecodeAvatar, ordinary, std::string("ordinary"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DecodeAvatar, empty_scans, std::string("empty_scans"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DecodeAvatar, frame_outside, std::string("frame_outside"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DecodeAvatar, strip, std::string("strip"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeAvatar, one_colour_webp, std::string("one_colour_webp"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DecodeAvatar, one_colour_png, std::string("one_colour_png"))->Unit(benchmark::kMicrosecond);

// An ordinary avatar asked for after eight hostile pictures (each its own box, so none is kept for another):
// the time until it arrives, over the time it takes alone.
void BM_AvatarBehindHostilePictures(benchmark::State& state) {
  const auto& cases = pictureBenchCases();
  const auto arrival = [&](bool behind) {
    veko::PictureDecoder decoder;
    QObject receiver;
    if (behind) {
      for (int i = 0; i < 8; ++i) {
        const QByteArray& hostile = cases.at(i % 2 ? "empty_scans" : "frame_outside");
        decoder.decode(hostile, QSize(60 + i, 60 + i), veko::PictureFit::cover, &receiver, [](const QImage&) {});
      }
    }
    bool arrived = false;
    QElapsedTimer timer;
    timer.start();
    decoder.decode(cases.at("ordinary"), QSize(80, 80), veko::PictureFit::cover, &receiver,
                   [&](const QImage&) { arrived = true; });
    while (!arrived) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return double(timer.nsecsElapsed());
  };
  double alone = 0, behind = 0;
  for (auto _ : state) {
    alone += arrival(false);
    behind += arrival(true);
  }
  state.counters["ratio"] = behind / alone;
}
BENCHMARK(BM_AvatarBehindHostilePictures)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) { return veko::bench::runBenchmarks(argc, argv); }

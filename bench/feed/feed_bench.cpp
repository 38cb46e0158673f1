// World feed figures with 5,000 posts, each with its own picture (1280 x 860 JPEG, every read its own
// bytes, as the server sends them): one scrolled frame (move by 120 px, let the pictures that were
// asked for arrive and decode, paint) with the slowest and the average frame as counters (frames should
// stay under 16 ms); and passes down a fifth of the feed and back up, with the resident memory after the first and
// the last pass and its peak as counters (it should stay flat: pictures out of view are let go).
#include <benchmark/benchmark.h>
#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QTimer>

#include "bench/bench_main.h"
#include "bench/frame_bench.h"

#include <algorithm>
#include <memory>

#include "app/core/session/session.h"
#include "app/core/store/chat_store.h"
#include "app/platform/secure_storage.h"
#include "app/ui/feed/feed_screen.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/theme.h"
#include "app/ui/shell_facts.h"
#include "tests/support/session_probe.h"

namespace {

constexpr int kPosts = 5000;

class PassSealer final : public veko::PayloadSealer {
 public:
  QCoro::Task<QString> seal(QString, QString, QString value) override { co_return value; }
  QCoro::Task<QString> unseal(QString, QString, QString sealed) override { co_return sealed; }
};

// Kilobytes of this process from /proc/self/status ("VmRSS", "VmHWM").
double megabytes(const char* field) {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (!line.startsWith(field)) continue;
    return line.mid(line.indexOf(':') + 1).trimmed().split(' ').value(0).toDouble() / 1024.0;
  }
  return 0;
}

QByteArray picture(int n) {
  QImage image(1280, 860, QImage::Format_RGB32);
  QPainter p(&image);
  QLinearGradient fill(0, 0, 1280, 860);
  fill.setColorAt(0, QColor::fromHsv((n * 47) % 360, 120, 230));
  fill.setColorAt(1, QColor::fromHsv((n * 47 + 140) % 360, 160, 90));
  p.fillRect(image.rect(), fill);
  p.setPen(Qt::white);
  for (int i = 0; i < 40; ++i) p.drawEllipse(QPoint((i * 97 + n * 13) % 1280, (i * 61) % 860), 30 + i, 20 + i);
  p.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG", 80);
  return bytes;
}

struct Fixture {
  std::shared_ptr<veko::Session> session;
  veko::ShellFacts facts;
  std::unique_ptr<veko::FeedScreen> screen;
  QList<QByteArray> pictures;

  Fixture() {
    for (int i = 0; i < 6; ++i) pictures.append(picture(i));
    veko::SessionEnvironment environment;
    environment.secureStore = std::make_shared<veko::MemorySecureStore>();
    session = std::make_shared<veko::Session>(
        std::make_shared<veko::ChatStore>(":memory:", std::make_shared<PassSealer>()), environment);
    veko::SessionProbe::user(*session) = QJsonObject{{"id", "me"}, {"name", "me"}};
    for (int i = 0; i < kPosts; ++i) {
      const QString id = QString::number(i);
      veko::SessionProbe::worldPosts(*session).append(QJsonObject{
          {"id", "p" + id},
          {"body", QStringLiteral("第 %1 条动态：a post long enough to wrap onto a second line of the card at the "
                                  "width of a desktop window, as most of them are.")
                       .arg(i)},
          {"imageId", "img-" + id},
          {"scope", "public"},
          {"createdAt", QStringLiteral("2026-12-14T%1:%2:00Z")
                            .arg(23 - i / 60 % 24, 2, 10, QLatin1Char('0'))
                            .arg(59 - i % 60, 2, 10, QLatin1Char('0'))},
          {"likes", i % 1500},
          {"comments", QJsonArray{}},
          {"author", QJsonObject{{"id", "a" + QString::number(i % 40)}, {"name", "作者 " + QString::number(i % 40)}}}});
    }
    facts.setUser({{"id", "me"}, {"name", "me"}});
    facts.setBackendIdentity(QStringLiteral("bench"));
    // Every read gets bytes of its own after a turn of the event loop, as a network read would.
    facts.setImageReader([this](const QString& imageId, veko::ImageRead* read) {
      const QByteArray& shared = pictures[imageId.mid(4).toInt() % pictures.size()];
      QByteArray own(shared.constData(), shared.size());
      QPointer<veko::ImageRead> target(read);
      QTimer::singleShot(0, read, [target, own] {
        if (target) target->finish(own);
      });
    });
    screen = std::make_unique<veko::FeedScreen>(session.get(), &facts, veko::SocialLinks{}, nullptr);
    veko::ui::applyTheme(screen.get(), veko::ui::buildVekoTheme(false, true));
    screen->resize(860, 860);
    screen->show();
    QCoreApplication::processEvents();
  }
  ~Fixture() {
    screen.reset();
    session->dispose();
  }
};

std::unique_ptr<Fixture> shared;
Fixture& fixture() {
  if (!shared) shared = std::make_unique<Fixture>();
  return *shared;
}

// What the event loop does between two frames, rows the list let go included.
void settle() {
  for (int i = 0; i < 2; ++i) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

void BM_ScrollFrame5000WithPictures(benchmark::State& state) {
  Fixture& f = fixture();
  veko::ui::LazyList* list = f.screen->list(0);
  QScrollBar* bar = list->verticalScrollBar();
  QImage frame = veko::bench::frameImage(f.screen->size());
  veko::bench::FrameTimes times;
  for (auto _ : state) {
    times.time([&] {
      int next = bar->value() + 120;
      if (next >= bar->maximum()) next = 0;
      bar->setValue(next);
      settle();  // the pictures asked for arrive and decode in this frame
      f.screen->render(&frame);
      benchmark::DoNotOptimize(frame.bits());
    });
  }
  times.report(state);
  state.counters["cards_made"] = static_cast<double>(f.screen->cardsMade());
}

// One pass down the first 1,000 posts and back up, a screen at a time (every pass makes and drops
// about 1,000 cards and reads as many pictures).
void BM_ScrollBackAndForthMemory(benchmark::State& state) {
  Fixture& f = fixture();
  veko::ui::LazyList* list = f.screen->list(0);
  QScrollBar* bar = list->verticalScrollBar();
  const int step = list->viewport()->height();
  const auto end = [&] { return std::min(bar->maximum(), list->rowTop(QStringLiteral("p1000"))); };
  double afterFirst = -1;
  double last = 0;
  for (auto _ : state) {
    bar->setValue(0);
    settle();
    while (bar->value() < end()) {
      bar->setValue(bar->value() + step);
      settle();
    }
    while (bar->value() > 0) {
      bar->setValue(bar->value() - step);
      settle();
    }
    last = megabytes("VmRSS");
    if (afterFirst < 0) afterFirst = last;
  }
  state.counters["rss_first_pass_mb"] = afterFirst;
  state.counters["rss_last_pass_mb"] = last;
  state.counters["rss_peak_mb"] = megabytes("VmHWM");
  state.counters["picture_mb_kept"] = f.facts.imageBytes() / 1048576.0;
  state.counters["picture_reads_kept"] = f.facts.imageReads();
}

BENCHMARK(BM_ScrollFrame5000WithPictures)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrollBackAndForthMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return veko::bench::runBenchmarks(argc, argv, {}, [] { shared.reset(); });
}

#include "app/ui/picture_decoder.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImageReader>
#include <QRandomGenerator>
#include <QThread>
#include <algorithm>
#include <cmath>

namespace veko {

namespace {

std::atomic<qint64> pixelsRead{0};

QImage readCounted(QImageReader& reader) {
  QImage image = reader.read();
  pixelsRead.fetch_add(qint64(image.width()) * image.height(), std::memory_order_relaxed);
  return image;
}

// The JPEG reader decodes a half, a quarter or an eighth of a cut only when the cut lies on that part's
// grid; one pixel off, it decodes the whole cut at full size (tens of millions of pixels for a thumbnail,
// or more than one picture may hold, and nothing shows). The cut is narrowed onto the grid of the part the
// reader will take for `shown`: less than a part's width off each side, under a pixel of what is shown.
QRect cutOnReaderGrid(const QRect& cut, QSize shown) {
  const int ratio = std::min(cut.width() / std::max(1, shown.width()), cut.height() / std::max(1, shown.height()));
  const int part = ratio >= 8 ? 8 : ratio >= 4 ? 4 : ratio >= 2 ? 2 : 1;
  if (part == 1) return cut;
  const auto up = [part](int at) { return (at + part - 1) / part * part; };
  const auto down = [part](int at) { return at / part * part; };
  const QRect onGrid(QPoint(up(cut.left()), up(cut.top())),
                     QPoint(down(cut.left() + cut.width()) - 1, down(cut.top() + cut.height()) - 1));
  return onGrid.isEmpty() ? cut : onGrid;
}

}  // namespace

qint64 picturePixelsRead() { return pixelsRead.load(std::memory_order_relaxed); }

QImage decodePicture(const QByteArray& bytes, QSize box, PictureFit fit) {
  // Only the raster formats meant for pictures, known by their content: another reader (a vector one
  // above all) could draw files of this computer into someone else's picture.
  const QByteArray format = pictureFormat(bytes);
  if (format.isEmpty() || !pictureWorkBounded(bytes, format)) return {};
  const QByteArray readable = pictureReadableBytes(bytes);
  QBuffer buffer;
  buffer.setData(readable);
  if (!buffer.open(QIODevice::ReadOnly)) return {};
  QImageReader reader(&buffer, format);
  reader.setAutoDetectImageFormat(false);
  // A picture that does not tell its size before it is decoded could be of any size; one that declares
  // more pixels than its bytes can carry is refused, or (a JPEG, whose reader decodes smaller as it
  // reads) read no larger than its bytes carry.
  const QSize full = reader.size();
  const QSize most = pictureReadSize(bytes, format, full);
  if (most.isEmpty()) return {};
  const bool readsSmaller = format == "jpeg";
  // At its own size (the viewer) the picture turns as its camera noted; a thumbnail keeps the stored
  // orientation, as the boxes are measured in it.
  const bool boxed = box.isValid() && !box.isEmpty();
  reader.setAutoTransform(!boxed);
  if (!boxed) {
    if (most != full) {
      reader.setClipRect(cutOnReaderGrid(QRect(QPoint(0, 0), full), most));
      reader.setScaledSize(most);
    }
    QImage image = readCounted(reader);
    if (image.width() > most.width() || image.height() > most.height())
      image = image.scaled(most, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
  }
  // Only ever smaller: a small picture keeps its own pixels and is drawn larger.
  const double scale = std::min(
      {1.0, double(most.width()) / full.width(),
       fit == PictureFit::cover ? std::max(double(box.width()) / full.width(), double(box.height()) / full.height())
                                : std::min(double(box.width()) / full.width(), double(box.height()) / full.height())});
  // Covering a box, a picture far longer than the box is wide (a strip) would be handed on at a length
  // no box shows: only its middle, up to twice the box each way, is kept.
  QRect clip(QPoint(0, 0), full);
  if (fit == PictureFit::cover) {
    const int keptWidth = int(std::min<double>(full.width(), std::ceil(2.0 * box.width() / scale)));
    const int keptHeight = int(std::min<double>(full.height(), std::ceil(2.0 * box.height() / scale)));
    clip = QRect((full.width() - keptWidth) / 2, (full.height() - keptHeight) / 2, keptWidth, keptHeight);
  }
  const QSize shown(std::max(1, int(std::lround(clip.width() * scale))),
                    std::max(1, int(std::lround(clip.height() * scale))));
  QImage image;
  if (!readsSmaller) {
    // Its reader produces every pixel whatever it is asked for: the whole picture is read (and counted
    // as such), then cut and made smaller.
    image = readCounted(reader);
    if (!image.isNull() && image.size() != full)
      image = image.scaled(full, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (!image.isNull() && clip.size() != full) image = image.copy(clip);
    if (!image.isNull() && image.size() != shown)
      image = image.scaled(shown, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return image;
  }
  if (clip.size() == full) {
    if (shown != full) reader.setScaledSize(shown);
    image = readCounted(reader);
  } else if (reader.supportsOption(QImageIOHandler::ClipRect)) {
    const QRect cut = cutOnReaderGrid(clip, shown);
    const QSize cutShown(std::max(1, int(std::lround(cut.width() * scale))),
                         std::max(1, int(std::lround(cut.height() * scale))));
    reader.setClipRect(cut);
    if (cutShown != cut.size()) reader.setScaledSize(cutShown);
    image = readCounted(reader);
  } else {
    // A reader that scales but cannot cut would drop the cut (and stretch the picture): the whole picture
    // is read as small as the cut is shown, and cut after.
    const QSize whole(std::max(1, int(std::lround(full.width() * scale))),
                      std::max(1, int(std::lround(full.height() * scale))));
    if (whole != full) reader.setScaledSize(whole);
    image = readCounted(reader);
    if (!image.isNull()) {
      const QPoint corner(int(std::lround(clip.x() * scale)), int(std::lround(clip.y() * scale)));
      image = image.copy(QRect(corner, shown).intersected(image.rect()));
    }
  }
  // A reader that gives more than asked (its container declared less than it holds) is scaled after it.
  if (image.width() > shown.width() || image.height() > shown.height())
    image = image.scaled(shown, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  return image;
}

PictureDecoder* PictureDecoder::shared() {
  static QPointer<PictureDecoder> decoder;
  if (!decoder) decoder = new PictureDecoder(QCoreApplication::instance());
  return decoder;
}

PictureDecoder::PictureDecoder(QObject* parent)
    : QObject(parent), _seed(size_t(QRandomGenerator::system()->generate64())), _kept(int(kKeptBytes / 1024)) {
  // Leave a core to the UI thread.
  _pool.setMaxThreadCount(std::clamp(QThread::idealThreadCount() - 1, 1, 4));
}

PictureDecoder::~PictureDecoder() {
  // Decodes not yet begun are for screens that are gone with the program: only those running are waited for.
  _pool.clear();
  _pool.waitForDone();
}

QByteArray PictureDecoder::keyOf(const QByteArray& bytes, QSize box, PictureFit fit) const {
  // A keyed hash with a seed of this process: another party cannot make two pictures share a key.
  const size_t hash = qHash(bytes, _seed);
  return QByteArray::number(quint64(hash), 16) + ':' + QByteArray::number(bytes.size()) + ':' +
         QByteArray::number(box.width()) + 'x' + QByteArray::number(box.height()) +
         (fit == PictureFit::cover ? ":c" : ":f");
}

QImage PictureDecoder::cached(const QByteArray& bytes, QSize box, PictureFit fit) const {
  const QImage* kept = _kept.object(keyOf(bytes, box, fit));
  return kept ? *kept : QImage();
}

void PictureDecoder::decode(const QByteArray& bytes, QSize box, PictureFit fit, QObject* receiver, Done done) {
  if (!done) return;
  const QByteArray key = keyOf(bytes, box, fit);
  if (const QImage* kept = _kept.object(key)) {
    const QImage image = *kept;
    done(image);
    return;
  }
  Running& running = _running[key];
  running.waiters.append({QPointer<QObject>(receiver), std::move(done)});
  if (receiver) watch(receiver, key);
  if (running.waiters.size() > 1) {
    // Wanted again: a decode about to be dropped goes on (or, when it was dropped already, starts anew).
    running.unwanted->store(false);
    return;
  }
  running.bytes = bytes;
  running.box = box;
  running.fit = fit;
  start(key, running);
}

void PictureDecoder::start(const QByteArray& key, Running& running) {
  ++_started;
  running.unwanted = std::make_shared<std::atomic<bool>>(false);
  // A plain job that posts its answer back (the decoder waits for its jobs before it goes): on a busy machine
  // this Qt's future continuations were seen to start on a promise that was already gone. A job whose every
  // asker went while it waited its turn gives its turn to the next: a screen scrolled past or closed leaves
  // nothing behind that holds up the pictures still shown.
  _pool.start([this, key, bytes = running.bytes, box = running.box, fit = running.fit, unwanted = running.unwanted] {
    if (unwanted->load()) {
      QMetaObject::invokeMethod(
          this, [this, key] { finished(key, QImage(), false); }, Qt::QueuedConnection);
      return;
    }
    const QImage image = decodePicture(bytes, box, fit);
    QMetaObject::invokeMethod(
        this, [this, key, image] { finished(key, image, true); }, Qt::QueuedConnection);
  });
}

void PictureDecoder::watch(QObject* receiver, const QByteArray& key) {
  auto asking = _asking.find(receiver);
  if (asking == _asking.end()) {
    asking = _asking.insert(receiver, {});
    asking->gone = connect(receiver, &QObject::destroyed, this, [this](QObject* gone) { forget(gone); });
  }
  asking->keys.insert(key);
}

void PictureDecoder::forget(QObject* gone) {
  const Asking asking = _asking.take(gone);
  for (const QByteArray& key : asking.keys) {
    const auto running = _running.constFind(key);
    if (running == _running.constEnd()) continue;
    // The receiver's pointer may still read as alive while it is being destroyed.
    const bool wanted = std::any_of(running->waiters.begin(), running->waiters.end(), [gone](const Waiter& waiter) {
      return waiter.receiver && waiter.receiver.data() != gone;
    });
    if (!wanted) running->unwanted->store(true);
  }
}

void PictureDecoder::finished(const QByteArray& key, const QImage& image, bool decoded) {
  Running running = _running.take(key);
  for (const Waiter& waiter : std::as_const(running.waiters)) {
    const auto asking = _asking.find(waiter.receiver.data());
    if (asking == _asking.end()) continue;
    asking->keys.remove(key);
    if (asking->keys.isEmpty()) {
      disconnect(asking->gone);
      _asking.erase(asking);
    }
  }
  running.waiters.removeIf([](const Waiter& waiter) { return !waiter.receiver; });
  if (!decoded) {
    // Dropped, but asked for again after the job looked: it starts again for those who ask now.
    if (running.waiters.isEmpty()) return;
    for (const Waiter& waiter : std::as_const(running.waiters)) watch(waiter.receiver.data(), key);
    Running& again = _running[key];
    again = std::move(running);
    start(key, again);
    return;
  }
  ++_run;
  // A picture larger than the whole budget is handed over but not kept.
  _kept.insert(key, new QImage(image), int(std::max<qint64>(1, image.sizeInBytes() / 1024)));
  for (const Waiter& waiter : std::as_const(running.waiters)) {
    if (waiter.receiver) waiter.done(image);
  }
}

void PictureDecoder::clear() {
  _kept.clear();
  _started = 0;
  _run = 0;
}

}  // namespace veko

#include "app/ui/picture_decoder.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImageReader>
#include <QRandomGenerator>
#include <QThread>
#include <algorithm>

namespace veko {

namespace {

// Qt's own limit on one decoded picture, in bytes; it stands also when the picture is decoded smaller,
// because a scaled decode still walks every declared pixel.
qint64 fullSizeLimit() {
  const int megabytes = QImageReader::allocationLimit();
  return qint64(megabytes > 0 ? megabytes : 256) * 1024 * 1024;
}

}  // namespace

QImage decodePicture(const QByteArray& bytes, QSize box, PictureFit fit) {
  if (bytes.isEmpty()) return {};
  QBuffer buffer;
  buffer.setData(bytes);
  if (!buffer.open(QIODevice::ReadOnly)) return {};
  QImageReader reader(&buffer);
  // A picture that does not tell its size before it is decoded could be of any size.
  const QSize full = reader.size();
  if (!full.isValid() || full.isEmpty()) return {};
  if (qint64(full.width()) * full.height() * 4 > fullSizeLimit()) return {};
  // At its own size (the viewer) the picture turns as its camera noted; a thumbnail keeps the stored
  // orientation, as the boxes are measured in it.
  const bool boxed = box.isValid() && !box.isEmpty();
  reader.setAutoTransform(!boxed);
  if (boxed) {
    const QSize shown =
        full.scaled(box, fit == PictureFit::cover ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio);
    // Only ever smaller: a small picture keeps its own pixels and is drawn larger.
    if (shown.width() < full.width() && shown.height() < full.height()) reader.setScaledSize(shown);
  }
  return reader.read();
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

PictureDecoder::~PictureDecoder() { _pool.waitForDone(); }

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
  QList<Waiter>& waiters = _running[key];
  waiters.append({QPointer<QObject>(receiver), std::move(done)});
  if (waiters.size() > 1) return;
  ++_started;
  // A plain job that posts its answer back (the decoder waits for its jobs before it goes): on a busy machine
  // this Qt's future continuations were seen to start on a promise that was already gone.
  _pool.start([this, key, bytes, box, fit] {
    const QImage image = decodePicture(bytes, box, fit);
    QMetaObject::invokeMethod(
        this, [this, key, image] { finished(key, image); }, Qt::QueuedConnection);
  });
}

void PictureDecoder::finished(const QByteArray& key, const QImage& image) {
  const QList<Waiter> waiters = _running.take(key);
  // A picture larger than the whole budget is handed over but not kept.
  _kept.insert(key, new QImage(image), int(std::max<qint64>(1, image.sizeInBytes() / 1024)));
  for (const Waiter& waiter : waiters) {
    if (waiter.receiver) waiter.done(image);
  }
}

void PictureDecoder::clear() {
  _kept.clear();
  _started = 0;
}

}  // namespace veko

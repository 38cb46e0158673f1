#pragma once
// The one way a picture that came from someone else (an avatar, a post photo, a report screenshot, a
// group picture, an attachment) becomes pixels. Such bytes are small on the wire but may declare an
// enormous picture: the declared size is read first and a picture declaring more pixels than its bytes
// can carry is refused without decoding (a JPEG is decoded no larger than they carry); everything else is
// decoded on a worker thread, no larger than it is shown, once per picture and size, and the result is
// kept for every element showing the same picture.
//
//   PictureDecoder::shared()->decode(bytes, QSize(80, 80), PictureFit::cover, this, [this](const QImage& image) {
//     _photo = image;   // null: not a picture, or one too large to decode
//     update();
//   });
#include <QByteArray>
#include <QCache>
#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSize>
#include <QThreadPool>
#include <atomic>
#include <functional>
#include <memory>

#include "app/core/base/picture_bytes.h"

namespace veko {

enum class PictureFit { cover, contain };

// Decodes `bytes` covering (or fitting into) `box` device pixels, never larger than the picture itself;
// with an empty box, at the picture's own size. Covering, a picture far longer than the box keeps only
// its middle, at most twice the box each way. Null when the bytes are not PNG, JPEG, GIF or WebP, declare
// more pixels than their bytes can carry or Qt holds (a JPEG read in one pass is decoded smaller
// instead: a 200-megapixel photograph shows), or would cost far more work than their size declares (a
// JPEG of more scans than any encoder writes, a GIF whose frame lies outside its picture).
// Blocks: call it on a worker thread (PictureDecoder does).
QImage decodePicture(const QByteArray& bytes, QSize box, PictureFit fit);

// Pixels the readers produced for decodePicture in this process: a picture whose reader cannot decode
// smaller counts every pixel it declares, a JPEG what its reader was asked for (tests count the work).
qint64 picturePixelsRead();

class PictureDecoder : public QObject {
  Q_OBJECT
 public:
  // The decoder of this process (owned by the application object).
  static PictureDecoder* shared();
  explicit PictureDecoder(QObject* parent = nullptr);
  ~PictureDecoder() override;

  using Done = std::function<void(const QImage&)>;
  // Calls `done` with the decoded picture on the UI thread while `receiver` lives: at once when the same
  // picture at the same size was decoded before, else once the worker is done. A picture asked for again
  // while its decode runs waits for that decode. A decode whose receivers are all gone before its turn
  // comes is dropped (and leaves nothing kept).
  void decode(const QByteArray& bytes, QSize box, PictureFit fit, QObject* receiver, Done done);
  // The picture when it is already decoded at this size, else null.
  QImage cached(const QByteArray& bytes, QSize box, PictureFit fit) const;

  // Decodes started since this decoder was made, and of them those that ran (tests count them).
  int decodesStarted() const { return _started; }
  int decodesRun() const { return _run; }
  // Decodes running or waiting for a worker.
  int decodesPending() const { return int(_running.size()); }
  // Forgets every kept picture (tests start from nothing).
  void clear();
  // Decoded pixels kept at most, in bytes.
  static constexpr qint64 kKeptBytes = 64LL * 1024 * 1024;

 private:
  struct Waiter {
    QPointer<QObject> receiver;
    Done done;
  };
  struct Running {
    QList<Waiter> waiters;
    QByteArray bytes;
    QSize box;
    PictureFit fit = PictureFit::cover;
    // Set on the UI thread when no receiver is left; read by the job when its turn comes.
    std::shared_ptr<std::atomic<bool>> unwanted;
  };
  // A receiver with decodes running, and the watch on its end.
  struct Asking {
    QMetaObject::Connection gone;
    QSet<QByteArray> keys;
  };
  QByteArray keyOf(const QByteArray& bytes, QSize box, PictureFit fit) const;
  void start(const QByteArray& key, Running& running);
  void watch(QObject* receiver, const QByteArray& key);
  void forget(QObject* gone);
  void finished(const QByteArray& key, const QImage& image, bool decoded);

  size_t _seed;
  int _started = 0;
  int _run = 0;
  QThreadPool _pool;
  // Kept pictures, their cost in kilobytes; a null picture (refused or undecodable) is kept too, so it is
  // never tried again.
  QCache<QByteArray, QImage> _kept;
  QHash<QByteArray, Running> _running;
  QHash<QObject*, Asking> _asking;
};

}  // namespace veko

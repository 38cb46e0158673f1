#pragma once
// The one way a picture that came from someone else (an avatar, a post photo, a report screenshot, a
// group picture, an attachment) becomes pixels. Such bytes are small on the wire but may declare an
// enormous picture: the declared size is read first and a picture Qt would not hold at its full size is
// refused without decoding; everything else is decoded on a worker thread, no larger than it is shown,
// once per picture and size, and the result is kept for every element showing the same picture.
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
#include <QSize>
#include <QThreadPool>
#include <functional>

namespace veko {

enum class PictureFit { cover, contain };

// Decodes `bytes` covering (or fitting into) `box` device pixels, never larger than the picture itself;
// with an empty box, at the picture's own size. Null when the bytes are no picture or declare one whose
// full size passes Qt's allocation limit. Blocks: call it on a worker thread (PictureDecoder does).
QImage decodePicture(const QByteArray& bytes, QSize box, PictureFit fit);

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
  // while its decode runs waits for that decode.
  void decode(const QByteArray& bytes, QSize box, PictureFit fit, QObject* receiver, Done done);
  // The picture when it is already decoded at this size, else null.
  QImage cached(const QByteArray& bytes, QSize box, PictureFit fit) const;

  // Decodes started since this decoder was made (tests count them).
  int decodesStarted() const { return _started; }
  // Forgets every kept picture (tests start from nothing).
  void clear();
  // Decoded pixels kept at most, in bytes.
  static constexpr qint64 kKeptBytes = 64LL * 1024 * 1024;

 private:
  struct Waiter {
    QPointer<QObject> receiver;
    Done done;
  };
  QByteArray keyOf(const QByteArray& bytes, QSize box, PictureFit fit) const;
  void finished(const QByteArray& key, const QImage& image);

  size_t _seed;
  int _started = 0;
  QThreadPool _pool;
  // Kept pictures, their cost in kilobytes; a null picture (refused or undecodable) is kept too, so it is
  // never tried again.
  QCache<QByteArray, QImage> _kept;
  QHash<QByteArray, QList<Waiter>> _running;
};

}  // namespace veko

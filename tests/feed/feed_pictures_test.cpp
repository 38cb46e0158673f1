// Pictures of posts and avatars: decoded no larger than shown, off the UI thread and once per picture
// and size; a picture that declares more pixels than Qt holds is refused before it is decoded; and the
// shell's reads of them bounded by bytes (reads that nothing shows any more go, least recently asked for
// first).

#include <gtest/gtest.h>
#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPointer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtEndian>
#include <QtMath>
#include <algorithm>
#include <memory>

#include "app/ui/display_elements.h"
#include "app/ui/picture_decoder.h"
#include "app/ui/shell_facts.h"
#include "tests/support/hostile_pictures.h"
#include "tests/support/inflated.h"
#include "tests/support/large_png.h"
#include "tests/support/manual_clock.h"

using namespace veko;

namespace {

// One colour, with a row of noise every 32 rows: bytes enough to carry its pixels, as a picture's do.
QByteArray png(QSize size) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(QColor(0x3a6ea5));
  QRandomGenerator random(32);
  for (int y = 0; y < size.height(); y += 32)
    for (int x = 0; x < size.width(); ++x) image.setPixel(x, y, random.generate() | 0xFF000000u);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// Noise, which does not compress: an ordinary picture of about the bytes a hostile one takes.
QByteArray noisePng(int side, quint32 seed) {
  QImage noise(side, side, QImage::Format_RGB32);
  QRandomGenerator random(seed);
  for (int y = 0; y < noise.height(); ++y)
    for (int x = 0; x < noise.width(); ++x) noise.setPixel(x, y, random.generate() | 0xFF000000u);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  noise.save(&buffer, "PNG");
  return bytes;
}

// A JPEG of a few hundred bytes (16 x 16 of one colour) whose frame declares `size`.
QByteArray jpegDeclaring(QSize size) {
  QImage tiny(16, 16, QImage::Format_RGB32);
  tiny.fill(Qt::darkCyan);
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  buffer.open(QIODevice::WriteOnly);
  tiny.save(&buffer, "JPEG");
  const qsizetype frame = jpeg.indexOf("\xFF\xC0");
  jpeg[frame + 5] = char(size.height() >> 8);
  jpeg[frame + 6] = char(size.height() & 0xFF);
  jpeg[frame + 7] = char(size.width() >> 8);
  jpeg[frame + 8] = char(size.width() & 0xFF);
  return jpeg;
}

void settle() {
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace

TEST(FeedPictures, APhotoHoldsNoMorePixelsThanItsBoxNeeds) {
  struct Case {
    const char* name;
    QSize picture;
    int width;
    QSize decoded;
  };
  const QList<Case> cases = {
      // 400 x 210 covered by a 2:1 picture: 420 x 210.
      {"large picture, narrow card", {4000, 2000}, 400, {420, 210}},
      // Covering 800 x 210 takes the full width.
      {"large picture, wide card", {4000, 2000}, 800, {800, 400}},
      // Never made larger than it is.
      {"small picture", {200, 100}, 800, {200, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellFacts facts;
    facts.setBackendIdentity("b");
    const QByteArray bytes = png(c.picture);
    facts.setImageReader([bytes](const QString&, ImageRead* read) { read->finish(bytes); });
    QWidget holder;
    holder.resize(c.width, 300);
    auto* photo = new RemotePhoto(&facts, "img", QString(), 210, RemotePhoto::Fit::cover, {}, &holder);
    photo->setGeometry(0, 0, c.width, 210);
    holder.show();
    settle();
    ASSERT_TRUE(veko::test::waitUntil([&] { return photo->shown() == RemotePhoto::Shown::image; }));
    const qreal ratio = photo->devicePixelRatioF();
    EXPECT_EQ(photo->decodedSize(), (QSizeF(c.decoded) * ratio).toSize().boundedTo(c.picture));
  }
  // Bytes that are no picture say so, whatever the size.
  EXPECT_TRUE(decodePicture("not a picture", {100, 100}, PictureFit::cover).isNull());
}

// A photo whose pixels arrive while it is out of view (a list's row made ahead of need) is put into its
// rounded box off the UI thread; shown, it paints as a photo framed in view does, also at a new size.
TEST(FeedPictures, APhotoFramedOutOfViewPaintsAsOneFramedInView) {
  QImage picture(800, 400, QImage::Format_RGB32);
  QPainter painter(&picture);
  QLinearGradient fill(0, 0, 800, 400);
  fill.setColorAt(0, QColor(0x3a6ea5));
  fill.setColorAt(1, QColor(0xe0a030));
  painter.fillRect(picture.rect(), fill);
  painter.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  picture.save(&buffer, "PNG");
  for (const int width : {400, 380}) {
    SCOPED_TRACE(width);
    PictureDecoder::shared()->clear();
    ShellFacts facts;
    facts.setBackendIdentity("b");
    facts.setImageReader([bytes](const QString&, ImageRead* read) { read->finish(bytes); });
    QWidget window;
    window.resize(400, 300);
    auto* inView = new RemotePhoto(&facts, "img", QString(), 210, RemotePhoto::Fit::cover, {}, &window);
    inView->setGeometry(0, 0, width, 210);
    auto* ahead = new RemotePhoto(&facts, "img", QString(), 210, RemotePhoto::Fit::cover, {}, &window);
    ahead->setGeometry(0, 400, 400, 210);  // below the window's edge
    window.show();
    ASSERT_TRUE(veko::test::waitUntil(
        [&] { return inView->shown() == RemotePhoto::Shown::image && ahead->shown() == RemotePhoto::Shown::image; }));
    // The framing of the photo out of view ends, and what it made arrives.
    auto* framing = qApp->findChild<QThreadPool*>("remote-photo-framing");
    ASSERT_NE(framing, nullptr);
    framing->waitForDone();
    settle();
    inView->hide();
    ahead->setGeometry(0, 0, width, 210);
    EXPECT_EQ(ahead->grab().toImage(), inView->grab().toImage());
  }
}

// A few hundred kilobytes may declare 400 million pixels: decoding them, even scaled down, walks every
// one for seconds. Such a picture is refused from its header, inflating less than an ordinary picture
// does; one Qt can hold decodes at the size asked for.
TEST(FeedPictures, APictureDeclaringMoreThanQtHoldsIsRefusedFromItsHeader) {
  const QByteArray bomb = veko::test::largePng(20000, 20000);
  const QByteArray ordinary = png({1200, 800});
  const auto inflated = [](const QByteArray& bytes, QImage* out) {
    return veko::test::inflatedHere([&] { *out = decodePicture(bytes, {80, 80}, PictureFit::cover); });
  };
  QImage refused, decoded;
  const qint64 ordinaryBytes = inflated(ordinary, &decoded);
  const qint64 bombBytes = inflated(bomb, &refused);
  EXPECT_TRUE(refused.isNull());
  EXPECT_EQ(decoded.size(), QSize(120, 80));
  EXPECT_LT(bombBytes, ordinaryBytes) << "inflated " << bombBytes << " bytes of a picture declaring 400 million "
                                      << "pixels, against " << ordinaryBytes << " of an ordinary one";
  // 4800 x 4800 in bytes that carry it is within Qt's limit: it decodes, and only at the size shown.
  // 5700 x 5700 is within Qt's limit too, but a few kilobytes cannot hold such a picture: refused.
  EXPECT_EQ(decodePicture(veko::test::largePng(4800, 4800, 4800 * 4800 / 16), {200, 100}, PictureFit::contain).size(),
            QSize(100, 100));
  EXPECT_TRUE(decodePicture(veko::test::largePng(5700, 5700), {200, 100}, PictureFit::contain).isNull());
}

// Ten avatars and a post photo of a large picture inflate nothing on the UI thread, as the same of a small
// one: the decoding runs on a worker, once per picture and size, and every element showing the picture at
// that size takes the one result.
TEST(FeedPictures, PicturesDecodeOffTheUIThreadOncePerPictureAndSize) {
  const QByteArray large = veko::test::largePng(4800, 4800, 4800 * 4800 / 16);
  const QByteArray small = png({64, 64});
  PictureDecoder* decoder = PictureDecoder::shared();
  const auto place = [&](const QByteArray& bytes, QWidget& holder, QList<PersonAvatar*>& avatars, RemotePhoto*& photo) {
    ShellFacts* facts = new ShellFacts(&holder);
    facts->setBackendIdentity("b");
    facts->setImageReader([bytes](const QString&, ImageRead* read) { read->finish(bytes); });
    return veko::test::inflatedHere([&] {
      for (int i = 0; i < 10; ++i) {
        avatars << new PersonAvatar({{"name", "Bo"}, {"avatarImageId", "a"}}, 20, facts, &holder);
      }
      photo = new RemotePhoto(facts, "p", QString(), 210, RemotePhoto::Fit::cover, {}, &holder);
      photo->setGeometry(0, 0, 400, 210);
      holder.show();
      QCoreApplication::processEvents();
    });
  };
  decoder->clear();
  QWidget smallHolder, largeHolder;
  QList<PersonAvatar*> smallAvatars, largeAvatars;
  RemotePhoto *smallPhoto = nullptr, *largePhoto = nullptr;
  const qint64 smallBytes = place(small, smallHolder, smallAvatars, smallPhoto);
  const int before = decoder->decodesStarted();
  const qint64 largeBytes = place(large, largeHolder, largeAvatars, largePhoto);
  // A picture's pixels inflate on a worker; what the window's own resources inflate stays within the slack.
  EXPECT_LE(largeBytes, smallBytes + (256 << 10))
      << "the UI thread inflated " << largeBytes << " bytes for a large picture, against " << smallBytes
      << " for a small one";
  ASSERT_TRUE(veko::test::waitUntil(
      [&] {
        return largePhoto->shown() == RemotePhoto::Shown::image &&
               std::all_of(largeAvatars.begin(), largeAvatars.end(), [](PersonAvatar* a) { return a->showsPhoto(); });
      },
      30000));
  // One decode for the avatars' size and one for the photo's box (the photo's first box while it had no
  // width may add one).
  EXPECT_GE(decoder->decodesStarted() - before, 2);
  EXPECT_LE(decoder->decodesStarted() - before, 3);
  const qreal ratio = largePhoto->devicePixelRatioF();
  EXPECT_LE(largePhoto->decodedSize().width(), qCeil(400 * ratio));
  // Another avatar of the same picture and size takes the kept pixels at once.
  const int decodes = decoder->decodesStarted();
  PersonAvatar again({{"name", "Bo"}, {"avatarImageId", "a"}}, 20, largeHolder.findChild<ShellFacts*>());
  EXPECT_TRUE(again.showsPhoto());
  EXPECT_EQ(decoder->decodesStarted(), decodes);
}

TEST(FeedPictures, IdleReadsGoOldestFirstOnceTheBytesPassTheBudget) {
  ShellFacts facts;
  facts.setBackendIdentity("b");
  QList<QPointer<ImageRead>> asked;
  facts.setImageReader([&](const QString&, ImageRead* read) { asked.append(read); });
  facts.setImageBudget(2500);
  const QByteArray kilobyte(1000, 'x');
  QObject shown;  // an element that shows "a"
  ImageRead* a = facts.image("a");
  QObject::connect(a, &ImageRead::changed, &shown, [] {});
  ImageRead* b = facts.image("b");
  ImageRead* c = facts.image("c");
  QPointer<ImageRead> watchedA(a), idleB(b), idleC(c);
  a->finish(kilobyte);
  b->finish(kilobyte);
  c->finish(kilobyte);
  settle();
  // 3,000 bytes: "b", the oldest read nothing shows, goes; "a" is shown and stays.
  EXPECT_TRUE(watchedA);
  EXPECT_FALSE(idleB);
  EXPECT_TRUE(idleC);
  EXPECT_LE(facts.imageBytes(), 2500);
  EXPECT_EQ(facts.image("a"), a);
  // Asked for again, a read that went starts anew.
  const qsizetype reads = asked.size();
  ImageRead* again = facts.image("b");
  EXPECT_EQ(asked.size(), reads + 1);
  EXPECT_EQ(again->state(), ImageRead::State::pending);

  // A new backend forgets its reads; one still shown stays alive until nothing shows it.
  facts.setBackendIdentity("other");
  settle();
  EXPECT_TRUE(watchedA);
  EXPECT_FALSE(idleC);
  QObject::disconnect(a, nullptr, &shown, nullptr);
  facts.image("z");
  settle();
  EXPECT_FALSE(watchedA);
}

// Pictures from others are read only as the raster formats meant for them, known by their content: an SVG
// would draw a file of this computer into the sender's picture, an icon declares 16 x 16 around any
// picture. Whatever the container declares, what is handed on is bounded by the box (a strip covering a
// square keeps its middle, up to twice the box each way).
TEST(FeedPictures, OnlyRasterPicturesDecodeAndNoneOutgrowsItsBox) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString secret = dir.filePath("secret.png");
  QImage red(64, 64, QImage::Format_RGB32);
  red.fill(Qt::red);
  ASSERT_TRUE(red.save(secret));
  for (const QByteArray& refused :
       {veko::test::svgDrawing(secret), veko::test::iconAround(veko::test::largePng(5780, 5780))}) {
    for (const QSize box : {QSize(80, 80), QSize()}) {
      EXPECT_TRUE(decodePicture(refused, box, PictureFit::cover).isNull()) << refused.left(12).toHex().constData();
    }
  }
  struct Case {
    const char* name;
    QByteArray bytes;
    QSize box;
    PictureFit fit;
    QSize decoded;
  };
  // Strips whose bytes carry them (a byte for 16 pixels).
  const QByteArray strip = veko::test::largePng(1000000, 20, 1000000 * 20 / 16);
  const QList<Case> cases = {
      {"strip covering a square", strip, {80, 80}, PictureFit::cover, {160, 20}},
      {"tall strip covering a wide box",
       veko::test::largePng(20, 200000, 200000),
       {400, 210},
       PictureFit::cover,
       {20, 420}},
      {"strip in a box", strip, {400, 210}, PictureFit::contain, {400, 1}},
      {"ordinary JPEG", veko::test::jpegWithScans({1200, 800}, 0), {80, 80}, PictureFit::cover, {120, 80}},
      {"ordinary GIF", veko::test::gifWithFrame({64, 32}, {64, 32}), {16, 16}, PictureFit::cover, {32, 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodePicture(c.bytes, c.box, c.fit).size(), c.decoded);
  }
}

// A few kilobytes that make the reader walk the picture thousands of times are refused from their markers:
// a progressive JPEG of 2,000 empty scans, a GIF declaring 1 x 1 around a frame of half a billion pixels.
// An ordinary progressive JPEG and a GIF whose frame fits still decode.
TEST(FeedPictures, APictureCostingFarMoreThanItsDeclaredSizeIsRefused) {
  struct Case {
    const char* name;
    QByteArray bytes;
    bool decodes;
  };
  const QList<Case> cases = {
      {"2,000 empty scans", veko::test::jpegWithScans({1024, 1024}, 2000), false},
      {"frame outside its picture", veko::test::gifWithFrame({1, 1}, {65535, 8192}), false},
      {"ordinary progressive", veko::test::jpegWithScans({1024, 1024}, 0), true},
      {"a few more scans than the encoder wrote", veko::test::jpegWithScans({640, 480}, 6), true},
      {"frame inside its picture", veko::test::gifWithFrame({300, 200}, {100, 50}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!decodePicture(c.bytes, {80, 80}, PictureFit::cover).isNull(), c.decodes);
  }
}

// A PNG's compressed text chunks are inflated by the reader before any pixel: ten of a few kilobytes each
// cost half a gigabyte and half a second. Nothing shows them, so no reader sees them: such a picture
// inflates what an ordinary picture of its file size does, and still shows its pixels.
TEST(FeedPictures, APicturesTextChunksReachNoReader) {
  const QByteArray small = png({64, 64});
  const QByteArray bomb = veko::test::pngWithTextChunks(small, 10, 8 * 1024 * 1024);
  // An ordinary picture of about the same file size.
  const QByteArray ordinary = noisePng(128, 96);
  ASSERT_GT(ordinary.size(), bomb.size() / 2);
  QImage decoded, shown;
  const qint64 ordinaryBytes = veko::test::inflatedHere([&] {
    decoded = decodePicture(ordinary, {80, 80}, PictureFit::cover);
  });
  const qint64 bombBytes = veko::test::inflatedHere([&] { shown = decodePicture(bomb, {80, 80}, PictureFit::cover); });
  EXPECT_FALSE(decoded.isNull());
  EXPECT_EQ(shown.size(), QSize(64, 64));
  EXPECT_EQ(shown.pixel(10, 10), QImage::fromData(small).pixel(10, 10));
  EXPECT_LE(bombBytes, ordinaryBytes) << "inflated " << bombBytes << " bytes of a picture of ten text chunks, against "
                                      << ordinaryBytes << " of an ordinary one of its file size";
}

// A few bytes may declare a picture of tens of millions of pixels, which the reader fills in (a JPEG's
// missing data is grey) at a hundred megabytes: a picture declaring more pixels than its file size could
// hold is refused, at any box; an ordinary one of that declared size decodes.
TEST(FeedPictures, APictureDeclaringFarMoreThanItsBytesHoldIsRefused) {
  struct Case {
    const char* name;
    QByteArray bytes;
    bool decodes;
  };
  const QList<Case> cases = {
      {"JPEG of a few hundred bytes declaring 5600 x 5600", jpegDeclaring({5600, 5600}), false},
      {"PNG of a few kilobytes declaring 5600 x 5600", veko::test::largePng(5600, 5600), false},
      {"JPEG declaring what a camera takes", jpegDeclaring({1600, 1200}), true},
      {"PNG declaring what a camera takes", veko::test::largePng(4000, 3000, 4000 * 3000 / 16), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const QSize box : {QSize(80, 80), QSize()})
      EXPECT_EQ(!decodePicture(c.bytes, box, PictureFit::cover).isNull(), c.decodes);
  }
}

// A few bytes may declare a picture of tens of millions of pixels whose every pixel is one colour; the PNG,
// GIF and WebP readers produce every declared pixel whatever they are asked for (a hundred megabytes and
// seconds for 24 million). Each hostile picture is held against an ordinary one of about its byte size,
// counting the pixels the readers produce: the hostile one costs no more (refused), but a JPEG, whose
// reader decodes smaller as it reads, which is decoded at the size shown (or, at its own size, no larger
// than a screen). Bytes of a format the decoder does not take cost nothing whatever they declare.
TEST(FeedPictures, APictureDeclaringMorePixelsThanItsBytesCarryCostsNoMoreThanOneOfItsSize) {
  QByteArray bmp(54, '\0');  // a header declaring 6000 x 4000, and no pixel
  bmp[0] = 'B';
  bmp[1] = 'M';
  qToLittleEndian<quint32>(54u, reinterpret_cast<uchar*>(bmp.data() + 10));
  qToLittleEndian<quint32>(40u, reinterpret_cast<uchar*>(bmp.data() + 14));
  qToLittleEndian<qint32>(6000, reinterpret_cast<uchar*>(bmp.data() + 18));
  qToLittleEndian<qint32>(4000, reinterpret_cast<uchar*>(bmp.data() + 22));
  bmp[26] = 1;
  bmp[28] = 24;
  // The hostile picture at a thumbnail's box reads nothing (refused) or the box; at its own size, nothing
  // or a full-HD screen's pixels.
  constexpr qint64 kBoxPixels = 2 * 107 * 80;
  constexpr qint64 kScreenPixels = 2048LL * 1024;
  struct Case {
    const char* name;
    QByteArray hostile;
    QByteArray ordinary;
    qint64 mostInBox;
    qint64 mostWhole;
  };
  const QList<Case> cases = {
      {"WebP", veko::test::webpOfOneColour({6000, 4000}), veko::test::webpOfOneColour({64, 64}), 0, 0},
      {"PNG", veko::test::largePng(6000, 4000), noisePng(170, 170), 0, 0},
      {"GIF", veko::test::gifWithFrame({6000, 4000}, {6000, 4000}), veko::test::gifWithFrame({64, 64}, {64, 64}), 0, 0},
      {"JPEG", jpegDeclaring({6000, 4000}), jpegDeclaring({16, 16}), kBoxPixels, kScreenPixels},
      {"BMP, which the decoder does not take", bmp, veko::test::gifWithFrame({64, 64}, {64, 64}), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.hostile.size(), 2 * c.ordinary.size() + 64);
    ASSERT_GT(2 * c.hostile.size() + 64, c.ordinary.size());
    const auto read = [](const QByteArray& bytes, QSize box, QImage* out) {
      const qint64 before = picturePixelsRead();
      *out = decodePicture(bytes, box, PictureFit::cover);
      return picturePixelsRead() - before;
    };
    QImage hostile, ordinary;
    const qint64 ordinaryInBox = read(c.ordinary, {80, 80}, &ordinary);
    EXPECT_FALSE(ordinary.isNull());
    EXPECT_GT(ordinaryInBox, 0);
    const qint64 inBox = read(c.hostile, {80, 80}, &hostile);
    EXPECT_LE(inBox, std::max(ordinaryInBox, c.mostInBox));
    EXPECT_EQ(hostile.isNull(), c.mostInBox == 0);
    const qint64 ordinaryWhole = read(c.ordinary, {}, &ordinary);
    EXPECT_FALSE(ordinary.isNull());
    const qint64 whole = read(c.hostile, {}, &hostile);
    EXPECT_LE(whole, std::max(ordinaryWhole, c.mostWhole));
    EXPECT_EQ(hostile.isNull(), c.mostWhole == 0);
  }
}

// What pays for a picture's pixels is the bytes its reader makes pixels of: a flat picture refused bare is
// refused still when padded to hundreds of kilobytes where no reader looks (a chunk, a comment, a camera's
// notes, bytes after its end) or where it reads but makes no pixel (blocks or codes that give nothing,
// rows past the last, bytes after the coded data's end), on every reader; the pixels read are counted. A
// photograph, a drawing carrying ordinary notes (a camera's, a colour profile, a few words) and an
// interlaced picture whose paying rows come last show as they did.
TEST(FeedPictures, PaddingWhereNoReaderLooksBuysNoPixels) {
  const auto read = [](const QByteArray& bytes, QSize box, QImage* out) {
    const qint64 before = picturePixelsRead();
    *out = decodePicture(bytes, box, PictureFit::cover);
    return picturePixelsRead() - before;
  };
  for (const veko::test::PaddedPicture& padded : veko::test::paddedPictures()) {
    SCOPED_TRACE(padded.name);
    ASSERT_GT(padded.bytes.size(), 200 * 1024);
    for (const QSize box : {QSize(80, 80), QSize()}) {
      QImage image;
      EXPECT_EQ(read(padded.bare, box, &image), 0);
      EXPECT_TRUE(image.isNull());
      EXPECT_EQ(read(padded.bytes, box, &image), 0);
      EXPECT_TRUE(image.isNull()) << image.width() << " x " << image.height();
    }
  }
  // A camera's photograph of about 740 KB with its notes and their thumbnail, and a drawing of 12 million
  // pixels with a colour profile, words and notes.
  const QByteArray photo = veko::test::jpegWithSegments(veko::test::baselineJpeg({3000, 2000}, 20), 0xE1, 40000);
  ASSERT_GT(photo.size(), 500 * 1024);
  QByteArray drawing = veko::test::largePng(4000, 3000, 4000 * 3000 / 16);
  drawing = veko::test::pngWithChunk(drawing, "tEXt", QByteArray("Software\0A drawing program", 26));
  drawing = veko::test::pngWithChunk(drawing, "eXIf", veko::test::cameraNotes(2000));
  drawing = veko::test::pngWithChunk(drawing, "pHYs", QByteArray("\0\0\x0e\xc4\0\0\x0e\xc4\x01", 9));
  struct Honest {
    const char* name;
    QByteArray bytes;
    QSize box;
    QSize shown;
    qint64 pixels;
  };
  const QList<Honest> honest = {
      {"photograph, thumbnail", photo, {80, 80}, {120, 80}, 120 * 80},
      {"photograph, viewer", photo, {}, {3000, 2000}, 3000 * 2000},
      {"drawing, thumbnail", drawing, {80, 80}, {107, 80}, 4000 * 3000},
      {"interlaced picture, thumbnail",
       veko::test::interlacedPng(2000, 1200, 2000 * 1200 / 16),
       {80, 80},
       {133, 80},
       2000 * 1200},
  };
  for (const Honest& c : honest) {
    SCOPED_TRACE(c.name);
    QImage image;
    EXPECT_EQ(read(c.bytes, c.box, &image), c.pixels);
    EXPECT_EQ(image.size(), c.shown);
  }
}

// A photograph of 108 million pixels (a phone's largest), its bytes a photograph's share, shows as a
// thumbnail: its reader decodes it smaller as it reads and is asked for no more than the box; at its own
// size (the viewer) it is read at half its size, as much as one picture may hold. A PNG of 24 million
// pixels shows too when its bytes carry them.
TEST(FeedPictures, ALargePhotographShowsAtTheSizeShown) {
  const QByteArray photo = veko::test::baselineJpeg({12000, 9024}, 20);
  ASSERT_GT(photo.size(), 12000 * 9024 / 16);
  qint64 before = picturePixelsRead();
  const QImage thumbnail = decodePicture(photo, {80, 80}, PictureFit::cover);
  EXPECT_EQ(thumbnail.size(), QSize(106, 80));
  EXPECT_LE(picturePixelsRead() - before, 106 * 80);
  const QImage card = decodePicture(photo, {400, 210}, PictureFit::contain);
  EXPECT_EQ(card.size(), QSize(279, 210));
  before = picturePixelsRead();
  EXPECT_EQ(decodePicture(photo, {}, PictureFit::contain).size(), QSize(6000, 4512));
  EXPECT_EQ(picturePixelsRead() - before, 6000 * 4512);
  const QByteArray drawing = veko::test::largePng(6000, 4000, 6000 * 4000 / 64);
  before = picturePixelsRead();
  EXPECT_EQ(decodePicture(drawing, {80, 80}, PictureFit::cover).size(), QSize(120, 80));
  EXPECT_EQ(picturePixelsRead() - before, 6000 * 4000);
}

// The JPEG reader decodes a half, a quarter or an eighth only of a cut lying on that part's grid; off it,
// it decodes the whole cut at full size. A cut one pixel off the grid (a picture a little over twice as
// wide as high, covering a square; a photograph of odd sides at its own size) must still be read small:
// each row reads with the toolkit's allocation lowered to what the size shown needs, so a full-size read
// is refused and shows as a null picture. The honest photographs of 108 and 200 million pixels show too,
// at the default allocation.
TEST(FeedPictures, AJpegWhoseCutLiesOffTheReadersGridIsStillReadSmall) {
  const QByteArray cutShort = QByteArray("\xFF\xD9", 2);
  struct Case {
    const char* name;
    QByteArray bytes;
    QSize box;
    PictureFit fit;
    int allocationMiB;  // what the reader may allocate for this read
    QSize shown;
  };
  const QList<Case> cases = {
      // Two kilobytes declaring 24 million pixels, its cut one pixel off the grid: a full-size cut is 96 MB.
      {"2 KB, cut off the grid",
       veko::test::baselineJpeg({6926, 3462}, 0).left(2000) + cutShort,
       {80, 80},
       PictureFit::cover,
       8,
       {160, 80}},
      {"2 KB, cut on the grid",
       veko::test::baselineJpeg({6928, 3464}, 0).left(2000) + cutShort,
       {80, 80},
       PictureFit::cover,
       8,
       {160, 80}},
      {"2 KB strip on a card",
       veko::test::baselineJpeg({13826, 1730}, 0).left(2000) + cutShort,
       {400, 210},
       PictureFit::cover,
       8,
       {800, 210}},
      {"108 MP panorama, thumbnail",
       veko::test::baselineJpeg({14702, 7348}, 20),
       {80, 80},
       PictureFit::cover,
       16,
       {160, 80}},
      {"108 MP of odd sides, viewer",
       veko::test::baselineJpeg({12001, 9001}, 20),
       {},
       PictureFit::contain,
       128,
       {6000, 4500}},
      {"200 MP, viewer", veko::test::baselineJpeg({16320, 12240}, 20), {}, PictureFit::contain, 128, {4080, 3060}},
  };
  const int allocation = QImageReader::allocationLimit();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QImageReader::setAllocationLimit(c.allocationMiB);
    const QImage image = decodePicture(c.bytes, c.box, c.fit);
    QImageReader::setAllocationLimit(allocation);
    // A cut narrowed onto the grid may show a pixel less.
    EXPECT_NEAR(image.width(), c.shown.width(), 1);
    EXPECT_NEAR(image.height(), c.shown.height(), 1);
  }
}

// What a reader holds is what the bytes pay for: the pixels they carry at four bytes a pixel. A PNG of
// sixteen bits a channel is read at eight bytes a pixel, so it carries half the pixels of its bytes. Each
// picture is read with the toolkit's allocation lowered to what its bytes pay for: one the decoder takes
// must still show (a reader asked for more is refused), or the decoder refuses it from its header.
TEST(FeedPictures, APictureIsReadWithinTheMemoryItsBytesPayFor) {
  const auto saved = [](QImage::Format format, QSize size, int noiseRows) {
    QImage image(size, format);
    image.fill(QColor(0x3a6ea5));
    QRandomGenerator random(7);
    for (int row = 0; row < noiseRows; ++row)
      for (int x = 0; x < size.width(); ++x) image.setPixel(x, row * 500, random.generate() | 0xFF000000u);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
  };
  struct Case {
    const char* name;
    QByteArray bytes;
    bool shows;
  };
  const QList<Case> cases = {
      {"sixteen bits, bytes carrying its pixels at four bytes each", saved(QImage::Format_RGBX64, {2400, 2000}, 2),
       false},
      {"sixteen bits with alpha", saved(QImage::Format_RGBA64, {2400, 2000}, 1), false},
      {"sixteen bits, small", saved(QImage::Format_RGBX64, {600, 400}, 1), true},
      {"eight bits, bytes carrying its pixels", saved(QImage::Format_RGB32, {2400, 2000}, 4), true},
  };
  const int allocation = QImageReader::allocationLimit();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qint64 paid =
        std::min(kPictureMostPixels, std::max(kPictureAnyScreenPixels, qint64(c.bytes.size()) * kPicturePixelsPerByte));
    QImageReader::setAllocationLimit(int((paid * 4 + (1 << 20) - 1) >> 20));
    const QImage image = decodePicture(c.bytes, {80, 80}, PictureFit::cover);
    QImageReader::setAllocationLimit(allocation);
    EXPECT_EQ(!image.isNull(), c.shows);
    QBuffer buffer;
    buffer.setData(c.bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "png");
    // Not shown only because the decoder refused it, never because the reader ran out of what it may hold.
    if (image.isNull()) {
      EXPECT_TRUE(pictureReadSize(c.bytes, "png", reader.size()).isEmpty());
    }
  }
}

// Decodes whose every receiver went before their turn (a screen closed, rows scrolled past) are dropped and
// keep nothing; leaving the program waits only for the decodes already running, not for those queued.
TEST(FeedPictures, DecodesNobodyWaitsForAreDroppedAndQuittingSkipsTheQueue) {
  const QByteArray picture = png({2400, 2400});
  constexpr int kQueued = 96;
  {
    PictureDecoder decoder;
    auto* receiver = new QObject;
    for (int i = 0; i < kQueued; ++i)
      decoder.decode(picture, QSize(100 + i, 100 + i), PictureFit::contain, receiver, [](const QImage&) {});
    delete receiver;
    ASSERT_TRUE(veko::test::waitUntil([&] { return decoder.decodesPending() == 0; }, 60000));
    // Only the decodes a worker had begun before the receiver went ran.
    EXPECT_LE(decoder.decodesRun(), 4);
    EXPECT_TRUE(decoder.cached(picture, QSize(100 + kQueued - 1, 100 + kQueued - 1), PictureFit::contain).isNull());
    // Asked for again, a dropped picture decodes.
    QObject again;
    QImage got;
    decoder.decode(picture, QSize(100 + kQueued - 1, 100 + kQueued - 1), PictureFit::contain, &again,
                   [&](const QImage& image) { got = image; });
    ASSERT_TRUE(veko::test::waitUntil([&] { return !got.isNull(); }, 30000));
  }
  // Quitting with the queue full finishes the round of decodes running (one per worker, four at most), not
  // the whole queue.
  QImage one;
  const qint64 single = veko::test::inflatedHere([&] {
    one = decodePicture(picture, {100, 100}, PictureFit::contain);
  });
  QObject receiver;
  auto decoder = std::make_unique<PictureDecoder>();
  for (int i = 0; i < kQueued; ++i)
    decoder->decode(picture, QSize(200 + i, 200 + i), PictureFit::contain, &receiver, [](const QImage&) {});
  const qint64 before = veko::test::inflatedSoFar();
  decoder.reset();
  const qint64 quitting = veko::test::inflatedSoFar() - before;
  EXPECT_LE(quitting, 4 * single) << "quitting inflated " << quitting << " bytes, against " << single
                                  << " for one decode";
}

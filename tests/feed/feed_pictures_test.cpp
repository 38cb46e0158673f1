// Pictures of posts and avatars: decoded no larger than shown, off the UI thread and once per picture
// and size; a picture that declares more pixels than Qt holds is refused before it is decoded; and the
// shell's reads of them bounded by bytes (reads that nothing shows any more go, least recently asked for
// first).

#include <gtest/gtest.h>
#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QThreadPool>
#include <QtMath>
#include <algorithm>
#include <limits>

#include "app/ui/display_elements.h"
#include "app/ui/picture_decoder.h"
#include "app/ui/shell_facts.h"
#include "tests/support/large_png.h"
#include "tests/support/manual_clock.h"
#include "tests/support/quickest.h"

using namespace veko;

namespace {

QByteArray png(QSize size) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(QColor(0x3a6ea5));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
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
// one for seconds. Such a picture is refused from its header, in less time than an ordinary picture
// takes to decode (timed side by side, each the quickest of three); one Qt can hold decodes at the size
// asked for.
TEST(FeedPictures, APictureDeclaringMoreThanQtHoldsIsRefusedFromItsHeader) {
  const QByteArray bomb = veko::test::largePng(20000, 20000);
  const QByteArray ordinary = png({1200, 800});
  const auto quickest = [](const QByteArray& bytes, QImage* out) {
    return veko::test::quickestOfThree([&] { *out = decodePicture(bytes, {80, 80}, PictureFit::cover); });
  };
  QImage refused, decoded;
  const qint64 ordinaryTime = quickest(ordinary, &decoded);
  const qint64 bombTime = quickest(bomb, &refused);
  EXPECT_TRUE(refused.isNull());
  EXPECT_EQ(decoded.size(), QSize(120, 80));
  EXPECT_LT(bombTime, ordinaryTime) << bombTime << " ns against " << ordinaryTime << " ns";
  // 5700 x 5700 is within Qt's limit: it decodes, and only at the size shown.
  EXPECT_EQ(decodePicture(veko::test::largePng(5700, 5700), {200, 100}, PictureFit::contain).size(), QSize(100, 100));
}

// Ten avatars and a post photo of a large picture cost the UI thread no more than the same of a small
// one (timed side by side): the decoding runs on a worker, once per picture and size, and every element
// showing the picture at that size takes the one result.
TEST(FeedPictures, PicturesDecodeOffTheUIThreadOncePerPictureAndSize) {
  const QByteArray large = veko::test::largePng(5700, 5700);
  const QByteArray small = png({64, 64});
  PictureDecoder* decoder = PictureDecoder::shared();
  const auto place = [&](const QByteArray& bytes, QWidget& holder, QList<PersonAvatar*>& avatars, RemotePhoto*& photo) {
    ShellFacts* facts = new ShellFacts(&holder);
    facts->setBackendIdentity("b");
    facts->setImageReader([bytes](const QString&, ImageRead* read) { read->finish(bytes); });
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < 10; ++i) {
      avatars << new PersonAvatar({{"name", "Bo"}, {"avatarImageId", "a"}}, 20, facts, &holder);
    }
    photo = new RemotePhoto(facts, "p", QString(), 210, RemotePhoto::Fit::cover, {}, &holder);
    photo->setGeometry(0, 0, 400, 210);
    holder.show();
    QCoreApplication::processEvents();
    return timer.nsecsElapsed();
  };
  decoder->clear();
  QWidget smallHolder, largeHolder;
  QList<PersonAvatar*> smallAvatars, largeAvatars;
  RemotePhoto *smallPhoto = nullptr, *largePhoto = nullptr;
  const qint64 smallTime = place(small, smallHolder, smallAvatars, smallPhoto);
  const int before = decoder->decodesStarted();
  const qint64 largeTime = place(large, largeHolder, largeAvatars, largePhoto);
  EXPECT_LT(double(largeTime), 5.0 * double(smallTime) + 20e6) << largeTime << " ns against " << smallTime << " ns";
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

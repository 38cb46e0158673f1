// Pictures of posts: decoded no larger than shown, and the shell's reads of them bounded by bytes
// (reads that nothing shows any more go, least recently asked for first).

#include <gtest/gtest.h>
#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QPointer>

#include "app/ui/display_elements.h"
#include "app/ui/shell_facts.h"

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
    ASSERT_EQ(photo->shown(), RemotePhoto::Shown::image);
    const qreal ratio = photo->devicePixelRatioF();
    EXPECT_EQ(photo->decodedSize(), (QSizeF(c.decoded) * ratio).toSize().boundedTo(c.picture));
  }
  // Bytes that are no picture say so, whatever the size.
  EXPECT_TRUE(decodeForBox("not a picture", {100, 100}, true).isNull());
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

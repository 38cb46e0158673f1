// What the server and other accounts send, on the feed's surfaces, costs what ordinary words or an
// ordinary picture of its size cost: a warned post's reason on every card that shows the post, and a
// picture's colour profile, which the reader inflates and parses whole before any pixel.

#include "tests/feed/feed_ui_support.h"

#include <zlib.h>

#include <QBuffer>
#include <QColorSpace>
#include <QImage>
#include <QRandomGenerator>
#include <QVBoxLayout>
#include <QtEndian>
#include <memory>

#include "app/core/reports/reports.h"
#include "app/ui/helpers.h"
#include "app/ui/picture_decoder.h"
#include "tests/support/hostile_texts.h"
#include "tests/support/inflated.h"
#include "tests/support/large_png.h"
#include "tests/support/text_shaping.h"

using namespace veko;
using namespace veko::test;

namespace {

QByteArray encodedPng(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// `png` (saved without a profile) with a colour profile chunk after its header: an ordinary sRGB profile
// whose declared length is `length`, the rest zeros (a few kilobytes on the wire for megabytes).
QByteArray pngWithProfile(const QByteArray& png, qsizetype length) {
  QByteArray profile = QColorSpace(QColorSpace::SRgb).iccProfile();
  profile.append(QByteArray(std::max<qsizetype>(0, length - profile.size()), '\0'));
  qToBigEndian<quint32>(quint32(profile.size()), reinterpret_cast<uchar*>(profile.data()));
  uLongf size = compressBound(uLong(profile.size()));
  QByteArray compressed(qsizetype(size), '\0');
  compress2(reinterpret_cast<Bytef*>(compressed.data()), &size, reinterpret_cast<const Bytef*>(profile.constData()),
            uLong(profile.size()), 9);
  compressed.resize(qsizetype(size));
  const qsizetype header = 8 + 12 + 13;  // signature and IHDR
  QByteArray out = png.left(header);
  veko::test::detail::appendChunk(out, "iCCP", QByteArray("icc\0\0", 5) + compressed);
  out.append(png.mid(header));
  return out;
}

}  // namespace

class OutsideCostsTest : public FeedScreensTest {};

// A warned post carries the server's reason on its card, in the feed and everywhere else the card is
// shown. Five cards whose reason is hostile (a megabyte of words, line feeds, one letter under thousands of
// marks) lay out what five cards whose reason is a block of words do, and what is laid out is at most a
// reason's length.
TEST_F(OutsideCostsTest, AWarnedPostsReasonCostsWhatABlockOfWordsCosts) {
  const QString words = repeatedTo(QStringLiteral("引战 long words "), kModerationReasonMaxChars);
  const QList<HostileText> cases = hostileTexts(QStringLiteral("很长的理由 long words "));
  const auto laidOut = [&](const QString& reason) {
    std::unique_ptr<QWidget> holder;
    return laidOutBy([&] {
      holder = std::make_unique<QWidget>();
      auto* column = new QVBoxLayout(holder.get());
      for (int i = 0; i < 5; ++i) {
        QJsonObject post = feedPost(i);
        post.insert("moderation", QJsonObject{{"state", "warning"}, {"reason", reason}});
        PostCard::Options options;
        options.feedText = true;
        column->addWidget(new PostCard(session.get(), &facts, links, post, options));
      }
      holder->resize(860, 3000);
      holder->show();
      holder->grab();
      holder.reset();
    });
  };
  const Shaped normal = laidOut(words);
  for (const HostileText& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(laidOutWithin(laidOut(c.text), normal, 1.5, 200, kLongestLetter));
    QJsonObject post = feedPost(1);
    post.insert("moderation", QJsonObject{{"state", "warning"}, {"reason", c.text}});
    PostCard card(session.get(), &facts, links, post, PostCard::Options{});
    const QString shown = card.findChild<QLabel*>("post-warning")->text();
    EXPECT_LE(shown.size(), 4 * kModerationReasonMaxChars + 20);
    EXPECT_LE(shown.count(QChar(u'\n')), kBlockLines);
  }
}

// A PNG's colour profile is inflated and parsed whole by the reader before any pixel: a few kilobytes
// declaring a profile of megabytes cost a hundred times an ordinary picture of their file size. Such a
// profile reaches no reader, and the picture inflates what an ordinary one of its size does and shows its
// pixels; a profile of the size encoders embed still reaches the reader.
TEST(OutsideCostsPictures, APicturesColourProfileCostsWhatItsSizeJustifies) {
  QImage flat(64, 64, QImage::Format_RGB32);
  flat.fill(QColor(0x3a6ea5));
  const QByteArray plain = encodedPng(flat);
  const QByteArray bomb = pngWithProfile(plain, 7'900'000);
  // An ordinary picture of about the same file size: noise does not compress.
  QImage noise(96, 96, QImage::Format_RGB32);
  QRandomGenerator random(96);
  for (int y = 0; y < noise.height(); ++y)
    for (int x = 0; x < noise.width(); ++x) noise.setPixel(x, y, random.generate() | 0xFF000000u);
  const QByteArray ordinary = encodedPng(noise);
  ASSERT_GT(ordinary.size(), bomb.size() / 2);
  QImage decoded, shown;
  const qint64 ordinaryBytes = inflatedHere([&] { decoded = decodePicture(ordinary, {80, 80}, PictureFit::cover); });
  const qint64 bombBytes = inflatedHere([&] { shown = decodePicture(bomb, {80, 80}, PictureFit::cover); });
  EXPECT_FALSE(decoded.isNull());
  ASSERT_EQ(shown.size(), QSize(64, 64));
  EXPECT_EQ(shown.pixel(10, 10), flat.pixel(10, 10));
  EXPECT_LE(bombBytes, ordinaryBytes) << "inflated " << bombBytes << " bytes of a picture of a profile of megabytes, "
                                      << "against " << ordinaryBytes << " of an ordinary one of its file size";
  // Profiles as encoders embed them, the toolkit's own and one of tens of kilobytes, are read.
  QImage profiled = flat;
  profiled.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
  EXPECT_EQ(decodePicture(encodedPng(profiled), {80, 80}, PictureFit::cover).colorSpace(),
            QColorSpace(QColorSpace::DisplayP3));
  EXPECT_TRUE(decodePicture(pngWithProfile(plain, 60'000), {80, 80}, PictureFit::cover).colorSpace().isValid());
  EXPECT_FALSE(shown.colorSpace().isValid());
}

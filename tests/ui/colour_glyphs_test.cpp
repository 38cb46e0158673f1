// Colour emoji are drawn from their measures and a picture decoded once per glyph: the same pixels as the
// toolkit's own slow path, on every path text takes (plain, wrapped, rich text, scaled screens, a rotated
// painter), at the cost of letters however often it is painted.
#include <gtest/gtest.h>

#include <QFont>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QStaticText>
#include <QTextDocument>

#include "app/platform/glyphs/colour_glyphs.h"
#include "app/ui/kit/theme.h"

namespace veko::test {
namespace {

using platform::colourGlyphLoadsSpared;
using platform::setColourGlyphMeasuresOnly;

struct MeasuresOnly {
  explicit MeasuresOnly(bool on) { setColourGlyphMeasuresOnly(on); }
  ~MeasuresOnly() { setColourGlyphMeasuresOnly(true); }
};

const QString kFamily = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466");

// The toolkit keeps a font engine, and the pictures it drew, per font: the two passes draw with fonts of
// two strategies (which change nothing a glyph looks like), so neither draws from pictures the other
// decoded.
QFont passFont(const QString& language, int pixels, QFont::StyleStrategy strategy) {
  QFont font;
  font.setFamilies(ui::fontFamilies(language));
  font.setPixelSize(pixels);
  font.setStyleStrategy(strategy);
  return font;
}

QImage draw(const QString& text, const QFont& font, qreal ratio, int path) {
  QImage image(QSize(360, 240) * ratio, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.setFont(font);
  const QRectF box(4, 4, 352, 232);
  switch (path) {
    case 0:
      painter.drawText(box, Qt::TextWordWrap, text);
      break;
    case 1: {
      QTextDocument document;
      document.setDefaultFont(font);
      document.setHtml(QStringLiteral("<b>%1</b> <i>%1</i>").arg(text.toHtmlEscaped()));
      document.setTextWidth(box.width());
      painter.translate(box.topLeft());
      document.drawContents(&painter);
      break;
    }
    case 2:
      painter.drawStaticText(box.topLeft(), QStaticText(text));
      break;
    default:
      painter.translate(180, 120);
      painter.rotate(30);
      painter.drawText(QPointF(-150, 0), text);
      break;
  }
  return image;
}

// Something was drawn: two blank pictures are equal too.
bool drewSomething(const QImage& image) {
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixel(x, y) != 0xFFFFFFFFu) return true;
    }
  }
  return false;
}

TEST(ColourGlyphs, DrawnFromMeasuresTheyLookAsDecodedOnes) {
  const struct {
    const char* what;
    QString text;
  } texts[] = {
      {"plain", QStringLiteral("\U0001F600\U0001F389\u2764\uFE0F").repeated(6)},
      {"joined", kFamily.repeated(5)},
      {"flags, tones, keycaps",
       QStringLiteral("\U0001F1E8\U0001F1F3\U0001F44B\U0001F3FD1\uFE0F\u20E3\U0001F3F3\uFE0F\u200D\U0001F308")},
      {"among words", QStringLiteral("Hi \U0001F600 \u4F60\u597D\U0001F389 end")},
  };
  int pixels = 12;
  for (const auto& t : texts) {
    for (const qreal ratio : {1.0, 2.0}) {
      for (int path = 0; path < 4; ++path, ++pixels) {
        QImage slow;
        {
          MeasuresOnly off(false);
          slow = draw(t.text, passFont(QStringLiteral("zh"), pixels, QFont::PreferDefault), ratio, path);
        }
        const long long before = colourGlyphLoadsSpared();
        const QImage quick = draw(t.text, passFont(QStringLiteral("zh"), pixels, QFont::PreferQuality), ratio, path);
        EXPECT_EQ(quick, slow) << t.what << ' ' << pixels << "px ×" << ratio << " path " << path;
        EXPECT_TRUE(drewSomething(quick)) << t.what << " path " << path;
        // A rotated painter takes the glyphs' outlines, which a bitmap font has none of, and so the picture.
        if (path != 3) {
          EXPECT_GT(colourGlyphLoadsSpared(), before) << t.what << " path " << path;
        }
      }
    }
  }
}

// A label repainted again and again (a chat row, a bubble, a name) shapes its text at every paint: four
// hundred joined emoji then decode no picture at a later paint, where the toolkit's own path decodes one
// per emoji shaped. With measures alone switched off the same label is the old path, which the case shows
// is what this guards.
TEST(ColourGlyphs, ARepaintedLabelOfEmojiCostsWhatWordsCost) {
  // Colour glyph pictures decoded by three later paints of a label of `text`.
  const auto decoded = [](const QString& text) {
    QLabel label(text);
    label.setFont(passFont(QStringLiteral("en"), 15, QFont::PreferDefault));
    label.setWordWrap(true);
    label.resize(420, 900);
    label.grab();
    const long long before = platform::colourGlyphPicturesDecoded();
    for (int i = 0; i < 3; ++i) label.grab();
    return platform::colourGlyphPicturesDecoded() - before;
  };
  const QString emoji = kFamily.repeated(400);
  const long long quick = decoded(emoji);
  long long slow = 0;
  {
    MeasuresOnly off(false);
    slow = decoded(emoji);
  }
  EXPECT_EQ(quick, 0) << "decoded " << quick << " colour glyph pictures in three later paints of 400 emoji";
  // The guard itself: the old path decodes a picture for every emoji at every paint.
  EXPECT_GE(slow, 3 * 400) << "the old way decoded " << slow << " pictures";
}

}  // namespace
}  // namespace veko::test

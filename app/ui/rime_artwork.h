#pragma once
// The artworks of the two themes that draw behind their content: white rime (a frost picture whose
// branches sway on a deformed grid, with falling flakes and a splash every 15 seconds) and black gold
// rain (bright gold points with halos falling over black). Everything derives from one phase t in
// 0..1 of a 60-second cycle, so a loop is seamless and a frozen phase is a still picture.
//
//   RimeMesh mesh;                                          // kept per canvas size, updated in place
//   paintRime(painter, size, rimePicture(), mesh, t, /*snow=*/true);
//   paintGoldRain(painter, size, t);
//   auto* preview = new RimeArtwork(ArtworkStyle::gold, 0.25);   // a frozen artwork widget

#include <QImage>
#include <QPixmap>
#include <QPointF>
#include <QSizeF>
#include <QWidget>
#include <array>
#include <vector>

class QPainter;

namespace veko {

inline constexpr char kRimeAsset[] = ":/veko/assets/themes/white-rime-breeze.png";

// The asset at `path` through the rime colour matrix and a light blur, over white; null when the file
// is missing or does not decode (the artwork then stays plain white).
QImage loadRimePicture(const QString& path);
QImage prepareRimePicture(const QImage& frame);
// The picture of kRimeAsset, prepared on first use and shared by every artwork of the process.
const QImage& rimePicture();

// The grid the rime picture is drawn on: 21 rows of 15 vertices, two triangles per cell.
class RimeMesh {
 public:
  static constexpr int kRows = 21;
  static constexpr int kColumns = 15;
  static constexpr int kVertices = kRows * kColumns;
  static constexpr int kTriangles = (kRows - 1) * (kColumns - 1) * 2;

  // Lays the grid over a canvas grown by 30 x 12 and maps the picture onto it as a centred cover crop.
  void build(QSizeF canvas, QSizeF picture);
  // Moves the vertices for phase t; rows near the bottom stay where they are.
  void sway(double t);
  QSizeF canvas() const { return _canvas; }
  bool built() const { return _built; }
  const std::array<QPointF, kVertices>& positions() const { return _positions; }
  const std::array<QPointF, kVertices>& base() const { return _base; }
  const std::array<QPointF, kVertices>& texture() const { return _texture; }
  static const std::array<std::array<quint16, 3>, kTriangles>& triangles();
  // A drawing buffer of `size`, kept with the grid so frames reuse it.
  QImage& scratch(QSize size);

 private:
  QImage _scratch;
  bool _built = false;
  QSizeF _canvas;
  std::array<QPointF, kVertices> _positions{};
  std::array<QPointF, kVertices> _base{};
  std::array<QPointF, kVertices> _texture{};
};

// One snow impact: where, seconds since it landed (negative while the crystal still flies in), seed.
struct SnowImpact {
  QPointF point;
  double time = 0;
  int seed = 0;
};
// The impacts drawn at s seconds into the cycle.
std::vector<SnowImpact> snowImpacts(double s, QSizeF canvas);

// White, then the swaying picture (nothing more without one), then, with `snow`, flakes and splashes.
// Below a `resolution` of 1 the picture is drawn at that fraction of the size and scaled up (the
// running animation uses this; still pictures draw at full size).
void paintRime(QPainter& painter, QSizeF canvas, const QImage& picture, RimeMesh& mesh, double t, bool snow,
               double resolution = 1.0);

// N = W x H / 2200 rounded, kept within 80..220.
int goldParticleCount(QSizeF canvas);
struct GoldSeed {
  double a, b, c, d;
};
// 220 seeds, the same on every run.
const std::array<GoldSeed, 220>& goldSeeds();
void paintGoldRain(QPainter& painter, QSizeF canvas, double t);

enum class ArtworkStyle { rime, gold };

// One artwork frozen at a phase (the theme previews). The picture is painted once per size.
class RimeArtwork : public QWidget {
  Q_OBJECT
 public:
  RimeArtwork(ArtworkStyle style, double phase, QWidget* parent = nullptr);
  ArtworkStyle style() const { return _style; }
  double phase() const { return _phase; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  ArtworkStyle _style;
  double _phase;
  QPixmap _frame;
};

}  // namespace veko

/*
 * Paints two decorative backgrounds and a widget that shows one of them as a still. For the first,
 * a picture is made pale and soft once and kept; RimeMesh stretches it over a grid, sway() moves
 * the grid points, and paintRime() draws the grid as textured triangles with optional snow on top.
 * The second, paintGoldRain(), draws falling particles from fixed seeds. Each frame depends on the
 * phase t and the canvas size, not on the frame before, and the motion is built to close when t
 * has grown by one.
 */
#include "app/ui/rime_artwork.h"

#include <QBrush>
#include <QFile>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QRandomGenerator>
#include <algorithm>
#include <cmath>

namespace veko {
namespace {

constexpr double kPi = 3.14159265358979323846;

// floor() and not a cast, so negative values also land in 0 to 1: -0.25 gives 0.75.
double fraction(double v) { return v - std::floor(v); }

QColor withOpacity(QColor colour, double opacity) {
  colour.setAlphaF(float(std::clamp(opacity, 0.0, 1.0)));
  return colour;
}

// The picture's colours pulled towards a pale, slightly cool white, so the artwork stays behind text.
void applyColourMatrix(QImage& image) {
  // Rounds to the nearest whole value and holds it within 0 to 255, since the sums below can leave
  // that range: pure red gives 283 in its own channel and is cut to 255.
  const auto channel = [](float v) { return v <= 0 ? 0 : v >= 255 ? 255 : int(v + 0.5f); };
  for (int y = 0; y < image.height(); ++y) {
    // The rows are read as 32-bit pixels, so the image must be in a format such as ARGB32;
    // prepareRimePicture() converts it first.
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      const QRgb px = line[x];
      const float r = float(qRed(px)), g = float(qGreen(px)), b = float(qBlue(px));
      // The three factors of each row add up to 0.5, so a grey stays grey: v becomes v / 2 +
      // 127.5. Black turns into 128 and white stays white. Changing a single factor would tint the
      // greys.
      line[x] = qRgba(channel(0.610236f * r - 0.100128f * g - 0.010108f * b + 127.5f),
                      channel(-0.029764f * r + 0.539872f * g - 0.010108f * b + 127.5f),
                      channel(-0.029764f * r - 0.100128f * g + 0.629892f * b + 127.5f), qAlpha(px));
    }
  }
}

// A Gaussian blur of sigma 0.65 in both directions, edges clamped; the kernel reaches two pixels.
// Weights in 1/65536ths, so each pass is integer arithmetic.
void blurSoftly(QImage& image) {
  constexpr double sigma = 0.65;
  double weights[5];
  double sum = 0;
  // Scaled to a sum of one, the five weights come to about 0.005, 0.188, 0.613, 0.188 and 0.005.
  for (int k = -2; k <= 2; ++k) sum += weights[k + 2] = std::exp(-(k * k) / (2 * sigma * sigma));
  int fixed[5];
  int total = 0;
  for (int k = 0; k < 5; ++k) total += fixed[k] = int(std::lround(weights[k] / sum * 65536));
  fixed[2] += 65536 - total;  // the weights sum to exactly one
  const int width = image.width(), height = image.height();
  // A pass needs its source unchanged, because each pixel reads neighbours on both sides, so the
  // first pass writes to a second image and the other one writes back.
  QImage pass(image.size(), image.format());
  auto run = [&](const QImage& from, QImage& to, bool horizontal) {
    for (int y = 0; y < height; ++y) {
      auto* out = reinterpret_cast<QRgb*>(to.scanLine(y));
      const QRgb* taps[5];
      if (!horizontal) {
        for (int k = -2; k <= 2; ++k)
          taps[k + 2] = reinterpret_cast<const QRgb*>(from.constScanLine(std::clamp(y + k, 0, height - 1)));
      }
      const auto* row = reinterpret_cast<const QRgb*>(from.constScanLine(y));
      for (int x = 0; x < width; ++x) {
        // Starting at half of 65536 makes the shift by 16 round to nearest. The largest sum, 255 *
        // 65536 + 32768, fits in 32 bits and still gives 255.
        uint c[4] = {0x8000, 0x8000, 0x8000, 0x8000};
        for (int k = 0; k < 5; ++k) {
          const QRgb px = horizontal ? row[std::clamp(x + k - 2, 0, width - 1)] : taps[k][x];
          const uint w = uint(fixed[k]);
          c[0] += w * uint(qRed(px));
          c[1] += w * uint(qGreen(px));
          c[2] += w * uint(qBlue(px));
          c[3] += w * uint(qAlpha(px));
        }
        out[x] = qRgba(int(c[0] >> 16), int(c[1] >> 16), int(c[2] >> 16), int(c[3] >> 16));
      }
    }
  };
  run(image, pass, true);
  run(pass, image, false);
}

// One crystal: six arms, with two side branches each when the arms are long enough.
void paintCrystal(QPainter& p, QPointF centre, double arm, double opacity) {
  QPen pen(withOpacity(Qt::white, opacity), 0.8, Qt::SolidLine, Qt::RoundCap);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  for (int k = 0; k < 6; ++k) {
    const double a = k * kPi / 3;
    const QPointF tip = centre + QPointF(std::cos(a), std::sin(a)) * arm;
    p.drawLine(centre, tip);
    // Branches leave at 60% of the arm and are 28% as long: an arm of 6.5 has them at 3.9, 1.82
    // long. Shorter arms than 3 stay plain.
    if (arm >= 3) {
      const QPointF from = centre + QPointF(std::cos(a), std::sin(a)) * (0.6 * arm);
      for (double side : {kPi / 3, -kPi / 3}) {
        p.drawLine(from, from + QPointF(std::cos(a + side), std::sin(a + side)) * (0.28 * arm));
      }
    }
  }
  // The callers go on with filled circles, which would get an outline if the pen were left on.
  p.setPen(Qt::NoPen);
}

void fillCircle(QPainter& p, QPointF centre, double radius, const QColor& colour) {
  p.setBrush(colour);
  p.drawEllipse(centre, radius, radius);
}

void paintFlakes(QPainter& p, QSizeF canvas, double s) {
  const double W = canvas.width(), H = canvas.height();
  for (int n = 0; n < 72; ++n) {
    // Flake n starts 60 * n / 72 seconds into a one-minute loop, so flake 6 starts at 5 s. At s =
    // 2 it is at -3, which becomes 57: past its fall of 11.3 s, so it is not drawn. A fall that
    // crosses the end of the minute carries on without a jump.
    double local = std::fmod(s - 60.0 * n / 72, 60.0);
    if (local < 0) local += 60;
    const double duration = 10.2 + 1.1 * (n % 5);
    if (local >= duration) continue;
    const double progress = local / duration;
    const double fadeIn = std::clamp(progress / 0.12, 0.0, 1.0);
    const double fadeOut = std::clamp((1 - progress) / 0.15, 0.0, 1.0);
    // Steps of the golden ratio spread the columns evenly without a visible order: 0.13, 0.748,
    // 0.366 and so on.
    const double column = fraction(0.61803398875 * n + 0.13);
    const double depth = (n % 7) / 6.0;
    // The fall runs from 8 above the canvas to 8 below it, so flakes enter and leave out of sight.
    // Greater depth means a wider swing, and below also a larger, brighter flake.
    const QPointF at(column * W + std::sin(5.5 * progress + n) * (9 * depth + 5), progress * (H + 16) - 8);
    const double g = fadeIn * fadeOut * (0.34 * depth + 0.38);
    const double r = 1.5 * depth + 0.95;
    fillCircle(p, at + QPointF(0.45, 0.65), r + 0.35, withOpacity(QColor(0xAFC7D8), 0.24 * g));
    fillCircle(p, at, r, withOpacity(Qt::white, g));
    if (n % 8 == 0) paintCrystal(p, at, r + 1, 0.8 * g);
  }
}

void paintSplash(QPainter& p, QPointF point, int seed, double x) {
  if (x < 0.65) {
    const double e = x / 0.65;
    for (int k = 0; k < 8; ++k) {
      const double angle = k * kPi / 4 + 0.4 * seed;
      const double distance = (9 + 3 * (k % 3)) * e + 2;
      // The ring of drops is flattened to 0.7 of its height, and the squared term lets the drops
      // sink as they fly out.
      const QPointF at = point + QPointF(distance * std::cos(angle), 0.7 * distance * std::sin(angle) + 5 * e * e);
      const double g = 0.74 * (1 - e);
      fillCircle(p, at + QPointF(0.4, 0.5), 1.6, withOpacity(QColor(0xAEC7D9), 0.18 * g));
      fillCircle(p, at, 1.3 * (1 - 0.4 * e), withOpacity(Qt::white, g));
    }
  }
  const double v = std::clamp(x / 4.8, 0.0, 1.0);
  const double fade = std::pow(1 - v, 1.4);
  // The patch spreads from 7 to 13 in half-width over 4.8 seconds while it fades.
  const double E = 6 * v + 7;
  const QRectF oval(point.x() - E, point.y() - 0.55 * E, 2 * E, 1.1 * E);
  p.setBrush(withOpacity(Qt::white, 0.42 * fade));
  p.drawEllipse(oval);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(withOpacity(QColor(0xAAC5D9), 0.15 * fade), 0.55));
  p.drawEllipse(oval);
  p.setPen(Qt::NoPen);
  // The arms shrink from 6.5 towards 1.6 and fall below 3 after about 3.4 seconds, when the
  // crystal loses its side branches.
  paintCrystal(p, point, 6.5 * (1 - 0.75 * v), 0.8 * fade);
}

void paintImpacts(QPainter& p, QSizeF canvas, double s) {
  for (const SnowImpact& impact : snowImpacts(s, canvas)) {
    if (impact.time < 0) {
      // A negative time is the approach: d runs from 0 to 1 while the crystal comes in from 20
      // left and 64 above, and it reaches the point exactly when the splash takes over.
      const double d = (impact.time + 0.85) / 0.85;
      paintCrystal(p, impact.point - QPointF(20 * (1 - d), 64 * (1 - d)), 2.2 * d + 1.6, 0.7 * d);
    } else {
      paintSplash(p, impact.point, impact.seed, impact.time);
    }
  }
}

}  // namespace

// ---- the picture ----

QImage prepareRimePicture(const QImage& frame) {
  if (frame.isNull()) return {};
  QImage image = frame.convertToFormat(QImage::Format_ARGB32);
  applyColourMatrix(image);
  blurSoftly(image);
  // Laid on white, so transparent parts of the source become white and the result is opaque.
  QImage prepared(image.size(), QImage::Format_RGB32);
  prepared.fill(Qt::white);
  QPainter p(&prepared);
  p.drawImage(0, 0, image);
  return prepared;
}

QImage loadRimePicture(const QString& path) {
  // A file that cannot be read gives a null image, which passes through here and makes paintRime()
  // paint plain white.
  QImageReader reader(path);
  return prepareRimePicture(reader.read());
}

const QImage& rimePicture() {
  // Loaded at the first call and kept until the program ends. A failed load is kept as well and
  // not tried again.
  static const QImage picture = loadRimePicture(QString::fromLatin1(kRimeAsset));
  return picture;
}

// ---- the mesh ----

const std::array<std::array<quint16, 3>, RimeMesh::kTriangles>& RimeMesh::triangles() {
  static const auto indices = [] {
    std::array<std::array<quint16, 3>, kTriangles> out{};
    int n = 0;
    for (int r = 0; r < kRows - 1; ++r) {
      for (int c = 0; c < kColumns - 1; ++c) {
        const auto e = quint16(kColumns * r + c);
        // Each cell is cut along the same diagonal. With c for kColumns, the first cell gives (0,
        // 1, c) and (1, c + 1, c).
        out[n++] = {e, quint16(e + 1), quint16(e + kColumns)};
        out[n++] = {quint16(e + 1), quint16(e + kColumns + 1), quint16(e + kColumns)};
      }
    }
    return out;
  }();
  return indices;
}

QImage& RimeMesh::scratch(QSize size) {
  // The old pixels stay when the size is unchanged, so the caller has to fill the buffer before
  // drawing.
  if (_scratch.size() != size) _scratch = QImage(size, QImage::Format_RGB32);
  return _scratch;
}

void RimeMesh::build(QSizeF canvas, QSizeF picture) {
  _canvas = canvas;
  _built = true;
  // The grid reaches 15 beyond each side and 6 beyond top and bottom. sway() moves a point by at
  // most 13.92 across and 4 down or up, so the white behind never shows; larger movements need
  // larger margins.
  const double A = canvas.width() + 30, C = canvas.height() + 12;
  const double w = picture.width(), h = picture.height();
  // The larger scale makes the picture cover the grid, and the excess is cut equally on both
  // sides. A canvas of 370 by 788 gives 400 by 800; for a 1000 by 1000 picture s is 0.8 and the
  // columns 250 to 750 are used. paintRime() rebuilds on a new canvas size only, so a mesh belongs
  // to one picture size.
  const double s = std::max(A / w, C / h);
  for (int i = 0; i < kRows; ++i) {
    for (int j = 0; j < kColumns; ++j) {
      const int k = kColumns * i + j;
      _base[k] = QPointF(A * j / 14.0 - 15, C * i / 20.0 - 6);
      _texture[k] = QPointF((A / s) * j / 14.0 + (w - A / s) / 2, (C / s) * i / 20.0 + (h - C / s) / 2);
      _positions[k] = _base[k];
    }
  }
}

void RimeMesh::sway(double t) {
  // x enters the waves below in whole multiples (2, 6 and 9), so t = 0 and t = 1 give the same
  // grid. A fractional multiple would make the loop jump.
  const double x = 2 * kPi * t;
  const double amplitude = std::clamp(_canvas.width() / 42, 7.5, 12.0);
  const double breath = std::sin(2 * x);
  for (int i = 0; i < kRows; ++i) {
    const double v = i / 20.0;
    // The movement is strongest at the top and dies out downwards; the lowest tenth stands still.
    const double weight = v >= 0.9 ? 0.0 : std::pow(1 - v / 0.9, 1.2);
    const double wave = std::sin(2.4 * v + 6 * x);
    for (int j = 0; j < kColumns; ++j) {
      const double u = j / 14.0;
      const int k = kColumns * i + j;
      const double dx = (0.16 * std::sin(3 * u + 9 * x) + wave) * amplitude * (0.86 + 0.14 * breath) * weight *
                        (0.7 + 0.3 * std::cos(2 * kPi * u));
      const double dy = 2 * weight * (std::cos(6 * x + 2 * u) - std::cos(2 * u));
      // Counted from the resting place and not from the last position, so frames may come in any
      // order and no error builds up.
      _positions[k] = _base[k] + QPointF(dx, dy);
    }
  }
}

// ---- painting ----

std::vector<SnowImpact> snowImpacts(double s, QSizeF canvas) {
  std::vector<SnowImpact> out;
  const int cycle = int(std::floor(s / 15));
  // Seconds from the impact, which falls in the middle of each 15-second cycle. For s = 22 the
  // cycle is 1 and x is -0.5: three crystals are still on their way. Outside -0.85 to 4.8 there is
  // nothing to draw.
  const double x = s - 15 * cycle - 7.5;
  if (x < -0.85 || x >= 4.8) return out;
  static const QPointF anchors[4] = {{0.22, 0.29}, {0.78, 0.45}, {0.38, 0.66}, {0.70, 0.75}};
  // % keeps the sign in C++, so a cycle of -1 needs the second step to become 3 and not index
  // before the array.
  const int pattern = ((cycle % 4) + 4) % 4;
  const QPointF anchor(anchors[pattern].x() * canvas.width(), anchors[pattern].y() * canvas.height());
  if (pattern % 2 == 0) {
    out.push_back({anchor, x, pattern});
  } else {
    const double offsets[3] = {-16, 0, 16};
    for (int m = 0; m < 3; ++m) out.push_back({anchor + QPointF(offsets[m], m == 1 ? -9 : 0), x, pattern + m});
  }
  return out;
}

namespace {

// The grid as textured triangles: each one an affine piece of the picture.
void drawMesh(QPainter& p, const QImage& picture, const RimeMesh& mesh) {
  p.setPen(Qt::NoPen);
  // No antialiasing: neighbouring triangles then share their edges exactly, without seams.
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setRenderHint(QPainter::SmoothPixmapTransform, true);
  const auto& positions = mesh.positions();
  const auto& texture = mesh.texture();
  QBrush brush(picture);
  for (const auto& tri : RimeMesh::triangles()) {
    const QPointF& p0 = positions[tri[0]];
    const QPointF& p1 = positions[tri[1]];
    const QPointF& p2 = positions[tri[2]];
    const QPointF& t0 = texture[tri[0]];
    const QPointF& t1 = texture[tri[1]];
    const QPointF& t2 = texture[tri[2]];
    // Both matrices start from the same unit triangle, one leading to the picture and one to the
    // screen. Qt applies the left factor first, so inverse * toScreen takes a picture point back
    // to the unit triangle and on to the screen.
    const QTransform fromTexture(t1.x() - t0.x(), t1.y() - t0.y(), t2.x() - t0.x(), t2.y() - t0.y(), t0.x(), t0.y());
    const QTransform toScreen(p1.x() - p0.x(), p1.y() - p0.y(), p2.x() - p0.x(), p2.y() - p0.y(), p0.x(), p0.y());
    bool invertible = false;
    const QTransform inverse = fromTexture.inverted(&invertible);
    // A triangle without area in the picture has no inverse and is left out.
    if (!invertible) continue;
    brush.setTransform(inverse * toScreen);
    p.setBrush(brush);
    const QPointF points[3] = {p0, p1, p2};
    p.drawConvexPolygon(points, 3);
  }
}

}  // namespace

// resolution must be above zero, as the buffer's size is divided by it. Without a picture the
// canvas is left white, and snow is not drawn either.
void paintRime(QPainter& p, QSizeF canvas, const QImage& picture, RimeMesh& mesh, double t, bool snow,
               double resolution) {
  if (canvas.width() <= 0 || canvas.height() <= 0) return;
  const QRectF area(QPointF(0, 0), canvas);
  p.fillRect(area, Qt::white);
  if (picture.isNull()) return;
  if (!mesh.built() || mesh.canvas() != canvas) mesh.build(canvas, picture.size());
  mesh.sway(t);
  p.save();
  // The grid is larger than the canvas, so without the clip it would paint over what lies around
  // it.
  p.setClipRect(area);
  if (resolution >= 1) {
    drawMesh(p, picture, mesh);
  } else {
    // The picture is soft already: drawn at a fraction of the size and scaled up, it looks the same
    // and costs a fraction of the time.
    QImage& buffer =
        mesh.scratch(QSize(int(std::ceil(canvas.width() * resolution)), int(std::ceil(canvas.height() * resolution))));
    {
      // The inner block ends this painter before the buffer is drawn from.
      QPainter low(&buffer);
      low.fillRect(buffer.rect(), Qt::white);
      low.scale(resolution, resolution);
      drawMesh(low, picture, mesh);
    }
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    // The target is worked out from the buffer because its size was rounded up: a width of 401 at
    // 0.5 makes 201 pixels, which stand for 402. Fitting them into 401 would squeeze the picture.
    p.drawImage(QRectF(0, 0, buffer.width() / resolution, buffer.height() / resolution), buffer);
  }
  if (snow) {
    // Snow goes straight to the target at full size and so stays sharp. drawMesh() may have turned
    // antialiasing off on this painter.
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    // One unit of t is a minute: one loop of the flakes and four impact cycles of 15 seconds, so
    // both close together with the sway.
    const double s = 60 * t;
    paintFlakes(p, canvas, s);
    paintImpacts(p, canvas, s);
  }
  p.restore();
}

int goldParticleCount(QSizeF canvas) {
  const double n = std::round(canvas.width() * canvas.height() / 2200);
  // One particle for each 2200 square units: 400 by 800 gives 145. The upper limit must not pass
  // the number of seeds, which paintGoldRain() indexes with it.
  return int(std::clamp(n, 80.0, 220.0));
}

const std::array<GoldSeed, 220>& goldSeeds() {
  static const auto seeds = [] {
    std::array<GoldSeed, 220> out{};
    for (int n = 0; n < 220; ++n) {
      // A fixed seed for each particle gives the same rain on every run, and a larger canvas adds
      // particles without moving the seeds of the others.
      QRandomGenerator generator(quint32(79 * n + 7103));
      out[n] = {generator.generateDouble(), generator.generateDouble(), generator.generateDouble(),
                generator.generateDouble()};
    }
    return out;
  }();
  return seeds;
}

void paintGoldRain(QPainter& p, QSizeF canvas, double t) {
  if (canvas.width() <= 0 || canvas.height() <= 0) return;
  const double W = canvas.width(), H = canvas.height();
  p.save();
  p.setCompositionMode(QPainter::CompositionMode_Source);
  p.fillRect(QRectF(QPointF(0, 0), canvas), Qt::black);
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setPen(Qt::NoPen);
  const int count = goldParticleCount(canvas);
  const auto& seeds = goldSeeds();
  const QPen trail(QColor(0x6C4B16), 0.4, Qt::SolidLine, Qt::RoundCap);
  for (int n = 0; n < count; ++n) {
    const GoldSeed& seed = seeds[n];
    // A whole number from 0 to 8, so a particle falls 12 to 20 full times per unit of t and is
    // back at its start when t has grown by one. With seed.c = 0.5 it falls 16 times.
    const int speed = int(std::floor(9 * seed.c));
    const double progress = fraction(t * (speed + 12) + seed.b);
    const QPointF at(seed.a * W + 1.4 * std::sin(2 * kPi * progress + seed.b), (H + 24) * progress - 12);
    const double r = 0.45 + 0.4 * seed.d;
    // The glow is built from the widest, darkest circle to the bright core, so the order of these
    // calls matters.
    fillCircle(p, at, 3.8 * r, QColor(0x170F03));
    fillCircle(p, at, 2.1 * r, QColor(0x493413));
    fillCircle(p, at, 1.4 * r, QColor(0xB08330));
    if (n % 7 == 0) {
      p.setPen(trail);
      p.drawLine(at - QPointF(0, 3 + 4 * seed.c), at);
      p.setPen(Qt::NoPen);
    }
    fillCircle(p, at, r, QColor(0xFFE39F));
  }
  p.restore();
}

// ---- the frozen artwork ----

RimeArtwork::RimeArtwork(ArtworkStyle style, double phase, QWidget* parent)
    : QWidget(parent), _style(style), _phase(phase) {
  // Mouse events go to whatever lies beneath, as the artwork is decoration only.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
}

void RimeArtwork::resizeEvent(QResizeEvent*) { _frame = QPixmap(); }

void RimeArtwork::paintEvent(QPaintEvent*) {
  if (width() <= 0 || height() <= 0) return;
  const qreal dpr = devicePixelRatioF();
  // The artwork is painted once and later paint events copy it. Comparing the size in device
  // pixels also catches a move to a screen with another scale.
  if (_frame.isNull() || _frame.size() != size() * dpr) {
    _frame = QPixmap(size() * dpr);
    _frame.setDevicePixelRatio(dpr);
    QPainter p(&_frame);
    if (_style == ArtworkStyle::gold) {
      paintGoldRain(p, QSizeF(size()), _phase);
    } else {
      // A single still frame needs no mesh afterwards, so it is built here and dropped.
      RimeMesh mesh;
      paintRime(p, QSizeF(size()), rimePicture(), mesh, _phase, /*snow=*/false);
    }
  }
  QPainter p(this);
  p.drawPixmap(0, 0, _frame);
}

}  // namespace veko

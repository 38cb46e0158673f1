#pragma once
// What a text engine does to draw a widget's texts, counted rather than timed: the items it shapes and
// draws (a new one at every change of writing direction, script or font, and at least one a line) and the
// characters in them. Each widget is drawn into a device that only counts.
//
//   const TextWork hostile = textWorkOf(row);
//   EXPECT_LE(hostile.work(), 4 * ordinary.work() + TextWork::kFloor);
#include <QPaintDevice>
#include <QPaintEngine>
#include <QWidget>

namespace veko::test {

struct TextWork {
  qsizetype items = 0;
  qsizetype characters = 0;
  // What an item costs the text engine beyond its characters, in characters of words: the font is found and
  // the shaper set up anew for each. Measured here: 15,000 letters changing direction at every letter (an
  // item each) took as long as about 50 times as many letters of words.
  static constexpr qsizetype kItemCharacters = 50;
  // Room for a surface's own few words, so that tiny counts never decide.
  static constexpr qsizetype kFloor = 2000;
  qsizetype work() const { return characters + kItemCharacters * items; }
};

namespace detail {

class CountingEngine : public QPaintEngine {
 public:
  CountingEngine() : QPaintEngine(QPaintEngine::AllFeatures) {}
  bool begin(QPaintDevice*) override { return true; }
  bool end() override { return true; }
  void updateState(const QPaintEngineState&) override {}
  void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
  void drawImage(const QRectF&, const QImage&, const QRectF&, Qt::ImageConversionFlags) override {}
  void drawTiledPixmap(const QRectF&, const QPixmap&, const QPointF&) override {}
  void drawPath(const QPainterPath&) override {}
  void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
  void drawRects(const QRectF*, int) override {}
  void drawLines(const QLineF*, int) override {}
  void drawEllipse(const QRectF&) override {}
  void drawPoints(const QPointF*, int) override {}
  void drawTextItem(const QPointF&, const QTextItem& item) override {
    ++counted.items;
    counted.characters += item.text().size();
  }
  Type type() const override { return QPaintEngine::User; }
  TextWork counted;
};

class CountingDevice : public QPaintDevice {
 public:
  explicit CountingDevice(QSize size) : _size(size) {}
  QPaintEngine* paintEngine() const override { return &_engine; }
  TextWork counted() const { return _engine.counted; }

 protected:
  int metric(PaintDeviceMetric metric) const override {
    switch (metric) {
      case PdmWidth:
        return _size.width();
      case PdmHeight:
        return _size.height();
      case PdmWidthMM:
        return _size.width() * 254 / 960;
      case PdmHeightMM:
        return _size.height() * 254 / 960;
      case PdmNumColors:
        return 0x7fffffff;
      case PdmDepth:
        return 32;
      case PdmDpiX:
      case PdmDpiY:
      case PdmPhysicalDpiX:
      case PdmPhysicalDpiY:
        return 96;
      case PdmDevicePixelRatio:
        return 1;
      case PdmDevicePixelRatioScaled:
        return int(QPaintDevice::devicePixelRatioFScale());
    }
    return 0;
  }

 private:
  QSize _size;
  mutable CountingEngine _engine;
};

}  // namespace detail

// The text work of one paint of `root` and every widget in it that is shown, each drawn whole: what a
// scrolled page laid out below its fold counts, as what a list has not built yet does not.
inline TextWork textWorkOf(QWidget* root) {
  TextWork total;
  QList<QWidget*> widgets = root->findChildren<QWidget*>();
  widgets.prepend(root);
  for (QWidget* widget : widgets) {
    if ((widget != root && !widget->isVisibleTo(root)) || widget->width() <= 0 || widget->height() <= 0) continue;
    detail::CountingDevice device(widget->size());
    widget->render(&device, QPoint(), QRegion(), QWidget::RenderFlags());
    total.items += device.counted().items;
    total.characters += device.counted().characters;
  }
  return total;
}

}  // namespace veko::test

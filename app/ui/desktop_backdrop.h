#pragma once
// The user's desktop picture behind a child: covering the whole area, dimmed towards the page colour
// so text over it stays readable. The picture comes from the appearance store; while the user never
// chose one, the signed-in user's profile background stands in. High contrast shows the plain page
// colour and keeps the settings.
//
//   auto* backdrop = new DesktopAppBackdrop(session->appearance(), facts, frame);   // frame fills it
//
// The store is the one of the nearest AppearanceScope once the backdrop is placed under one, else the
// store given here. The backdrop paints itself from one cached picture of its own size (cover crop and
// dim already applied), so a child that repaints costs one copy of the exposed rectangle.

#include <QByteArray>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

namespace veko {

class AppearancePreferences;
class ShellFacts;
class ImageRead;

class DesktopAppBackdrop : public QWidget {
  Q_OBJECT
 public:
  // Pictures are decoded once at this width, whatever the window size.
  static constexpr int kDecodeWidth = 2560;

  DesktopAppBackdrop(AppearancePreferences* store, ShellFacts* facts, QWidget* child, QWidget* parent = nullptr);

  QWidget* child() const { return _child; }
  AppearancePreferences* store() const;
  // #090B0E under a dark palette, else white.
  QColor pageColour() const;
  // Whether a decoded picture (the wallpaper or the profile fallback) is painted now.
  bool showsPicture() const;
  // The decoded picture, null when there is none.
  const QImage& picture() const { return _picture; }

  // The picture in `bytes` decoded at kDecodeWidth (null when it does not decode). Read as pictures from
  // others are (a raster format known by its content, its work bounded); one from the server (`others`)
  // is also refused when it declares more pixels than its bytes can carry.
  static QImage decodeAtWidth(const QByteArray& bytes, int width = kDecodeWidth, bool others = false);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void attachStore();
  void refresh();
  void followFallback();
  QString paintedState() const;
  void repaintIfChanged();

  QPointer<AppearancePreferences> _given;
  QPointer<AppearancePreferences> _store;
  QPointer<ShellFacts> _facts;
  QWidget* _child;
  QMetaObject::Connection _storeConnection;

  // The decoded picture and where it came from (the store's bytes, or the fallback read).
  QImage _picture;
  const char* _decodedData = nullptr;
  qsizetype _decodedSize = -1;
  QString _fallbackKey;
  QPointer<ImageRead> _fallbackRead;
  QMetaObject::Connection _readConnection;

  // The finished picture at the widget's size; rebuilt when its inputs change.
  QPixmap _cache;
  bool _cacheValid = false;
  QString _paintedState;
};

}  // namespace veko

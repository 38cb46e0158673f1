#include "app/ui/kit/plain_reading.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>

namespace veko::ui {

namespace {

// A label is measured as soon as it is asked, polished or not (a row measured before it is shown), and
// its markup is parsed then. A label given a text that looks like markup starts following the mouse (for
// links) before it returns: that is where a label whose format nobody chose is made to read plain, before
// anything can measure it. Polish catches the rest (one made to follow the mouse before it was given its
// text); Qt's tool tip is a label polished in its constructor, before it is given its text.
class PlainReading : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    if ((type == QEvent::Polish || type == QEvent::MouseTrackingChange) && watched->isWidgetType()) {
      if (auto* label = qobject_cast<QLabel*>(watched); label && label->textFormat() == Qt::AutoText)
        label->setTextFormat(Qt::PlainText);
    }
    return false;
  }
};

}  // namespace

void installPlainReading() {
  if (!qApp) return;
  [[maybe_unused]] static PlainReading* const rule = [] {
    auto* made = new PlainReading(qApp);
    qApp->installEventFilter(made);
    return made;
  }();
}

}  // namespace veko::ui

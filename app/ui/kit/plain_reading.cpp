#include "app/ui/kit/plain_reading.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>

namespace veko::ui {

namespace {

// Polish comes before a label is first measured or drawn, and its markup is only parsed then; Qt's tool
// tip is a label polished in its constructor, before it is given its text.
class PlainReading : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Polish && watched->isWidgetType()) {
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

#include "app/ui/kit/snack_bar.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>

#include "app/ui/kit/motion.h"

namespace veko::ui {
namespace {
const char* const kHostProperty = "vekoSnackBarHost";
constexpr int kMaxWidth = 560;
constexpr int kMargin = 16;
}  // namespace

SnackBarHost* SnackBarHost::install(QWidget* area) {
  auto* host = new SnackBarHost(area);
  area->setProperty(kHostProperty, QVariant::fromValue(static_cast<QObject*>(host)));
  return host;
}

SnackBarHost* SnackBarHost::of(const QWidget* widget) {
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    const QVariant v = w->property(kHostProperty);
    if (v.isValid()) {
      if (auto* host = qobject_cast<SnackBarHost*>(v.value<QObject*>())) return host;
    }
  }
  return nullptr;
}

SnackBarHost::SnackBarHost(QWidget* area) : QFrame(area), _area(area) {
  setProperty("role", "snackbar");
  setObjectName(QStringLiteral("vekoSnackBar"));
  setAttribute(Qt::WA_StyledBackground, true);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(16, 14, 16, 14);
  _label = new QLabel(this);
  // Toasts carry servers' and peers' words (refusals, names): shown as written, never as markup.
  _label->setTextFormat(Qt::PlainText);
  _label->setWordWrap(true);
  layout->addWidget(_label);
  _timer.setSingleShot(true);
  connect(&_timer, &QTimer::timeout, this, &SnackBarHost::dismissCurrent);
  area->installEventFilter(this);
  hide();
}

void SnackBarHost::showMessage(const QString& text) {
  _queue.enqueue(text);
  if (!_showing) showNext();
}

QString SnackBarHost::currentText() const { return _showing ? _label->text() : QString(); }

void SnackBarHost::dismissCurrent() {
  _timer.stop();
  _showing = false;
  hide();
  if (!_queue.isEmpty()) showNext();
}

void SnackBarHost::showNext() {
  _label->setText(_queue.dequeue());
  _showing = true;
  place();
  show();
  raise();
  Motion::fadeIn(this);
  _timer.start(kDisplayMs);
}

void SnackBarHost::place() {
  if (!_area) return;
  const int width = std::min(kMaxWidth, std::max(0, _area->width() - 2 * kMargin));
  const int height = heightForWidth(width) > 0 ? heightForWidth(width) : sizeHint().height();
  setGeometry((_area->width() - width) / 2, _area->height() - height - kMargin, width, height);
}

bool SnackBarHost::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _area && event->type() == QEvent::Resize && _showing) place();
  if (watched == _area && event->type() == QEvent::ChildAdded && _showing) raise();
  return QFrame::eventFilter(watched, event);
}

}  // namespace veko::ui

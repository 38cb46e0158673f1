#include "app/ui/kit/snack_bar.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <algorithm>

#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/motion.h"

namespace veko::ui {
namespace {
const char* const kHostProperty = "vekoSnackBarHost";
constexpr int kMaxWidth = 560;
constexpr int kMargin = 16;
// Beyond this many characters a message stays longer, up to the limit, so a long refusal can be read (or
// heard to its end) before it goes.
constexpr int kReadAtOnce = 40;
constexpr int kMsPerCharacter = 60;
constexpr int kLongestMs = 10000;

// A screen reader speaks a notification as it shows; a plain frame it would never mention, and a user who
// cannot see the toast was not told why nothing happened.
class SnackBarAccessible : public QAccessibleWidget {
 public:
  explicit SnackBarAccessible(QWidget* host) : QAccessibleWidget(host, QAccessible::Notification) {}
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) return static_cast<const SnackBarHost*>(widget())->currentText();
    return QAccessibleWidget::text(t);
  }
};

QAccessibleInterface* snackBarAccessibleFactory(const QString& className, QObject* object) {
  if (className != QLatin1String("veko::ui::SnackBarHost") || !object->isWidgetType()) return nullptr;
  return new SnackBarAccessible(static_cast<QWidget*>(object));
}
}  // namespace

int SnackBarHost::displayMs(const QString& text) {
  const int extra = std::max(0, static_cast<int>(text.size()) - kReadAtOnce) * kMsPerCharacter;
  return std::min(kLongestMs, kDisplayMs + extra);
}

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
  [[maybe_unused]] static const bool readable = [] {
    QAccessible::installFactory(&snackBarAccessibleFactory);
    return true;
  }();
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
  const QString text = _queue.dequeue();
  _label->setText(text);
  _showing = true;
  place();
  // A screen reader keeps the name it last heard for an object; a toast that followed another (or showed
  // again) would be read with the earlier words. Each toast tells its own name, then asks to be spoken.
  announce(this, QAccessible::NameChanged);
  show();
  raise();
  announce(this, QAccessible::Alert);
  Motion::fadeIn(this);
  _timer.start(displayMs(text));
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

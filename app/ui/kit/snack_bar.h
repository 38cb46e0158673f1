#pragma once
// The floating message host of an area (the root, or a pane with messages of its own). Messages queue:
// one shows at a time, each for the default time (longer for a long one), with no action. It reads as a
// notification that a screen reader speaks as it shows.
//
//   SnackBarHost::install(rootWidget);                       // once per area
//   SnackBarHost::of(someChild)->showMessage(translatedText); // nearest host above the child

#include <QFrame>
#include <QPointer>
#include <QQueue>
#include <QTimer>

class QLabel;

namespace veko::ui {

class SnackBarHost : public QFrame {
  Q_OBJECT
 public:
  static constexpr int kDisplayMs = 4000;
  // How long `text` stays: the default time, more for a long text, at most 10 s.
  static int displayMs(const QString& text);

  // Creates the host of `area` (an overlay child that follows the area's size).
  static SnackBarHost* install(QWidget* area);
  // The host of the nearest area above `widget` (itself included), or null.
  static SnackBarHost* of(const QWidget* widget);

  void showMessage(const QString& text);
  // The text showing now ("" when none) and how many wait behind it.
  QString currentText() const;
  int queued() const { return static_cast<int>(_queue.size()); }
  // Ends the showing message now (the next one follows).
  void dismissCurrent();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit SnackBarHost(QWidget* area);
  void showNext();
  void place();

  QPointer<QWidget> _area;
  QLabel* _label;
  QQueue<QString> _queue;
  QTimer _timer;
  bool _showing = false;
};

}  // namespace veko::ui

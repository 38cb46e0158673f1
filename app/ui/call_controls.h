#pragma once
// The pieces a call page is made of, shared by the person-to-person call page and the AI voice page:
// the round control with its caption, the icons of the controls, and the status line's texts.
//
//   auto* mute = new CallRoundButton(CallIcon::mic, veko::tr(this, QStringLiteral("静音")));
//   mute->setTone(CallRoundButton::Tone::highlighted);
//   status->setText(callStatusText(this, facts));

#include <QDateTime>
#include <QIcon>
#include <QString>
#include <QWidget>
#include <optional>

class QLabel;
class QToolButton;
class QPainter;

namespace veko {

enum class CallIcon { phone, video, mic, micOff, speaker, camera, cameraOff, flip, hangUp };

void paintCallIcon(QPainter& painter, const QRectF& box, CallIcon icon, const QColor& colour);
QIcon callIcon(CallIcon icon, int size, const QColor& colour);

// A round tonal icon button (at least 56 x 56, icon 25) with its label as tooltip, accessible name
// and a small caption under it.
class CallRoundButton : public QWidget {
  Q_OBJECT
 public:
  // plain: a dark icon on white; highlighted: a white icon on the accent colour; red and green: a
  // white icon on that colour.
  enum class Tone { plain, highlighted, red, green };
  CallRoundButton(CallIcon icon, const QString& label, QWidget* parent = nullptr);

  void setIcon(CallIcon icon);
  void setLabel(const QString& label);
  void setTone(Tone tone);
  Tone tone() const { return _tone; }
  QToolButton* button() const { return _button; }
  QString label() const;

 signals:
  void clicked();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void restyle();
  QToolButton* _button;
  QLabel* _caption;
  CallIcon _icon;
  Tone _tone = Tone::plain;
};

// What the status line of a call is made from.
struct CallStatusFacts {
  bool ending = false;
  std::optional<QString> error;
  QString status;  // the record's status ("" when none)
  bool incoming = false;
  bool video = false;
  bool mediaConnected = false;
  std::optional<QDateTime> connectedAt;
  QDateTime now;
};

// The whole seconds from `connectedAt` (now when none) to `now`, clamped to a day, as "mm:ss" with at
// least two digits each; minutes are not wrapped into hours ("1440:00" at most).
QString callElapsedText(const std::optional<QDateTime>& connectedAt, const QDateTime& now);
// The status line's text, translated for `context`.
QString callStatusText(const QObject* context, const CallStatusFacts& facts);

}  // namespace veko

#pragma once
// The small pieces the agent composer is built from: the face of a menu button, the round send/stop
// button, the rows of its menus and the wrapping row of attachment chips. Texts are shown as given
// (translate before) and always as plain text.

#include <QLayout>
#include <QList>
#include <QPointer>
#include <QToolButton>
#include <QWidgetAction>
#include <optional>

#include "app/ui/agent/agent_view_icons.h"

class QLabel;
class QMenu;

namespace veko {

// A menu button's face: an optional icon (17 px), one line of text cut with an ellipsis (13 pt) and a
// small drop-down arrow; at least 48 high. An icon-only face has no text and no arrow.
class AgentMenuFace : public QToolButton {
  Q_OBJECT
 public:
  explicit AgentMenuFace(QWidget* parent = nullptr);
  void setFace(std::optional<AgentIcon> icon, const QString& text);
  const QString& faceText() const { return _text; }
  // The spinner that stands in for the icon while something is under way.
  void setSpinning(bool spinning);
  bool spinning() const { return _spinning; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  std::optional<AgentIcon> _icon;
  QString _text;
  bool _spinning = false;
  int _timer = 0;
  int _angle = 0;
};

// The filled round send/stop button, 48 x 48; disabled it keeps a faded primary background.
class AgentSendButton : public QToolButton {
  Q_OBJECT
 public:
  explicit AgentSendButton(QWidget* parent = nullptr);
  void setStop(bool stop);
  bool stop() const { return _stop; }
  QSize sizeHint() const override { return {48, 48}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool _stop = false;
};

// One row of a composer menu: leading icon (or a given widget, or a check box), a title (up to
// `titleLines` lines), an optional subtitle and a trailing check mark or small note. Clicking it or
// pressing Enter triggers the action and closes the menu.
struct AgentMenuRow {
  QString value;
  std::optional<AgentIcon> icon;
  QWidget* leading = nullptr;  // taken over; used instead of the icon
  QString title;
  QString subtitle;
  int titleLines = 1;
  bool checked = false;   // a check mark at the end
  bool checkBox = false;  // a leading check box ticked by `checked` (instead of the check mark)
  QString note;           // small text at the end
  bool enabled = true;
};

class AgentMenuEntry : public QWidget {
  Q_OBJECT
 public:
  AgentMenuEntry(const AgentMenuRow& row, QAction* action, QWidget* parent = nullptr);
  const AgentMenuRow& row() const { return _row; }
  QLabel* titleLabel() const { return _title; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void activate();
  AgentMenuRow _row;
  QPointer<QAction> _action;
  QLabel* _title;
  bool _hover = false;
};

// Adds `row` to `menu` as an action whose data() is the row's value.
QAction* addAgentMenuRow(QMenu* menu, const AgentMenuRow& row);

}  // namespace veko

#pragma once
// The full-screen page of the current call: the other person, the status line, the video of a video
// call, and the controls to answer, decline, mute, switch the speaker and the camera, and hang up. It
// only reads the session's call controller and calls its operations; the coordinator shows it.

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <memory>

#include "app/ui/kit/keyed_column.h"
#include "app/ui/kit/navigator.h"

class QLabel;
class QPushButton;
class QToolButton;

namespace veko {

class CallMedia;
class CallRoundButton;
class PersonAvatar;
class Session;
class TimerHandle;
class CallVideoPanel;

class CallScreen : public QWidget, public ui::BackHandler {
  Q_OBJECT
 public:
  explicit CallScreen(Session* session, QWidget* parent = nullptr);
  ~CallScreen() override;

  // Back: a terminal call's page may simply go; any other asks first.
  bool handleBack() override;
  // Asks whether to end a live call, then ends it and goes back to the chat.
  QCoro::Task<void> leave();

  QLabel* statusLabel() const { return _status; }
  bool leaveDialogOpen() const { return !_dialog.isNull(); }

 protected:
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  // Shows the call's state on the page's own controls: only what changed changes, so the control that
  // has the keyboard keeps it.
  void showState();
  void followMedia();
  void runToggle(int which);

  Session* _session;
  QPointer<CallMedia> _media;
  std::unique_ptr<TimerHandle> _repaint;
  QPointer<QWidget> _dialog;
  QToolButton* _back;
  QLabel* _kindIcon;
  QLabel* _kindText;
  QWidget* _avatarSlot;
  PersonAvatar* _avatar = nullptr;
  QString _avatarKey;
  QLabel* _name;
  QLabel* _status;
  CallVideoPanel* _video;
  QWidget* _answerRow;
  CallRoundButton* _decline;
  CallRoundButton* _answer;
  QPushButton* _backToChat;
  QWidget* _liveRow;
  CallRoundButton* _mute;
  CallRoundButton* _speaker;
  CallRoundButton* _camera;
  CallRoundButton* _flip;
  CallRoundButton* _hangUp;
  // A control disabled while the call acts keeps the keyboard on the page instead of dropping it.
  ui::HeldFocus _held{this};
};

}  // namespace veko

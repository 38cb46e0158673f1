/*
 * Builds the page of the current call and keeps it matched to the session's call controller. The
 * constructor creates nearly all controls once and wires their clicks to controller or media
 * operations; no click changes the page's look directly. showState() does that, rereading the
 * controller whenever it or the media reports a change, once a second, and when the language or
 * palette changes. Each pass first lets followMedia() move the signal connections to the current
 * media object. Leaving a live call runs as a coroutine that waits on a dialog, so it checks again
 * afterwards that the page, the controller and the call are still the ones it started with.
 */
#include "app/ui/calls/call_screen.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <optional>

#include "app/core/base/spawn.h"
#include "app/core/calls/call_media.h"
#include "app/core/calls/calls.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/platform/clock.h"
#include "app/ui/call_controls.h"
#include "app/ui/display_elements.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/layout_parts.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"

namespace veko {

using ui::VekoPalette;

// The video of a video call: the far side's picture over a dark panel, and the own camera's mirrored
// preview in the top right corner.
class CallVideoPanel : public QWidget {
 public:
  explicit CallVideoPanel(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("callVideo"));
    setMinimumHeight(200);
  }
  // Runs on every showState() pass, so at least once a second. Null leaves just the dark panel.
  // update() only queues a repaint, and Qt merges repeated requests.
  void setMedia(CallMedia* media) {
    _media = media;
    update();
  }

 protected:
  // Paints from back to front: panel, far picture, waiting text, own preview. The text goes over a
  // far picture that is already there, because a picture and a connection are tested separately.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF panel = rect();
    QPainterPath shape;
    shape.addRoundedRect(panel, 18, 18);
    painter.fillPath(shape, QColor(0x14, 0x16, 0x1A));
    if (!_media) return;
    // A missing renderer and a renderer without a picture both end as a null image, which leaves
    // the dark panel showing.
    const QImage remote = _media->remoteRenderer() ? _media->remoteRenderer()->picture() : QImage();
    if (!remote.isNull()) {
      // drawCovering() may paint beyond the panel, so the clip holds the picture within the
      // rounded corners. restore() lifts that clip before the text and the preview are drawn.
      painter.save();
      painter.setClipPath(shape);
      drawCovering(painter, remote, panel);
      painter.restore();
    }
    if (!_media->connected()) {
      painter.setPen(QColor(0xEE, 0xEE, 0xEE));
      painter.drawText(panel, Qt::AlignCenter, veko::tr(this, QStringLiteral("等待视频连接…")));
    }
    // The preview is 105 by 142 and sits 12 px from the top and right edges. On a panel 400 px
    // wide it starts at 400 - 12 - 105 = 283 and ends at 388.
    const QRectF preview(panel.right() - 12 - 105, panel.top() + 12, 105, 142);
    QPainterPath previewShape;
    previewShape.addRoundedRect(preview, 12, 12);
    painter.fillPath(previewShape, QColor(0x2A, 0x2D, 0x33));
    const QImage local = _media->localRenderer() ? _media->localRenderer()->picture() : QImage();
    // The camera's state is tested as well as the picture, so a frame the renderer still holds is
    // not shown as live once the camera is off.
    if (_media->cameraOn() && !local.isNull()) {
      painter.save();
      painter.setClipPath(previewShape);
      // A mirror: what the user sees of themselves moves the way they move.
      drawCovering(painter, local.mirrored(true, false), preview);
      painter.restore();
    } else {
      paintCallIcon(painter, QRectF(preview.center() - QPointF(16, 16), QSizeF(32, 32)), CallIcon::cameraOff,
                    QColor(0xEE, 0xEE, 0xEE));
    }
  }

 private:
  // Scales the image to fill the box with its proportions kept, centred, with the excess hanging
  // over two opposite sides. A 640x480 picture in a 400x200 box becomes 400x300 and starts 50 px
  // above the box. The caller must set a clip, since nothing here cuts the overhang off.
  static void drawCovering(QPainter& painter, const QImage& image, const QRectF& box) {
    const QSizeF size = QSizeF(image.size()).scaled(box.size(), Qt::KeepAspectRatioByExpanding);
    const QRectF target(box.center() - QPointF(size.width() / 2, size.height() / 2), size);
    painter.drawImage(target, image);
  }
  // Not owned. The guarded pointer turns null when the media object is destroyed, so a repaint
  // that comes before the next setMedia() draws the empty panel.
  QPointer<CallMedia> _media;
};

// Buttons get no words here: showState() sets them, so a change of language takes the same path.
// Most control pointers have no initial value in the header, so all of those controls must exist
// before the showState() call at the end.
CallScreen::CallScreen(Session* session, QWidget* parent) : QWidget(parent), _session(session) {
  setObjectName(QStringLiteral("CallScreen"));
  setAutoFillBackground(false);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 16, 24, 28);
  column->setSpacing(12);

  auto* bar = new QHBoxLayout();
  _back = new QToolButton(this);
  _back->setObjectName(QStringLiteral("callBack"));
  _back->setAutoRaise(true);
  _back->setIconSize(QSize(24, 24));
  _back->setFocusPolicy(Qt::StrongFocus);
  bar->addWidget(_back);
  bar->addStretch(1);
  _kindIcon = new QLabel(this);
  bar->addWidget(_kindIcon);
  _kindText = new QLabel(this);
  _kindText->setObjectName(QStringLiteral("callKind"));
  bar->addWidget(_kindText);
  column->addLayout(bar);

  // Keeps the avatar's place in the column. The avatar itself needs a person, so showState()
  // creates it on the first pass that finds a call.
  _avatarSlot = new QWidget(this);
  auto* avatarRow = new QHBoxLayout(_avatarSlot);
  avatarRow->setContentsMargins(0, 12, 0, 0);
  column->addWidget(_avatarSlot);
  _name = new QLabel(this);
  _name->setObjectName(QStringLiteral("callName"));
  // The caller chose the name: markup in it would draw pictures of this computer's disk, or a name in
  // large letters over the real one.
  _name->setTextFormat(Qt::PlainText);
  _name->setAlignment(Qt::AlignHCenter);
  _name->setWordWrap(true);
  column->addWidget(_name);
  _status = new QLabel(this);
  _status->setObjectName(QStringLiteral("callStatus"));
  _status->setAlignment(Qt::AlignHCenter);
  _status->setWordWrap(true);
  column->addWidget(_status);

  _video = new CallVideoPanel(this);
  column->addWidget(_video, 1);
  column->addStretch(0);
  // The filler and the video panel have the same stretch, and during a call showState() shows
  // exactly one of them, so the buttons stay at the bottom with or without video. showState()
  // finds the filler by this object name, so the name must be the same in both places.
  auto* filler = new QWidget(this);
  filler->setObjectName(QStringLiteral("callFiller"));
  column->addWidget(filler, 1);

  _answerRow = new QWidget(this);
  auto* answers = new QHBoxLayout(_answerRow);
  answers->setContentsMargins(0, 0, 0, 0);
  _decline = new CallRoundButton(CallIcon::hangUp, QString(), _answerRow);
  _decline->setObjectName(QStringLiteral("callDecline"));
  _decline->setTone(CallRoundButton::Tone::red);
  _answer = new CallRoundButton(CallIcon::phone, QString(), _answerRow);
  _answer->setObjectName(QStringLiteral("callAnswer"));
  _answer->setTone(CallRoundButton::Tone::green);
  answers->addStretch(1);
  answers->addWidget(_decline);
  answers->addStretch(1);
  answers->addWidget(_answer);
  answers->addStretch(1);
  column->addWidget(_answerRow);

  _backToChat = new QPushButton(this);
  _backToChat->setObjectName(QStringLiteral("callBackToChat"));
  _backToChat->setProperty("variant", QStringLiteral("filled"));
  _backToChat->setMinimumHeight(44);
  column->addWidget(_backToChat, 0, Qt::AlignHCenter);

  _liveRow = new QWidget(this);
  auto* toggles = new QHBoxLayout(_liveRow);
  toggles->setContentsMargins(0, 0, 0, 0);
  toggles->setSpacing(28);
  _mute = new CallRoundButton(CallIcon::mic, QString(), _liveRow);
  _mute->setObjectName(QStringLiteral("callMute"));
  _speaker = new CallRoundButton(CallIcon::speaker, QString(), _liveRow);
  _speaker->setObjectName(QStringLiteral("callSpeaker"));
  _camera = new CallRoundButton(CallIcon::camera, QString(), _liveRow);
  _camera->setObjectName(QStringLiteral("callCamera"));
  _flip = new CallRoundButton(CallIcon::flip, QString(), _liveRow);
  _flip->setObjectName(QStringLiteral("callFlip"));
  toggles->addStretch(1);
  for (CallRoundButton* toggle : {_mute, _speaker, _camera, _flip}) toggles->addWidget(toggle);
  toggles->addStretch(1);
  column->addWidget(_liveRow);
  _hangUp = new CallRoundButton(CallIcon::hangUp, QString(), this);
  _hangUp->setObjectName(QStringLiteral("callHangUp"));
  _hangUp->setTone(CallRoundButton::Tone::red);
  column->addWidget(_hangUp, 0, Qt::AlignHCenter);

  // The clicks have this page as their context object, so Qt drops those connections with it. The
  // clock's callback gets no such object and relies on this guarded pointer instead.
  QPointer<CallScreen> self(this);
  // The click handlers below capture the controller as a plain pointer, so it must live at least
  // as long as this page.
  CallController* calls = _session->calls();
  connect(_back, &QToolButton::clicked, this, [self] {
    if (!self) return;
    spawn(self->leave());
  });
  // Declining and hanging up both go through end(); declining alone passes an argument.
  connect(_decline, &CallRoundButton::clicked, this, [calls] { spawn(calls->end(QStringLiteral("reject"))); });
  connect(_answer, &CallRoundButton::clicked, this, [calls] { spawn(calls->accept()); });
  connect(_backToChat, &QPushButton::clicked, this, [calls] { calls->dismiss(); });
  connect(_hangUp, &CallRoundButton::clicked, this, [calls] { spawn(calls->end()); });
  // The numbers select the cases in runToggle(): 0 microphone, 1 speaker, 2 camera on or off, 3
  // switching between cameras. Both places must change together.
  connect(_mute, &CallRoundButton::clicked, this, [this] { runToggle(0); });
  connect(_speaker, &CallRoundButton::clicked, this, [this] { runToggle(1); });
  connect(_camera, &CallRoundButton::clicked, this, [this] { runToggle(2); });
  connect(_flip, &CallRoundButton::clicked, this, [this] { runToggle(3); });
  connect(calls, &CallController::changed, this, &CallScreen::showState);
  // The elapsed time moves on by itself.
  _repaint = _session->clock().periodic(std::chrono::seconds(1), [self] {
    if (self) self->showState();
  });
  showState();
}

CallScreen::~CallScreen() {
  // The leave dialog goes with the page, after the current frame.
  if (_dialog) {
    QPointer<QWidget> dialog = _dialog;
    QPointer<ui::Navigator> navigator = ui::Navigator::of(dialog);
    if (navigator) {
      // The page is already gone when this runs, so the lambda captures nothing of it. The
      // navigator is the timer's context, which cancels the call if the navigator goes first, and
      // the guarded dialog pointer covers a dialog that was closed in the meantime.
      QTimer::singleShot(0, navigator, [dialog, navigator] {
        if (dialog && navigator) navigator->removeRoute(dialog);
      });
    }
  }
}

void CallScreen::runToggle(int which) {
  CallMedia* media = _session->calls()->media();
  if (!media) return;
  QPointer<CallMedia> target(media);
  // This lambda is not a coroutine: it only chooses which task to return. Its captures are
  // therefore read before it returns, whereas a coroutine lambda would read them from a closure
  // that may be gone after a suspension.
  auto action = [target, which]() -> QCoro::Task<void> {
    // A plain lambda cannot co_return, so the case of vanished media needs a small coroutine that
    // finishes without doing anything.
    if (!target) return []() -> QCoro::Task<void> { co_return; }();
    switch (which) {
      case 0:
        return target->toggleMic();
      case 1:
        return target->toggleSpeaker();
      case 2:
        return target->toggleCamera();
      default:
        return target->switchCamera();
    }
  };
  spawn(guarded(this, action));
}

// False leaves Back to the caller, when there is no call or it is over. Otherwise Back counts as
// handled at once, while leave() is still waiting for the user's answer.
bool CallScreen::handleBack() {
  CallController* calls = _session->calls();
  if (!calls->call() || calls->terminal()) return false;
  spawn(leave());
  return true;
}

QCoro::Task<void> CallScreen::leave() {
  // One dialog at a time: pressing Back or the arrow again while the question is open does
  // nothing.
  if (_dialog) co_return;
  // Guarded because the controller is used again after two suspensions, during which it could be
  // destroyed.
  QPointer<CallController> calls(_session->calls());
  if (!calls->call() || calls->terminal()) {
    calls->dismiss();
    co_return;
  }
  auto* navigator = ui::Navigator::of(this);
  if (!navigator) co_return;
  // Remembered because the call can end and another can begin while the dialog is open. A yes
  // given for the first call must not end the second.
  const QString id = calls->call()->value(QLatin1String("id")).toString();
  auto* card = new ui::DialogCard(veko::tr(this, QStringLiteral("结束通话？")),
                                  ui::DialogCard::message(veko::tr(this, QStringLiteral("结束后将返回聊天。"))));
  card->setObjectName(QStringLiteral("callLeaveDialog"));
  card->addAction(veko::tr(this, QStringLiteral("继续通话")), QStringLiteral("text"), QVariant(false));
  card->addAction(veko::tr(this, QStringLiteral("结束通话")), QStringLiteral("filled"), QVariant(true));
  // Set before the wait: it blocks a second dialog, answers leaveDialogOpen(), and lets the
  // destructor remove the dialog if the page goes first.
  _dialog = card;
  QPointer<CallScreen> self(this);
  const std::optional<QVariant> answer = co_await navigator->showDialog(card);
  // The page may have been destroyed during the wait. Locals live on in the coroutine's frame, but
  // members may be touched only after this test.
  if (!self) co_return;
  _dialog = nullptr;
  // A dialog closed without a choice gives no answer and counts as staying in the call.
  if (!answer || !answer->toBool() || !calls || !calls->call() ||
      calls->call()->value(QLatin1String("id")).toString() != id)
    co_return;
  co_await calls->end();
  // The page may also have gone during end(), so only the local guarded pointer is used from here
  // on.
  if (calls) calls->dismiss();
}

// Words, icons and inline colours are computed in showState() and do not follow a new language or
// palette by themselves, so they are made again here.
void CallScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) showState();
}

void CallScreen::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), palette().color(QPalette::Window));
}

// Returns at once while the media stays the same. Without that test each pass would connect again,
// and a single change would run showState() many times over.
void CallScreen::followMedia() {
  CallMedia* media = _session->calls()->media();
  if (media == _media) return;
  if (_media) disconnect(_media, nullptr, this, nullptr);
  _media = media;
  if (!media) return;
  connect(media, &CallMedia::changed, this, &CallScreen::showState);
  // A new picture repaints the video panel alone, without a full showState() pass for every frame.
  for (const auto& renderer : {media->localRenderer(), media->remoteRenderer()}) {
    if (renderer)
      connect(renderer.get(), &webrtc::VideoRenderer::pictureChanged, _video, qOverload<>(&QWidget::update));
  }
}

// Derives the whole page from the controller's present state, so it may run at any time and any
// number of times. Without a call it hides all direct children and stops there.
void CallScreen::showState() {
  CallController* calls = _session->calls();
  followMedia();
  const VekoPalette palette = VekoPalette::of(this);
  const bool held = calls->call().has_value();
  auto* filler = findChild<QWidget*>(QStringLiteral("callFiller"), Qt::FindDirectChildrenOnly);
  // The parts that come and go with the state are set once below: shown and hidden again on every pass,
  // they would tell assistive tools of a change each second.
  const QList<QWidget*> byState{_video, filler, _answerRow, _backToChat, _liveRow, _hangUp};
  // A new direct child whose visibility depends on the call's state must be added to byState, or
  // this loop would show it on every pass during a call.
  for (QWidget* part : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
    if (!held || !byState.contains(part)) part->setVisible(held);
  if (!held) return;

  const QJsonObject call = *calls->call();
  const QString status = call.value(QLatin1String("status")).toString();
  const bool terminal = calls->terminal();
  const bool video = calls->video();
  const bool incoming = calls->incoming();
  const bool ringing = status == QLatin1String("ringing");
  // Answered on this computer, its devices open: the call rings here no more, whatever the server's
  // record still says, and is shown as connecting until it connects or its deadline ends it.
  const bool answered = calls->answeredHere();
  CallMedia* media = calls->media();
  // Connected here, the call is live whatever the record says: it is hung up, not withdrawn.
  const bool stillRings = ringing && !answered && calls->ringsHere();

  _back->setIcon(ui::glyphIcon(ui::Glyph::arrowBack, 24, palette.text()));
  _back->setToolTip(veko::tr(this, QStringLiteral("返回聊天")));
  _back->setAccessibleName(_back->toolTip());
  _kindIcon->setPixmap(callIcon(video ? CallIcon::video : CallIcon::phone, 20, palette.mutedText()).pixmap(20, 20));
  _kindText->setText(video ? veko::tr(this, QStringLiteral("视频通话")) : veko::tr(this, QStringLiteral("语音通话")));
  _kindText->setStyleSheet(QStringLiteral("color: %1;").arg(palette.mutedText().name()));

  const QVariantMap peer = calls->peer().toVariantMap();
  // The line break keeps the two parts apart: id "1" with name "23" and id "12" with name "3"
  // would otherwise give the same key. The avatar is handed the person again only when the key
  // changes, not every second.
  const QString key = peer.value(QStringLiteral("id")).toString() + u'\n' + PersonAvatar::nameOf(peer);
  if (!_avatar) {
    _avatar = new PersonAvatar(peer, 42, nullptr, _avatarSlot);
    _avatar->setObjectName(QStringLiteral("callAvatar"));
    static_cast<QHBoxLayout*>(_avatarSlot->layout())->addWidget(_avatar, 0, Qt::AlignHCenter);
  } else if (key != _avatarKey) {
    _avatar->setPerson(peer);
  }
  _avatarKey = key;
  const QString name = shownName(PersonAvatar::nameOf(peer));
  // The application's style sheet sets label fonts, so the size goes there too.
  ui::setScaledStyleSheet(_name, QStringLiteral("font-size: 24px; font-weight: 700;"));
  // Used only for measuring. It has to match the size and weight in the style sheet above, or the
  // name would be cut at the wrong length.
  QFont nameFont = font();
  nameFont.setPixelSize(ui::scaledPx(this, 24));
  nameFont.setBold(true);
  const QFontMetrics metrics(nameFont);
  ui::capLines(_name, 2, 4);
  // Allows about two lines, less 40 px of slack for uneven line breaks; 48 is the sum of the side
  // margins. A page 400 px wide gives 352 * 2 - 40 = 664 px, and a very narrow one no less than
  // 120 * 2 - 40 = 200. The accessible name stays uncut.
  _name->setText(metrics.elidedText(name, Qt::ElideRight, std::max(120, width() - 48) * 2 - 40));
  _name->setAccessibleName(name);

  CallStatusFacts facts;
  facts.ending = calls->ending();
  facts.error = calls->error();
  // Connected is what this computer's media says: a live call shows its time whatever stage the record
  // names short of its end, and one answered here that still rings by the record is connecting.
  const bool mediaConnected = media && media->connected();
  // The order decides: a record still "ringing" reads as "active" once the media is connected, as
  // "connecting" when answered here but not yet connected, and as itself while it really rings
  // here. A terminal call is never shown as active.
  facts.status = !terminal && mediaConnected ? QStringLiteral("active")
                 : ringing && !stillRings    ? QStringLiteral("connecting")
                                             : status;
  facts.incoming = incoming;
  facts.video = video;
  facts.mediaConnected = mediaConnected;
  facts.connectedAt = calls->connectedAt();
  facts.now = _session->clock().now();
  _status->setText(callStatusText(this, facts));
  ui::setScaledStyleSheet(
      _status,
      QStringLiteral("color: %1; font-size: 15px;").arg((facts.error ? palette.error() : palette.mutedText()).name()));

  const bool showVideo = video && !terminal && media;
  _video->setVisible(showVideo);
  // Passing null whenever the video is hidden makes the panel let go of media it no longer shows.
  _video->setMedia(showVideo ? media : nullptr);
  filler->setVisible(!showVideo);

  // During a call exactly one set of controls is visible: the answer row, the live controls, or
  // the button back to the chat once the call is terminal. An outgoing call that still rings
  // counts as live, so it can be hung up.
  const bool answering = incoming && ringing && !terminal && !answered;
  const bool live = !answering && !terminal;
  // A part that goes with the keyboard on it, or held by the page while it acted, hands the keyboard straight
  // to the part that takes its place (answering leads to the live call's controls, its end to 返回聊天), not
  // through the page or the next control in the window's chain.
  QWidget* focus = window()->focusWidget();
  if (!focus) focus = ui::KeyboardHandover::awaiting(window());
  // True for a part that is visible now, is about to hide, and has the keyboard on it, inside it
  // or on the page itself. It must be asked before the setVisible() calls below, since hiding a
  // part changes both its visibility and the focus.
  const auto goes = [&](QWidget* part, bool stays) {
    return !stays && part->isVisible() && focus && (focus == this || part == focus || part->isAncestorOf(focus));
  };
  const bool handOn = goes(_answerRow, answering) || goes(_liveRow, live) || goes(_hangUp, live);
  // Created only when needed, and kept until the function returns, so it spans both the hiding of
  // the old part and the focusing of the new one.
  std::optional<ui::KeyboardHandover> handover;
  if (handOn) handover.emplace(focus);
  _answerRow->setVisible(answering);
  _decline->setLabel(veko::tr(this, QStringLiteral("拒接")));
  _answer->setLabel(veko::tr(this, QStringLiteral("接听")));
  _answer->setIcon(video ? CallIcon::video : CallIcon::phone);
  // Disabled while the controller is acting, so a second click cannot start another operation on
  // top of the first.
  _held.setEnabled(_decline, !calls->acting());
  _held.setEnabled(_answer, !calls->acting());

  _backToChat->setVisible(terminal);
  _backToChat->setText(veko::tr(this, QStringLiteral("返回聊天")));

  _liveRow->setVisible(live);
  _hangUp->setVisible(live);
  // Media can be missing during a live call. The toggles then show their plain look and stay
  // disabled.
  const bool togglesOn = media && !terminal && !calls->acting();
  _mute->setLabel(veko::tr(this, QStringLiteral("静音")));
  _mute->setIcon(media && !media->micEnabled() ? CallIcon::micOff : CallIcon::mic);
  _mute->setTone(media && !media->micEnabled() ? CallRoundButton::Tone::highlighted : CallRoundButton::Tone::plain);
  _speaker->setLabel(veko::tr(this, QStringLiteral("扬声器")));
  // The speaker is highlighted while it is on; the microphone and the camera are highlighted while
  // they are off.
  _speaker->setTone(media && media->speakerOn() ? CallRoundButton::Tone::highlighted : CallRoundButton::Tone::plain);
  _camera->setLabel(veko::tr(this, QStringLiteral("摄像头")));
  _camera->setIcon(media && !media->cameraOn() ? CallIcon::cameraOff : CallIcon::camera);
  _camera->setTone(media && !media->cameraOn() ? CallRoundButton::Tone::highlighted : CallRoundButton::Tone::plain);
  _flip->setLabel(veko::tr(this, QStringLiteral("翻转镜头")));
  _camera->setVisible(video);
  // Only what does something here: one camera has nothing to flip to, one sound output nothing to switch.
  _flip->setVisible(video && media && media->cameraSwitchable());
  _speaker->setVisible(media && media->speakerSwitchable());
  for (CallRoundButton* toggle : {_mute, _speaker, _camera, _flip}) _held.setEnabled(toggle, togglesOn);
  // Only the words differ: the click runs the same end() in both cases.
  _hangUp->setLabel(stillRings && !incoming ? veko::tr(this, QStringLiteral("取消呼叫"))
                                            : veko::tr(this, QStringLiteral("挂断")));
  _held.setEnabled(_hangUp, !calls->acting());
  if (!handOn) return;
  for (QWidget* part : {_answerRow, _liveRow, static_cast<QWidget*>(_hangUp), static_cast<QWidget*>(_backToChat)}) {
    if (!part->isVisible()) continue;
    // The part itself comes first because the last two are buttons, while the rows are containers
    // whose buttons are found among their children. Disabled controls are skipped, so with the
    // toggles off the search goes on to the hang-up button.
    QList<QWidget*> stops{part};
    stops += part->findChildren<QWidget*>();
    for (QWidget* w : stops) {
      if (w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) {
        w->setFocus(Qt::OtherFocusReason);
        return;
      }
    }
  }
}

}  // namespace veko

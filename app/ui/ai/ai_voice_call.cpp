#include "app/ui/ai/ai_voice_call.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "app/core/ai/ai_voice.h"
#include "app/core/base/spawn.h"
#include "app/core/calls/call_media.h"
#include "app/core/calls/calls.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/platform/clock.h"
#include "app/ui/call_controls.h"
#include "app/ui/display_elements.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"

namespace veko {

namespace {

QString userIdOf(const Session* session) {
  return session->user() ? session->user()->value(QLatin1String("id")).toString() : QString();
}

// Only the offer goes to the provider: it learns our address from our connectivity checks, and its
// answer carries its own candidates. The kept answer is written into `answer`.
QCoro::Task<void> sendToProvider(QString type, QJsonObject payload, AiProvider provider,
                                 std::shared_ptr<AiVoiceClient> client, std::shared_ptr<QString> answer) {
  if (type != QLatin1String("offer")) co_return;
  auto answering = AiVoice::answer(provider, payload.value(QLatin1String("sdp")).toString(), client.get());
  *answer = co_await answering;
}

}  // namespace

AiVoiceCall::AiVoiceCall(Session* session, AiProvider provider, QVariantMap person, ShellFacts* facts, QWidget* parent)
    : QWidget(parent),
      _session(session),
      _provider(std::move(provider)),
      _person(std::move(person)),
      _client(std::make_shared<AiVoiceClient>(&session->clock())) {
  setObjectName(QStringLiteral("AiVoiceCall"));
  // What ends the call later holds at its opening too: a person's call holding the devices, the lock or
  // an expired session opens no device and sends the provider nothing.
  _userId = userIdOf(_session);
  const bool held = _session->calls()->call().has_value();
  if (!held && accountHolds()) {
    try {
      _media = session->calls()->makeMedia();
    } catch (const std::exception&) {
      // No media layer on this computer: the page says the call cannot start.
      _media.reset();
    }
  }

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(12);
  column->addStretch(1);
  _avatar = new PersonAvatar(_person, 48, facts, this);
  _avatar->setObjectName(QStringLiteral("aiVoiceAvatar"));
  column->addWidget(_avatar, 0, Qt::AlignHCenter);
  _name = new QLabel(shownName(PersonAvatar::nameOf(_person)), this);
  _name->setObjectName(QStringLiteral("aiVoiceName"));
  _name->setTextFormat(Qt::PlainText);
  _name->setProperty("role", "headline-small");
  _name->setAlignment(Qt::AlignHCenter);
  _name->setWordWrap(true);
  column->addWidget(_name);
  _status = new QLabel(this);
  _status->setObjectName(QStringLiteral("aiVoiceStatus"));
  _status->setAlignment(Qt::AlignHCenter);
  _status->setWordWrap(true);
  _status->setTextInteractionFlags(Qt::NoTextInteraction);
  column->addWidget(_status);
  column->addSpacing(28);

  auto* row = new QHBoxLayout();
  row->setSpacing(36);
  _mic = new CallRoundButton(CallIcon::mic, veko::tr(this, kMuteText), this);
  _mic->setObjectName(QStringLiteral("aiVoiceMic"));
  _hangUpButton = new CallRoundButton(CallIcon::hangUp, veko::tr(this, kHangUpText), this);
  _hangUpButton->setObjectName(QStringLiteral("aiVoiceHangUp"));
  _hangUpButton->setTone(CallRoundButton::Tone::red);
  row->addStretch(1);
  row->addWidget(_mic);
  row->addWidget(_hangUpButton);
  row->addStretch(1);
  column->addLayout(row);
  column->addStretch(1);

  QPointer<AiVoiceCall> self(this);
  connect(_mic, &CallRoundButton::clicked, this, [self] {
    if (!self || !self->_media || self->_media->closed() || !self->_wasConnected || self->_error) return;
    // A failing toggle shows up as the media's own error text.
    spawn(self->_media->toggleMic());
  });
  connect(_hangUpButton, &CallRoundButton::clicked, this, [self] {
    if (self) self->hangUp();
  });

  // Opening: watch the account, start the connect timer, then connect.
  connect(_session, &Session::changed, this, &AiVoiceCall::accountCheck);
  // The session says nothing when its controller adopts a ringing call: watch the controller too.
  connect(_session->calls(), &CallController::changed, this, &AiVoiceCall::accountCheck);
  _timer = _session->clock().singleShot(kConnectLimit, [self] {
    if (self) self->connectTimeUp();
  });
  if (_media) {
    connect(_media.get(), &CallMedia::changed, this, &AiVoiceCall::mediaChanged);
    spawn(connectCall(self, _media, _client, _provider));
  } else {
    _error = held ? CallController::kBusyText : kFailedText;
  }
  refresh();
}

AiVoiceCall::~AiVoiceCall() {
  _hungUp = true;
  _timer.reset();
  disconnect(_session, nullptr, this, nullptr);
  if (_session->calls()) disconnect(_session->calls(), nullptr, this, nullptr);
  _client->close();
  if (_media) {
    disconnect(_media.get(), nullptr, this, nullptr);
    _media->dispose();
  }
}

QCoro::Task<void> AiVoiceCall::connectCall(QPointer<AiVoiceCall> self, std::shared_ptr<CallMedia> media,
                                           std::shared_ptr<AiVoiceClient> client, AiProvider provider) {
  auto answer = std::make_shared<QString>();
  CallMedia::SendCallback send = [provider, client, answer](QString type, QJsonObject payload) {
    return sendToProvider(std::move(type), std::move(payload), provider, client, answer);
  };
  std::exception_ptr failure;
  try {
    auto initializing = media->initialize(true, QJsonArray{}, send, false);
    co_await initializing;
    if (!self || self->_hungUp) co_return;
    auto offering = media->createOffer();
    co_await offering;
    if (!self || self->_hungUp) co_return;
    const QJsonObject description{{QStringLiteral("type"), QStringLiteral("answer")}, {QStringLiteral("sdp"), *answer}};
    auto receiving = media->receiveSignal(QStringLiteral("answer"), description);
    co_await receiving;
    if (!self || self->_hungUp) co_return;
    // From here on the connection's own failures end the call (the steps above report theirs below).
    self->_answered = true;
    self->mediaChanged();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || !self || self->_hungUp) co_return;
  // A refusal of the provider says why; the media's own state errors, a transport failure, the answer's
  // time-out or a reply that is not JSON get the general text. A time-out text already shown stays:
  // the failure that follows it is only the cut-off request.
  QString text = kFailedText;
  try {
    std::rethrow_exception(failure);
  } catch (const CallMediaStateError&) {
  } catch (const CallMediaFormatError&) {
  } catch (const ApiException& e) {
    text = e.message();
  } catch (...) {
  }
  self->endWith(text);
}

void AiVoiceCall::connectTimeUp() {
  if (_hungUp || !_media || _media->connected() || _wasConnected || _error) return;
  endWith(kTimedOutText);
}

void AiVoiceCall::mediaChanged() {
  if (!_hungUp && _media && !_error && !_media->closed()) {
    if (_media->connected()) {
      _wasConnected = true;
    } else if (_answered && (_media->error() || _wasConnected)) {
      // A provider that stopped sending may go on listening: the call does not wait for it to come back
      // with the microphone open. Its end is the same as every other one.
      endWith(_media->error().value_or(kLostText));
      return;
    }
  }
  refresh();
}

void AiVoiceCall::release() {
  _client->close();
  if (_media) spawn(_media->close());
}

void AiVoiceCall::endWith(const QString& text) {
  if (_hungUp || _error) return;
  _error = text;
  release();
  refresh();
}

void AiVoiceCall::accountCheck() {
  if (_hungUp) return;
  if (!accountHolds() || _session->calls()->call().has_value()) hangUp();
}

bool AiVoiceCall::accountHolds() const {
  return userIdOf(_session) == _userId && !_session->desktopLocked() && !_session->expired();
}

void AiVoiceCall::hangUp() {
  if (_hungUp) return;
  _hungUp = true;
  release();
  refresh();
  if (auto* navigator = ui::Navigator::of(this)) navigator->removeRoute(this);
}

QString AiVoiceCall::statusText() const {
  if (_error) return *_error;
  if (_media && _media->error()) return *_media->error();
  if (_media && _media->connected()) return kLiveText;
  return kConnectingText;
}

void AiVoiceCall::refresh() {
  const ui::VekoPalette palette = ui::VekoPalette::of(this);
  // The page's own texts and its provider's refusals have English rows; a text of no row shows as written.
  _status->setText(veko::tr(this, statusText()));
  _status->setAccessibleName(_status->text());
  ui::setScaledStyleSheet(_status, QStringLiteral("color: %1; font-size: 15px;").arg(palette.mutedText().name()));
  _name->setAccessibleName(_name->text());
  const bool micOn = !_media || _media->micEnabled();
  _mic->setIcon(micOn ? CallIcon::mic : CallIcon::micOff);
  _mic->setLabel(veko::tr(this, micOn ? kMuteText : kUnmuteText));
  _mic->setEnabled(_media && !_media->closed() && _wasConnected && !_error && !_hungUp);
}

void AiVoiceCall::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) refresh();
}

void AiVoiceCall::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), palette().color(QPalette::Window));
}

}  // namespace veko

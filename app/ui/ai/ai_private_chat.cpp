#include "app/ui/ai/ai_private_chat.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStackedLayout>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/ai/ai_whole_text.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/progress_ring.h"
#include "app/ui/kit/theme.h"

namespace veko {

using ui::VekoPalette;

AiPrivateChatScreen::AiPrivateChatScreen(Session* session, QString conversationId, Options options, QWidget* parent)
    : QWidget(parent), _session(session), _conversationId(std::move(conversationId)), _options(std::move(options)) {
  setObjectName(QStringLiteral("ai-private-chat"));
  _stack = new QStackedLayout(this);
  _spinner = new QWidget(this);
  auto* spinnerColumn = new QVBoxLayout(_spinner);
  spinnerColumn->addWidget(new ui::ProgressRing(36, _spinner), 0, Qt::AlignCenter);
  _stack->addWidget(_spinner);

  _failure = new QWidget(this);
  _failure->setObjectName(QStringLiteral("ai-private-failure"));
  auto* failureColumn = new QVBoxLayout(_failure);
  failureColumn->setContentsMargins(8, 8, 8, 8);
  auto* backButton = new QToolButton(_failure);
  backButton->setObjectName(QStringLiteral("ai-private-back"));
  backButton->setToolTip(veko::tr(this, QStringLiteral("返回")));
  backButton->setAccessibleName(backButton->toolTip());
  backButton->setIcon(ui::glyphIcon(ui::Glyph::arrowBack, 22, VekoPalette::of(this).text()));
  backButton->setAutoRaise(true);
  connect(backButton, &QToolButton::clicked, this, &AiPrivateChatScreen::back);
  failureColumn->addWidget(backButton, 0, Qt::AlignLeft);
  failureColumn->addStretch(1);
  _message = new QLabel(_failure);
  _message->setObjectName(QStringLiteral("ai-private-message"));
  _message->setTextFormat(Qt::PlainText);
  _message->setWordWrap(true);
  _message->setAlignment(Qt::AlignCenter);
  failureColumn->addWidget(_message);
  _retry = new QPushButton(veko::tr(this, QStringLiteral("重试")), _failure);
  _retry->setObjectName(QStringLiteral("ai-private-retry"));
  connect(_retry, &QPushButton::clicked, this, [this] { spawn(load()); });
  failureColumn->addWidget(_retry, 0, Qt::AlignHCenter);
  failureColumn->addStretch(2);
  _stack->addWidget(_failure);
  _stack->setCurrentWidget(_spinner);
}

AiPrivateChatScreen::~AiPrivateChatScreen() { disconnect(_session, nullptr, this, nullptr); }

void AiPrivateChatScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (_started) return;
  _started = true;
  _userId = _session->userId();
  _backend = _session->backend();
  _hadBackend = _session->backend() != nullptr;
  connect(_session, &Session::changed, this, &AiPrivateChatScreen::sessionChanged);
  spawn(load());
}

bool AiPrivateChatScreen::sameAccount() const {
  const auto captured = _backend.lock();
  if (_hadBackend && !captured) return false;
  return _session->userId() == _userId && captured == _session->backend();
}

QCoro::Task<void> AiPrivateChatScreen::load() {
  QPointer<AiPrivateChatScreen> self(this);
  if (!sameAccount()) {
    _error = veko::tr(this, QStringLiteral("账号已切换，请重新打开会话"));
    _loading = false;
    repaintState();
    co_return;
  }
  if (_session->aiChat().sending && _session->aiChat().conversationId != _conversationId) {
    _error = veko::tr(this, QStringLiteral("另一个 AI 会话正在生成，请稍候"));
    _waiting = true;
    _loading = false;
    repaintState();
    co_return;
  }
  _loading = true;
  _error.reset();
  repaintState();
  try {
    // A running answer of this very conversation is never cut off by a reload.
    if (!(_session->aiChat().sending && _session->aiChat().conversationId == _conversationId)) {
      auto selecting = _session->selectAiConversation(_conversationId);
      co_await selecting;
    }
    if (self) _loaded = true;
  } catch (...) {
    const QString text = errorText(std::current_exception());
    if (self) _error = text;
  }
  if (!self) co_return;
  _loading = false;
  repaintState();
}

void AiPrivateChatScreen::sessionChanged() {
  repaintState();
  if (_waiting && !_session->aiChat().sending && _options.active) {
    _waiting = false;
    QPointer<AiPrivateChatScreen> self(this);
    QTimer::singleShot(0, this, [self] {
      if (!self) return;
      spawn(self->load());
    });
  }
}

void AiPrivateChatScreen::setActive(bool active) {
  const bool was = _options.active;
  _options.active = active;
  if (!was && active && _started && _session->aiChat().conversationId != _conversationId) {
    spawn(load());
  } else if (!was && active && _waiting && !_session->aiChat().sending) {
    sessionChanged();
  }
}

void AiPrivateChatScreen::back() {
  if (_options.onClose) {
    _options.onClose();
    return;
  }
  if (auto* nav = ui::Navigator::of(this)) nav->popRoute(this);
}

void AiPrivateChatScreen::repaintState() {
  if (_loading) {
    _stack->setCurrentWidget(_spinner);
    return;
  }
  const bool showView = !_error && _loaded && _session->aiChat().conversationId == _conversationId && sameAccount();
  if (showView) {
    if (!_view) {
      AiScreen::Options viewOptions = _options.view;
      viewOptions.input = _options.input;
      QPointer<AiPrivateChatScreen> self(this);
      _view = new AiScreen(
          _session, _conversationId,
          [self] {
            if (self) self->back();
          },
          viewOptions, this);
      _stack->addWidget(_view);
    }
    _stack->setCurrentWidget(_view);
    return;
  }
  const QString text = _error ? aiLineText(*_error) : veko::tr(this, QStringLiteral("会话已变更，请重新加载"));
  if (_message->text() != text) _message->setText(text);
  ui::bindRetryToNotice(_failure, text, _retry);
  _retry->setEnabled(!_waiting);
  _stack->setCurrentWidget(_failure);
}

void AiPrivateChatScreen::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), ui::buildVekoTheme(VekoPalette::of(this).dark()).background);
}

}  // namespace veko

/*
 * Shows a switch for the online status and sends a change to the session. setPresenceVisible()
 * marks the page busy, waits for the session and clears the mark. refresh() draws the switch from
 * the session's value each time, so a failed change falls back by itself.
 */
#include "app/ui/account/presence_privacy.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/account/account_parts.h"
#include "app/ui/helpers.h"
#include "app/ui/page_parts.h"
#include "app/ui/profile_surfaces.h"

namespace veko {

PresencePrivacyScreen::PresencePrivacyScreen(Session* session, QWidget* parent) : QWidget(parent), _session(session) {
  setObjectName(QStringLiteral("presence-privacy-screen"));
  const SwitchPage frame = switchPage(this, QStringLiteral("在线状态"));
  QWidget* page = frame.page;
  QVBoxLayout* column = frame.column;
  _title = frame.title;
  _subtitle = frame.subtitle;
  _switch = frame.toggle;
  _switch->setObjectName(QStringLiteral("presence-switch"));
  // Bound to clicked, which setChecked() does not emit; refresh() can therefore move the switch
  // without starting a request.
  connect(_switch, &QAbstractButton::clicked, this, [this](bool on) { spawn(setPresenceVisible(on)); });
  frame.card->setObjectName(QStringLiteral("presence-card"));
  _progress = new QProgressBar(page);
  _progress->setObjectName(QStringLiteral("presence-progress"));
  // An empty range makes the bar show movement without a percentage, as the length of the request
  // is unknown.
  _progress->setRange(0, 0);
  _progress->setTextVisible(false);
  _progress->setFixedHeight(3);
  column->addWidget(_progress);
  _note = plainLabel(QString(), page);
  _note->setObjectName(QStringLiteral("presence-note"));
  _note->setProperty("role", "muted");
  _note->setWordWrap(true);
  column->addWidget(_note);
  column->addStretch(1);
  if (session) connect(session, &Session::changed, this, &PresencePrivacyScreen::refresh);
  refresh();
}

PresencePrivacyScreen::~PresencePrivacyScreen() { _disposed = true; }

// Runs one change at a time and does nothing in the demo or without a session.
QCoro::Task<void> PresencePrivacyScreen::setPresenceVisible(bool visible) {
  QPointer<PresencePrivacyScreen> self(this);
  QPointer<Session> session = _session;
  if (_busy || !session || session->demo()) {
    // The click has already flipped the switch, so a refused change must put it back.
    refresh();
    co_return;
  }
  _busy = true;
  refresh();
  auto changing = guarded(this, [session, visible]() -> QCoro::Task<void> {
    if (session) co_await session->setPresenceVisibility(visible);
  });
  co_await changing;
  // The page may have been closed during the request; its members are touched only if it still
  // exists.
  if (!self) co_return;
  _busy = false;
  refresh();
}

void PresencePrivacyScreen::refresh() {
  if (_disposed) return;
  const bool demo = _session && _session->demo();
  _title->setText(veko::tr(this, QStringLiteral("显示在线状态")));
  _switch->setAccessibleName(_title->text());
  _subtitle->setText(veko::tr(this, QStringLiteral("关闭后，别人看不到你的在线状态，你也无法查看其他人的在线状态。")));
  _note->setText(veko::tr(
      this,
      QStringLiteral("开启后，互为友人的用户可在私聊列表和聊天页查看在线圆点。异常断网时，状态可能有短暂延迟。")));
  // Always the session's value: hiding shows at once, showing only once the server took it.
  _switch->setChecked(_session && _session->presenceEnabled());
  // Off during a change, in the demo and without a session, matching the refusals in
  // setPresenceVisible().
  _switch->setEnabled(!_busy && !demo && _session);
  _progress->setVisible(_busy);
}

void PresencePrivacyScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) refresh();
}

void PresencePrivacyScreen::paintEvent(QPaintEvent*) { paintDetailsBackground(this); }

}  // namespace veko

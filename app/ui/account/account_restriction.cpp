#include "app/ui/account/account_restriction.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/core/backend/api.h"
#include "app/core/base/spawn.h"
#include "app/core/reports/reports.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/platform/clock.h"
#include "app/ui/account/account_manager.h"
#include "app/ui/account/account_parts.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/theme.h"

namespace veko {

AccountRestrictionScreen::AccountRestrictionScreen(Session* session, QWidget* parent)
    : QWidget(parent), _session(session) {
  setObjectName(QStringLiteral("AccountRestrictionScreen"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* bar = new QWidget(this);
  auto* barRow = new QVBoxLayout(bar);
  barRow->setContentsMargins(24, 14, 24, 8);
  _title = new QLabel(bar);
  _title->setProperty("role", "title-large");
  barRow->addWidget(_title);
  outer->addWidget(bar);

  auto* page = centredScrollPage(this, outer, QMargins(0, 0, 0, 0), 600);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(14);
  _lock = new QLabel(page);
  _lock->setAlignment(Qt::AlignCenter);
  column->addWidget(_lock);
  _heading = new QLabel(page);
  _heading->setProperty("role", "headline-small");
  _heading->setAlignment(Qt::AlignCenter);
  column->addWidget(_heading);
  _reason = plainLabel({}, page);
  _reason->setObjectName(QStringLiteral("restriction-reason"));
  _reason->setProperty("role", "body-large");
  _reason->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  column->addWidget(_reason);
  _deadline = plainLabel({}, page);
  _deadline->setObjectName(QStringLiteral("restriction-deadline"));
  column->addWidget(_deadline);
  _note = plainLabel({}, page);
  _note->setProperty("role", "muted");
  column->addWidget(_note);
  _errorLine = plainLabel({}, page);
  _errorLine->setObjectName(QStringLiteral("restriction-error"));
  column->addWidget(_errorLine);
  _check = new QPushButton(page);
  _check->setObjectName(QStringLiteral("restriction-check"));
  _check->setProperty("variant", "filled");
  connect(_check, &QPushButton::clicked, this, &AccountRestrictionScreen::check);
  column->addWidget(_check);
  _switch = new QPushButton(page);
  _switch->setObjectName(QStringLiteral("restriction-switch"));
  _switch->setProperty("variant", "outlined");
  connect(_switch, &QPushButton::clicked, this, [this] {
    auto* nav = ui::Navigator::of(this);
    if (!nav) return;
    spawn(nav->push(new AccountManagerScreen(_session)));
  });
  column->addWidget(_switch);
  column->addStretch();

  connect(_session, &Session::changed, this, &AccountRestrictionScreen::refresh);
  // No check at once: the root has just read the profile that holds the ban.
  _timer = _session->clock().periodic(std::chrono::seconds(30), [this] { check(); });
  refresh();
}

AccountRestrictionScreen::~AccountRestrictionScreen() = default;

void AccountRestrictionScreen::refresh() {
  const QString title = veko::tr(this, QStringLiteral("账号暂时封禁"));
  _title->setText(title);
  _heading->setText(title);
  _lock->setPixmap(accountIcon(AccountIcon::lock, 72, ui::VekoPalette::of(this).accent()).pixmap(72, 72));
  const std::optional<QJsonObject> penalty = _session->accountRestriction();
  _reason->setVisible(penalty.has_value());
  _deadline->setVisible(penalty.has_value());
  if (penalty) {
    // A penalty without a reason still says that the account is banned.
    // The server's words: a reason's length at most.
    const QString reason = excerptText(penalty->value(QLatin1String("reason")).toString().trimmed(),
                                       kModerationReasonMaxChars, kBlockLines);
    _reason->setText(reason.isEmpty() ? title : reason);
    _deadline->setText(veko::tr(this, QStringLiteral("截止")) + QLatin1Char(' ') +
                       moderationDeadline(penalty->value(QLatin1String("expiresAt")).toVariant()));
  }
  _note->setText(veko::tr(this, QStringLiteral("本机资料已保留。处罚到期后可重新检查并恢复使用。")));
  _errorLine->setVisible(!_error.isEmpty());
  _errorLine->setText(veko::tr(this, _error));
  _errorLine->setStyleSheet(QStringLiteral("color: %1;").arg(accountErrorColour(this).name()));
  _check->setText(_checking ? veko::tr(this, QStringLiteral("正在检查…")) : veko::tr(this, QStringLiteral("重新检查")));
  _check->setEnabled(!_checking);
  _switch->setText(veko::tr(this, QStringLiteral("切换账号")));
}

void AccountRestrictionScreen::check() {
  if (_checking) return;
  spawn(checkNow());
}

QCoro::Task<void> AccountRestrictionScreen::checkNow() {
  QPointer<AccountRestrictionScreen> self(this);
  _checking = true;
  refresh();
  bool failed = false;
  try {
    co_await _session->refreshAccountProfile();
  } catch (...) {
    failed = true;
  }
  if (!self) co_return;
  _error = failed ? utf8Text("暂时无法检查，请连接服务后重试") : QString();
  _checking = false;
  refresh();
}

void AccountRestrictionScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) refresh();
}

}  // namespace veko

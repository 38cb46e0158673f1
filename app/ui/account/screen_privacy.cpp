/*
 * Builds the page once around a ready-made switch frame and from then on only mirrors the
 * ScreenPrivacy controller. A tap on the switch or on one of the two buttons starts a coroutine on
 * the controller; its changed signal leads back to refresh(), which writes the texts, visibility
 * and enabled states from the controller's current values. The page keeps no copy of the setting.
 * stateLabel() and shownError() turn the controller's state into source texts, and refresh()
 * translates them.
 */
#include "app/ui/account/screen_privacy.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/base/spawn.h"
#include "app/core/services/screen_privacy.h"
#include "app/core/services/translation.h"
#include "app/platform/method_channel.h"
#include "app/ui/account/account_parts.h"
#include "app/ui/helpers.h"
#include "app/ui/page_parts.h"
#include "app/ui/profile_surfaces.h"

namespace veko {

ScreenPrivacyScreen::ScreenPrivacyScreen(ScreenPrivacy* privacy, QWidget* parent) : QWidget(parent), _privacy(privacy) {
  setObjectName(QStringLiteral("screen-privacy-screen"));
  const SwitchPage frame = switchPage(this, QStringLiteral("本机屏幕保护"));
  QWidget* page = frame.page;
  QVBoxLayout* column = frame.column;
  _title = frame.title;
  _state = frame.subtitle;
  _state->setObjectName(QStringLiteral("screen-privacy-state"));
  _switch = frame.toggle;
  _switch->setObjectName(QStringLiteral("screen-privacy-switch"));
  // Each handler captures this guarded pointer by value: the controller may be gone when a tap
  // comes, or when a coroutine goes on after its wait.
  QPointer<ScreenPrivacy> held = privacy;
  // `on` is a copy of the wanted value, so it is still right after refresh() has put the button
  // back to the stored one.
  connect(_switch, &QAbstractButton::clicked, this, [this, held](bool on) {
    refresh();  // the switch shows the controller's value until it changed
    spawn(guarded(this,
                  [held, on]() -> QCoro::Task<void> {
                    if (!held) co_return;
                    try {
                      co_await held->setEnabled(on);
                    } catch (const platform::PlatformError&) {
                      // The toast says what the red line says, not the host's own English.
                      if (held) throw ScreenPrivacyError(shownError(*held));
                      // Reached only when the controller died during the wait. There is no state
                      // left to word the error from, so the host's error goes on unchanged.
                      throw;
                    }
                  }),
          this);
  });

  _intro = plainLabel(QString(), page);
  _intro->setWordWrap(true);
  column->addWidget(_intro);
  _explanation = plainLabel(QString(), page);
  _explanation->setProperty("role", "muted");
  _explanation->setWordWrap(true);
  column->addWidget(_explanation);
  _error = errorLine(page, QStringLiteral("screen-privacy-error"));
  column->addWidget(_error);
  _retry = new QPushButton(page);
  _retry->setObjectName(QStringLiteral("screen-privacy-retry"));
  _retry->setProperty("variant", "text");
  connect(_retry, &QPushButton::clicked, this, [this, held] {
    spawn(guarded(this,
                  [held]() -> QCoro::Task<void> {
                    if (held) co_await held->reapply();
                  }),
          this);
  });
  column->addWidget(_retry, 0, Qt::AlignLeft);
  _reload = new QPushButton(page);
  _reload->setObjectName(QStringLiteral("screen-privacy-reload"));
  _reload->setProperty("variant", "text");
  connect(_reload, &QPushButton::clicked, this, [this, held] {
    spawn(guarded(this,
                  [held]() -> QCoro::Task<void> {
                    if (held) co_await held->load();
                  }),
          this);
  });
  column->addWidget(_reload, 0, Qt::AlignLeft);
  column->addStretch(1);
  // Connected after all the widgets are made, because refresh() writes to every one of them.
  if (privacy) connect(privacy, &ScreenPrivacy::changed, this, &ScreenPrivacyScreen::refresh);
  refresh();
  // One read when the page opens; its outcome lands on the controller.
  spawn(guarded(this,
                [held]() -> QCoro::Task<void> {
                  if (held) co_await held->load();
                }),
        this);
}

// From here on a refresh() that is still called returns at once and leaves the labels alone.
ScreenPrivacyScreen::~ScreenPrivacyScreen() { _disposed = true; }

// The order matters, as several rules can match at once. Enabled, not applied and changing gives
// "正在应用…", not the retry text, because changing is tested first. Not enabled but temporary and
// applied gives the text about another page using the protection. Before loading no other value is
// looked at.
QString ScreenPrivacyScreen::stateLabel(const ScreenPrivacy& p) {
  if (!p.loaded()) return QStringLiteral("正在读取本机设置…");
  if (!p.supported()) return QStringLiteral("当前设备不可用");
  if (p.changing()) return QStringLiteral("正在应用…");
  if (p.enabled() && p.applied()) return QStringLiteral("已开启：截图、录屏或最近任务预览受系统保护");
  if (p.enabled()) return QStringLiteral("已保存但尚未生效，点按可重试");
  if (p.temporary() && p.applied()) return QStringLiteral("已关闭（有其他页面正在临时使用屏幕保护）");
  return QStringLiteral("已关闭");
}

// An error with a code other than privacy_unavailable is shown with the controller's own message.
QString ScreenPrivacyScreen::shownError(const ScreenPrivacy& p) {
  if (!p.errorMessage()) return {};
  // The host refuses with this code when the window cannot be kept out of captures, or when it could
  // not keep the choice.
  if (p.errorCode() == QLatin1String("privacy_unavailable"))
    return p.supported() ? ScreenPrivacy::kSaveFailedText : ScreenPrivacy::kUnsupportedText;
  return *p.errorMessage();
}

// The fixed texts are set here and not in the constructor, so a change of language needs just one
// more call. It can run any number of times.
void ScreenPrivacyScreen::refresh() {
  if (_disposed) return;
  _title->setText(veko::tr(this, QStringLiteral("开启本机屏幕保护")));
  _switch->setAccessibleName(_title->text());
  _intro->setText(veko::tr(this, QStringLiteral("使用系统屏幕保护，减少截图、录屏或最近任务预览暴露。")));
  _explanation->setText(veko::tr(
      this,
      QStringLiteral("这个开关只保护这台设备上的 VEKO 窗口，不是群主对所有人的强制设置，也不会限制复制、保存或转发，"
                     "更不会删除任何数据。它无法阻止其他设备拍摄屏幕，也不能替代系统本身的锁屏与安全设置。")));
  _retry->setText(veko::tr(this, QStringLiteral("重新应用屏幕保护")));
  _reload->setText(veko::tr(this, QStringLiteral("重新读取状态")));
  // Without a controller the page still has its fixed texts, but the state line, switch and
  // buttons stay as they are.
  if (!_privacy) return;
  const ScreenPrivacy& p = *_privacy;
  _state->setText(veko::tr(this, stateLabel(p)));
  // setChecked() does not emit clicked, so showing the stored value never starts another change.
  _switch->setChecked(p.enabled());
  _switch->setEnabled(p.loaded() && p.supported() && !p.changing());
  const QString error = shownError(p);
  setErrorLine(_error, error.isEmpty() ? QString() : veko::tr(this, error));
  // Offered when the choice is saved but not in force, for example enabled true and applied false.
  // Before loading, this button and the next are both hidden.
  _retry->setVisible(p.loaded() && p.enabled() && !p.applied());
  _retry->setEnabled(!p.changing());
  // On a device reported as unsupported the switch is disabled, so reading the state again is the
  // way to find out that this has changed.
  _reload->setVisible(p.loaded() && !p.supported());
  _reload->setEnabled(!p.changing());
}

void ScreenPrivacyScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) refresh();
}

void ScreenPrivacyScreen::paintEvent(QPaintEvent*) { paintDetailsBackground(this); }

}  // namespace veko

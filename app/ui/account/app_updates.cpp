/*
 * Compares the build number the host program reports with the number in the server's record and
 * words the outcome for the page. check() does this work: it runs once from a zero timer set in
 * the constructor and again from the button, awaits the host and then the backend, and writes
 * _status and _installedName. refresh() carries those members and _checking into the widgets, so a
 * change of state shows only after a call to it. The account or the page may change during a wait,
 * so an outcome is written only after same() has confirmed both.
 */
#include "app/ui/account/app_updates.h"

#include <QClipboard>
#include <QCoro/QCoroTimer>
#include <QDesktopServices>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

#include "app/core/backend/api.h"
#include "app/core/base/platform_channel.h"
#include "app/core/base/spawn.h"
#include "app/core/services/app_updates.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/account/account_parts.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/theme.h"
#include "app/ui/opened_account.h"
#include "app/ui/page_parts.h"
#include "app/ui/profile_surfaces.h"

namespace veko {

namespace {

// The server keeps its record of the public release under this path, whatever this build runs on. So the
// page speaks of the public release, never of a Linux release it cannot know of.
const QString kReleasePath = QStringLiteral("/app/updates/windows");
// Kept as source text: it is thrown as an error message and translated only when check() puts it
// into _status.
const QString kUnverifiable = QStringLiteral("无法核对公开版本，请重新检查");

// A whole number of at least 1 as the host's codec carries it (never a text or a fraction).
std::optional<qint64> hostCode(const QVariant& value) {
  // The stored type decides, because QVariant would also convert a text to a number. An Int 28
  // gives 28, while the text "28", the double 28.0 and the Int 0 give nothing.
  switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
      if (value.toLongLong() >= 1) return value.toLongLong();
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// A whole JSON number of at least 1: "28" and 1.5 are not.
std::optional<qint64> serverCode(const QJsonValue& value) {
  if (!value.isDouble()) return std::nullopt;
  const double d = value.toDouble();
  // Above 2^53 a double no longer holds every whole number, so two different codes could read as
  // equal. 28.0 gives 28, 1.5 fails the trunc test and 0 the lower bound. The range is settled
  // before the cast, since casting a double that does not fit into qint64 is undefined.
  if (!std::isfinite(d) || d < 1 || d != std::trunc(d) || d > 9007199254740992.0) return std::nullopt;
  return static_cast<qint64>(d);
}

}  // namespace

AppUpdateScreen::AppUpdateScreen(Session* session, Options options, QWidget* parent)
    : QWidget(parent),
      _session(session),
      _options(std::move(options)),
      _status(veko::tr(nullptr, QStringLiteral("正在检查公开版本…"))) {
  setObjectName(QStringLiteral("app-update-screen"));
  // Both callbacks must be filled in before the page is used: check() and openDownloads() call
  // them without testing for an empty function.
  if (!_options.appInfo) {
    _options.appInfo = []() -> QCoro::Task<QVariant> {
      auto asking = VekoPlatformChannel(AppUpdates::kChannel).invokeMethod(QStringLiteral("appInfo"));
      co_return co_await asking;
    };
  }
  if (!_options.openUrl) _options.openUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->addWidget(makeAppBar(this, QStringLiteral("应用更新")));
  QWidget* page = centredScrollPage(this, outer, QMargins(24, 24, 24, 32), 560);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  _icon = new QLabel(page);
  _icon->setAlignment(Qt::AlignHCenter);
  column->addWidget(_icon);
  auto* heading = plainLabel(QStringLiteral("VEKO Linux"), page);
  heading->setObjectName(QStringLiteral("update-heading"));
  heading->setProperty("role", "headline-small");
  heading->setAlignment(Qt::AlignHCenter);
  column->addWidget(heading);
  _installed = plainLabel(QString(), page);
  _installed->setObjectName(QStringLiteral("update-installed"));
  _installed->setAlignment(Qt::AlignHCenter);
  column->addWidget(_installed);
  _progress = new QProgressBar(page);
  _progress->setObjectName(QStringLiteral("update-progress"));
  // An equal minimum and maximum make Qt draw a busy bar without a percentage; refresh() shows it
  // only while a check runs.
  _progress->setRange(0, 0);
  _progress->setTextVisible(false);
  _progress->setFixedHeight(3);
  column->addWidget(_progress);
  _statusLabel = plainLabel(QString(), page);
  _statusLabel->setObjectName(QStringLiteral("update-status"));
  _statusLabel->setAlignment(Qt::AlignHCenter);
  column->addWidget(_statusLabel);
  column->addSpacing(8);
  _check = new QPushButton(page);
  _check->setObjectName(QStringLiteral("update-check"));
  _check->setProperty("variant", "outlined");
  connect(_check, &QPushButton::clicked, this, [this] { spawn(check()); });
  column->addWidget(_check);
  _download = new QPushButton(page);
  _download->setObjectName(QStringLiteral("update-download"));
  _download->setProperty("variant", "filled");
  connect(_download, &QPushButton::clicked, this, &AppUpdateScreen::openDownloads);
  column->addWidget(_download);
  column->addStretch(1);
  refresh();
  // One check once the page has been drawn, if it is still there.
  QTimer::singleShot(0, this, [this] { spawn(check()); });
}

AppUpdateScreen::~AppUpdateScreen() { _disposed = true; }

// The suffix brings its own slash, so siteAddress is expected to end without one.
QUrl AppUpdateScreen::downloadPage() const { return QUrl(_options.siteAddress + QStringLiteral("/#downloads")); }

QCoro::Task<void> AppUpdateScreen::check() {
  // One check at a time: the button is disabled meanwhile, but the timer or another caller can
  // still get here.
  if (_checking || _disposed || !_session) co_return;
  QPointer<AppUpdateScreen> self(this);
  QPointer<Session> session = _session;
  // Notes the account as it stands before the first wait. same() tests self first, so that the
  // comparison is made only while the page exists.
  const OpenedAccount asked(session);
  auto same = [&] { return self && asked.sameAsOpened(session); };
  _checking = true;
  refresh();
  std::optional<QString> failure;
  try {
    // The release record is asked of a RemoteBackend only. With another kind of backend the cast
    // gives null, and the page asks the user to sign in.
    const auto remote = std::dynamic_pointer_cast<RemoteBackend>(asked.backend);
    if (!remote) throw ApiException(QStringLiteral("请登录后检查更新"), 0);
    auto asking = _options.appInfo();
    const QVariant installed = co_await asking;
    auto fetching = remote->call(kReleasePath);
    const QJsonObject release = co_await fetching;
    const QVariantMap app = installed.toMap();
    // A host reply that is not a map leaves mine empty, which ends in the same error as a missing
    // or unusable code.
    const std::optional<qint64> mine = installed.typeId() == QMetaType::QVariantMap
                                           ? hostCode(app.value(QStringLiteral("versionCode")))
                                           : std::nullopt;
    const std::optional<qint64> theirs = serverCode(release.value(QLatin1String("versionCode")));
    const QJsonValue theirName = release.value(QLatin1String("versionName"));
    // Both answers are judged before a member is written, so an unusable one leaves the installed
    // name from an earlier check standing.
    if (!mine || !theirs || !theirName.isString()) throw ApiException(kUnverifiable, 0);
    if (same()) {
      const QVariant name = app.value(QStringLiteral("versionName"));
      _installedName = name.typeId() == QMetaType::QString ? std::optional<QString>(name.toString()) : std::nullopt;
      // The server names the version: shown bounded like any name it sends, and set apart from the sentence.
      const QString n = QString::number(*mine), m = QString::number(*theirs),
                    publicName = isolatedName(theirName.toString());
      // Only the codes are compared; the names are just for display. Installed 27 against public
      // 28 reports a new version, 29 against 28 says no downgrade is needed, and 28 against 28 is
      // current.
      if (*theirs > *mine) {
        _status = veko::tr(this, QStringLiteral("有新的公开版本 {0}"), {publicName});
      } else if (*mine > *theirs) {
        _status =
            veko::tr(this, QStringLiteral("当前构建 {0} 高于公开版 {1}（构建 {2}），无需降级"), {n, publicName, m});
      } else {
        _status = veko::tr(this, QStringLiteral("已是当前公开版本（构建 {0}）"), {n});
      }
    }
  } catch (...) {
    // C++ does not allow co_await inside a catch handler, so the text is kept here and the waiting
    // is done after the block.
    failure = errorText(std::current_exception());
  }
  if (failure) {
    // A switch of account cancels the old backend's requests before it replaces the backend: the
    // failure is judged once the switch has run to its end.
    auto settling = QCoro::sleepFor(std::chrono::milliseconds(0));
    co_await settling;
    if (same()) _status = veko::tr(this, *failure);
  }
  // _checking is cleared even when the outcome was dropped for another account; otherwise the
  // button would stay disabled and later checks would end at once.
  if (!self) co_return;
  _checking = false;
  refresh();
}

void AppUpdateScreen::openDownloads() {
  const QUrl address = downloadPage();
  if (_options.openUrl(address)) return;
  // No browser answered: the address is left where the person can paste it.
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(address.toString());
  if (_disposed) return;
  _status = veko::tr(this, QStringLiteral("已复制官网下载页地址"));
  refresh();
}

void AppUpdateScreen::refresh() {
  if (_disposed) return;
  const ui::VekoPalette palette = ui::VekoPalette::of(this);
  _icon->setPixmap(profileIcon(ProfileIcon::update, 64, palette.accent()).pixmap(64, 64));
  _installed->setVisible(_installedName.has_value());
  if (_installedName) _installed->setText(veko::tr(this, QStringLiteral("当前版本：{0}"), {*_installedName}));
  _progress->setVisible(_checking);
  // Translated where it was composed; the server's words are shown as they are.
  _statusLabel->setText(_status);
  _check->setText(veko::tr(this, QStringLiteral("检查更新")));
  _check->setEnabled(!_checking);
  _download->setText(veko::tr(this, QStringLiteral("打开官网下载页")));
}

void AppUpdateScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) refresh();
}

void AppUpdateScreen::paintEvent(QPaintEvent*) { paintDetailsBackground(this); }

}  // namespace veko

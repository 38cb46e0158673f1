/*
 * Lists the old cache files of one account and removes them once the user agrees. The constructor
 * notes the account's scope and starts scan(), which fills _entries through CacheMaintenance;
 * clean() asks, removes the entries that were listed and scans again. Both compare scopeNow() with
 * the noted scope before they touch the folder, and again after the waits during which the account
 * could change. refresh() draws the page from _entries, _message and _busy, so each step changes
 * these first and then calls it.
 */
#include "app/ui/account/storage_maintenance.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>

#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/core/session/account_scope.h"
#include "app/core/session/session.h"
#include "app/ui/account/account_parts.h"
#include "app/ui/helpers.h"
#include "app/ui/page_parts.h"
#include "app/ui/profile_surfaces.h"
#include "app/ui/spoken.h"

namespace veko {

namespace {

// Bytes as MiB with two decimals: 1572864 / 1048576 gives "1.50".
QString mib(qint64 bytes) { return QString::number(double(bytes) / 1048576.0, 'f', 2); }

// The part of a path after its last separator.
QString fileName(const QString& path) { return path.mid(path.lastIndexOf(u'/') + 1); }

}  // namespace

StorageMaintenanceScreen::StorageMaintenanceScreen(Session* session, QString appDataFolder, QWidget* parent)
    : QWidget(parent), _session(session), _appData(std::move(appDataFolder)) {
  setObjectName(QStringLiteral("storage-maintenance-screen"));
  // Must be settled before the first scan, because folderOf() builds each path on it.
  if (_appData.isEmpty()) _appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  // Noted once and not updated afterwards; it is the value that later scopes are compared with.
  _scope = scopeNow();
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->addWidget(makeAppBar(this, QStringLiteral("存储与缓存")));
  QWidget* page = centredScrollPage(this, outer, QMargins(16, 12, 16, 32), 680);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);

  auto* heading = plainLabel(veko::tr(this, QStringLiteral("可再生成的模块缓存")), page);
  heading->setProperty("role", "headline-small");
  column->addWidget(heading);
  _summary = plainLabel(QString(), page);
  _summary->setObjectName(QStringLiteral("storage-summary"));
  _summary->setProperty("role", "body-large");
  column->addWidget(_summary);
  auto* note =
      plainLabel(veko::tr(this, QStringLiteral("清理范围仅限本账号 7 天前的类型分析缓存。再次检查代码时会自动重建。"
                                               "聊天、草稿、附件、任务输出与模型配置不属于缓存。")),
                 page);
  note->setProperty("role", "muted");
  column->addWidget(note);

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(12);
  _rescan = new QPushButton(veko::tr(this, QStringLiteral("重新扫描")), page);
  _rescan->setObjectName(QStringLiteral("storage-rescan"));
  _rescan->setProperty("variant", "outlined");
  connect(_rescan, &QPushButton::clicked, this, [this] { spawn(scan()); });
  buttons->addWidget(_rescan);
  _clean = new QPushButton(veko::tr(this, QStringLiteral("清理预览中的缓存")), page);
  _clean->setObjectName(QStringLiteral("storage-clean"));
  _clean->setProperty("variant", "filled");
  connect(_clean, &QPushButton::clicked, this, [this] { spawn(clean()); });
  buttons->addWidget(_clean);
  buttons->addStretch(1);
  column->addLayout(buttons);

  _progress = new QProgressBar(page);
  _progress->setObjectName(QStringLiteral("storage-progress"));
  // A range from 0 to 0 makes Qt show a moving busy bar instead of a percentage, as the length of
  // a scan is not known.
  _progress->setRange(0, 0);
  _progress->setTextVisible(false);
  _progress->setFixedHeight(3);
  column->addWidget(_progress);
  _messageLabel = plainLabel(QString(), page);
  _messageLabel->setObjectName(QStringLiteral("storage-message"));
  column->addWidget(_messageLabel);
  _caption = plainLabel(veko::tr(this, QStringLiteral("将清理的文件（最多显示 50 项）")), page);
  _caption->setObjectName(QStringLiteral("storage-caption"));
  _caption->setProperty("role", "label");
  column->addWidget(_caption);
  _rows = new QWidget(page);
  _rowsLayout = new QVBoxLayout(_rows);
  _rowsLayout->setContentsMargins(0, 0, 0, 0);
  _rowsLayout->setSpacing(0);
  column->addWidget(_rows);
  column->addStretch(1);
  // All widgets exist by now, which refresh() needs. _busy starts as true, so the page opens with
  // the bar showing and both buttons disabled.
  refresh();
  spawn(scan());
}

StorageMaintenanceScreen::~StorageMaintenanceScreen() { _disposed = true; }

// A session without a user gives the scope for the text "null"; an empty result means that the
// session object itself is gone.
QString StorageMaintenanceScreen::scopeNow() const {
  if (!_session) return {};
  // The agent's folder name for this account, spelled as the agent spells it.
  return accountScope(_session->serverUrl(), _session->userId().value_or(QStringLiteral("null")));
}

// With "/data" as the application folder and S as the scope this gives "/data/agent/S/cache/mypy".
QString StorageMaintenanceScreen::folderOf(const QString& scope) const {
  return _appData + QStringLiteral("/agent/") + scope + QStringLiteral("/cache/mypy");
}

// Reads the listing into a local list and takes it over only if the account is still the same. A
// good scan leaves _message alone, so the freed size that clean() has just reported stays visible.
QCoro::Task<void> StorageMaintenanceScreen::scan() {
  if (_disposed) co_return;
  // The page can be closed during a wait. Members may be used after a co_await only once this
  // pointer has been checked.
  QPointer<StorageMaintenanceScreen> self(this);
  _busy = true;
  refresh();
  try {
    // Another account signed in since the page opened: its files are not this page's to list.
    if (!_session || scopeNow() != _scope) throw std::runtime_error("account changed");
    const CacheMaintenance cache(folderOf(_scope), &_session->clock());
    auto listing = cache.preview();
    QList<CacheEntry> found = co_await listing;
    if (!self) co_return;
    // The account may have changed while the folder was read. The new list is then dropped and
    // _entries keeps its former content.
    if (!_session || scopeNow() != _scope) throw std::runtime_error("account changed");
    _entries = std::move(found);
  } catch (...) {
    if (!self) co_return;
    // A changed account and a failed read both end here with the same text, and neither leaves the
    // coroutine as an exception.
    _message = veko::tr(this, QStringLiteral("无法读取缓存，请稍后重试"));
  }
  if (!self) co_return;
  _busy = false;
  refresh();
}

// Does nothing while a scan or cleaning runs, with an empty list, or when another account is
// signed in.
QCoro::Task<void> StorageMaintenanceScreen::clean() {
  if (_disposed || _busy || _entries.isEmpty() || !_session || scopeNow() != _scope) co_return;
  QPointer<StorageMaintenanceScreen> self(this);
  // Copied before the question, so what is removed is what was listed when the user was asked,
  // even if _entries is replaced during the wait.
  const QList<CacheEntry> listed = _entries;
  auto asking = confirm(
      this, veko::tr(this, QStringLiteral("清理可再生成的缓存")),
      veko::tr(this,
               QStringLiteral("仅清理列表中 7 天前的类型分析缓存。聊天、附件、任务文件、安装程序和回退版本均保留。")));
  const bool confirmed = co_await asking;
  // `self` is tested before _session and scopeNow(), which both need a living page. A refusal
  // leaves the list and the message as they were.
  if (!confirmed || !self || !_session || scopeNow() != _scope) co_return;
  _busy = true;
  refresh();
  try {
    const CacheMaintenance cache(folderOf(_scope), &_session->clock());
    auto removing = cache.remove(listed);
    const qint64 freed = co_await removing;
    if (!self) co_return;
    _message = veko::tr(this, QStringLiteral("已释放 {0} MiB；使用中或已变化的文件会保留。"), {mib(freed)});
    // Scans again so that the list shows what is really left. scan() handles its own failures, so
    // a failed rescan shows its message and not the one below.
    auto rescanning = scan();
    co_await rescanning;
  } catch (...) {
    if (!self) co_return;
    _message = veko::tr(this, QStringLiteral("部分缓存暂时无法清理，请稍后重新扫描"));
  }
  if (!self) co_return;
  // scan() has already cleared the flag on the normal path; this covers a removal that failed
  // before the rescan began.
  _busy = false;
  refresh();
}

void StorageMaintenanceScreen::refresh() {
  if (_disposed) return;
  // The sum covers all entries, not only the rows shown: 60 files of 1 MiB give 60 files and 60.00
  // MiB above 50 rows.
  qint64 total = 0;
  for (const CacheEntry& e : _entries) total += e.size;
  _summary->setText(veko::tr(this, QStringLiteral("{0} 个过期文件 · {1} MiB"), {_entries.size(), mib(total)}));
  _rescan->setEnabled(!_busy);
  _clean->setEnabled(!_busy && !_entries.isEmpty());
  _progress->setVisible(_busy);
  _messageLabel->setText(_message);
  _messageLabel->setVisible(!_message.isEmpty());
  _caption->setVisible(!_entries.isEmpty());
  // The rows are made again only from what the list holds now: at most fifty small widgets.
  while (QLayoutItem* item = _rowsLayout->takeAt(0)) {
    // takeAt() hands over the layout item, and deleting the item does not delete its widget, so
    // both are deleted here.
    delete item->widget();
    delete item;
  }
  // Three entries give three rows, 120 give fifty.
  for (int i = 0; i < std::min<int>(kShownRows, _entries.size()); ++i) {
    const CacheEntry& entry = _entries[i];
    auto* row = new QWidget(_rows);
    row->setObjectName(QStringLiteral("storage-entry"));
    auto* lines = new QVBoxLayout(row);
    lines->setContentsMargins(4, 6, 4, 6);
    lines->setSpacing(2);
    auto* name = plainLabel(fileName(entry.path), row);
    name->setObjectName(QStringLiteral("storage-entry-name"));
    name->setWordWrap(false);
    lines->addWidget(name);
    auto* size = plainLabel(veko::tr(this, QStringLiteral("{0} 字节"), {entry.size}), row);
    size->setObjectName(QStringLiteral("storage-entry-size"));
    size->setProperty("role", "muted");
    lines->addWidget(size);
    // Name and size are joined on the row, so that a screen reader can speak the entry as one.
    row->setAccessibleName(name->text() + spokenComma(this) + size->text());
    _rowsLayout->addWidget(row);
    row->show();  // at once, not on the layout's next turn of the loop
  }
  _rows->setVisible(!_entries.isEmpty());
}

void StorageMaintenanceScreen::paintEvent(QPaintEvent*) { paintDetailsBackground(this); }

}  // namespace veko

/*
 * Shows a group's log of management actions as a list that grows by one page per request. load()
 * asks the service for entries older than the cursor, appends them to _entries and tells the list
 * the new count; the list then calls row() for the widgets it needs. The footer carries the
 * loading, error and "more" states, and a click on it runs load() again, both for the next page
 * and for a retry. _loading keeps requests from overlapping, and _generation lets a reply
 * recognise that the page is going away.
 */
#include "app/ui/community/community_audit_screen.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QHash>
#include <QJsonArray>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

#include "app/core/base/spawn.h"
#include "app/core/community/community_service.h"
#include "app/core/services/translation.h"
#include "app/ui/community/community_page.h"
#include "app/ui/community/community_paged_list.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/theme.h"
#include "app/ui/page_parts.h"
#include "app/ui/spoken.h"

namespace veko {

QString communityAuditLabel(const QString& action) {
  // Built once, on first use. It holds source texts and row() translates them, so a change of
  // language needs no new table.
  static const QHash<QString, QString> labels{
      {QStringLiteral("department-create"), QStringLiteral("创建部门")},
      {QStringLiteral("department-edit"), QStringLiteral("修改部门")},
      {QStringLiteral("department-delete"), QStringLiteral("删除空部门")},
      {QStringLiteral("member-assign"), QStringLiteral("调整部门成员")},
      {QStringLiteral("invite-create"), QStringLiteral("生成入群邀请")},
      {QStringLiteral("invite-revoke"), QStringLiteral("撤销邀请")},
      {QStringLiteral("join-reject"), QStringLiteral("拒绝入群申请")},
      {QStringLiteral("announcement-create"), QStringLiteral("发布群公告")},
      {QStringLiteral("event-create"), QStringLiteral("发布活动")},
      {QStringLiteral("poll-create"), QStringLiteral("发起投票")},
      {QStringLiteral("record-close"), QStringLiteral("关闭内容")},
      {QStringLiteral("event-checkin"), QStringLiteral("活动签到")},
      {QStringLiteral("group-invite"), QStringLiteral("邀请 / 批准成员")},
      {QStringLiteral("group-remove"), QStringLiteral("移出成员")},
      {QStringLiteral("group-role"), QStringLiteral("调整管理员")},
      {QStringLiteral("group-owner"), QStringLiteral("转让群主")},
      {QStringLiteral("group-permissions"), QStringLiteral("修改群设置")},
      {QStringLiteral("group-silence"), QStringLiteral("调整成员禁言")},
  };
  // An action this version does not know is shown as the server names it, bounded like a name.
  const auto known = labels.constFind(action);
  return known != labels.constEnd() ? *known : boundedText(action, kNameLetters);
}

CommunityAuditScreen::CommunityAuditScreen(std::shared_ptr<CommunityService> service, QWidget* parent)
    : QWidget(parent), _service(std::move(service)) {
  setObjectName(QStringLiteral("community-audit-screen"));
  QVBoxLayout* column = communityPageColumn(this, QStringLiteral("管理记录"));
  _list = new CommunityPagedList([this](int index) { return row(index); }, this);
  _list->setObjectName(QStringLiteral("community-audit"));
  _list->list()->setEstimatedRowHeight(76);
  connect(_list, &CommunityPagedList::footerClicked, this, [this] { spawn(load()); });
  column->addWidget(_list, 1);
  showState();
  spawn(load());
}

// A load still waiting sees a changed number and returns. Its QPointer covers the time after the
// widget is gone.
CommunityAuditScreen::~CommunityAuditScreen() { ++_generation; }

void CommunityAuditScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Rows have their translated texts and the icon's colour fixed when they are made, so both
  // changes need the rows made anew, not merely the footer refreshed.
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) {
    showState();
    _list->setRows(int(_entries.size()));
  }
}

void CommunityAuditScreen::paintEvent(QPaintEvent*) { paintDetailsBackground(this); }

QCoro::Task<void> CommunityAuditScreen::load() {
  if (_loading) co_return;
  QPointer<CommunityAuditScreen> self(this);
  // The coroutine's own reference keeps the service alive if the page is destroyed during the
  // wait.
  auto service = _service;
  _loading = true;
  const int generation = ++_generation;
  showState();
  // With _nextBefore at 120 this gives "/audit?before=120"; with no cursor yet, plain "/audit",
  // the first page.
  const QString suffix =
      QStringLiteral("/audit") + (_nextBefore ? QStringLiteral("?before=") + QString::number(*_nextBefore) : QString());
  try {
    const QJsonObject reply = co_await service->call(suffix);
    // The pointer is tested first because _generation belongs to the page and must not be read
    // once that is gone.
    if (!self || generation != _generation) co_return;
    for (const QJsonValue& value : reply.value(QLatin1String("items")).toArray()) {
      // Items that are not objects are skipped, so the row count comes from _entries and not from
      // the reply.
      if (value.isObject()) _entries << value.toObject();
    }
    const CommunityPageCursor<qint64> cursor = nextBeforeCursor(reply);
    _nextBefore = cursor.next;
    _hasMore = cursor.hasMore;
    _error.clear();
    _loading = false;
    // The rows shown keep their widgets: a page only adds rows after them.
    _list->setRows(int(_entries.size()), false);
  } catch (...) {
    if (!self || generation != _generation) co_return;
    // Entries, cursor and _hasMore stay as they were: the rows remain and the footer can ask for
    // the same page.
    _error = errorText(std::current_exception());
    _loading = false;
  }
  showState();
}

void CommunityAuditScreen::showState() {
  // The list takes the keyboard for scrolling: a screen reader names it after the page.
  _list->list()->setAccessibleName(veko::tr(this, QStringLiteral("管理记录")));
  _list->setFooter(_error, _loading, _hasMore ? veko::tr(this, QStringLiteral("加载更多")) : QString());
}

QWidget* CommunityAuditScreen::row(int index) {
  // The returned box has no parent, so whoever asked for it has to take it over. An index outside
  // the entries gives null.
  if (index < 0 || index >= _entries.size()) return nullptr;
  const QJsonObject entry = _entries.at(index);
  auto* box = new QWidget();
  box->setObjectName(QStringLiteral("community-audit-row"));
  auto* line = new QHBoxLayout(box);
  line->setContentsMargins(16, 10, 16, 10);
  line->setSpacing(16);
  auto* icon = new QLabel(box);
  icon->setPixmap(ui::glyphIcon(ui::Glyph::lockClock, 22, ui::VekoPalette::of(this).mutedText()).pixmap(22, 22));
  line->addWidget(icon, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  const QString title = veko::tr(this, communityAuditLabel(entry.value(QLatin1String("action")).toString()));
  auto* titleLabel = new QLabel(title, box);
  titleLabel->setObjectName(QStringLiteral("community-audit-title"));
  titleLabel->setTextFormat(Qt::PlainText);
  titleLabel->setProperty("role", "title-medium");
  texts->addWidget(titleLabel);
  const QJsonValue actor = entry.value(QLatin1String("actor"));
  QString actorName = actor.toObject().value(QLatin1String("name")).toString();
  // A missing actor and one without a name read alike, as a closed account. A target that is not
  // an object is simply left out below.
  actorName =
      !actor.isObject() || actorName.isEmpty() ? veko::tr(this, QStringLiteral("已注销")) : isolatedName(actorName);
  QString second = veko::tr(this, QStringLiteral("操作者")) + QLatin1Char(' ') + actorName;
  const QJsonValue target = entry.value(QLatin1String("targetUser"));
  if (target.isObject())
    second += QStringLiteral(" · ") + isolatedName(target.toObject().value(QLatin1String("name")).toString());
  auto* detail = new QLabel(box);
  detail->setObjectName(QStringLiteral("community-audit-detail"));
  detail->setTextFormat(Qt::PlainText);
  detail->setProperty("role", "muted");
  texts->addWidget(detail);
  line->addLayout(texts, 1);
  // The entry's age moves on while the page stands.
  const QVariant createdAt = entry.value(QLatin1String("createdAt")).toVariant();
  // The detail label is created empty and gets its text here. The accessible name is set only when
  // the wording has changed, so a refresh that still reads the same leaves it alone.
  followRelativeTime(detail, [this, box, detail, title, second, createdAt] {
    const QString subtitle = relativeTime(createdAt) + QLatin1Char('\n') + second;
    detail->setText(subtitle);
    if (const QString spoken = title + spokenComma(this) + subtitle; spoken != box->accessibleName())
      box->setAccessibleName(spoken);
  });
  return box;
}

}  // namespace veko

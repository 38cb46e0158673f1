/*
 * Shows a group's departments in a lazily built list and lets a manager create, edit or delete
 * them. The rows handed to the constructor, or fetched later by refresh, go through rebuild, which
 * turns them into keys and per-row records; makeRow then builds a widget from the record under its
 * key. Edit and delete start from the app bar button or a row's menu and end in refresh, which
 * replaces the rows and rebuilds. The coroutines hold the screen through a QPointer and test it
 * after waiting, because the page may be closed meanwhile.
 */
#include "app/ui/community/departments_screen.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/backend/api.h"
#include "app/core/base/json_count.h"
#include "app/core/base/spawn.h"
#include "app/core/community/community_service.h"
#include "app/core/services/translation.h"
#include "app/ui/community/community_editor.h"
#include "app/ui/community/community_page.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/theme.h"
#include "app/ui/page_parts.h"
#include "app/ui/spoken.h"

namespace veko {

namespace {

// Empty when the content or its title is missing or not a string: a missing member reads as an
// empty object, so the chain needs no checks between the steps. Callers put their own placeholder
// in place of an empty title.
QString titleOf(const QJsonObject& row) {
  const QJsonValue title = row.value(QLatin1String("content")).toObject().value(QLatin1String("title"));
  return title.isString() ? title.toString() : QString();
}

}  // namespace

// Members are initialised in the order the header declares them, so _service is already filled
// when _refreshes, declared last, reads the session from it. That initialiser must name the
// member, as the parameter has been moved from by then.
DepartmentsScreen::DepartmentsScreen(std::shared_ptr<CommunityService> service, QList<QJsonObject> rows, bool manager,
                                     QWidget* parent)
    : QWidget(parent),
      _service(std::move(service)),
      _rows(std::move(rows)),
      _manager(manager),
      _refreshes(_service ? _service->session().get() : nullptr) {
  setObjectName(QStringLiteral("departments-screen"));
  QWidget* bar = makeAppBar(this, QStringLiteral("部门与分组"));
  // For anyone but a manager _create stays null, and rebuild tests for that before it sets the
  // icon.
  if (_manager) {
    _create = addBarText(bar, QStringLiteral("departments-create"), veko::tr(this, QStringLiteral("创建部门")));
    connect(_create, &QPushButton::clicked, this, [this] { spawn(edit()); });
  }
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->addWidget(bar);
  // Rows are made as they scroll into view: a group may list thousands of departments.
  _list = new ui::LazyList([this](const QString& key) { return makeRow(key); }, this);
  _list->setObjectName(QStringLiteral("departments-list"));
  _list->setEstimatedRowHeight(72);
  _list->setPadding(8, 24);
  _list->setMaximumWidth(760);
  auto* centre = new QHBoxLayout();
  centre->addStretch(1);
  // A stretch of 1000 against 1 on either side gives the list nearly all the width until it
  // reaches its maximum of 760; beyond that the two side stretches share the rest and keep it
  // centred.
  centre->addWidget(_list, 1000);
  centre->addStretch(1);
  outer->addLayout(centre, 1);
  // Must come last: rebuild uses both _list and _create.
  rebuild();
}

void DepartmentsScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange ||
      event->type() == QEvent::ParentChange) {
    // rebuild renews the accessible name and the button icon, but refreshes just the rows whose
    // records changed. Language and palette are not part of a record, so refreshAll has to follow
    // for the texts and icons inside the rows.
    rebuild();
    _list->refreshAll();
  }
}

void DepartmentsScreen::paintEvent(QPaintEvent*) { paintDetailsBackground(this); }

QStringList DepartmentsScreen::menuEntries(const QJsonObject& row) const {
  // Without manager rights there are no entries; makeRow leaves out the menu button in that case
  // too.
  if (!_manager) return {};
  QStringList out;
  // Only a verified department can be edited: the editor starts from its content.
  if (row.value(QLatin1String("content")).isObject()) out << QStringLiteral("编辑部门");
  out << QStringLiteral("删除空部门");
  return out;
}

namespace {

// Stands for the notice shown in place of rows when there are no departments; rebuild puts it in
// the keys and makeRow recognises it by comparison.
const QString kEmptyKey = ui::LazyList::ownKey(QStringLiteral("empty"));

}  // namespace

// Derives the keys and _records from _rows, so it has to run after every change of _rows. The
// order of the rows is kept.
void DepartmentsScreen::rebuild() {
  // The list takes the keyboard for scrolling: a screen reader names it after the page.
  _list->setAccessibleName(veko::tr(this, QStringLiteral("部门与分组")));
  if (_create) _create->setIcon(ui::glyphIcon(ui::Glyph::add, 18, ui::VekoPalette::of(this).accent()));
  // Each department's parent is found once per list, not by searching the list for every row.
  QHash<QString, QJsonObject> byId;
  for (const QJsonObject& row : std::as_const(_rows)) {
    const QJsonValue id = row.value(QLatin1String("id"));
    // Only string ids can be found as a parent, and of two rows with the same id the first one
    // counts, as it does for the keys below.
    if (id.isString() && !byId.contains(id.toString())) byId.insert(id.toString(), row);
  }
  QStringList keys;
  QHash<QString, QJsonObject> records;
  if (_rows.isEmpty()) keys << kEmptyKey;
  for (const QJsonObject& row : std::as_const(_rows)) {
    // Going through QVariant gives a numeric id a key as well: 7 and "7" both become
    // "department-7". A row without an id gets the bare prefix.
    const QString key = QStringLiteral("department-") + row.value(QLatin1String("id")).toVariant().toString();
    // Keys must be unique in the list, so a later row with the same key is left out.
    if (records.contains(key)) continue;
    const QJsonValue parentId = row.value(QLatin1String("parentId"));
    // A parent id that is not in the list finds constEnd, the same result as having no parent id,
    // and the row then shows no parent.
    const auto parent = parentId.isString() ? byId.constFind(parentId.toString()) : byId.constEnd();
    // The record holds the parent's whole row beside the department's own. Renaming a parent thus
    // changes the records of its children too, and their rows are refreshed with it.
    QJsonObject shown{{QLatin1String("row"), row}};
    if (parent != byId.constEnd()) shown.insert(QLatin1String("parent"), *parent);
    records.insert(key, shown);
    keys << key;
  }
  // A row is kept while what it shows is unchanged, so the menu button a keyboard user is on stays
  // when the list is loaded again.
  const QHash<QString, QJsonObject> previous = std::exchange(_records, std::move(records));
  // The new records are already in _records here, because makeRow reads them from there by key.
  _list->refreshChanged(previous, _records);
  _list->setKeys(keys);
}

// Builds the widget for one key, either the empty notice or a department row. It reads _records
// and not _rows, so the key must come from the latest rebuild.
QWidget* DepartmentsScreen::makeRow(const QString& key) {
  const ui::VekoPalette palette = ui::VekoPalette::of(this);
  if (key == kEmptyKey) {
    auto* empty = new QLabel(veko::tr(this, QStringLiteral("还没有部门，先创建组织结构，再分配成员与负责人。")), _list);
    empty->setObjectName(QStringLiteral("departments-empty"));
    empty->setWordWrap(true);
    empty->setAlignment(Qt::AlignHCenter);
    empty->setProperty("role", "muted");
    empty->setContentsMargins(16, 0, 16, 0);
    return empty;
  }
  const QJsonObject shown = _records.value(key);
  const QJsonObject row = shown.value(QLatin1String("row")).toObject();
  // A department whose title cannot be read is still listed, under a placeholder name.
  const QString title = titleOf(row).isEmpty() ? veko::tr(this, QStringLiteral("加密部门")) : shownName(titleOf(row));
  QString second =
      veko::tr(this, QStringLiteral("成员 {0}"))
          .replace(QStringLiteral("{0}"), QString::number(jsonCount(row.value(QLatin1String("memberCount")))));
  // With 5 members and a parent titled 研发 the second line reads "成员 5 · 研发", apart from what
  // isolatedName adds. A parent that is listed but has no readable title gets the general word for
  // a parent department.
  if (shown.contains(QLatin1String("parent"))) {
    const QString parentTitle = titleOf(shown.value(QLatin1String("parent")).toObject());
    second += QStringLiteral(" · ") +
              (parentTitle.isEmpty() ? veko::tr(this, QStringLiteral("上级部门")) : isolatedName(parentTitle));
  }
  auto* line = new QWidget(_list);
  line->setObjectName(QStringLiteral("department-row"));
  auto* h = new QHBoxLayout(line);
  h->setContentsMargins(24, 12, 16, 12);
  h->setSpacing(16);
  auto* icon = new QLabel(line);
  icon->setPixmap(ui::glyphIcon(ui::Glyph::groups, 22, palette.mutedText()).pixmap(22, 22));
  h->addWidget(icon, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  auto* titleLabel = new QLabel(title, line);
  titleLabel->setObjectName(QStringLiteral("department-title"));
  // Titles are written by people; plain text keeps QLabel from reading markup in them.
  titleLabel->setTextFormat(Qt::PlainText);
  titleLabel->setProperty("role", "title-medium");
  texts->addWidget(titleLabel);
  // A row shows a few lines of the description, however long the group made it.
  const QString body =
      boundedText(row.value(QLatin1String("content")).toObject().value(QLatin1String("body")).toString(), 280);
  auto* detail = new QLabel(body + QLatin1Char('\n') + second, line);
  detail->setObjectName(QStringLiteral("department-detail"));
  detail->setTextFormat(Qt::PlainText);
  detail->setWordWrap(true);
  detail->setProperty("role", "muted");
  texts->addWidget(detail);
  h->addLayout(texts, 1);
  if (_manager) {
    auto* menuButton = new QToolButton(line);
    menuButton->setObjectName(QStringLiteral("department-menu"));
    menuButton->setIcon(ui::glyphIcon(ui::Glyph::moreVert, 20, palette.text()));
    menuButton->setToolTip(veko::tr(this, QStringLiteral("管理部门")));
    menuButton->setAccessibleName(menuButton->toolTip() + QLatin1Char(' ') + isolatedName(title));
    menuButton->setAutoRaise(true);
    // The row is captured by value, so the menu acts on the department it was opened for even if
    // _rows has been replaced since.
    connect(menuButton, &QToolButton::clicked, this, [this, row, menuButton] {
      QMenu menu(this);
      // The visible text is translated, while the untranslated entry travels as the action's data.
      // The comparison below therefore works in every language.
      for (const QString& entry : menuEntries(row)) menu.addAction(veko::tr(this, entry))->setData(entry);
      QAction* chosen = menu.exec(menuButton->mapToGlobal(QPoint(0, menuButton->height())));
      // Null when the menu was closed without a choice.
      if (!chosen) return;
      if (chosen->data().toString() == QLatin1String("编辑部门")) {
        spawn(edit(row));
      } else {
        spawn(remove(row));
      }
    });
    h->addWidget(menuButton, 0, Qt::AlignTop);
  }
  line->setAccessibleName(isolatedName(title) + spokenComma(this) + body + spokenComma(this) + second);
  return line;
}

// Without a navigator nothing opens. A missing or false answer from the sheet means there is
// nothing to load again.
QCoro::Task<void> DepartmentsScreen::edit(std::optional<QJsonObject> existing) {
  auto* nav = ui::Navigator::of(this);
  if (!nav) co_return;
  QPointer<DepartmentsScreen> self(this);
  auto* editor = new CommunityEditor(_service, community_kind::kDepartment, _rows, true, std::nullopt, existing);
  const std::optional<QVariant> answer = co_await nav->showSheet(editor);
  if (!self || !answer || !answer->toBool()) co_return;
  co_await refresh();
}

QCoro::Task<void> DepartmentsScreen::remove(QJsonObject row) {
  QPointer<DepartmentsScreen> self(this);
  const bool sure = co_await confirm(
      this, veko::tr(this, QStringLiteral("删除空部门")),
      veko::tr(this, QStringLiteral("仅能删除没有成员、子部门和活动记录的部门。聊天中的原加密内容仍保留。")));
  if (!sure || !self) co_return;
  // A copy of the shared pointer keeps the service alive for the request even if the screen is
  // destroyed.
  auto service = _service;
  const QString id = row.value(QLatin1String("id")).toVariant().toString();
  // A coroutine lambda reads its captures from the closure object, so the closure has to outlive
  // the run; as a named local it stays in this frame while guarded is awaited.
  std::function<QCoro::Task<void>()> action = [self, service, id]() -> QCoro::Task<void> {
    co_await service->call(QStringLiteral("/departments/") + encodePathSegment(id), QStringLiteral("DELETE"));
    // Reached only when the deletion did not throw, so a refused one leaves the list as it was.
    if (self) co_await self->refresh();
  };
  co_await guarded(this, action);
}

QCoro::Task<void> DepartmentsScreen::refresh() {
  QPointer<DepartmentsScreen> self(this);
  auto service = _service;
  // Two refreshes (an edit, then a delete) may answer out of order: only the newest lands.
  const AnswerGate::Ticket asked = _refreshes.ask();
  QList<QJsonObject> rows;
  // Tells a failed request from a group with no departments: both leave rows empty, but only the
  // second may replace what is shown.
  bool loaded = false;
  // Capturing rows and loaded by reference works because this frame waits for the action before it
  // goes on.
  std::function<QCoro::Task<void>()> action = [service, &rows, &loaded]() -> QCoro::Task<void> {
    rows = co_await service->departments();
    loaded = true;
  };
  co_await guarded(this, action);
  if (!self || !loaded || !asked.lands()) co_return;
  _rows = rows;
  rebuild();
}

}  // namespace veko

/*
 * Shows how members responded to one record, as summary figures above a paged list, and lets a
 * manager check in people registered for an event. load fetches the list and the record together
 * and stores both, so the figures and the rows are replaced by the same load. checkIn posts one
 * person's new status and then loads again. _loading and _checkingIn keep these from overlapping
 * and decide which buttons are enabled, and showState has to run after either changes. When the
 * session no longer matches the service, sessionChanged empties the page and makes a pending load
 * outdated.
 */
#include "app/ui/community/record_responses_screen.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/backend/api.h"
#include "app/core/base/json_count.h"
#include "app/core/base/spawn.h"
#include "app/core/community/community_service.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/community/community_page.h"
#include "app/ui/community/community_paged_list.h"
#include "app/ui/display_elements.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/page_parts.h"
#include "app/ui/spoken.h"

namespace veko {

namespace {

// Reads one entry of the record's "counts" object; if that object is missing, jsonCount is given
// an undefined value.
qint64 counter(const QJsonObject& record, const char* key) {
  return jsonCount(record.value(QLatin1String("counts")).toObject().value(QLatin1String(key)));
}

// Returns untranslated source text, which the caller passes through tr. An unknown status comes
// back unchanged.
QString statusLabel(const QString& status) {
  if (status == QLatin1String("registered")) return QStringLiteral("已报名");
  if (status == QLatin1String("checked-in")) return QStringLiteral("已签到");
  if (status == QLatin1String("cancelled")) return QStringLiteral("已取消");
  if (status == QLatin1String("voted")) return QStringLiteral("已投票");
  if (status == QLatin1String("acknowledged")) return QStringLiteral("已确认");
  return status;
}

}  // namespace

// Share of those signed up who have checked in. The two numbers are added because a person counted
// as checked in is not counted as registered: 30 registered and 10 checked in make 10 of 40,
// "25.0%". With nobody signed up the division is avoided and the result is "0%".
QString communityCheckInRate(qint64 registered, qint64 checkedIn) {
  const qint64 all = registered + checkedIn;
  if (all == 0) return QStringLiteral("0%");
  return QString::number(double(checkedIn) * 100.0 / double(all), 'f', 1) + QLatin1Char('%');
}

RecordResponsesScreen::RecordResponsesScreen(std::shared_ptr<CommunityService> service, QJsonObject record,
                                             QWidget* parent)
    : QWidget(parent), _service(std::move(service)), _record(std::move(record)) {
  setObjectName(QStringLiteral("record-responses-screen"));
  QWidget* bar = nullptr;
  QVBoxLayout* column = communityPageColumn(this, QStringLiteral("成员回应"), &bar);
  _refresh = addBarText(bar, QStringLiteral("responses-refresh"), veko::tr(this, QStringLiteral("刷新统计与名单")));
  connect(_refresh, &QPushButton::clicked, this, [this] { spawn(load()); });
  _stats = new QWidget(this);
  _stats->setObjectName(QStringLiteral("responses-stats"));
  _statsColumn = new QVBoxLayout(_stats);
  _statsColumn->setContentsMargins(16, 8, 16, 8);
  column->addWidget(_stats);
  _list = new CommunityPagedList([this](int index) { return row(index); }, this);
  _list->setObjectName(QStringLiteral("responses"));
  // The list's own refresh gesture awaits the load, where the button and the footer merely start
  // it.
  _list->list()->setRefresh([this]() -> QCoro::Task<void> { co_await load(); });
  connect(_list, &CommunityPagedList::footerClicked, this, [this] { spawn(load(_hasMore)); });
  column->addWidget(_list, 1);
  // Without a service or a session there is nothing to watch, and the connection is left out.
  if (auto session = _service ? _service->session() : nullptr) {
    connect(session.get(), &Session::changed, this, [this] { sessionChanged(); });
  }
  showState();
  spawn(load());
}

// Makes a load that is still waiting outdated before the base destructor clears the QPointers.
RecordResponsesScreen::~RecordResponsesScreen() { ++_generation; }

void RecordResponsesScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) {
    showState();
    // The count is unchanged, but the rows carry translated texts and have to be made again.
    _list->setRows(int(_rows.size()));
  }
}

void RecordResponsesScreen::paintEvent(QPaintEvent*) { paintDetailsBackground(this); }

// Session changes that leave the service current are ignored. Otherwise everything loaded is
// dropped, so one account's responses do not stay on screen under another.
void RecordResponsesScreen::sessionChanged() {
  if (!_service || _service->current()) return;
  ++_generation;
  _rows.clear();
  _loaded.reset();
  _hasMore = false;
  // Has to be reset here: raising the generation makes the running load return early, without
  // clearing the flag itself.
  _loading = false;
  _checkingIn.reset();
  _error = CommunityService::kSwitchedText;
  _list->setRows(0);
  showState();
}

// Loads the record and one page of its responses. The new state is stored only after both replies
// have arrived and the record has been checked; failures are caught here and shown by showState.
QCoro::Task<void> RecordResponsesScreen::load(bool next) {
  if (_loading) co_return;
  QPointer<RecordResponsesScreen> self(this);
  auto service = _service;
  const int generation = ++_generation;
  _loading = true;
  showState();
  const QString id = _record.value(QLatin1String("id")).toVariant().toString();
  const QString kind = _record.value(QLatin1String("kind")).toString();
  const QString base = QStringLiteral("/records/") + encodePathSegment(id);
  // A next page only with a cursor: without one the request would bring the first page again.
  const bool appending = next && _nextAfter.has_value();
  const QString listSuffix = base + QStringLiteral("/responses") +
                             (appending ? QStringLiteral("?after=") + encodeQueryValue(*_nextAfter) : QString());
  try {
    // Both requests are started before either is awaited, so they run side by side.
    auto listing = service->call(listSuffix);
    auto recording = service->call(base);
    const QJsonObject list = co_await listing;
    const QJsonObject reply = co_await recording;
    service->guard();
    const QJsonValue item = reply.value(QLatin1String("item"));
    const QJsonObject record = item.toObject();
    // The reply must be the same record, of the same kind, and one this user may manage. Anything
    // else is treated like a refusal by the server, and the catch below then empties the page.
    if (!item.isObject() || record.value(QLatin1String("id")) != QJsonValue(id) ||
        record.value(QLatin1String("kind")) != QJsonValue(kind) ||
        record.value(QLatin1String("canManage")) != QJsonValue(true)) {
      throw ApiException(kRefusedText, 403);
    }
    // Checked after the last wait and before the first write to a member, so a closed page or an
    // outdated reply changes nothing.
    if (!self || generation != _generation) co_return;
    QList<QJsonObject> rows;
    for (const QJsonValue& value : list.value(QLatin1String("items")).toArray()) {
      if (value.isObject()) rows << value.toObject();
    }
    if (appending) {
      _rows += rows;
    } else {
      _rows = rows;
    }
    // Replaced on every page, not just the first, so the figures are as recent as the rows added
    // with them.
    _loaded = record;
    const CommunityPageCursor<QString> cursor = nextAfterCursor(list);
    _nextAfter = cursor.next;
    _hasMore = cursor.hasMore;
    _error.clear();
  } catch (...) {
    if (!self || generation != _generation) co_return;
    const std::exception_ptr failure = std::current_exception();
    _error = errorText(failure);
    // A refusal is either a service that is no longer current or a 403 reply; both mean the loaded
    // data may not stay visible.
    bool refused = !service->current();
    try {
      // An exception_ptr does not reveal its type, so it is thrown again to reach the status of an
      // ApiException. Other types are swallowed here, their text being in _error already.
      std::rethrow_exception(failure);
    } catch (const ApiException& e) {
      refused = refused || e.status() == 403;
    } catch (...) {
    }
    // After any other failure, such as a lost connection, the earlier rows and figures stay, and
    // showState adds a hint that they are from the last successful load.
    if (refused) {
      _rows.clear();
      _loaded.reset();
      _hasMore = false;
    }
  }
  _loading = false;
  // Follows the reset of _loading, because row enables the check-in buttons by that flag.
  _list->setRows(int(_rows.size()));
  showState();
}

QCoro::Task<void> RecordResponsesScreen::checkIn(QString userId) {
  // One check-in at a time, and none during a load.
  if (_checkingIn || _loading) co_return;
  QPointer<RecordResponsesScreen> self(this);
  auto service = _service;
  _checkingIn = userId;
  // Makes the rows again, so the chosen person's button shows the progress text and the others are
  // disabled.
  _list->setRows(int(_rows.size()));
  showState();
  const QString id = _record.value(QLatin1String("id")).toVariant().toString();
  std::function<QCoro::Task<void>()> action = [self, service, id, userId]() -> QCoro::Task<void> {
    // The body is a named local: the compiler cannot take a braced list inside a co_await expression.
    const QJsonObject body{{"userId", userId}, {"status", "checked-in"}};
    co_await service->call(QStringLiteral("/records/") + encodePathSegment(id) + QStringLiteral("/respond"),
                           QStringLiteral("POST"), body);
    if (self) {
      // Cleared before the load so that the page is drawn during it without the progress text;
      // from here _loading keeps the buttons disabled.
      self->_checkingIn.reset();
      co_await self->load();
    }
  };
  co_await guarded(this, action);
  if (!self) co_return;
  // Needed when the request threw: the reset inside the action was then never reached, and the
  // buttons would stay disabled.
  _checkingIn.reset();
  _list->setRows(int(_rows.size()));
  showState();
}

// The texts of the summary, empty until a load has succeeded. Kinds other than event and poll are
// counted as acknowledgements.
QStringList RecordResponsesScreen::figures() const {
  if (!_loaded) return {};
  const QString kind = _record.value(QLatin1String("kind")).toString();
  const auto figure = [this](const char* label, const QString& value) {
    return veko::tr(this, QStringLiteral("{0}：{1}"))
        .replace(QStringLiteral("{0}"), veko::tr(this, QString::fromUtf8(label)))
        .replace(QStringLiteral("{1}"), value);
  };
  if (kind == community_kind::kEvent) {
    // With 12 registered and 8 checked in, the figures are 20 signed up, 8 checked in, 12 still to
    // come and a rate of 40.0%.
    const qint64 registered = counter(*_loaded, "registered");
    const qint64 checkedIn = counter(*_loaded, "checked-in");
    return {figure("报名人数", QString::number(registered + checkedIn)), figure("已签到", QString::number(checkedIn)),
            figure("待签到", QString::number(registered)),
            figure("签到率", communityCheckInRate(registered, checkedIn))};
  }
  if (kind == community_kind::kPoll) return {figure("已投票", QString::number(counter(*_loaded, "voted")))};
  return {figure("已确认", QString::number(counter(*_loaded, "acknowledged")))};
}

void RecordResponsesScreen::showState() {
  // The list takes the keyboard for scrolling: a screen reader names it after the page.
  _list->list()->setAccessibleName(veko::tr(this, QStringLiteral("成员回应")));
  _refresh->setEnabled(!_loading && !_checkingIn);
  while (QLayoutItem* item = _statsColumn->takeAt(0)) {
    // The retry button sits in this column and its click leads here through load, so it must not
    // be deleted while its own signal is still being delivered.
    if (item->widget()) item->widget()->deleteLater();
    delete item;
  }
  // The old hint has just been handed over for deletion, so the pointer must not keep it.
  _hint = nullptr;
  const bool event = _record.value(QLatin1String("kind")) == QJsonValue(community_kind::kEvent);
  auto* title = new QLabel(veko::tr(this, event ? QStringLiteral("活动参与统计") : QStringLiteral("回应统计")), _stats);
  title->setProperty("role", "title-medium");
  _statsColumn->addWidget(title);
  if (_loaded) {
    auto* cards = new QHBoxLayout();
    for (const QString& text : figures()) {
      auto* card = new QLabel(text, _stats);
      card->setObjectName(QStringLiteral("responses-figure"));
      card->setProperty("role", "title-medium");
      card->setStyleSheet(QStringLiteral("padding:8px 12px;"));
      cards->addWidget(card);
    }
    cards->addStretch(1);
    _statsColumn->addLayout(cards);
    auto* note = new QLabel(
        veko::tr(this, event ? QStringLiteral("报名人数包含已签到成员；统计基于当前群成员的全部回应，名单可分页查看。")
                             : QStringLiteral("统计基于当前群成员的全部回应，名单可分页查看。")),
        _stats);
    note->setWordWrap(true);
    note->setProperty("role", "muted");
    _statsColumn->addWidget(note);
  } else if (_loading) {
    // Shown only while nothing has been loaded; a later refresh leaves the existing figures in
    // view.
    _statsColumn->addWidget(new QLabel(veko::tr(this, QStringLiteral("正在加载统计与名单")), _stats));
  }
  if (!_error.isEmpty()) {
    auto* error = new QLabel(_error, _stats);
    error->setObjectName(QStringLiteral("responses-error"));
    // The message may contain text from the server, which must not be read as markup.
    error->setTextFormat(Qt::PlainText);
    error->setWordWrap(true);
    error->setProperty("tone", "error");
    _statsColumn->addWidget(error);
    // Old figures next to an error could be taken for current ones, so the hint says where they
    // come from.
    if (_loaded) {
      _hint = new QLabel(veko::tr(this, QStringLiteral("显示上次成功加载的结果，请刷新后再核对。")), _stats);
      _hint->setObjectName(QStringLiteral("responses-hint"));
      _hint->setWordWrap(true);
      _statsColumn->addWidget(_hint);
    }
    auto* retry = new QPushButton(veko::tr(this, QStringLiteral("重试")), _stats);
    retry->setObjectName(QStringLiteral("responses-retry"));
    retry->setProperty("variant", "outlined");
    retry->setEnabled(!_loading);
    connect(retry, &QPushButton::clicked, this, [this] { spawn(load()); });
    _statsColumn->addWidget(retry, 0, Qt::AlignLeft);
    ui::bindRetryToNotice(error, _error, retry);
  }
  // The footer gets no error text, because the error is shown above with its own retry button.
  _list->setFooter(QString(), _loading,
                   _hasMore ? veko::tr(this, QStringLiteral("加载更多")) : veko::tr(this, QStringLiteral("刷新")));
  // checkIn ends with a load, which would return at once if one started from the footer were still
  // running; the button is therefore disabled until the check-in is over.
  _list->footerButton()->setEnabled(!_checkingIn);
}

// Builds the widget for one response from the current rows, or nothing for an index outside them.
// The button depends on _loading and _checkingIn, so the rows are made again when those change.
QWidget* RecordResponsesScreen::row(int index) {
  if (index < 0 || index >= _rows.size()) return nullptr;
  const QJsonObject response = _rows.at(index);
  const QVariantMap person = response.value(QLatin1String("user")).toObject().toVariantMap();
  const QString userId = person.value(QStringLiteral("id")).toString();
  const QString status = response.value(QLatin1String("status")).toString();
  auto* box = new QWidget();
  box->setObjectName(QStringLiteral("response-row"));
  auto* line = new QHBoxLayout(box);
  line->setContentsMargins(16, 8, 16, 8);
  line->setSpacing(12);
  line->addWidget(new PersonAvatar(person, 20));
  auto* texts = new QVBoxLayout();
  auto* name = new QLabel(shownName(person.value(QStringLiteral("name")).toString()), box);
  name->setTextFormat(Qt::PlainText);
  name->setProperty("role", "title-medium");
  texts->addWidget(name);
  // A status this program does not know is the server's text, shown as written.
  auto* label = new QLabel(veko::tr(this, statusLabel(status)), box);
  label->setTextFormat(Qt::PlainText);
  label->setObjectName(QStringLiteral("response-status"));
  label->setProperty("role", "muted");
  texts->addWidget(label);
  line->addLayout(texts, 1);
  // Only someone registered for an event can be checked in; for other kinds and statuses the row
  // has no button.
  if (_record.value(QLatin1String("kind")) == QJsonValue(community_kind::kEvent) &&
      status == QLatin1String("registered")) {
    // Only the row being checked in shows the progress text, though the button is disabled in
    // every row.
    const bool mine = _checkingIn && *_checkingIn == userId;
    auto* button = new QPushButton(veko::tr(this, mine ? QStringLiteral("正在签到") : QStringLiteral("签到")), box);
    button->setObjectName(QStringLiteral("response-check-in"));
    button->setProperty("variant", "outlined");
    button->setAccessibleName(button->text() + QLatin1Char(' ') + name->text());
    button->setEnabled(!_loading && !_checkingIn);
    connect(button, &QPushButton::clicked, this, [this, userId] { spawn(checkIn(userId)); });
    line->addWidget(button);
  }
  // Name and status are read as one phrase, with the pause supplied by spokenComma.
  box->setAccessibleName(name->text() + spokenComma(this) + label->text());
  return box;
}

}  // namespace veko

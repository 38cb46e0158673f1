/*
 * Lists the requests to join a group page by page and lets a manager approve or reject each one,
 * and make or revoke the invite code. load is the one place that fills the rows: the constructor
 * starts it, the footer repeats or continues it, and approve and reject run it again once the
 * server has accepted them. showState copies the error, the loading flag and the button text into
 * the footer, so it follows each change of those. The code actions leave the rows alone. Since the
 * page can be closed while a reply is pending, load compares a generation number and a QPointer
 * before it writes to the page.
 */
#include "app/ui/community/join_requests_screen.h"

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/backend/api.h"
#include "app/core/base/spawn.h"
#include "app/core/community/community_service.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/community/community_page.h"
#include "app/ui/community/community_paged_list.h"
#include "app/ui/display_elements.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/page_parts.h"

namespace veko {

namespace {

// The person a request asks for; empty when it names none.
QString requester(const QJsonObject& request) {
  return request.value(QLatin1String("user")).toObject().value(QLatin1String("id")).toVariant().toString();
}

}  // namespace

// The bar is handed back by communityPageColumn through its last argument, so the column has to be
// made before the bar's buttons. The list must exist before showState and load, which both use it.
JoinRequestsScreen::JoinRequestsScreen(std::shared_ptr<CommunityService> service, QWidget* parent)
    : QWidget(parent), _service(std::move(service)) {
  setObjectName(QStringLiteral("join-requests-screen"));
  QWidget* bar = nullptr;
  QVBoxLayout* column = communityPageColumn(this, QStringLiteral("入群审批"), &bar);
  _newCode = addBarText(bar, QStringLiteral("join-new-code"), veko::tr(this, QStringLiteral("生成邀请码")));
  connect(_newCode, &QPushButton::clicked, this, [this] { spawn(newCode()); });
  _revoke = addBarText(bar, QStringLiteral("join-revoke-code"), veko::tr(this, QStringLiteral("撤销邀请码")));
  connect(_revoke, &QPushButton::clicked, this, [this] { spawn(revokeCode()); });
  _list = new CommunityPagedList([this](int index) { return row(index); }, this);
  _list->setObjectName(QStringLiteral("join-requests"));
  connect(_list, &CommunityPagedList::footerClicked, this, [this] { footer(); });
  column->addWidget(_list, 1);
  showState();
  spawn(load());
}

// A QPointer is cleared only when the base class destructor runs. Raising the generation here
// marks a pending load as outdated already while this class is being taken down.
JoinRequestsScreen::~JoinRequestsScreen() { ++_generation; }

void JoinRequestsScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) showState();
}

void JoinRequestsScreen::paintEvent(QPaintEvent*) { paintDetailsBackground(this); }

// Fetches one page and either replaces the rows or adds to them. Failures are caught inside and
// end up in _error, so callers that await it carry on normally.
QCoro::Task<void> JoinRequestsScreen::load(bool next) {
  // One load at a time: a call made while another runs returns at once and is not queued.
  if (_loading) co_return;
  QPointer<JoinRequestsScreen> self(this);
  auto service = _service;
  _loading = true;
  // Each load remembers its own number; a reply whose number is no longer the current one is
  // dropped.
  const int generation = ++_generation;
  showState();
  // A next page only with a cursor: without one the request would bring the first page again.
  const bool appending = next && _nextBefore.has_value();
  // With a cursor of 120 the next page is asked for as "/requests?before=120"; a first page has no
  // query at all.
  const QString suffix = QStringLiteral("/requests") +
                         (appending ? QStringLiteral("?before=") + QString::number(*_nextBefore) : QString());
  try {
    const QJsonObject reply = co_await service->call(suffix);
    // self is tested first, because _generation is a member and may only be read while the page
    // exists.
    if (!self || generation != _generation) co_return;
    QList<QJsonObject> rows;
    for (const QJsonValue& value : reply.value(QLatin1String("items")).toArray()) {
      // A request that names no one has no one to approve: its row would send an empty id.
      if (value.isObject() && !requester(value.toObject()).isEmpty()) rows << value.toObject();
    }
    // A first page replaces the rows, so a request that has been dealt with disappears once the
    // server stops listing it.
    if (appending) {
      _rows += rows;
    } else {
      _rows = rows;
    }
    // The cursor and the flag come from the same reply as the rows, ready for the next click on
    // the footer.
    const CommunityPageCursor<qint64> cursor = nextBeforeCursor(reply);
    _nextBefore = cursor.next;
    _hasMore = cursor.hasMore;
    _error.clear();
  } catch (...) {
    if (!self || generation != _generation) co_return;
    // Rows, cursor and _hasMore keep their values on failure, so the footer asks for the same page
    // again.
    _error = errorText(std::current_exception());
  }
  // Cleared before showState, which passes the flag on to the footer.
  _loading = false;
  _list->setRows(int(_rows.size()));
  showState();
}

// _hasMore starts out true, so after a failed first load this asks for a next page; with no cursor
// yet, load turns that into the first page.
void JoinRequestsScreen::footer() { spawn(load(_hasMore)); }

void JoinRequestsScreen::showState() {
  // The list takes the keyboard for scrolling: a screen reader names it after the page.
  _list->list()->setAccessibleName(veko::tr(this, QStringLiteral("入群审批")));
  QString button;
  // The text depends first on whether there are rows: an empty list invites a refresh whatever
  // _hasMore says.
  if (!_rows.isEmpty()) {
    button = _hasMore ? veko::tr(this, QStringLiteral("加载更多")) : veko::tr(this, QStringLiteral("刷新"));
  } else {
    button = veko::tr(this, QStringLiteral("暂无申请，点击刷新"));
  }
  _list->setFooter(_error, _loading, button);
}

QWidget* JoinRequestsScreen::row(int index) {
  // An index outside the current rows gives no widget.
  if (index < 0 || index >= _rows.size()) return nullptr;
  const QJsonObject request = _rows.at(index);
  const QVariantMap person = request.value(QLatin1String("user")).toObject().toVariantMap();
  auto* box = new QWidget();
  box->setObjectName(QStringLiteral("join-request"));
  auto* line = new QHBoxLayout(box);
  line->setContentsMargins(16, 10, 16, 10);
  line->setSpacing(12);
  line->addWidget(new PersonAvatar(person, 20), 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout();
  auto* name = new QLabel(shownName(person.value(QStringLiteral("name")).toString()), box);
  // The name is chosen by the person asking, so it is shown without reading markup in it.
  name->setTextFormat(Qt::PlainText);
  name->setProperty("role", "title-medium");
  texts->addWidget(name);
  auto* buttons = new QHBoxLayout();
  auto* approveButton = new QPushButton(veko::tr(this, QStringLiteral("批准")), box);
  approveButton->setObjectName(QStringLiteral("join-approve"));
  approveButton->setProperty("variant", "filled");
  // The buttons read the same in every row; adding the person's name tells them apart for a screen
  // reader.
  approveButton->setAccessibleName(approveButton->text() + QLatin1Char(' ') + name->text());
  auto* rejectButton = new QPushButton(veko::tr(this, QStringLiteral("拒绝")), box);
  rejectButton->setObjectName(QStringLiteral("join-reject"));
  rejectButton->setProperty("variant", "outlined");
  rejectButton->setAccessibleName(rejectButton->text() + QLatin1Char(' ') + name->text());
  // The handlers capture the request itself and not its index, which could mean another person
  // after a reload.
  connect(approveButton, &QPushButton::clicked, this, [this, request] { spawn(approve(request)); });
  connect(rejectButton, &QPushButton::clicked, this, [this, request] { spawn(reject(request)); });
  buttons->addWidget(approveButton);
  buttons->addWidget(rejectButton);
  buttons->addStretch(1);
  texts->addLayout(buttons);
  line->addLayout(texts, 1);
  return box;
}

// Approving adds the person to the chat's members, with the request's id sent along. It goes
// through the session directly and not through service->call, with the service's guard called
// before the request and again after it.
QCoro::Task<void> JoinRequestsScreen::approve(QJsonObject request) {
  QPointer<JoinRequestsScreen> self(this);
  auto service = _service;
  std::function<QCoro::Task<void>()> action = [self, service, request]() -> QCoro::Task<void> {
    service->guard();
    auto session = service->session();
    const QString userId = requester(request);
    // The user id is sent as text, while the request id goes back as the JSON value that came with
    // the request.
    const QJsonObject body{{"userIds", QJsonArray{userId}}, {"joinRequestId", request.value(QLatin1String("id"))}};
    co_await session->api(QStringLiteral("/chats/") + encodePathSegment(service->chatId()) + QStringLiteral("/members"),
                          QStringLiteral("POST"), body);
    service->guard();
    // The list is reloaded only if the page still exists, but the session is refreshed either way.
    // A failed reload does not prevent that, because load keeps its errors to itself.
    if (self) co_await self->load();
    co_await session->refresh();
  };
  co_await guarded(this, action);
}

QCoro::Task<void> JoinRequestsScreen::reject(QJsonObject request) {
  QPointer<JoinRequestsScreen> self(this);
  auto service = _service;
  std::function<QCoro::Task<void>()> action = [self, service, request]() -> QCoro::Task<void> {
    const QString id = request.value(QLatin1String("id")).toVariant().toString();
    co_await service->call(QStringLiteral("/requests/") + encodePathSegment(id) + QStringLiteral("/reject"),
                           QStringLiteral("POST"), QJsonObject());
    // A rejection that throws skips the reload, and the request stays in the list.
    if (self) co_await self->load();
  };
  co_await guarded(this, action);
}

QCoro::Task<void> JoinRequestsScreen::newCode() {
  QPointer<JoinRequestsScreen> self(this);
  auto service = _service;
  QString code;
  bool made = false;
  std::function<QCoro::Task<void>()> action = [service, &code, &made]() -> QCoro::Task<void> {
    const QJsonObject reply = co_await service->call(QStringLiteral("/invites"), QStringLiteral("POST"), QJsonObject());
    // A code is a short word (43 characters at most); the server's value is never laid out whole.
    code = boundedText(reply.value(QLatin1String("code")).toVariant().toString(), kNameLetters);
    made = true;
  };
  co_await guarded(this, action);
  // made stays false when the call failed, and then there is no code to show.
  if (!self || !made) co_return;
  auto* nav = ui::Navigator::of(this);
  if (!nav) co_return;
  auto* content = new QWidget();
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  auto* note = new QLabel(veko::tr(this, QStringLiteral("7天有效；生成新码会撤销旧码。申请须经管理员批准。")), content);
  note->setWordWrap(true);
  column->addWidget(note);
  // A read-only field: the code is one long word that a label would neither wrap nor fit, and a field
  // scrolls it within the dialog while it can still be selected and read out.
  auto* shown = new QLineEdit(code, content);
  shown->setObjectName(QStringLiteral("join-code-text"));
  shown->setReadOnly(true);
  shown->setAccessibleName(veko::tr(this, QStringLiteral("入群邀请码")));
  // Setting text leaves the cursor at its end; moving it to the front shows a long code from its
  // first character.
  shown->setCursorPosition(0);
  column->addWidget(shown);
  auto* card = new ui::DialogCard(veko::tr(this, QStringLiteral("入群邀请码")), content);
  card->setObjectName(QStringLiteral("join-code-dialog"));
  // Wide enough for a whole code of the longest kind (43 characters) in the field.
  card->setMinimumWidth(480);
  card->addAction(veko::tr(this, QStringLiteral("完成")), QStringLiteral("text"), QVariant(true));
  // Copying keeps the dialog: the manager may still want to read the code out.
  QPushButton* copy = card->addAction(veko::tr(this, QStringLiteral("复制")), QStringLiteral("filled"), std::nullopt);
  copy->setObjectName(QStringLiteral("join-code-copy"));
  // Removes the card's own reaction to the button, so a click no longer reaches it. This has to
  // come before the connect below, which also uses the card as its receiver and would be removed
  // as well.
  disconnect(copy, &QPushButton::clicked, card, nullptr);
  connect(copy, &QPushButton::clicked, card, [code] { QApplication::clipboard()->setText(code); });
  auto showing = nav->showDialog(card);
  co_await showing;
}

QCoro::Task<void> JoinRequestsScreen::revokeCode() {
  QPointer<JoinRequestsScreen> self(this);
  const bool sure = co_await confirm(this, veko::tr(this, QStringLiteral("撤销邀请码")),
                                     veko::tr(this, QStringLiteral("旧邀请将立即失效，已有申请仍需处理。")));
  if (!sure || !self) co_return;
  auto service = _service;
  // No reload follows, since revoking the code does not change the requests already listed.
  std::function<QCoro::Task<void>()> action = [service]() -> QCoro::Task<void> {
    co_await service->call(QStringLiteral("/invites"), QStringLiteral("DELETE"));
  };
  co_await guarded(this, action);
}

}  // namespace veko

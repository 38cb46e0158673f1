/*
 * Two pages ask the session's API for report tickets and rebuild their widgets from the reply. The
 * list page keeps a few state fields (view, tickets, loading, error): load() changes them,
 * showTickets() turns them into rows and showState() into words, icons and enabled buttons. The
 * ticket page does the same with load() and render(), and resolve() posts a decision and then
 * loads again. The requests are coroutines that outlive a click, so after each wait they check
 * that the page still exists and that its account is still the one it was opened for.
 */
#include "app/ui/reports/report_tickets.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <utility>

#include "app/core/backend/api.h"
#include "app/core/base/spawn.h"
#include "app/core/reports/reports.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/layout_parts.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/progress_ring.h"
#include "app/ui/kit/theme.h"
#include "app/ui/page_parts.h"
#include "app/ui/reports/moderation.h"
#include "app/ui/reports/report_form.h"
#include "app/ui/reports/report_parts.h"
#include "app/ui/reports/report_photo.h"
#include "app/ui/spoken.h"

namespace veko {

namespace {

// Letters of a reason a ticket's card lays out: more than its two lines hold.
constexpr int kCardReasonLetters = 160;

// A key that is missing from the reply and a key sent as null both count as absent.
bool present(const QJsonValue& value) { return !value.isUndefined() && !value.isNull(); }

// Made without words: showState() fills them in, so the first showing and a change of language go
// through the same code.
QPushButton* chip(const QString& key, QWidget* parent) {
  auto* button = variantButton(QString(), QStringLiteral("outlined"), key, parent);
  button->setCheckable(true);
  return button;
}

// A selected chip is filled with the accent's container colour, so the view shown is plain to see.
QString chipCss(const ui::VekoPalette& palette) {
  // One arg() call fills both %1 places, so background and border get the same colour.
  return QStringLiteral("QPushButton:checked { background: %1; border-color: %1; }")
      .arg(palette.accentContainer().name());
}

}  // namespace

// ---- ticket list ----

ReportTicketsScreen::ReportTicketsScreen(Session* session, QWidget* parent)
    : QWidget(parent), _session(session), _opened(session) {
  setObjectName(QStringLiteral("report-tickets-screen"));
  // The role is read once, here. The chips and the review button exist only when it is set, so
  // code that touches them has to check _moderator first.
  _moderator = session && moderationRole(*session).has_value();
  _manage = _moderator;
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);
  auto* head = new QWidget(this);
  auto* headColumn = new QVBoxLayout(head);
  headColumn->setContentsMargins(16, 12, 16, 8);
  headColumn->setSpacing(8);
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(8);
  if (_moderator) {
    _manageChip = chip(QStringLiteral("report-chip-manage"), head);
    _mineChip = chip(QStringLiteral("report-chip-mine"), head);
    ui::makeChoices(QList<QPushButton*>{_manageChip, _mineChip});
    connect(_manageChip, &QPushButton::clicked, this, [this] { choose(true); });
    connect(_mineChip, &QPushButton::clicked, this, [this] { choose(false); });
    buttons->addWidget(_manageChip);
    buttons->addWidget(_mineChip);
    _review = variantButton(QString(), QStringLiteral("text"), QStringLiteral("report-moderation"), head);
    connect(_review, &QPushButton::clicked, this, [this] {
      if (auto* nav = ui::Navigator::of(this)) spawn(nav->push(new ModerationPostsScreen(_session)));
    });
    buttons->addWidget(_review);
  }
  buttons->addStretch(1);
  _create = variantButton(QString(), QStringLiteral("outlined"), QStringLiteral("report-create"), head);
  connect(_create, &QPushButton::clicked, this, [this] { spawn(createTicket()); });
  buttons->addWidget(_create);
  headColumn->addLayout(buttons);
  _status = LoadStatus::add(head, headColumn, QStringLiteral("report-tickets"), [this] { spawn(load()); });
  page->addWidget(head);

  // The list asks card() for a row by key, and card() finds the ticket through _indexOf and
  // _tickets. These two have to agree whenever the list holds keys.
  _list = new ui::LazyList([this](const QString& key) { return card(key); }, this);
  _list->setObjectName(QStringLiteral("report-tickets"));
  _list->setEstimatedRowHeight(76);
  _list->setPadding(0, 24);
  _list->setRefresh([this]() { return load(); });
  _empty = textLabel(QString(), QStringLiteral("muted"), nullptr);
  _empty->setObjectName(QStringLiteral("report-tickets-empty"));
  _empty->setAlignment(Qt::AlignCenter);
  _list->setEmptyWidget(_empty, 48);
  _more = variantButton(QString(), QStringLiteral("text"), QStringLiteral("report-tickets-more"), nullptr);
  connect(_more, &QPushButton::clicked, this, [this] { spawn(load(true)); });
  _list->setFooter(_more);
  page->addWidget(_list, 1);

  if (_session) connect(_session, &Session::reportUpdates, this, [this] { onUpdate(); });
  // The buttons still have no text at this point. load() would set it, but it leaves early when
  // the account is not current, so the words are put in place first.
  showState();
  spawn(load());
}

// load() uses _session without a further null check once this has returned true.
bool ReportTicketsScreen::current() const { return _opened.sameAsOpened(_session); }

void ReportTicketsScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The icons and the chips' style sheets carry fixed colours taken from the palette, so a new
  // palette needs them made again just as a new language needs new words.
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) {
    showState();
    // The cards in their new words or colours, where the reader is.
    _list->refreshAll();
  }
}

void ReportTicketsScreen::paintEvent(QPaintEvent*) { paintDetailsBackground(this); }

// Five updates during one load set the flag five times, but lead to a single further load when the
// running one ends.
void ReportTicketsScreen::onUpdate() {
  if (!current()) return;
  // One load at a time; updates meanwhile are folded into one more load after it.
  if (_loading) {
    _reloadPending = true;
    return;
  }
  spawn(load());
}

void ReportTicketsScreen::choose(bool manage) {
  // Switching is refused during a load because the reply under way belongs to the view that was
  // asked for. It would otherwise be listed under the other chip.
  if (!_moderator || _loading) return;
  _manage = manage;
  // The old view's rows, index and records go together: showTickets() compares the next reply with
  // _shown and _indexOf, and these must describe the rows the list really has, which is none after
  // setKeys({}).
  _tickets.clear();
  _shown.clear();
  _indexOf.clear();
  _hasMore = false;
  _list->setKeys({});
  showState();
  spawn(load());
}

// Asks for one page of tickets, then replaces the list with it or, for an older page, adds it at
// the end. _loading is held from before the request until after the reply, and showState() runs on
// both sides of it to grey the buttons and give them back.
QCoro::Task<void> ReportTicketsScreen::load(bool older) {
  // A call made during another load returns without queueing anything; onUpdate() is the caller
  // that leaves a note for later in _reloadPending.
  if (_loading || !current()) co_return;
  // The widget may be deleted while the coroutine waits. The pointer then turns null, and no
  // member may be touched after a wait until it has been checked.
  QPointer<ReportTicketsScreen> self(this);
  // The chips and the next page's button grey while the list loads: the one that has the keyboard keeps it,
  // instead of Qt handing it on through the page meanwhile.
  QWidget* focus = window()->focusWidget();
  // For a user who is no moderator both chips are null. The leading check on focus keeps "nothing
  // has the keyboard" from matching them.
  const bool greys = focus && (focus == _manageChip || focus == _mineChip || focus == _more);
  // A local of the coroutine, so it lives across the wait and is released after showState() has
  // enabled the buttons again.
  ui::KeyboardHandover handover(greys ? focus : nullptr);
  _loading = true;
  _error.clear();
  showState();
  // An older page needs a last ticket to continue from. With an empty list the call becomes an
  // ordinary first-page load.
  const bool append = older && !_tickets.isEmpty();
  QString path = QStringLiteral("/reports?manage=") + (_manage ? QStringLiteral("true") : QStringLiteral("false"));
  // The last ticket's id marks where the next page begins. In the moderator's view with a last id
  // of 41 the path is /reports?manage=true&before=41.
  if (append)
    path += QStringLiteral("&before=") + encodeQueryValue(_tickets.last().value(QLatin1String("id")).toString());
  try {
    auto asking = _session->api(path);
    const QJsonObject reply = co_await asking;
    if (!self) co_return;
    // After a change of account the reply is dropped, but the code goes on to the end so that
    // _loading is still cleared.
    if (current()) {
      const QList<QJsonObject> page = rows(reply.value(QLatin1String("reports")));
      if (append) {
        _tickets << page;
      } else {
        // A first-page load replaces everything, including older pages added before it.
        _tickets = page;
      }
      _hasMore = literallyTrue(reply.value(QLatin1String("hasMore")));
    }
  } catch (const ApiException&) {
    // On a failure _tickets stays as it was, so the rows already shown remain under the error
    // notice.
    if (!self) co_return;
    if (current()) _error = errorText(std::current_exception());
  } catch (...) {
    if (!self) co_return;
    if (current()) _error = QStringLiteral("加载未完成");
  }
  // Cleared before showState(), which reads it to decide whether the buttons are enabled and
  // whether the empty text may appear.
  _loading = false;
  showTickets();
  showState();
  // The flag is lowered before the next load starts, so an update that arrives during that load
  // can raise it again.
  if (_reloadPending) {
    _reloadPending = false;
    spawn(load());
  }
}

// The id is taken by value: the coroutine's frame then holds its own copy, whatever becomes of the
// row whose click started it.
QCoro::Task<void> ReportTicketsScreen::openTicket(QString id) {
  auto* nav = ui::Navigator::of(this);
  if (!nav) co_return;
  QPointer<ReportTicketsScreen> self(this);
  auto pushing = nav->push(new ReportDetailScreen(_session, id));
  co_await pushing;
  // The list is loaded again whether or not anything was decided on the page, since the ticket's
  // status may have changed meanwhile.
  if (self) spawn(load());
}

QCoro::Task<void> ReportTicketsScreen::createTicket() {
  QPointer<ReportTicketsScreen> self(this);
  auto opening = openReport(this, _session);
  co_await opening;
  if (self) spawn(load());
}

// Writes everything that follows from the state fields in one pass and changes none of them, so it
// can be called after any change. A new field that affects the look belongs here too.
void ReportTicketsScreen::showState() {
  const QColor accent = ui::VekoPalette::of(this).accent();
  if (_moderator) {
    _manageChip->setText(veko::tr(this, QStringLiteral("待我处理 / 处理记录")));
    _mineChip->setText(veko::tr(this, QStringLiteral("我提交的举报")));
    _manageChip->setStyleSheet(chipCss(ui::VekoPalette::of(this)));
    _mineChip->setStyleSheet(_manageChip->styleSheet());
    // setChecked() emits toggled() but not clicked(), so setting the chips from _manage does not
    // call choose() again.
    _manageChip->setChecked(_manage);
    _mineChip->setChecked(!_manage);
    _manageChip->setEnabled(!_loading);
    _mineChip->setEnabled(!_loading);
    _review->setText(veko::tr(this, QStringLiteral("动态审核")));
    _review->setIcon(ui::glyphIcon(ui::Glyph::article, 18, accent));
  }
  _create->setText(veko::tr(this, QStringLiteral("创建举报工单")));
  _create->setIcon(ui::glyphIcon(ui::Glyph::add, 18, accent));
  _status.show(this, _error, _loading);
  // "No tickets" is claimed only when a load has ended without an error. While loading or after a
  // failure the text is blank, because the true number is not known.
  _empty->setText(!_loading && _error.isEmpty() ? veko::tr(this, QStringLiteral("暂无举报工单")) : QString());
  _more->setText(veko::tr(this, QStringLiteral("加载更多")));
  _more->setEnabled(!_loading);
  _list->setPaging(_hasMore ? ui::LazyList::Paging::more : ui::LazyList::Paging::none);
}

void ReportTicketsScreen::showTickets() {
  // A row is keyed by its ticket, so a list loaded again (a report filed or changed anywhere, a ticket's page
  // closed) keeps the rows of the tickets it shows again, their heights, the reader's place and the keyboard's
  // card, whatever came above them; a ticket the server lists twice stands once.
  const QList<QJsonObject> shown = std::exchange(_shown, _tickets);
  // A copy, because _indexOf itself is handed to showRecords() as the index of the new rows.
  const QHash<QString, int> shownAt = _indexOf;
  _list->showRecords(shown, shownAt, _tickets, _indexOf, [](const QJsonObject& ticket) {
    return ui::LazyList::itemKey(ticket.value(QLatin1String("id")).toString());
  });
}

QWidget* ReportTicketsScreen::card(const QString& key) {
  // A key without a ticket gives -1 and an empty widget, so the list still gets a row and _tickets
  // is not read out of range.
  const int index = _indexOf.value(key, -1);
  if (index < 0 || index >= _tickets.size()) return new QWidget();
  const QJsonObject ticket = _tickets.at(index);
  const QString id = ticket.value(QLatin1String("id")).toString();
  // The card shows two lines of the reason: only what fits them is laid out.
  const QString reason = boundedText(ticket.value(QLatin1String("reason")).toString(), kCardReasonLetters);
  const QString type = ticket.value(QLatin1String("type")).toString();
  // The module label keeps its one wording in every language.
  const QString typeLabel =
      type == QLatin1String("agent-module") ? ticketTypeLabel(type) : veko::tr(this, ticketTypeLabel(type));
  const QString second = veko::tr(this, ticketStatus(ticket)) + QStringLiteral(" · ") + typeLabel;
  // The click handler keeps a guarded pointer and a copy of the id, not the index, which may name
  // another ticket after the next load.
  QPointer<ReportTicketsScreen> self(this);
  auto* row = new OptionRow(QStringLiteral("report-ticket"), reason, second, true, [self, id] {
    if (self) spawn(self->openTicket(id));
  });
  row->titleLabel()->setWordWrap(true);
  ui::capLines(row->titleLabel(), 2, 2);
  // A screen reader hears both lines of the card as one name: reason, status and type.
  row->setAccessibleName(reason + spokenComma(this) + second);
  return row;
}

// ---- one ticket ----

ReportDetailScreen::ReportDetailScreen(Session* session, QString id, QWidget* parent)
    : QWidget(parent), _session(session), _id(std::move(id)), _opened(session) {
  setObjectName(QStringLiteral("report-detail-screen"));
  QWidget* bar = makeAppBar(this, QStringLiteral("举报工单"));
  QVBoxLayout* outer = makeCentredColumn(this, bar, 24, 8, 24, 32);
  // render() empties and refills this widget alone; the title bar and the scrolling column around
  // it stay.
  _body = new QWidget(outer->parentWidget());
  _body->setObjectName(QStringLiteral("report-detail-body"));
  _column = new QVBoxLayout(_body);
  _column->setContentsMargins(0, 0, 0, 0);
  _column->setSpacing(10);
  outer->addWidget(_body);
  outer->addStretch(1);
  if (_session) {
    connect(_session, &Session::reportUpdates, this, [this](const std::optional<QString>& reportId) {
      // An update without an id may concern any ticket, so it counts. One that names another
      // ticket is ignored: a page for ticket 12 does nothing about 13.
      if (current() && (!reportId || *reportId == _id)) spawn(load());
    });
  }
  // With neither ticket nor error yet, this shows the progress ring until the first reply.
  render();
  spawn(load());
}

// Marks loads still under way as outdated from the start of the teardown; the guarded pointers
// turn null only once the base class destructor runs.
ReportDetailScreen::~ReportDetailScreen() { ++_generation; }

bool ReportDetailScreen::current() const { return _opened.sameAsOpened(_session); }

void ReportDetailScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The translated words sit inside the labels, so the page is built anew. _error is kept
  // untranslated and passes through tr() in render(), which lets a notice change language too.
  if (event->type() == QEvent::LanguageChange) render();
}

void ReportDetailScreen::paintEvent(QPaintEvent*) { paintDetailsBackground(this); }

// Loads may overlap here, and the last one started wins. If an update starts load 2 while load 1
// is waiting, _generation is 2, and the reply to load 1 finds 1 != 2 and is dropped, even when it
// comes in last.
QCoro::Task<void> ReportDetailScreen::load() {
  if (!current()) co_return;
  QPointer<ReportDetailScreen> self(this);
  const int generation = ++_generation;
  const QString path = QStringLiteral("/reports/") + encodePathSegment(_id);
  try {
    auto asking = _session->api(path);
    const QJsonObject reply = co_await asking;
    if (!self || generation != _generation || !current()) co_return;
    const QJsonValue report = reply.value(QLatin1String("report"));
    // A reply about another ticket would be shown, and then resolved, under this page's id.
    if (!report.isObject() || report.toObject().value(QLatin1String("id")) != QJsonValue(_id))
      throw std::runtime_error("another ticket");
    _ticket = report.toObject();
    // Cleared on success and not at the start, so an earlier notice stays in place while a retry
    // is running.
    _error.clear();
  } catch (const ApiException&) {
    if (!self || generation != _generation || !current()) co_return;
    _error = errorText(std::current_exception());
  } catch (...) {
    // The reply about another ticket, thrown above, ends here as well. _ticket is left alone, so a
    // ticket loaded earlier stays on the page below the notice.
    if (!self || generation != _generation || !current()) co_return;
    _error = QStringLiteral("加载失败");
  }
  render();
}

// Asks for the reason, posts it with the decision and reloads the ticket, so the page shows the
// state the server reports and not a guess made here.
QCoro::Task<void> ReportDetailScreen::resolve(QString decision) {
  if (_busy || !current()) co_return;
  QPointer<ReportDetailScreen> self(this);
  // The hint tells the moderator who will read the words, which differs by decision: a warning's
  // reason appears in public on the post, a dismissal's goes to the reporter.
  const bool escalate = decision == QLatin1String("escalate");
  const QString hint = escalate ? QStringLiteral("说明需要进一步处理的问题。举报人和获授权的审核人员可以查看。")
                       : decision == QLatin1String("warning")
                           ? QStringLiteral("警告理由会在动态中公开显示，请勿填写举报人的私人信息。")
                           : QStringLiteral("处理说明会展示给举报人。");
  auto asking = moderationReason(this, escalate ? QStringLiteral("转高级处理") : QStringLiteral("处理举报工单"), hint);
  const std::optional<QString> reason = co_await asking;
  // No reason means the question was given up, and nothing is sent. The page or the account may
  // also have gone while it was open.
  if (!reason || !self || !current()) co_return;
  // The actions grey while the decision is sent: the keyboard waits for the action to come back (a refusal)
  // instead of moving on through the page meanwhile.
  ui::KeyboardHandover handover(this);
  // From here a second resolve() returns at its first check. The handover has to exist already,
  // because disabling the button with the keyboard makes Qt move the focus on.
  setBusy(true);
  Session* session = _session;
  const QString path = QStringLiteral("/reports/") + encodePathSegment(_id) + QStringLiteral("/resolve");
  // A lambda that is a coroutine reads its captures from the closure object, so that object must
  // last until the post and the reload are done. As a local of resolve() it stays in the frame
  // during the wait on guarded().
  auto work = [self, session, path, decision, reason]() -> QCoro::Task<void> {
    const QJsonObject body{{QStringLiteral("decision"), decision}, {QStringLiteral("reason"), *reason}};
    auto posting = session->api(path, QStringLiteral("POST"), body);
    co_await posting;
    if (!self) co_return;
    // Reached only when the post succeeded: a refusal throws out of the wait above, and the ticket
    // stays as it was shown.
    auto reloading = self->load();
    co_await reloading;
  };
  auto running = guarded(this, work);
  co_await running;
  // The reload usually builds new action buttons while _busy is still true, so they start
  // disabled. This call then enables the new ones, or finds none if the ticket can no longer be
  // resolved.
  if (self) setBusy(false);
}

void ReportDetailScreen::setBusy(bool busy) {
  _busy = busy;
  for (QPushButton* action : _actions) action->setEnabled(!busy);
}

// Builds the whole body from _error, _ticket and _busy. Nothing is patched in place, so a new part
// needs code here and not in load().
void ReportDetailScreen::render() {
  // Emptied together with the layout, so that setBusy() does not reach buttons of an earlier
  // render.
  _actions.clear();
  clearLayout(_column);
  // The notice does not end the page: if a ticket was loaded before, it follows below.
  if (!_error.isEmpty()) {
    auto* line = new QHBoxLayout();
    auto* text = textLabel(veko::tr(this, _error), QStringLiteral("body"), _body);
    text->setObjectName(QStringLiteral("report-detail-error"));
    text->setProperty("tone", "error");
    line->addWidget(text, 1);
    auto* retry = variantButton(veko::tr(this, QStringLiteral("重试")), QStringLiteral("text"),
                                QStringLiteral("report-detail-retry"), _body);
    connect(retry, &QPushButton::clicked, this, [this] { spawn(load()); });
    line->addWidget(retry);
    _column->addLayout(line);
    ui::bindRetryToNotice(text, text->text(), retry);
  }
  // Without a ticket the body is either the ring, while waiting, or the notice alone, after a
  // failure.
  if (!_ticket) {
    if (_error.isEmpty()) _column->addWidget(new ui::ProgressRing(36, _body), 0, Qt::AlignHCenter);
    return;
  }
  const QJsonObject& ticket = *_ticket;
  auto* status = textLabel(veko::tr(this, ticketStatus(ticket)), QStringLiteral("title-large"), _body);
  status->setObjectName(QStringLiteral("report-detail-status"));
  _column->addWidget(status);
  // What the reporter and the moderators wrote is laid out no longer than their forms let them write.
  auto* reason = textLabel(boundedText(ticket.value(QLatin1String("reason")).toString(), kReportReasonMaxChars),
                           QStringLiteral("body-large"), _body);
  reason->setObjectName(QStringLiteral("report-detail-reason"));
  reason->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  _column->addWidget(reason);

  const QJsonValue postValue = ticket.value(QLatin1String("post"));
  // toObject() gives an empty object when there is no post, so the canModerate test further down
  // can read it without another check.
  const QJsonObject post = postValue.toObject();
  if (postValue.isObject()) {
    auto* card = new QFrame(_body);
    card->setObjectName(QStringLiteral("report-detail-post"));
    card->setProperty("role", "card");
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(20, 14, 20, 14);
    // A scope that is missing or unknown gets the friends' wording; only "public" gets the other.
    const bool world = post.value(QLatin1String("scope")).toString() == QLatin1String("public");
    column->addWidget(textLabel(
        world ? veko::tr(this, QStringLiteral("被举报世界动态")) : veko::tr(this, QStringLiteral("被举报友人动态")),
        QStringLiteral("label"), card));
    column->addWidget(textLabel(boundedText(post.value(QLatin1String("body")).toString(), kReportReasonMaxChars),
                                QStringLiteral("body"), card));
    // The image id only tells that there is a picture. The request goes through the ticket's own
    // path.
    if (present(post.value(QLatin1String("imageId")))) {
      column->addWidget(
          new ProtectedReportPhoto(
              _session, QStringLiteral("/reports/") + encodePathSegment(_id) + QStringLiteral("/post-image"), card),
          0, Qt::AlignLeft);
    }
    _column->addWidget(card);
  }
  const QString type = ticket.value(QLatin1String("type")).toString();
  if (type == QLatin1String("message")) {
    auto* note = textLabel(veko::tr(this, QStringLiteral("仅审核举报人主动提交的理由和截图，无法调取私聊或群组消息。")),
                           QStringLiteral("muted"), _body);
    note->setObjectName(QStringLiteral("report-detail-message-note"));
    _column->addWidget(note);
  }
  // A report holds a few screenshots; a list past any form's limit is counted, not shown.
  int screenshots = 0, unshown = 0;
  for (const QJsonValue& image : ticket.value(QLatin1String("images")).toArray()) {
    const QString imageId = image.toObject().value(QLatin1String("id")).toString();
    // An entry without an id cannot be fetched, so it is neither shown nor counted.
    if (imageId.isEmpty()) continue;
    // With 30 usable images, 24 are shown and the note below speaks of 6.
    if (screenshots >= kShownScreenshots) {
      ++unshown;
      continue;
    }
    ++screenshots;
    _column->addWidget(
        new ProtectedReportPhoto(_session, QStringLiteral("/reports/images/") + encodePathSegment(imageId), _body), 0,
        Qt::AlignLeft);
  }
  if (unshown > 0) {
    auto* note =
        textLabel(veko::tr(this, QStringLiteral("另有 {0} 张截图未显示"), {unshown}), QStringLiteral("muted"), _body);
    note->setObjectName(QStringLiteral("report-detail-unshown"));
    _column->addWidget(note);
  }
  const QString decision = ticket.value(QLatin1String("decision")).toString();
  // An escalated ticket has its hand-over text in decisionReason. The separate hand-over card is
  // then left out, and the decision card takes over its title.
  const bool escalated = decision == QLatin1String("escalate");
  const auto addRow = [this](const QString& key, const QString& title, const QString& text) {
    QVBoxLayout* rows = nullptr;
    QWidget* card = detailsCard(_body, &rows);
    card->setObjectName(key);
    rows->setContentsMargins(20, 12, 20, 12);
    rows->addWidget(textLabel(title, QStringLiteral("label"), card));
    // The 200 letters beyond a reason's limit leave room for the outcome line that a resolved
    // ticket puts before the reason.
    const QString shown = boundedText(text, kModerationReasonMaxChars + 200);
    auto* body = textLabel(shown, QStringLiteral("body"), card);
    body->setTextInteractionFlags(Qt::TextSelectableByMouse);
    rows->addWidget(body);
    card->setAccessibleName(title + spokenComma(this) + shown);
    _column->addWidget(card);
  };
  const QJsonValue handoffReason = ticket.value(QLatin1String("handoffReason"));
  if (present(handoffReason) && !escalated) {
    addRow(QStringLiteral("report-detail-handoff"), veko::tr(this, QStringLiteral("转交说明")),
           handoffReason.toString());
  }
  const QJsonValue decisionReason = ticket.value(QLatin1String("decisionReason"));
  if (present(decisionReason)) {
    const bool resolved = ticket.value(QLatin1String("status")).toString() == QLatin1String("resolved");
    const QString text = resolved
                             ? veko::tr(this, ticketOutcome(ticket)) + QLatin1Char('\n') + decisionReason.toString()
                             : decisionReason.toString();
    addRow(QStringLiteral("report-detail-decision"),
           escalated ? veko::tr(this, QStringLiteral("转交说明")) : veko::tr(this, QStringLiteral("处理结果")), text);
  }
  const bool open = ticket.value(QLatin1String("status")).toString() == QLatin1String("open");
  // All three must hold: the server lets this user resolve it, the ticket is open, and it has not
  // been handed on.
  if (literallyTrue(ticket.value(QLatin1String("canResolve"))) && open &&
      !present(ticket.value(QLatin1String("handoffAt")))) {
    auto* line = new QHBoxLayout();
    line->setSpacing(8);
    const QColor accent = ui::VekoPalette::of(this).accent();
    // A warning is attached to a post, so a ticket without one, or with one this user may not
    // moderate, offers just the other two actions.
    if (literallyTrue(post.value(QLatin1String("canModerate")))) {
      auto* warn = variantButton(veko::tr(this, QStringLiteral("警告动态")), QStringLiteral("filled"),
                                 QStringLiteral("report-action-warning"), _body);
      connect(warn, &QPushButton::clicked, this, [this] { spawn(resolve(QStringLiteral("warning"))); });
      _actions << warn;
    }
    auto* dismiss = variantButton(veko::tr(this, QStringLiteral("不予处罚")), QStringLiteral("outlined"),
                                  QStringLiteral("report-action-dismiss"), _body);
    connect(dismiss, &QPushButton::clicked, this, [this] { spawn(resolve(QStringLiteral("dismiss"))); });
    _actions << dismiss;
    auto* escalate = variantButton(veko::tr(this, QStringLiteral("转高级处理")), QStringLiteral("outlined"),
                                   QStringLiteral("report-action-escalate"), _body);
    escalate->setIcon(ui::glyphIcon(ui::Glyph::arrowForward, 18, accent));
    connect(escalate, &QPushButton::clicked, this, [this] { spawn(resolve(QStringLiteral("escalate"))); });
    _actions << escalate;
    for (QPushButton* action : _actions) {
      // A render can fall in the middle of resolve(), for example through an update, and new
      // buttons must not be clickable before the decision is through.
      action->setEnabled(!_busy);
      line->addWidget(action);
    }
    line->addStretch(1);
    _column->addLayout(line);
  }
}

}  // namespace veko

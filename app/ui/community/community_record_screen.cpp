/*
 * Shows one community record and sends the member's answer to it. The constructor builds the frame
 * once, and rebuild() then derives every text and button from the record held in the page, so a
 * change of state is made by changing the members and calling rebuild() again. A server reply
 * replaces the record through take(), while the content read at construction is kept apart and put
 * back. Requests are coroutines that may outlast the page, so they hold it by a QPointer and hold
 * the service by their own shared pointer.
 */
#include "app/ui/community/community_record_screen.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/backend/api.h"
#include "app/core/base/json_count.h"
#include "app/core/base/spawn.h"
#include "app/core/community/community_service.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/community/record_responses_screen.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/layout_parts.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/theme.h"
#include "app/ui/page_parts.h"

namespace veko {

namespace {

// Blocks of a record's text the page lays out, and letters of a poll option: what another member writes
// costs what its shown part costs.
constexpr int kRecordBlocks = 5;
constexpr int kOptionLetters = 200;

using ui::plainLabel;

// Reads one number from the record's `counts`; a missing object or key reaches jsonCount() as an
// undefined value.
qint64 count(const QJsonObject& item, const char* key) {
  return jsonCount(item.value(QLatin1String("counts")).toObject().value(QLatin1String(key)));
}

// A record's date in local time as year-month-day hours:minutes; the text as it came when it is no date.
QString shownDate(const QJsonValue& value) {
  const auto at = communityDate(value);
  if (!at) return value.toVariant().toString();
  // ISO text such as 2024-05-01T09:30:00 is cut after 16 characters, which drops the seconds, and
  // becomes 2024-05-01 09:30.
  return at->toLocalTime().toString(Qt::ISODate).left(16).replace(QLatin1Char('T'), QLatin1Char(' '));
}

}  // namespace

// Members are initialised in the order the header declares them: `_content` is read out of
// `_item`, so `_item` must stay declared before it.
CommunityRecordScreen::CommunityRecordScreen(std::shared_ptr<CommunityService> service, QJsonObject record,
                                             OpenResponses openResponses, QWidget* parent)
    : QWidget(parent),
      _service(std::move(service)),
      _item(std::move(record)),
      _content(_item.value(QLatin1String("content"))),
      _openResponses(std::move(openResponses)) {
  setObjectName(QStringLiteral("community-record-screen"));
  if (!_openResponses) {
    // Nothing is reloaded when the responses page closes: this page changes only by its own requests.
    _openResponses = [](QWidget* from, std::shared_ptr<CommunityService> service, QJsonObject record) {
      auto* nav = ui::Navigator::of(from);
      // On a page with no navigator around it the button does nothing.
      if (!nav) return;
      spawn(nav->push(new RecordResponsesScreen(std::move(service), std::move(record))));
    };
  }
  const QString kind = _item.value(QLatin1String("kind")).toString();
  // These are the kinds rebuild() has a response part for; another kind gets a general title and
  // shows only the common parts.
  const bool known =
      kind == community_kind::kAnnouncement || kind == community_kind::kEvent || kind == community_kind::kPoll;
  QWidget* bar = makeAppBar(this, known ? communityKindLabel(kind) : QStringLiteral("群组内容"));
  _column = makeCentredColumn(this, bar, 24, 16, 24, 24);
  _body = new QWidget();
  _body->setObjectName(QStringLiteral("community-record-body"));
  _column->addWidget(_body);
  _column->addStretch(1);
  auto* column = new QVBoxLayout(_body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  // Must exist before the first rebuild(), which uses it without a check.
  _pieces = std::make_unique<ui::KeyedColumn>(column);
  rebuild();
}

bool CommunityRecordScreen::open() const {
  if (_item.value(QLatin1String("state")) != QJsonValue(QLatin1String("open"))) return false;
  const auto deadline = communityDate(_item.value(QLatin1String("deadline")));
  if (!deadline) return true;
  // The service's clock decides when there is a service, otherwise this device's. A deadline equal
  // to the current moment has passed.
  return *deadline > (_service ? _service->now() : QDateTime::currentDateTimeUtc());
}

bool CommunityRecordScreen::mayAct() const {
  // `canParticipate` must be a JSON true; a missing value or a number does not allow a response.
  // `_busy` is part of the rule, so a rebuild() during a request turns the response buttons off.
  return _content.isObject() && open() && !_busy && _item.value(QLatin1String("canParticipate")) == QJsonValue(true);
}

void CommunityRecordScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) {
    // The responses and close buttons get their text only when they are made, so reusing them
    // would leave them in the old language.
    _pieces->forget();
    rebuild();
  }
}

void CommunityRecordScreen::paintEvent(QPaintEvent*) { paintDetailsBackground(this); }

// The reply's item replaces the whole record, but its content is overwritten with the one the page
// already shows. Nothing is redrawn here: the caller must run rebuild() afterwards.
void CommunityRecordScreen::take(const QJsonObject& reply) {
  QJsonObject item = reply.value(QLatin1String("item")).toObject();
  item.insert(QStringLiteral("content"), _content);
  _item = item;
}

// One response at a time: a call made while another is under way returns at once. The page is
// redrawn twice, first with the buttons off, then with whatever record it holds once guarded() is
// done.
QCoro::Task<void> CommunityRecordScreen::respond(QString status, QJsonValue choice) {
  if (_busy) co_return;
  QPointer<CommunityRecordScreen> self(this);
  _busy = true;
  rebuild();
  auto community = _service;
  const QString path = QStringLiteral("/records/") + encodePathSegment(_item.value(QLatin1String("id")).toString()) +
                       QStringLiteral("/respond");
  // Inserting an undefined value into a QJsonObject leaves its key out; null is sent instead, so
  // the body has a `choice` for every status.
  const QJsonObject body{{QStringLiteral("status"), status},
                         {QStringLiteral("choice"), choice.isUndefined() ? QJsonValue() : choice}};
  // A coroutine lambda reads its captures from the lambda object, so `action` is a named local
  // that lives until the await below has ended.
  std::function<QCoro::Task<void>()> action = [self, community, path, body]() -> QCoro::Task<void> {
    const QJsonObject reply = co_await community->call(path, QStringLiteral("POST"), body);
    if (self) self->take(reply);
  };
  co_await guarded(this, action);
  if (!self) co_return;
  // Cleared before rebuild(), because mayAct() reads it to enable the buttons.
  _busy = false;
  rebuild();
}

QCoro::Task<void> CommunityRecordScreen::close() {
  QPointer<CommunityRecordScreen> self(this);
  const bool sure = co_await confirm(this, veko::tr(this, QStringLiteral("关闭此项")),
                                     veko::tr(this, QStringLiteral("关闭后不再接受新的确认、报名或投票。")));
  // The page may have gone while the question was on screen, so a yes alone is not enough to go
  // on.
  if (!sure || !self) co_return;
  auto community = _service;
  const QString path = QStringLiteral("/records/") + encodePathSegment(_item.value(QLatin1String("id")).toString()) +
                       QStringLiteral("/close");
  std::function<QCoro::Task<void>()> action = [self, community, path]() -> QCoro::Task<void> {
    const QJsonObject reply = co_await community->call(path, QStringLiteral("POST"), QJsonObject());
    if (!self) co_return;
    self->take(reply);
    // Redraws only after a reply has been taken. Once the state is no longer "open", this leaves
    // the close button out and adds the closed line.
    self->rebuild();
  };
  co_await guarded(this, action);
}

void CommunityRecordScreen::rebuild() {
  // The pieces stay and take their texts and states in place, so the button a keyboard user pressed
  // (a vote, a registration) is the one that has the keyboard when the answer is in.
  ui::KeyedColumn& column = *_pieces;
  // These are plain pointers to pieces of the column, so they are emptied first and then hold only
  // the buttons this pass names.
  _actions.clear();
  _close = nullptr;
  _responses = nullptr;
  const QJsonObject content = _content.toObject();
  const bool readable = _content.isObject();
  const auto label = [&](const QString& key, const QString& text, const char* role = nullptr) {
    return column.add(key, text, [&] { return plainLabel(text, _body, role); });
  };

  label(QStringLiteral("title"),
        readable ? excerptText(content.value(QLatin1String("title")).toVariant().toString(), kBlockLetters, kBlockLines)
                 : veko::tr(this, QStringLiteral("加密历史不可读")),
        "headline-small")
      ->setObjectName(QStringLiteral("community-record-title"));
  QWidget* body = label(QStringLiteral("text"),
                        readable ? excerptText(content.value(QLatin1String("body")).toString(),
                                               kBlockLetters * kRecordBlocks, kBlockLines * kRecordBlocks)
                                 : veko::tr(this, QStringLiteral("请从可信设备恢复历史后查看。")),
                        "body-large");
  body->setObjectName(QStringLiteral("community-record-text"));
  static_cast<QLabel*>(body)->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // A missing key reads as undefined, which isNull() does not catch, so it takes both tests to
  // leave the line out for missing and null alike.
  if (_item.contains(QLatin1String("deadline")) && !_item.value(QLatin1String("deadline")).isNull()) {
    label(QStringLiteral("deadline"), veko::tr(this, QStringLiteral("截止时间")) + QLatin1Char(' ') +
                                          shownDate(_item.value(QLatin1String("deadline"))));
  }
  if (_item.contains(QLatin1String("startsAt")) && !_item.value(QLatin1String("startsAt")).isNull()) {
    label(QStringLiteral("starts"), veko::tr(this, QStringLiteral("活动开始")) + QLatin1Char(' ') +
                                        shownDate(_item.value(QLatin1String("startsAt"))));
  }
  // Asks open() rather than mayAct(): a request under way, or a member who may not take part, does
  // not make the record closed.
  if (!open()) {
    label(QStringLiteral("closed"), veko::tr(this, QStringLiteral("已截止或关闭")), "muted")
        ->setObjectName(QStringLiteral("community-record-closed"));
  }

  const QString kind = _item.value(QLatin1String("kind")).toString();
  const QJsonObject mine = _item.value(QLatin1String("myResponse")).toObject();
  const QString status = mine.value(QLatin1String("status")).toString();
  const bool act = mayAct();
  // A button is made once for its key; its text and state follow the record.
  const auto addButton = [&](const QString& key, const QString& text, const QString& variant, bool enabled,
                             std::function<void()> run) {
    auto* button = static_cast<QPushButton*>(column.add(
        key, {},
        [&] {
          auto* made = new QPushButton(_body);
          made->setProperty("variant", variant);
          // Connected only when the button is made, so the `run` of later passes is dropped. It
          // may therefore capture only what stays true for the key, such as `this` or an option's
          // index, and never a value read from the record.
          connect(made, &QPushButton::clicked, this, [run = std::move(run)] { run(); });
          return made;
        },
        0, Qt::AlignLeft));
    // A poll's options are the author's words.
    button->setText(literalButtonText(text));
    button->setAccessibleName(text);
    // Qt moves the keyboard away from a focused button that is disabled, and the button just
    // pressed is disabled while its request runs; so the state goes through `_held`.
    _held.setEnabled(button, enabled);
    _actions << button;
    return button;
  };
  if (kind == community_kind::kAnnouncement) {
    label(QStringLiteral("acknowledged"),
          veko::tr(this, QStringLiteral("已确认 {0} 人"), {count(_item, "acknowledged")}));
    const bool done = status == QLatin1String("acknowledged");
    addButton(QStringLiteral("acknowledge"),
              veko::tr(this, done ? QStringLiteral("已确认收到") : QStringLiteral("确认收到")),
              QStringLiteral("filled"), act && !done, [this] { spawn(respond(QStringLiteral("acknowledged"))); });
  } else if (kind == community_kind::kEvent) {
    // Checked-in members are counted apart from registered ones, so the total shown adds both: 12
    // registered and 3 checked in read as 15 registered, 3 checked in.
    const qint64 checkedIn = count(_item, "checked-in");
    label(QStringLiteral("registered"), veko::tr(this, QStringLiteral("已报名 {0} 人 · 已签到 {1} 人"),
                                                 {count(_item, "registered") + checkedIn, checkedIn}));
    const qint64 capacity = jsonCount(_item.value(QLatin1String("capacity")));
    label(QStringLiteral("capacity"),
          veko::tr(this, QStringLiteral("名额：{0}"),
                   {capacity == 0 ? veko::tr(this, QStringLiteral("本群不限名额")) : QString::number(capacity)}));
    // One button serves all three states under one key. After a cancellation neither flag is set,
    // so it offers registration again.
    const bool registered = status == QLatin1String("registered");
    const bool checked = status == QLatin1String("checked-in");
    addButton(QStringLiteral("register"),
              veko::tr(this, checked      ? QStringLiteral("已签到")
                             : registered ? QStringLiteral("已报名")
                                          : QStringLiteral("报名参加")),
              QStringLiteral("filled"), act && !registered && !checked,
              [this] { spawn(respond(QStringLiteral("registered"))); });
    // Offered only while registered: once checked in, a member gets no cancel button.
    if (registered) {
      addButton(QStringLiteral("cancel"), veko::tr(this, QStringLiteral("取消报名")), QStringLiteral("text"), act,
                [this] { spawn(respond(QStringLiteral("cancelled"))); });
    }
  } else if (kind == community_kind::kPoll && readable) {
    // The options are part of the content, so a poll that cannot be read has neither a tally nor
    // vote buttons.
    label(QStringLiteral("voted"),
          veko::tr(this, QStringLiteral("共 {0} 票，截止前可以改选"), {count(_item, "voted")}));
    const QJsonArray options = content.value(QLatin1String("options")).toArray();
    const QJsonArray votes = _item.value(QLatin1String("votes")).toArray();
    const QJsonValue chosen = mine.value(QLatin1String("choice"));
    // The tally in one pass over the votes; an option named twice counts as first named.
    QHash<qsizetype, qint64> tally;
    for (const QJsonValue& vote : votes) {
      // A choice that is missing or not a number becomes -1, which the range test drops.
      const double choice = vote.toObject().value(QLatin1String("choice")).toDouble(-1);
      const auto index = static_cast<qsizetype>(choice);
      // Keeps only whole indexes of existing options. With 3 options, 1 passes; 1.5 is cut to 1
      // and no longer equals itself, and 3 is out of range.
      if (choice < 0 || choice >= static_cast<double>(options.size()) || static_cast<double>(index) != choice) continue;
      if (!tally.contains(index)) tally.insert(index, jsonCount(vote.toObject().value(QLatin1String("count"))));
    }
    for (int i = 0; i < options.size(); ++i) {
      const qint64 number = tally.value(i, 0);
      const bool mark = chosen.isDouble() && chosen.toDouble() == i;
      const QString text = (mark ? QStringLiteral("◉  ") : QStringLiteral("○  ")) +
                           excerptText(options.at(i).toString(), kOptionLetters, 1) + QStringLiteral("    ") +
                           QString::number(number) + QLatin1Char(' ') + veko::tr(this, QStringLiteral("票"));
      // Keyed by position, not by words, so two options with the same text stay two buttons. The
      // position is also the choice that is sent.
      QPushButton* button = addButton(QStringLiteral("vote-") + QString::number(i), text, QStringLiteral("outlined"),
                                      act, [this, i] { spawn(respond(QStringLiteral("voted"), i)); });
      button->setObjectName(QStringLiteral("community-vote-") + QString::number(i));
      // One option of several is the vote (changed at will until the close): the record the server answers
      // says which, so each option reads as a radio choice while the page keeps the choice.
      ui::makeChoice(button);
      // Set on every pass from the member's vote in the record, so after a request that brought no
      // new record the mark returns to the earlier choice.
      button->setChecked(mark);
    }
  }

  if (_item.value(QLatin1String("canManage")) == QJsonValue(true)) {
    column.add(QStringLiteral("divider"), {}, [this] {
      auto* line = new QFrame(_body);
      line->setFrameShape(QFrame::HLine);
      line->setProperty("role", "divider");
      return line;
    });
    _responses = static_cast<QPushButton*>(column.add(
        QStringLiteral("responses"), {},
        [this] {
          auto* responses = new QPushButton(veko::tr(this, QStringLiteral("查看回应 / 签到管理")), _body);
          responses->setObjectName(QStringLiteral("community-responses"));
          responses->setProperty("variant", "outlined");
          responses->setEnabled(bool(_openResponses));
          connect(responses, &QPushButton::clicked, this, [this] {
            // Reads `_item` at the click, so the responses page gets the record as last answered,
            // not as it was when the button was made.
            if (_openResponses) _openResponses(this, _service, _item);
          });
          return responses;
        },
        0, Qt::AlignLeft));
    // Tests the state alone, not open(): a record whose deadline has passed can still be closed by
    // its manager.
    if (_item.value(QLatin1String("state")) == QJsonValue(QLatin1String("open"))) {
      _close = static_cast<QPushButton*>(column.add(
          QStringLiteral("close"), {},
          [this] {
            auto* closing = new QPushButton(veko::tr(this, QStringLiteral("关闭此项")), _body);
            closing->setObjectName(QStringLiteral("community-close"));
            closing->setProperty("variant", "text");
            connect(closing, &QPushButton::clicked, this, [this] { spawn(close()); });
            return closing;
          },
          0, Qt::AlignLeft));
      // Off while a response is under way. `canParticipate` plays no part, so a manager who may
      // not respond can still close.
      _held.setEnabled(_close, !_busy);
    }
  }
  // Must stay the last step: pieces such as the cancel button and the closed line are named only
  // in some states, and this ends the pass that names them.
  column.end();
}

}  // namespace veko

/*
 * Shows a group chat's community page: a tab bar over a stack of paged record lists, a summary
 * line, banners for errors and for a pending publish, and a menu of management pages.
 * CommunityScreen owns one CommunityService and passes it to the lists and to the pages it opens,
 * while each list loads its own records. The screen's load() turns the summary into rights and
 * hands them down with setMayPublish(). Network work runs in coroutines that can outlive the
 * widgets, so after a wait they test a QPointer, and the load() methods also a generation number,
 * before touching members. State changes end in showState(), which derives texts and visibility
 * from the fields, and colours are set apart in restyle().
 */
#include "app/ui/community/community_screen.h"

#include <QAbstractButton>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <utility>

#include "app/core/backend/api.h"
#include "app/core/base/json_count.h"
#include "app/core/base/spawn.h"
#include "app/core/community/community_service.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/community/community_audit_screen.h"
#include "app/ui/community/community_editor.h"
#include "app/ui/community/community_members_screen.h"
#include "app/ui/community/community_page.h"
#include "app/ui/community/community_record_screen.h"
#include "app/ui/community/departments_screen.h"
#include "app/ui/community/join_requests_screen.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/layout_parts.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/progress_ring.h"
#include "app/ui/kit/tab_panes.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"
#include "app/ui/layout_cost.h"
#include "app/ui/page_parts.h"
#include "app/ui/spoken.h"

namespace veko {

using ui::VekoPalette;

namespace {

// This order is both the order of the tabs and the order of the stack's pages. The constructor and
// buildLists() each walk it, and the tab index is used directly as the stack index, so both must
// keep using the same list.
const QStringList kAllKinds{community_kind::kAnnouncement, community_kind::kEvent, community_kind::kPoll};

// Titles, bodies and group names come from data. With Qt's default text format a label could take
// such a string for rich text and render its tags; plain text shows it literally.
QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

// A banner with a text and one or two buttons (an error with "重试", the unfinished publish); tint()
// colours it for the theme it is shown in.
QWidget* banner(QWidget* parent, QLabel** text) {
  // The box is a bare QWidget, so the attribute is what lets it paint the background that tint()
  // gives it by style sheet. The label goes back through `text`, because callers fill it later.
  auto* box = new QWidget(parent);
  box->setAttribute(Qt::WA_StyledBackground);
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(12, 8, 8, 8);
  *text = plainLabel(QString(), box);
  (*text)->setWordWrap(true);
  row->addWidget(*text, 1);
  return box;
}

// The wash is the text's own tone at 10% opacity, so one colour sets both. `text` may be null: the
// pending banner passes none, since its label is replaced each time showState() runs.
void tint(QWidget* box, QLabel* text, const QColor& tone) {
  QColor wash = tone;
  wash.setAlphaF(0.10);
  // Only the box itself: its buttons keep their own look.
  box->setStyleSheet(QStringLiteral(".QWidget{background:%1;border-radius:8px;}").arg(css(wash)));
  if (text) text->setStyleSheet(QStringLiteral("background:transparent;color:%1;").arg(css(tone)));
}

// The cast relies on `box` coming from banner(), which always gives it a QHBoxLayout. Buttons are
// appended, so they stand right of the stretching text in the order they are made.
QPushButton* bannerButton(QWidget* box, const QString& text, const QString& variant) {
  auto* button = new QPushButton(text, box);
  button->setProperty("variant", variant);
  static_cast<QHBoxLayout*>(box->layout())->addWidget(button);
  return button;
}

// A record's card: a click, Enter or Space opens the record; a screen reader reads its texts.
class RecordCard : public QAbstractButton {
 public:
  // Everything the card shows is taken from `row` here; later only the age text changes. A row
  // that changes on the server therefore needs a new card to show it.
  RecordCard(const QJsonObject& row, QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    const QJsonValue content = row.value(QLatin1String("content"));
    // A row without a "content" object still gets a clickable card, with fixed texts in place of
    // its title and body.
    const bool readable = content.isObject();
    const QString title =
        readable
            ? excerptText(content.toObject().value(QLatin1String("title")).toVariant().toString(), kNameLetters * 4, 4)
            : veko::tr(this, QStringLiteral("加密内容暂不可读"));
    // Four lines show: more letters than those hold are never laid out.
    const QString body = readable ? excerptText(content.toObject().value(QLatin1String("body")).toString(), 400, 4)
                                  : veko::tr(this, QStringLiteral("新设备需从可信设备恢复这段历史"));
    const bool closed = row.value(QLatin1String("state")) == QJsonValue(QLatin1String("closed"));
    const QVariant createdAt = row.value(QLatin1String("createdAt")).toVariant();
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 12, 12, 12);
    layout->setSpacing(8);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(4);
    // The card draws no text itself: its labels are children that paint over the background from
    // paintEvent().
    _title = plainLabel(title, this);
    _title->setObjectName(QStringLiteral("community-card-title"));
    _title->setProperty("role", "title-medium");
    QFont bold = _title->font();
    bold.setBold(true);
    _title->setFont(bold);
    _title->setWordWrap(true);
    texts->addWidget(_title);
    _detail = plainLabel(QString(), this);
    _detail->setObjectName(QStringLiteral("community-card-detail"));
    _detail->setProperty("role", "muted");
    _detail->setWordWrap(true);
    ui::capLines(_detail, 4, 4);
    texts->addWidget(_detail);
    layout->addLayout(texts, 1);
    auto* chevron = new QLabel(this);
    chevron->setPixmap(ui::glyphIcon(ui::Glyph::chevronRight, 20, VekoPalette::of(this).mutedText()).pixmap(20, 20));
    layout->addWidget(chevron, 0, Qt::AlignVCenter);
    // An open record's age moves on while the card stands.
    followRelativeTime(this, [this, title, body, closed, createdAt] {
      // A closed record shows a fixed word instead of its age. This closure is the only place that
      // fills the detail label and the accessible name, so both are empty until it first runs.
      const QString when = closed ? veko::tr(this, QStringLiteral("已关闭")) : relativeTime(createdAt);
      // At most four lines of body and age together, cut with an ellipsis.
      QString detail = withLineBreaksAs(body, QLatin1Char('\n')) + QLatin1Char('\n') + when;
      // The age is always the last line, and the cut takes from the body. A body of three lines
      // makes four with the age and stays whole; one of four makes five, so its first three are
      // kept, the third gets the ellipsis, and the age follows as the fourth.
      const QStringList lines = detail.split(QLatin1Char('\n'));
      if (lines.size() > 4) detail = lines.mid(0, 3).join(QLatin1Char('\n')) + QStringLiteral("…\n") + when;
      _detail->setText(detail);
      const QString spoken = title + spokenComma(this) + body + spokenComma(this) + when;
      // The name is set only when it differs, so a tick that leaves the age text unchanged does
      // not tell screen readers of a change.
      if (spoken != accessibleName()) setAccessibleName(spoken);
    });
  }
  QSize sizeHint() const override { return layout()->sizeHint(); }
  bool hasHeightForWidth() const override { return true; }
  // Title and detail wrap, so the card's height depends on the width it is given. The layout knows
  // both labels and works the height out.
  int heightForWidth(int width) const override { return layout()->heightForWidth(width); }

 protected:
  // Space is left to QAbstractButton. Enter and Return go through animateClick(), which emits
  // clicked() after a short press, so the keyboard takes the same path as the mouse.
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
      animateClick();
      return;
    }
    QAbstractButton::keyPressEvent(event);
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const VekoPalette palette = VekoPalette::of(this);
    QColor fill = ui::cardColour(this);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    // The fill is inset by 2 pixels at the top and bottom, so two cards that touch show a gap of 4
    // pixels between them. The wash below must use the same rectangle and radius to cover the fill
    // exactly.
    p.drawRoundedRect(QRectF(rect()).adjusted(0, 2, 0, -2), 10, 10);
    if (hasFocus() || underMouse()) {
      QColor wash = palette.text();
      // Focus wins over hover: a card with both gets the 10% wash once, not both washes on top of
      // each other.
      wash.setAlphaF(hasFocus() ? 0.10 : 0.05);
      p.setBrush(wash);
      p.drawRoundedRect(QRectF(rect()).adjusted(0, 2, 0, -2), 10, 10);
    }
  }
  // paintEvent() reads underMouse(), so entering and leaving each ask for a repaint; without that
  // the hover wash could appear late or stay behind.
  void enterEvent(QEnterEvent* event) override {
    QAbstractButton::enterEvent(event);
    update();
  }
  void leaveEvent(QEvent* event) override {
    QAbstractButton::leaveEvent(event);
    update();
  }

 private:
  QLabel* _title;
  QLabel* _detail;
};

}  // namespace

// ---- CommunityRecordsList ----

CommunityRecordsList::CommunityRecordsList(std::shared_ptr<CommunityService> service, QString kind, bool mayPublish,
                                           std::function<void()> openEditor, QWidget* parent)
    : QWidget(parent),
      _service(std::move(service)),
      _kind(std::move(kind)),
      _mayPublish(mayPublish),
      _openEditor(std::move(openEditor)) {
  setObjectName(QStringLiteral("community-list-") + _kind);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 8, 16, 0);
  column->setSpacing(8);

  auto* top = new QHBoxLayout();
  top->addStretch(1);
  _publish = new QPushButton(this);
  _publish->setObjectName(QStringLiteral("community-publish"));
  _publish->setProperty("variant", "text");
  connect(_publish, &QPushButton::clicked, this, [this] {
    if (_openEditor) _openEditor();
  });
  top->addWidget(_publish);
  column->addLayout(top);

  _errorBanner = banner(this, &_errorText);
  _errorBanner->setObjectName(QStringLiteral("community-list-error"));
  auto* retry = bannerButton(_errorBanner, veko::tr(this, QStringLiteral("重试")), QStringLiteral("text"));
  // Retry loads the first page again, even when the failed request was for an older one.
  connect(retry, &QPushButton::clicked, this, [this] { spawn(load()); });
  column->addWidget(_errorBanner);

  // The list makes its rows through card(), which looks the key up in _indexOf and _items. Both
  // must therefore describe the same records whenever the list asks for a row.
  _list = new ui::LazyList([this](const QString& key) { return card(key); }, this);
  _list->setObjectName(QStringLiteral("community-records"));
  _list->setEstimatedRowHeight(96);
  _list->setRefresh([this]() -> QCoro::Task<void> { co_await load(); });
  column->addWidget(_list, 1);

  // The footer is made without a parent and handed to the list by setFooter(). Its spinner, end
  // text and button share one centred row, and showState() decides which of them is visible.
  _footer = new QWidget();
  auto* footerRow = new QHBoxLayout(_footer);
  footerRow->setContentsMargins(0, 12, 0, 16);
  footerRow->addStretch(1);
  _spinner = new ui::ProgressRing(24, _footer);
  footerRow->addWidget(_spinner);
  _footerText = plainLabel(QString(), _footer);
  _footerText->setObjectName(QStringLiteral("community-list-end"));
  _footerText->setProperty("role", "muted");
  footerRow->addWidget(_footerText);
  _more = new QPushButton(veko::tr(this, QStringLiteral("加载更多")), _footer);
  _more->setObjectName(QStringLiteral("community-load-more"));
  _more->setProperty("variant", "text");
  connect(_more, &QPushButton::clicked, this, [this] { spawn(load(true)); });
  footerRow->addWidget(_more);
  footerRow->addStretch(1);
  _list->setFooter(_footer);
  _list->setPaging(ui::LazyList::Paging::end);

  // The order matters: restyle() and showState() use the widgets made above. load() also runs at
  // once up to its first wait and calls showState() itself, so it comes last. Each list fetches
  // its first page on construction, including those in hidden tabs.
  restyle();
  showState();
  spawn(load());
}

CommunityRecordsList::~CommunityRecordsList() { ++_generation; }

void CommunityRecordsList::restyle() {
  const VekoPalette palette = VekoPalette::of(this);
  _publish->setIcon(ui::glyphIcon(ui::Glyph::add, 18, palette.accent()));
  tint(_errorBanner, _errorText, palette.error());
}

// The list is usually built before the summary has arrived, so the right to publish is handed in
// again after each load of the screen. Only the publish button depends on it; the rows stay as
// they are.
void CommunityRecordsList::setMayPublish(bool mayPublish) {
  _mayPublish = mayPublish;
  showState();
}

void CommunityRecordsList::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) showState();
  // The list is built without a parent and gets one when the stack takes it in. The parent change
  // then applies the colours of the theme it has landed in.
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) restyle();
}

// Fetches one page, pairs its rows with their content, and replaces or extends _items. The
// _loading flag drops overlapping calls, so a page is not appended twice by two quick presses. A
// failure keeps the rows and the cursor and only sets _error.
QCoro::Task<void> CommunityRecordsList::load(bool older) {
  if (_loading) co_return;
  QPointer<CommunityRecordsList> self(this);
  // The local copy keeps the service alive across the waits even if the list, and with it
  // _service, is destroyed meanwhile.
  auto service = _service;
  _loading = true;
  const int generation = ++_generation;
  showState();
  QString suffix = QStringLiteral("/records?kind=") + encodeQueryValue(_kind);
  // The cursor is sent only for an older page: with _nextBefore at 120 the request ends in
  // "&before=120", while a first page carries no such part.
  if (older && _nextBefore) suffix += QStringLiteral("&before=") + QString::number(*_nextBefore);
  try {
    const QJsonObject reply = co_await service->call(suffix);
    // `self` is tested first, because _generation is a member and must not be read once the list
    // is gone. The same test follows every wait here, also in the catch block.
    if (!self || generation != _generation) co_return;
    auto checking = service->recordsWithContent(reply, QStringLiteral("items"));
    const QList<QJsonObject> rows = co_await checking;
    if (!self || generation != _generation) co_return;
    if (older) {
      _items += rows;
    } else {
      // A fresh load drops the older pages read so far, and the cursor set below then belongs to
      // this first page, so loading more continues from there.
      _items = rows;
    }
    const CommunityPageCursor<qint64> cursor = nextBeforeCursor(reply);
    _nextBefore = cursor.next;
    _hasMore = cursor.hasMore;
    _error.clear();
  } catch (...) {
    if (!self || generation != _generation) co_return;
    _error = errorText(std::current_exception());
  }
  // This runs after success and failure alike, and before showState(), which would otherwise keep
  // the spinner visible and the load button hidden.
  _loading = false;
  // A row is keyed by its record, so a list loaded again that shows the same records keeps their rows, their
  // heights and the reader's place, whatever came above them; a record the server lists twice stands once.
  const QList<QJsonObject> shown = std::exchange(_shown, _items);
  // The old positions are copied because _indexOf is also passed to showRecords() as the index of
  // the new records. The old rows need their own index to be compared with the new ones.
  const QHash<QString, int> shownAt = _indexOf;
  _list->showRecords(shown, shownAt, _items, _indexOf, [](const QJsonObject& record) {
    return ui::LazyList::itemKey(record.value(QLatin1String("id")).toVariant().toString());
  });
  showState();
}

void CommunityRecordsList::showState() {
  const QString label = communityKindLabel(_kind);
  _publish->setText(veko::tr(this, QStringLiteral("发布") + label));
  _publish->setAccessibleName(_publish->text());
  _publish->setVisible(_mayPublish);
  ui::bindRetryToNotice(_errorBanner, _error, _errorBanner->findChild<QPushButton*>());
  _errorBanner->setVisible(!_error.isEmpty());
  _errorText->setText(_error);
  _spinner->setVisible(_loading);
  // While loading only the spinner shows. Afterwards, three rows with more to come show the
  // button, three rows without more show the end text, and an empty list shows the "none yet" text
  // whatever _hasMore says.
  _more->setVisible(!_loading && !_items.isEmpty() && _hasMore);
  _more->setText(veko::tr(this, QStringLiteral("加载更多")));
  _footerText->setVisible(!_loading && (_items.isEmpty() || !_hasMore));
  _footerText->setText(_items.isEmpty() ? veko::tr(this, QStringLiteral("还没有") + label)
                                        : veko::tr(this, QStringLiteral("已经看完了")));
}

// Returns a blank widget for a key that has no record, so the list gets a widget in either case.
// The card is made without a parent.
QWidget* CommunityRecordsList::card(const QString& key) {
  const int index = _indexOf.value(key, -1);
  if (index < 0 || index >= _items.size()) return new QWidget();
  auto* card = new RecordCard(_items.at(index), nullptr);
  card->setObjectName(QStringLiteral("community-card"));
  // The click captures the record's own id, not the row's key: openRecord() compares raw ids,
  // while keys have passed through itemKey(). An id also stays right when a reload moves the
  // record to another position.
  const QString id = _items.at(index).value(QLatin1String("id")).toVariant().toString();
  connect(card, &QAbstractButton::clicked, this, [this, id] { openRecord(id); });
  return card;
}

// Looks the record up at the moment of the click, so the page gets the row as last loaded. It does
// nothing if the record has left the list or no navigator is found. Once the record page closes,
// the first page is loaded again, which picks up changes made there.
void CommunityRecordsList::openRecord(const QString& id) {
  QJsonObject row;
  for (const QJsonObject& item : _items) {
    if (item.value(QLatin1String("id")).toVariant().toString() == id) {
      row = item;
      break;
    }
  }
  auto* nav = ui::Navigator::of(this);
  if (row.isEmpty() || !nav) return;
  QPointer<CommunityRecordsList> self(this);
  // Parameters, not captures: the coroutine outlives the closure that starts it.
  spawn(
      [](QPointer<CommunityRecordsList> self, ui::Navigator* nav, QWidget* page) -> QCoro::Task<void> {
        co_await nav->push(page);
        if (self) co_await self->load();
      }(self, nav, new CommunityRecordScreen(_service, row)),
      this);
}

// ---- CommunityScreen ----

CommunityScreen::CommunityScreen(Session* session, QVariantMap chat, Pages pages, QWidget* parent)
    : QWidget(parent), _session(session), _chat(std::move(chat)), _pages(std::move(pages)) {
  setObjectName(QStringLiteral("community-screen"));
  // Only pages the caller left out get a default. The choice is made before any button or menu can
  // ask for a page.
  if (!_pages.requests) {
    _pages.requests = [](std::shared_ptr<CommunityService> community) -> QWidget* {
      return new JoinRequestsScreen(std::move(community));
    };
  }
  if (!_pages.members) {
    // The closure reads _summary and _departments when the page is opened, not now, while both are
    // still empty. It may capture `this` because it is stored in the screen's own _pages.
    _pages.members = [this](std::shared_ptr<CommunityService> community) -> QWidget* {
      // The summary is the viewer's rights; a summary that does not say the viewer's role takes it from
      // the group's record, which does.
      QVariantMap rights = _summary.toVariantMap();
      if (!rights.contains(QStringLiteral("role")) && _chat.contains(QStringLiteral("role")))
        rights.insert(QStringLiteral("role"), _chat.value(QStringLiteral("role")));
      return new CommunityMembersScreen(std::move(community), rights, _departments);
    };
  }
  if (!_pages.departments) {
    _pages.departments = [this](std::shared_ptr<CommunityService> community) -> QWidget* {
      return new DepartmentsScreen(std::move(community), _departments, manager());
    };
  }
  if (!_pages.audit) {
    _pages.audit = [](std::shared_ptr<CommunityService> community) -> QWidget* {
      return new CommunityAuditScreen(std::move(community));
    };
  }
  QWidget* bar = nullptr;
  QVBoxLayout* outer = communityPageColumn(this, QStringLiteral("群组管理"), &bar);
  _menu = addBarIcon(bar, QStringLiteral("community-menu"), veko::tr(this, QStringLiteral("管理工具")));
  connect(_menu, &QToolButton::clicked, this, [this] {
    QMenu menu(this);
    // The entries are computed at each click, so the menu follows the rights of the latest
    // summary. exec() returns null when the menu is dismissed, and then nothing opens.
    for (const MenuEntry& entry : menuEntries()) {
      QAction* action = menu.addAction(entry.label);
      action->setData(entry.value);
      action->setEnabled(entry.enabled);
    }
    QAction* chosen = menu.exec(_menu->mapToGlobal(QPoint(0, _menu->height())));
    if (chosen) {
      spawn(openMenuEntry(chosen->data().toString()));
    }
  });

  _tabs = new QTabBar(this);
  _tabs->setObjectName(QStringLiteral("community-tabs"));
  _tabs->setExpanding(false);
  _tabs->setDrawBase(false);
  for (const QString& kind : (advanced() ? kAllKinds : QStringList{community_kind::kAnnouncement})) {
    _tabs->addTab(veko::tr(this, communityKindLabel(kind)));
  }
  outer->addWidget(_tabs);

  _progress = new QProgressBar(this);
  _progress->setObjectName(QStringLiteral("community-progress"));
  // An equal minimum and maximum turn the bar into a busy indicator without a percentage.
  _progress->setRange(0, 0);
  _progress->setTextVisible(false);
  _progress->setFixedHeight(3);
  outer->addWidget(_progress);

  auto* head = new QVBoxLayout();
  head->setContentsMargins(16, 8, 16, 0);
  head->setSpacing(8);
  _errorBanner = banner(this, &_errorText);
  _errorBanner->setObjectName(QStringLiteral("community-error"));
  auto* retry = bannerButton(_errorBanner, veko::tr(this, QStringLiteral("重试")), QStringLiteral("text"));
  connect(retry, &QPushButton::clicked, this, [this] { spawn(load()); });
  head->addWidget(_errorBanner);

  auto* summaryRow = new QHBoxLayout();
  _summaryLine = plainLabel(QString(), this);
  _summaryLine->setObjectName(QStringLiteral("community-summary"));
  _summaryLine->setProperty("role", "muted");
  summaryRow->addWidget(_summaryLine, 1);
  _requests = new QToolButton(this);
  _requests->setObjectName(QStringLiteral("community-requests"));
  _requests->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  _requests->setToolTip(veko::tr(this, QStringLiteral("入群审批")));
  _requests->setAccessibleName(_requests->toolTip());
  _requests->setAutoRaise(true);
  connect(_requests, &QToolButton::clicked, this, [this] {
    auto* nav = ui::Navigator::of(this);
    if (!_pages.requests || !nav) return;
    spawn(nav->push(_pages.requests(service())));
  });
  summaryRow->addWidget(_requests);
  head->addLayout(summaryRow);

  // The label is not kept in a member: showState() empties this banner's row, this label included,
  // and fills it anew when a publish is pending.
  QLabel* pendingText = nullptr;
  _pendingBanner = banner(this, &pendingText);
  head->addWidget(_pendingBanner);
  outer->addLayout(head);

  _stack = new QStackedWidget(this);
  outer->addWidget(_stack, 1);
  // The connection is made after the tabs were added, so the first selection does not reach the
  // stack through it. buildLists() sets the matching page itself.
  connect(_tabs, &QTabBar::currentChanged, _stack, &QStackedWidget::setCurrentIndex);

  // _summary is still empty here, so mayPublish() is false and the lists start without a publish
  // button. load() passes the real right on later.
  buildLists();
  restyle();
  showState();
  spawn(load());
}

CommunityScreen::~CommunityScreen() = default;

void CommunityScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The page is made before it joins the themed window: its colours follow the theme it lands in.
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) restyle();
}

void CommunityScreen::restyle() {
  const VekoPalette palette = VekoPalette::of(this);
  _menu->setIcon(ui::glyphIcon(ui::Glyph::moreVert, 22, palette.text()));
  _requests->setIcon(ui::glyphIcon(ui::Glyph::groupAdd, 20, palette.accent()));
  ui::setScaledStyleSheet(
      _tabs, QStringLiteral("QTabBar{background:transparent;border-bottom:1px solid %1;}"
                            "QTabBar::tab{background:transparent;border:none;border-bottom:3px solid transparent;"
                            "padding:10px 18px 9px 18px;margin:0 4px;font-size:15px;font-weight:500;color:%2;}"
                            "QTabBar::tab:hover{color:%3;}"
                            "QTabBar::tab:selected{color:%3;font-weight:700;border-bottom:3px solid %4;}"
                            "QTabBar::tab:focus{background:%5;}"
                            "QTabBar QToolButton{background:%6;border:none;}")
                 .arg(css(palette.line()), css(palette.mutedText()), css(palette.text()), css(palette.accent()),
                      css(palette.accentContainer()), css(ui::cardColour(this))));
  tint(_errorBanner, _errorText, palette.error());
  tint(_pendingBanner, nullptr, palette.accent());
}

// Makes the service on first use and returns the same one afterwards, so lists, editor and
// management pages share it. A non-null session must be owned by a shared_ptr, as
// shared_from_this() throws otherwise.
std::shared_ptr<CommunityService> CommunityScreen::service() {
  if (!_service) {
    auto session = _session ? _session->shared_from_this() : std::shared_ptr<Session>();
    _service = std::make_shared<CommunityService>(session, _chat.value(QStringLiteral("id")).toString());
  }
  return _service;
}

// Only the exact type "basic" is not advanced. A chat without a type counts as advanced and gets
// all tabs and the departments entry.
bool CommunityScreen::advanced() const {
  return _chat.value(QStringLiteral("type")).toString() != QLatin1String("basic");
}

// The comparison is with the JSON value true: a missing field, 1 or "true" gives false, and so
// does the empty summary before the first load.
bool CommunityScreen::manager() const { return _summary.value(QLatin1String("canManage")) == QJsonValue(true); }

// Managers may publish, and so may members whose assignment has the role "leader". With canManage
// false and an assignment of {"role":"leader"} this is true; with a null assignment it is false.
bool CommunityScreen::mayPublish() const {
  const QJsonValue assignment = _summary.value(QLatin1String("assignment"));
  return manager() || (assignment.isObject() &&
                       assignment.toObject().value(QLatin1String("role")) == QJsonValue(QLatin1String("leader")));
}

QList<CommunityRecordsList*> CommunityScreen::lists() const {
  QList<CommunityRecordsList*> out;
  // The cast is unchecked and holds because buildLists() is the only code that adds pages to the
  // stack.
  for (int i = 0; i < _stack->count(); ++i) out << static_cast<CommunityRecordsList*>(_stack->widget(i));
  return out;
}

// Returns null when the kind has no tab, as with events and polls in a basic group.
CommunityRecordsList* CommunityScreen::list(const QString& kind) const {
  for (CommunityRecordsList* list : lists()) {
    if (list->kind() == kind) return list;
  }
  return nullptr;
}

// Replaces every list with a new one, and each new list loads itself from its first page. The tabs
// are left alone, so the reader stays on the same kind.
void CommunityScreen::buildLists() {
  while (_stack->count() > 0) {
    QWidget* old = _stack->widget(0);
    _stack->removeWidget(old);
    // removeWidget() takes the page out of the stack but does not delete it. Deletion waits for
    // the event loop, so a list whose signal handling led here is not destroyed during that call.
    old->deleteLater();
  }
  for (const QString& kind : (advanced() ? kAllKinds : QStringList{community_kind::kAnnouncement})) {
    auto* list = new CommunityRecordsList(service(), kind, mayPublish(), [this, kind] { spawn(create(kind)); });
    // Replaces the name from the list's constructor with one that ends in the rebuild count: ":0"
    // at first, ":1" after the first publish. This tells a new list from an old one that still
    // awaits deletion, provided _generation is raised before the rebuild.
    list->setObjectName(QStringLiteral("community-list-") + kind + QLatin1Char(':') + QString::number(_generation));
    _stack->addWidget(list);
  }
  _stack->setCurrentIndex(_tabs->currentIndex());
}

QCoro::Task<void> CommunityScreen::load() {
  QPointer<CommunityScreen> self(this);
  auto community = service();
  // Unlike the lists, the screen allows overlapping loads and lets the latest win. If a second
  // starts while the first waits, the counter is 2, and the first, holding 1, returns without
  // touching anything.
  const int generation = ++_loadGeneration;
  try {
    const QJsonObject summary = co_await community->call(QString());
    const QJsonObject reply = co_await community->call(QStringLiteral("/departments"));
    const std::optional<QJsonObject> pending = co_await community->pending();
    if (!self || generation != _loadGeneration) co_return;
    // The fields are assigned only after all three replies have arrived and the departments have
    // been read, so summary, departments and pending publish come from the same load. A failure on
    // the way leaves the earlier values in place.
    const QList<QJsonObject> departments = community->departmentRows(reply);
    _summary = summary;
    _summaryLoaded = true;
    _departments = departments;
    _pending = pending;
    _error.clear();
  } catch (...) {
    if (!self || generation != _loadGeneration) co_return;
    _error = errorText(std::current_exception());
  }
  // _loading starts true and is not set again by later loads, so the progress bar belongs to the
  // first load, and reloads refresh the page without it.
  _loading = false;
  for (CommunityRecordsList* list : lists()) list->setMayPublish(mayPublish());
  showState();
}

void CommunityScreen::showState() {
  _progress->setVisible(_loading);
  ui::bindRetryToNotice(_errorBanner, _error, _errorBanner->findChild<QPushButton*>());
  _errorBanner->setVisible(!_error.isEmpty());
  _errorText->setText(_error);
  const auto number = [this](const char* key) {
    const QJsonValue value = _summary.value(QLatin1String(key));
    return QString::number(jsonCount(value));
  };
  _summaryLine->setVisible(!_loading);
  // For a group with 12 members and room for 200, the line reads as the name, a dot and "12/200".
  _summaryLine->setText(isolatedName(_chat.value(QStringLiteral("name")).toString()) + QStringLiteral(" · ") +
                        number("memberCount") + QLatin1Char('/') + number("capacity"));
  const double requests = _summary.value(QLatin1String("pendingRequests")).toDouble(0);
  // The button needs a manager and at least one pending request. A missing count reads as 0 and
  // hides it.
  _requests->setVisible(!_loading && manager() && requests > 0);
  _requests->setText(QString::number(qint64(requests)));
  _requests->setEnabled(bool(_pages.requests));

  // The banner of an unfinished publish is rebuilt with its texts each time it shows.
  QLayout* row = _pendingBanner->layout();
  // takeAt() hands over the layout item, so it is deleted here. The widget is deleted later
  // instead, because a click on one of these very buttons can lead back to this method.
  while (row->count() > 0) {
    QLayoutItem* item = row->takeAt(0);
    if (item->widget()) item->widget()->deleteLater();
    delete item;
  }
  _pendingBanner->setObjectName(QStringLiteral("community-pending"));
  _pendingBanner->setVisible(_pending.has_value());
  if (_pending) {
    auto* text = plainLabel(veko::tr(this, QStringLiteral("有一项加密内容尚未完成发布")), _pendingBanner);
    text->setWordWrap(true);
    text->setStyleSheet(QStringLiteral("background:transparent;"));
    static_cast<QHBoxLayout*>(row)->addWidget(text, 1);
    _retry = bannerButton(_pendingBanner, veko::tr(this, QStringLiteral("重试发布")), QStringLiteral("filled"));
    _retry->setObjectName(QStringLiteral("community-retry-publish"));
    connect(_retry, &QPushButton::clicked, this, [this] { spawn(retryPending()); });
    _discard = bannerButton(_pendingBanner, veko::tr(this, QStringLiteral("放弃")), QStringLiteral("text"));
    _discard->setObjectName(QStringLiteral("community-discard-publish"));
    connect(_discard, &QPushButton::clicked, this, [this] { spawn(discardPending()); });
  }
}

// Builds the menu from current rights: an ordinary member of a basic group gets one entry, a
// manager of an advanced group all four. The first field is the key that openMenuEntry() matches,
// so a new entry needs a branch there too.
QList<CommunityScreen::MenuEntry> CommunityScreen::menuEntries() const {
  QList<MenuEntry> out;
  out << MenuEntry{QStringLiteral("members"), veko::tr(this, QStringLiteral("成员与群名片")), bool(_pages.members)};
  if (advanced()) {
    out << MenuEntry{QStringLiteral("departments"), veko::tr(this, QStringLiteral("部门与分组")),
                     bool(_pages.departments)};
  }
  if (manager()) {
    out << MenuEntry{QStringLiteral("requests"), veko::tr(this, QStringLiteral("入群审批与邀请")),
                     bool(_pages.requests)};
    out << MenuEntry{QStringLiteral("audit"), veko::tr(this, QStringLiteral("管理记录")), bool(_pages.audit)};
  }
  return out;
}

// Any value other than the three named ones selects the audit page. `make` refers into _pages and
// is not used after the wait, when the screen may be gone.
QCoro::Task<void> CommunityScreen::openMenuEntry(QString value) {
  const auto& make = value == QLatin1String("members")       ? _pages.members
                     : value == QLatin1String("departments") ? _pages.departments
                     : value == QLatin1String("requests")    ? _pages.requests
                                                             : _pages.audit;
  auto* nav = ui::Navigator::of(this);
  if (!make || !nav) co_return;
  QPointer<CommunityScreen> self(this);
  co_await nav->push(make(service()));
  // The opened page may have changed members, departments or requests, so the summary and the
  // lists' rights are fetched again.
  if (self) co_await self->load();
}

// `kind` is taken by value, so the coroutine owns its copy even if the list whose button started
// it is deleted by the rebuild below.
QCoro::Task<void> CommunityScreen::create(QString kind) {
  QPointer<CommunityScreen> self(this);
  auto* nav = ui::Navigator::of(this);
  if (!nav) co_return;
  const QJsonValue assignment = _summary.value(QLatin1String("assignment"));
  auto* editor =
      new CommunityEditor(service(), kind, _departments, manager(),
                          assignment.isObject() ? std::optional<QJsonObject>(assignment.toObject()) : std::nullopt);
  const std::optional<QVariant> answer = co_await nav->showSheet(editor);
  if (!self) co_return;
  // Only an answer of true rebuilds the lists; a sheet closed without one leaves them and the
  // reader's place alone. The screen's load() runs in both cases and so reads the pending publish
  // again.
  if (answer && answer->toBool()) {
    ++_generation;
    buildLists();
  }
  co_await load();
}

QCoro::Task<void> CommunityScreen::retryPending() {
  if (!_pending) co_return;
  QPointer<CommunityScreen> self(this);
  // The input is copied before the wait, since a load running meanwhile can replace or clear
  // _pending.
  const QJsonObject input = _pending->value(QLatin1String("input")).toObject();
  auto community = service();
  // The closure is itself a coroutine and reads its captures after waiting. It stays valid because
  // `action` lives in this method's frame until guarded() has finished. If the screen goes away
  // during the publish, only the rebuild and reload are skipped.
  std::function<QCoro::Task<void>()> action = [self, community, input]() -> QCoro::Task<void> {
    co_await community->publish(input);
    if (!self) co_return;
    ++self->_generation;
    self->buildLists();
    co_await self->load();
  };
  co_await guarded(this, action);
}

QCoro::Task<void> CommunityScreen::discardPending() {
  QPointer<CommunityScreen> self(this);
  const bool sure = co_await confirm(this, veko::tr(this, QStringLiteral("放弃发布")),
                                     veko::tr(this, QStringLiteral("已发送的加密聊天消息仍会保留。")));
  // The screen can close while the question is open, so `self` is tested along with the answer
  // before service() is called.
  if (!sure || !self) co_return;
  auto community = service();
  std::function<QCoro::Task<void>()> action = [self, community]() -> QCoro::Task<void> {
    co_await community->discardPending();
    // The reload reads the pending state again, and the banner hides once there is none. The
    // record lists are not rebuilt here, unlike after a successful retry.
    if (self) co_await self->load();
  };
  co_await guarded(this, action);
}

void CommunityScreen::paintEvent(QPaintEvent*) {
  // A page of its own above the shell: it draws the theme's background itself.
  paintDetailsBackground(this);
}

}  // namespace veko

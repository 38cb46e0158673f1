/*
 * Shows a group's members as a searchable, paged list and lets managers act on one member or on a
 * selected batch. load() fills _rows and _index, the list asks row() for widgets, and syncRow()
 * brings later changes of selection or busy state into widgets already made. Row events come back
 * through tapped(), held(), toggle() and openMenu(), which change _selected or start act().
 * Changes sent to the server are followed by a fresh first page instead of patching rows.
 * _generation marks the newest load, so an overtaken reply is dropped, and _busy admits one member
 * action at a time.
 */
#include "app/ui/community/community_members_screen.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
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
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/theme.h"
#include "app/ui/page_parts.h"
#include "app/ui/search_field.h"
#include "app/ui/spoken.h"

namespace veko {

using ui::VekoPalette;

namespace {

// These strings are compared with roles in the server's data, and kAdmin and kMember are also sent
// as the new role by send(). They double as menu action keys, so changing one changes requests as
// well as the menu.
const QString kOwner = QStringLiteral("owner");
const QString kAdmin = QStringLiteral("admin");
const QString kMember = QStringLiteral("member");
const QString kSilence = QStringLiteral("silence");
const QString kUnsilence = QStringLiteral("unsilence");
const QString kRemove = QStringLiteral("remove");

// How long the mouse (or a finger, through the mouse events Qt makes of it) is held for a long press.
constexpr int kHoldMs = 500;

// Reads a field as text whatever its JSON type, so an id compares equal whether it came as 7 or
// "7". A missing key gives an empty string.
QString text(const QJsonObject& row, const char* key) { return row.value(QLatin1String(key)).toVariant().toString(); }

// The few line icons this page needs beyond the kit's, on the kit's 24-unit grid.
enum class MemberIcon { checklist, edit, checkCircle };

QIcon memberIcon(MemberIcon icon, int size, const QColor& colour) {
  const ui::Glyph glyph = icon == MemberIcon::checklist ? ui::Glyph::checklist
                          : icon == MemberIcon::edit    ? ui::Glyph::edit
                                                        : ui::Glyph::checkBadge;
  return ui::glyphIcon(glyph, size, colour, 2.0, ui::GlyphDensity::doubleOnly);
}

// One member: a tap and a hold (or Enter and Space) go to the page, which decides what they do. The
// trailing control is one of a check box (selecting), a mark (selected, no menu) or the menu button.
class MemberRow : public QWidget {
 public:
  enum class Trailing { none, check, mark, menu };

  MemberRow(const QJsonObject& member, const QString& title, const QString& subtitle, std::function<void()> tap,
            std::function<void()> hold, QWidget* parent = nullptr)
      : QWidget(parent), _tap(std::move(tap)), _hold(std::move(hold)) {
    setObjectName(QStringLiteral("community-member"));
    // The kit's row: read as the button it is and ringed while it has the keyboard. Its press (a screen reader's,
    // Space's, Enter's) is the hold that selects: a tap selects only once something is.
    ui::makePressable(this, [this] {
      // The hold is called directly here, without the timer, as a key press has no duration to
      // measure.
      if (_hold) _hold();
    });
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(16, 8, 12, 8);
    line->setSpacing(12);
    line->addWidget(new PersonAvatar(member.toVariantMap(), 20), 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    _title = new QLabel(shownName(title), this);
    _title->setObjectName(QStringLiteral("community-member-title"));
    _title->setTextFormat(Qt::PlainText);
    _title->setProperty("role", "title-medium");
    texts->addWidget(_title);
    _subtitle = new QLabel(subtitle, this);
    _subtitle->setObjectName(QStringLiteral("community-member-subtitle"));
    _subtitle->setTextFormat(Qt::PlainText);
    _subtitle->setProperty("role", "muted");
    texts->addWidget(_subtitle);
    line->addLayout(texts, 1);
    // All three trailing controls are made up front and setState() shows at most one. A new row
    // therefore needs a call of setState() before it is shown.
    check = new QCheckBox(this);
    check->setObjectName(QStringLiteral("community-member-check"));
    check->setAccessibleName(_title->text());
    line->addWidget(check);
    mark = new QLabel(this);
    mark->setObjectName(QStringLiteral("community-member-mark"));
    mark->setFixedSize(24, 24);
    line->addWidget(mark);
    menu =
        communityIconButton(this, QStringLiteral("community-member-menu"), veko::tr(this, QStringLiteral("管理成员")));
    menu->setAccessibleName(menu->toolTip() + QLatin1Char(' ') + isolatedName(title));
    line->addWidget(menu);
    _holdTimer.setSingleShot(true);
    _holdTimer.setInterval(kHoldMs);
    // _held records that this press has been used, so that letting go of the button is not taken
    // for a tap as well.
    QObject::connect(&_holdTimer, &QTimer::timeout, this, [this] {
      _held = true;
      if (_hold) _hold();
    });
  }

  // Brings the row in line with the page's state. It may be called any number of times: it only
  // sets properties on existing widgets and takes the colours of the theme in force at that
  // moment.
  void setState(Trailing trailing, bool selected, bool busy) {
    _selected = selected;
    check->setVisible(trailing == Trailing::check);
    {
      // setChecked() would emit toggled(). With the signals blocked, an update from the page
      // cannot look like a change made by the user.
      const QSignalBlocker quiet(check);
      check->setChecked(selected);
    }
    // The mark needs both the mode and the selection; a row in mark mode that is not selected
    // shows nothing.
    mark->setVisible(trailing == Trailing::mark && selected);
    menu->setVisible(trailing == Trailing::menu);
    menu->setEnabled(!busy);
    const VekoPalette palette = VekoPalette::of(this);
    mark->setPixmap(memberIcon(MemberIcon::checkCircle, 22, palette.accent()).pixmap(22, 22));
    menu->setIcon(ui::glyphIcon(ui::Glyph::moreVert, 22, palette.text()));
    // Joined anew from title, subtitle and selection, so a screen reader hears the selection that
    // sighted users see as a fill.
    QString name = isolatedName(_title->text()) + spokenComma(this) + _subtitle->text();
    if (selected) name += spokenComma(this) + veko::tr(this, QStringLiteral("已选择"));
    setAccessibleName(name);
    update();
  }

  QCheckBox* check;
  QLabel* mark;
  QToolButton* menu;

 protected:
  void paintEvent(QPaintEvent*) override {
    // A row that is neither selected, focused nor under the mouse paints nothing and lets the
    // page's background through.
    if (!_selected && !hasFocus() && !underMouse()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const VekoPalette palette = VekoPalette::of(this);
    if (_selected) {
      p.setBrush(palette.accentContainer());
      p.drawRoundedRect(QRectF(rect()).adjusted(4, 1, -4, -1), 8, 8);
    }
    if (hasFocus() || underMouse()) {
      QColor wash = palette.text();
      // Focus is drawn stronger than hover, 10% against 5%, and wins when both apply. The wash
      // lies over the selection's fill, so a selected row still shows them.
      wash.setAlphaF(hasFocus() ? 0.10 : 0.05);
      p.setBrush(wash);
      p.drawRoundedRect(QRectF(rect()).adjusted(4, 1, -4, -1), 8, 8);
    }
  }
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    // Each press starts clean: without this reset, a hold would suppress the taps that follow it.
    _held = false;
    _holdTimer.start();
    event->accept();
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    // Read before stop(), which would make it false. A timer still running means the press was
    // shorter than kHoldMs: a release after 200 ms is a tap, one after 700 ms does nothing more
    // because the hold has already fired.
    const bool pending = _holdTimer.isActive();
    _holdTimer.stop();
    // Letting go outside the row calls the tap off.
    if (pending && !_held && rect().contains(event->position().toPoint()) && _tap) _tap();
    event->accept();
  }
  void focusInEvent(QFocusEvent* event) override {
    QWidget::focusInEvent(event);
    update();
  }
  void focusOutEvent(QFocusEvent* event) override {
    QWidget::focusOutEvent(event);
    update();
  }
  void enterEvent(QEnterEvent* event) override {
    QWidget::enterEvent(event);
    update();
  }
  void leaveEvent(QEvent* event) override {
    QWidget::leaveEvent(event);
    // Also drops a tap in progress, since the release looks for a running timer.
    _holdTimer.stop();
    update();
  }

 private:
  std::function<void()> _tap, _hold;
  QLabel* _title;
  QLabel* _subtitle;
  QTimer _holdTimer;
  bool _held = false;
  bool _selected = false;
};

}  // namespace

// The choices for a silence: the label is a source text translated when shown, the number is
// seconds (24 hours are 86400). The list is static, so the reference returned stays valid.
const QList<CommunityMembersScreen::Duration>& CommunityMembersScreen::durations() {
  static const QList<Duration> all{{QStringLiteral("10分钟"), 600},
                                   {QStringLiteral("1小时"), 3600},
                                   {QStringLiteral("24小时"), 86400},
                                   {QStringLiteral("7天"), 604800},
                                   {QStringLiteral("30天"), 2592000}};
  return all;
}

CommunityMembersScreen::CommunityMembersScreen(std::shared_ptr<CommunityService> service, QVariantMap rights,
                                               QList<QJsonObject> departments, QWidget* parent)
    : QWidget(parent), _service(std::move(service)), _rights(std::move(rights)), _departments(std::move(departments)) {
  setObjectName(QStringLiteral("community-members-screen"));
  // A department named twice is named by its first entry, as a search of the list would find it.
  for (qsizetype i = 0; i < _departments.size(); ++i) {
    const QJsonValue id = _departments.at(i).value(QLatin1String("id"));
    if (!_departmentAt.contains(id)) _departmentAt.insert(id, i);
  }
  QWidget* bar = nullptr;
  QVBoxLayout* column = communityPageColumn(this, QStringLiteral("成员与群名片"), &bar);
  // Made for managers only. restyle() and showState() therefore test _selectButton and _batchLine
  // before touching them.
  if (manager()) {
    _selectButton = addBarIcon(bar, QStringLiteral("members-select"), veko::tr(this, QStringLiteral("批量选择成员")));
    connect(_selectButton, &QToolButton::clicked, this, [this] { setSelecting(!_selecting); });
  }
  _nicknameButton = addBarIcon(bar, QStringLiteral("members-nickname"), veko::tr(this, QStringLiteral("我的群昵称")));
  connect(_nicknameButton, &QToolButton::clicked, this, [this] { spawn(editNickname()); });

  auto* header = new QWidget(this);
  header->setObjectName(QStringLiteral("members-header"));
  auto* head = new QVBoxLayout(header);
  head->setContentsMargins(16, 4, 16, 8);
  head->setSpacing(8);
  auto* searchRow = new QHBoxLayout();
  _search = new QLineEdit(header);
  _search->setObjectName(QStringLiteral("members-search"));
  _searchClear = addSearchClear(_search, QStringLiteral("members-search-clear"), QIcon(), 18);
  connect(_searchClear, &QAction::triggered, _search, &QLineEdit::clear);
  connect(_search, &QLineEdit::textChanged, _searchClear,
          [this](const QString& text) { _searchClear->setVisible(!text.isEmpty()); });
  // Typing alone sends nothing; Enter or the search button starts the search.
  connect(_search, &QLineEdit::returnPressed, this, [this] { spawn(load()); });
  searchRow->addWidget(_search, 1);
  _searchButton =
      communityIconButton(header, QStringLiteral("members-search-button"), veko::tr(this, QStringLiteral("搜索成员")));
  connect(_searchButton, &QToolButton::clicked, this, [this] { spawn(load()); });
  searchRow->addWidget(_searchButton);
  head->addLayout(searchRow);
  if (manager()) {
    _batchLine = new QWidget(header);
    auto* batch = new QHBoxLayout(_batchLine);
    batch->setContentsMargins(0, 0, 0, 0);
    _hint = new QLabel(_batchLine);
    _hint->setObjectName(QStringLiteral("members-hint"));
    _hint->setProperty("role", "muted");
    _hint->setWordWrap(true);
    batch->addWidget(_hint, 1);
    _assign = new QPushButton(_batchLine);
    _assign->setObjectName(QStringLiteral("members-assign"));
    _assign->setProperty("variant", "outlined");
    connect(_assign, &QPushButton::clicked, this, [this] { spawn(assign()); });
    batch->addWidget(_assign);
    head->addWidget(_batchLine);
  }
  _errorLabel = new ui::InlineError(header);
  _errorLabel->belongsTo(_search);
  _errorLabel->setObjectName(QStringLiteral("members-error"));
  _errorLabel->setTextFormat(Qt::PlainText);
  _errorLabel->setWordWrap(true);
  _errorLabel->setProperty("tone", "error");
  head->addWidget(_errorLabel);
  column->addWidget(header);

  _list = new CommunityPagedList([this](int index) { return row(index); }, this);
  _list->setObjectName(QStringLiteral("community-members"));
  _list->list()->setEstimatedRowHeight(64);
  // A refresh reads the first page again; the footer below passes true and asks for the next one.
  _list->list()->setRefresh([this]() -> QCoro::Task<void> { co_await load(); });
  connect(_list, &CommunityPagedList::footerClicked, this, [this] { spawn(load(true)); });
  column->addWidget(_list, 1);
  setTabOrder(_search, _searchButton);

  // Watches for a change of the session so that rows loaded under one account do not stay up under
  // another.
  if (auto session = _service ? _service->session() : nullptr) {
    connect(session.get(), &Session::changed, this, [this] { sessionChanged(); });
  }
  // After all widgets exist, since both methods reach into the bar, the header and the list.
  // load() comes last because it updates the same widgets.
  restyle();
  showState();
  spawn(load());
}

// Marks any load still waiting as outdated, so it returns without touching the page being taken
// down.
CommunityMembersScreen::~CommunityMembersScreen() { ++_generation; }

void CommunityMembersScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The roles and department names in a row are translated while it is made, so a new language
  // needs new rows. A new palette only needs the state set again, which redraws the icons.
  if (event->type() == QEvent::LanguageChange) {
    showState();
    _list->setRows(int(_rows.size()));
  }
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) {
    restyle();
    syncRows();
  }
}

void CommunityMembersScreen::paintEvent(QPaintEvent*) { paintDetailsBackground(this); }

// Icons are pictures drawn in a fixed colour and do not follow the theme by themselves. The select
// button also changes its shape with _selecting, so setSelecting() calls this too.
void CommunityMembersScreen::restyle() {
  const VekoPalette palette = VekoPalette::of(this);
  if (_selectButton) {
    _selectButton->setIcon(_selecting ? ui::glyphIcon(ui::Glyph::close, 22, palette.text())
                                      : memberIcon(MemberIcon::checklist, 22, palette.text()));
  }
  _nicknameButton->setIcon(memberIcon(MemberIcon::edit, 22, palette.text()));
  _searchButton->setIcon(ui::glyphIcon(ui::Glyph::search, 22, palette.text()));
  _searchClear->setIcon(ui::glyphIcon(ui::Glyph::close, 18, palette.mutedText()));
}

bool CommunityMembersScreen::manager() const {
  const QVariant value = _rights.value(QStringLiteral("canManage"));
  // Only a real boolean counts: a 1 or the text "true" in canManage does not make a manager.
  return value.typeId() == QMetaType::Bool && value.toBool();
}

bool CommunityMembersScreen::owner() const { return _rights.value(QStringLiteral("role")).toString() == kOwner; }

std::optional<QString> CommunityMembersScreen::myId() const {
  auto session = _service ? _service->session() : nullptr;
  return session ? session->userId() : std::nullopt;
}

// Whether the row gets a menu button, which is a wider question than whether the menu has entries.
// The owner and the user's own row never get one. With no known user id the last test holds for
// every member.
bool CommunityMembersScreen::hasMenu(const QJsonObject& member) const {
  return manager() && text(member, "role") != kOwner && text(member, "id") != myId();
}

// The order here is the order shown. An owner looking at an admin gets member, owner, silence,
// unsilence, remove; looking at a plain member, the first entry is admin instead. An admin looking
// at a plain member gets only the last three, and looking at another admin none.
QStringList CommunityMembersScreen::menuFor(const QJsonObject& member) const {
  if (!hasMenu(member)) return {};
  const QString role = text(member, "role");
  QStringList out;
  if (owner()) out << (role == kAdmin ? kMember : kAdmin) << kOwner;
  // An admin silences and removes plain members only; the owner anybody but itself.
  if (owner() || role == kMember) out << kSilence << kUnsilence << kRemove;
  return out;
}

QString CommunityMembersScreen::menuLabel(const QJsonObject& member, const QString& action) const {
  Q_UNUSED(member);
  if (action == kAdmin) return veko::tr(this, QStringLiteral("设为管理员"));
  if (action == kMember) return veko::tr(this, QStringLiteral("取消管理员"));
  if (action == kOwner) return veko::tr(this, QStringLiteral("转让群主"));
  if (action == kSilence) return veko::tr(this, QStringLiteral("设置禁言时长"));
  if (action == kUnsilence) return veko::tr(this, QStringLiteral("解除禁言"));
  // What is left is kRemove. A new action key needs its own line above, or it would be labelled as
  // a removal.
  return veko::tr(this, QStringLiteral("移出成员"));
}

// The nickname in the group comes before the account's name. An empty nickname counts as none,
// which is how clearing it in editNickname() brings the name back.
QString CommunityMembersScreen::title(const QJsonObject& member) const {
  const QString nickname = text(member, "nickname");
  return nickname.isEmpty() ? text(member, "name") : nickname;
}

// Role, then department, then leadership, joined by " · ". A department that is not in the list
// adds nothing; one that is listed but has no readable title appears under the fallback label.
QString CommunityMembersScreen::subtitle(const QJsonObject& member) const {
  const QString role = text(member, "role");
  QString out = role == kOwner   ? veko::tr(this, QStringLiteral("群主"))
                : role == kAdmin ? veko::tr(this, QStringLiteral("管理员"))
                                 : veko::tr(this, QStringLiteral("成员"));
  const QJsonValue department = member.value(QLatin1String("departmentId"));
  if (!department.isNull() && !department.isUndefined()) {
    ++_departmentsLookedAt;
    if (const auto at = _departmentAt.constFind(department); at != _departmentAt.constEnd()) {
      const QJsonValue title =
          _departments.at(*at).value(QLatin1String("content")).toObject().value(QLatin1String("title"));
      out += QStringLiteral(" · ") + (title.isString() && !title.toString().isEmpty()
                                          ? isolatedName(title.toString())
                                          : veko::tr(this, QStringLiteral("加密部门")));
    }
  }
  if (text(member, "departmentRole") == QLatin1String("leader"))
    out += QStringLiteral(" · ") + veko::tr(this, QStringLiteral("负责人"));
  return out;
}

void CommunityMembersScreen::sessionChanged() {
  // The session signals other changes too. They are ignored for as long as the service still
  // counts as current.
  if (!_service || _service->current()) return;
  // The load in flight will now return early and so never reset _loading; that is why it is done
  // by hand below.
  ++_generation;
  _rows.clear();
  _index.clear();
  _selected.clear();
  _loading = false;
  _hasMore = false;
  _nextAfter.reset();
  _error = CommunityService::kSwitchedText;
  _list->setRows(0);
  showState();
}

// Reads a first page for the search text, or the next page after the cursor. Unlike a guard that
// refuses a second call, a newer load replaces the older one, so a new search need not wait for a
// slow reply.
QCoro::Task<void> CommunityMembersScreen::load(bool next) {
  QPointer<CommunityMembersScreen> self(this);
  auto service = _service;
  // With a load at 5 and another started at 6, the reply to 5 finds 6 and leaves without a change,
  // even if it arrives last. _loading stays true until the newest one ends.
  const int generation = ++_generation;
  _loading = true;
  showState();
  // A next page only with a cursor: without one the request would bring the first page again.
  const bool appending = next && _nextAfter.has_value();
  QString suffix = QStringLiteral("/members?search=") + encodeQueryValue(_search->text().trimmed());
  if (appending) suffix += QStringLiteral("&after=") + encodeQueryValue(*_nextAfter);
  try {
    const QJsonObject reply = co_await service->call(suffix);
    if (!self || generation != _generation) co_return;
    QList<QJsonObject> rows;
    // A member naming no one has nothing its controls could act on: with an empty id they would act on the
    // members' own path.
    for (const QJsonValue& value : reply.value(QLatin1String("items")).toArray()) {
      if (value.isObject() && !text(value.toObject(), "id").isEmpty()) rows << value.toObject();
    }
    // Only the new rows are indexed: a long list grows page by page without going over what it holds.
    if (!appending) {
      // Cleared after the reply has come and not before the request, so the old rows stay visible
      // while loading and also remain after a failure.
      _rows.clear();
      _index.clear();
    }
    for (const QJsonObject& row : rows) {
      // The size before the append is the new row's index: with 50 rows held, the first of the
      // next page is entered as 50.
      _index.insert(text(row, "id"), int(_rows.size()));
      _rows << row;
    }
    const CommunityPageCursor<QString> cursor = nextAfterCursor(reply);
    _nextAfter = cursor.next;
    _hasMore = cursor.hasMore;
    _error.clear();
  } catch (...) {
    if (!self || generation != _generation) co_return;
    // The cursor and the rows are left as they were, so pressing the footer again asks for the
    // same page.
    _error = errorText(std::current_exception());
  }
  _loading = false;
  // A page added after the others keeps the rows shown as they are; a first page stands for new rows.
  _list->setRows(int(_rows.size()), !appending);
  showState();
}

// Rewrites the texts and states outside the rows from the fields. It changes no data and can be
// called after any change; the rows have syncRow() for the same purpose.
void CommunityMembersScreen::showState() {
  // The list takes the keyboard for scrolling: a screen reader names it after the page.
  _list->list()->setAccessibleName(veko::tr(this, QStringLiteral("成员与群名片")));
  _search->setPlaceholderText(veko::tr(this, QStringLiteral("搜索群昵称、昵称或数字账号")));
  _search->setAccessibleName(_search->placeholderText());
  _searchClear->setText(veko::tr(this, QStringLiteral("清空搜索")));
  if (_batchLine) {
    _hint->setText(veko::tr(this, QStringLiteral("长按选择成员，每批最多100人")));
    _assign->setText(veko::tr(this, QStringLiteral("分配部门 ({0})"))
                         .replace(QStringLiteral("{0}"), QString::number(_selected.size())));
    _assign->setAccessibleName(_assign->text());
    _assign->setEnabled(!_selected.isEmpty());
  }
  _errorLabel->setError(_error);
  // The error argument stays empty because this page reports its errors under the search field.
  _list->setFooter(QString(), _loading, _hasMore ? veko::tr(this, QStringLiteral("加载更多")) : QString());
  _list->setFooterNote(_hasMore          ? QString()
                       : _rows.isEmpty() ? veko::tr(this, QStringLiteral("没有找到成员"))
                                         : veko::tr(this, QStringLiteral("已经看完了")));
}

// Makes the widget for one member from the data at that index. The handlers keep the id and not
// the index, since a reload may put another member at the same place.
QWidget* CommunityMembersScreen::row(int index) {
  if (index < 0 || index >= _rows.size()) return nullptr;
  const QJsonObject member = _rows.at(index);
  const QString id = text(member, "id");
  QPointer<CommunityMembersScreen> self(this);
  // The row may be remade by what it starts: the page acts once the row's own event has finished.
  const auto later = [self, id](void (CommunityMembersScreen::*what)(const QString&)) {
    return [self, id, what] {
      QTimer::singleShot(0, self, [self, id, what] {
        if (self) (self->*what)(id);
      });
    };
  };
  auto* box = new MemberRow(member, title(member), subtitle(member), later(&CommunityMembersScreen::tapped),
                            later(&CommunityMembersScreen::held));
  connect(box->check, &QCheckBox::clicked, this, [self, id] {
    if (self) self->toggle(id);
  });
  QPointer<QToolButton> menu(box->menu);
  // The member is copied into the handler, so the menu acts on the person the row was made for
  // even if _rows has been replaced since.
  connect(box->menu, &QToolButton::clicked, this, [self, member, menu] {
    if (self && menu) self->openMenu(member, menu);
  });
  // Once more when the row has joined the list: its icons take the colours of the theme it lands in.
  QTimer::singleShot(0, this, [self, id] {
    if (self) self->syncRow(id);
  });
  const bool selected = _selected.contains(id);
  // The order of the tests matters: selection mode beats the menu, and the menu beats the mark. A
  // selected member with a menu therefore keeps the menu button outside selection mode and shows
  // its selection by the fill alone. syncRow() must use the same order.
  box->setState(_selecting        ? MemberRow::Trailing::check
                : hasMenu(member) ? MemberRow::Trailing::menu
                : selected        ? MemberRow::Trailing::mark
                                  : MemberRow::Trailing::none,
                selected, _busy);
  return box;
}

// Updates the widget of one member, if there is one. An id no longer loaded, or a row the list has
// not made, is passed over without error.
void CommunityMembersScreen::syncRow(const QString& memberId) {
  const int index = _index.value(memberId, -1);
  if (index < 0) return;
  // The list names its rows by their index written as text, so row 12 is "12".
  auto* box = dynamic_cast<MemberRow*>(_list->list()->rowWidget(QString::number(index)));
  if (!box) return;
  const QJsonObject& member = _rows.at(index);
  const bool selected = _selected.contains(memberId);
  box->setState(_selecting        ? MemberRow::Trailing::check
                : hasMenu(member) ? MemberRow::Trailing::menu
                : selected        ? MemberRow::Trailing::mark
                                  : MemberRow::Trailing::none,
                selected, _busy);
}

void CommunityMembersScreen::syncRows() {
  // A row out of view takes the state as it is made.
  for (const QString& key : _list->list()->madeKeys()) {
    const int index = key.toInt();
    if (index >= 0 && index < _rows.size()) syncRow(text(_rows.at(index), "id"));
  }
}

void CommunityMembersScreen::tapped(const QString& memberId) {
  // A plain tap does nothing until a selection has been started by a hold or by the bar's button;
  // from then on it adds and removes members.
  if (manager() && (_selecting || !_selected.isEmpty())) toggle(memberId);
}

void CommunityMembersScreen::held(const QString& memberId) {
  if (manager()) toggle(memberId);
}

// Adds or removes one member. The limit applies to adding only, so a full selection can still be
// reduced.
void CommunityMembersScreen::toggle(const QString& memberId) {
  if (_selected.contains(memberId)) {
    _selected.removeOne(memberId);
  } else if (_selected.size() >= kBatchLimit) {
    toast(this, kBatchLimitText);
  } else {
    _selected << memberId;
  }
  // Needed in the refused case too: a check box has already ticked itself on the click, and this
  // sets it back to what _selected says.
  syncRow(memberId);
  showState();
}

void CommunityMembersScreen::setSelecting(bool on) {
  _selecting = on;
  // Leaving selection mode drops the selection; entering it keeps members already picked by a
  // hold.
  if (!on) _selected.clear();
  restyle();
  syncRows();
  showState();
}

void CommunityMembersScreen::openMenu(const QJsonObject& member, QWidget* anchor) {
  if (_busy) return;
  QMenu menu(this);
  menu.setObjectName(QStringLiteral("community-member-actions"));
  // The key travels as the action's data, so the code works with the key while the user sees the
  // translated label.
  for (const QString& action : menuFor(member)) menu.addAction(menuLabel(member, action))->setData(action);
  // An admin looking at another admin may do nothing there: the button stays, its menu is empty.
  if (menu.isEmpty()) return;
  QAction* chosen = menu.exec(anchor->mapToGlobal(QPoint(0, anchor->height())));
  // exec() returns null when the menu is closed without a choice.
  if (chosen) spawn(act(member, chosen->data().toString()));
}

// Shows the durations as buttons and returns the seconds chosen: "1小时" gives 3600. Cancelling and
// closing the dialog both return no value, which act() takes as giving up. The member comes by
// value because a coroutine's reference could dangle across the wait.
QCoro::Task<std::optional<int>> CommunityMembersScreen::askDuration(QJsonObject member) {
  auto* nav = ui::Navigator::of(this);
  if (!nav) co_return std::nullopt;
  auto* content = new QWidget();
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  column->addWidget(ui::DialogCard::message(
      veko::tr(this, QStringLiteral("为 {0} 选择时长。到期后解除本次禁言，仍遵循群内发言设置。"))
          .replace(QStringLiteral("{0}"), isolatedName(title(member)))));
  auto* card = new ui::DialogCard(veko::tr(this, QStringLiteral("禁言时长")), content);
  card->setObjectName(QStringLiteral("members-silence-dialog"));
  card->setMinimumWidth(420);
  // One option a line, the way out last.
  QPointer<ui::DialogCard> shown(card);
  for (const Duration& duration : durations()) {
    auto* option = new QPushButton(
        veko::tr(this, QStringLiteral("禁言 {0}")).replace(QStringLiteral("{0}"), veko::tr(this, duration.label)),
        content);
    option->setObjectName(QStringLiteral("members-silence-option"));
    option->setProperty("variant", "text");
    option->setAccessibleName(option->text());
    const int seconds = duration.seconds;
    // The option closes the card itself with its seconds as the answer. The pointer is checked in
    // case the card has gone already.
    connect(option, &QPushButton::clicked, card, [shown, seconds] {
      if (!shown) return;
      if (auto* nav = ui::Navigator::of(shown)) nav->popRoute(shown, QVariant(seconds));
    });
    column->addWidget(option, 0, Qt::AlignLeft);
  }
  card->addAction(veko::tr(this, QStringLiteral("取消")), QStringLiteral("text"), std::nullopt);
  const std::optional<QVariant> answer = co_await nav->showDialog(card);
  if (!answer || !answer->isValid()) co_return std::nullopt;
  co_return answer->toInt();
}

// Sends the one request that belongs to an action and asks no questions; act() has settled those
// before. Failures are not caught here and pass to the caller.
QCoro::Task<bool> CommunityMembersScreen::send(QJsonObject member, QString action, std::optional<int> seconds) {
  auto service = _service;
  service->guard();
  auto session = service->session();
  const QString path = QStringLiteral("/chats/") + encodePathSegment(service->chatId()) + QStringLiteral("/members/") +
                       encodePathSegment(text(member, "id"));
  if (action == kRemove) {
    co_await session->api(path, QStringLiteral("DELETE"));
  } else if (action == kOwner) {
    // Ownership is set on the group, with the new owner in the body, and not under the member's
    // path like the other actions.
    const QJsonObject body{{"userId", text(member, "id")}};
    co_await session->api(QStringLiteral("/chats/") + encodePathSegment(service->chatId()) + QStringLiteral("/owner"),
                          QStringLiteral("POST"), body);
  } else if (action == kSilence || action == kUnsilence) {
    // The end of the silence by the session's clock, in UTC with milliseconds ("...Z"); empty lifts it.
    const QString until = seconds ? service->now().addSecs(*seconds).toString(Qt::ISODateWithMs) : QString();
    const QJsonObject body{{"until", until}};
    co_await session->api(path + QStringLiteral("/silence"), QStringLiteral("POST"), body);
  } else {
    // The remaining actions are the role keys themselves: kAdmin promotes, kMember takes the role
    // back.
    const QJsonObject body{{"role", action}};
    co_await session->api(path + QStringLiteral("/role"), QStringLiteral("POST"), body);
  }
  co_return true;
}

// Takes a menu choice through its question, its request and the reload. While it runs _busy
// disables the menu buttons and turns further calls away.
QCoro::Task<void> CommunityMembersScreen::act(QJsonObject member, QString action) {
  if (_busy) co_return;
  QPointer<CommunityMembersScreen> self(this);
  auto service = _service;
  _busy = true;
  syncRows();
  // This lambda is a coroutine, and its captures live in the lambda object and not in the
  // coroutine's frame. It is kept in a local variable so that it outlasts the wait on guarded()
  // below.
  std::function<QCoro::Task<void>()> run = [self, service, member, action]() -> QCoro::Task<void> {
    service->guard();
    std::optional<int> seconds;
    if (action == kSilence) {
      seconds = co_await self->askDuration(member);
      // After a dialog the page may be gone as well as the answer missing, so both are checked
      // before going on.
      if (!seconds || !self) co_return;
    } else if (action == kRemove || action == kOwner) {
      const bool removing = action == kRemove;
      const bool sure = co_await confirm(
          self, veko::tr(self, removing ? QStringLiteral("移出成员") : QStringLiteral("转让群主")),
          veko::tr(self, removing ? QStringLiteral("移出后该成员无法接收新的加密消息，已保存的记录仍保留。")
                                  : QStringLiteral("转让后你将成为管理员。")));
      if (!sure || !self) co_return;
    }
    if (!self) co_return;
    co_await self->send(member, action, seconds);
    auto session = service->session();
    if (self) co_await self->load();
    // Asked again because the account can change during the waits above, and what follows
    // refreshes the session.
    service->guard();
    co_await session->refresh();
    if (!self || !service->current()) co_return;
    if (action == kSilence) toast(self, QStringLiteral("已设置成员禁言"));
    if (action == kUnsilence) toast(self, QStringLiteral("已解除成员禁言"));
  };
  co_await guarded(this, run);
  // Reached after a cancelled question as well, since the early returns above only leave run. The
  // menu buttons are enabled again in either case.
  if (!self) co_return;
  _busy = false;
  syncRows();
}

// Puts the selected members into one department, or takes them out of theirs, in a single request.
// The selection is read again after the dialog has been confirmed.
QCoro::Task<void> CommunityMembersScreen::assign() {
  if (_selected.isEmpty()) co_return;
  auto* nav = ui::Navigator::of(this);
  if (!nav) co_return;
  QPointer<CommunityMembersScreen> self(this);
  auto* form = new QWidget();
  auto* column = new QVBoxLayout(form);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  const QString label = veko::tr(this, QStringLiteral("部门"));
  auto* caption = new QLabel(label, form);
  caption->setProperty("role", "label");
  column->addWidget(caption);
  auto* choice = new QComboBox(form);
  choice->setObjectName(QStringLiteral("members-assign-department"));
  choice->setAccessibleName(label);
  caption->setBuddy(choice);
  styleListBox(choice, this);
  QList<DepartmentChoices::Choice> offered;
  offered.reserve(_departments.size());
  for (const QJsonObject& row : _departments) {
    const QJsonValue title = row.value(QLatin1String("content")).toObject().value(QLatin1String("title"));
    offered.append({title.toString(), title.isString() && !title.toString().isEmpty(),
                    row.value(QLatin1String("id")).toVariant()});
  }
  // The first entry means no department and carries an invalid value. Index 0 is read that way
  // both by the leader switch and when the body is built.
  DepartmentChoices::offer(choice, veko::tr(this, QStringLiteral("移出部门")), QVariant(), std::move(offered),
                           veko::tr(this, QStringLiteral("加密部门")));
  column->addWidget(choice);
  auto* leader = new QCheckBox(veko::tr(this, QStringLiteral("设为部门负责人")), form);
  leader->setObjectName(QStringLiteral("members-assign-leader"));
  leader->setAccessibleName(leader->text());
  leader->setEnabled(false);
  column->addWidget(leader);
  auto* note = new QLabel(veko::tr(this, QStringLiteral("仅管理本部门范围的活动与公告")), form);
  note->setProperty("role", "muted");
  note->setWordWrap(true);
  column->addWidget(note);
  // The switch keeps its position when the choice goes back to no department, but counts only with one.
  connect(choice, &QComboBox::currentIndexChanged, leader, [leader](int index) { leader->setEnabled(index > 0); });
  auto* card = new ui::DialogCard(veko::tr(this, QStringLiteral("分配 {0} 位成员"))
                                      .replace(QStringLiteral("{0}"), QString::number(_selected.size())),
                                  form);
  card->setObjectName(QStringLiteral("members-assign-dialog"));
  card->setMinimumWidth(420);
  card->addAction(veko::tr(this, QStringLiteral("取消")), QStringLiteral("text"), QVariant(false));
  card->addAction(veko::tr(this, QStringLiteral("确定")), QStringLiteral("filled"), QVariant(true));
  // The dialog's fields are read after it has been answered, so their survival is checked and not
  // assumed.
  QPointer<QComboBox> chosen(choice);
  QPointer<QCheckBox> head(leader);
  const std::optional<QVariant> answer = co_await nav->showDialog(card);
  if (!answer || !answer->toBool() || !self || !chosen || !head) co_return;
  const bool department = chosen->currentIndex() > 0;
  QJsonArray userIds;
  for (const QString& id : _selected) userIds.append(id);
  // Department "d1" with the switch on gives departmentId "d1" and role "leader". With no
  // department it is null and kMember, whatever the switch says.
  const QJsonObject body{{"userIds", userIds},
                         {"departmentId", department ? QJsonValue::fromVariant(chosen->currentData()) : QJsonValue()},
                         {"role", department && head->isChecked() ? QStringLiteral("leader") : kMember}};
  auto service = _service;
  std::function<QCoro::Task<void>()> run = [self, service, body]() -> QCoro::Task<void> {
    co_await service->call(QStringLiteral("/assignments"), QStringLiteral("POST"), body);
    if (!self) co_return;
    // Cleared only after the request has succeeded: if it fails, the same members are still
    // selected for another try.
    self->_selected.clear();
    self->syncRows();
    self->showState();
    co_await self->load();
  };
  co_await guarded(this, run);
}

// Loads the departments first and opens the page only if that worked, so rows can name departments
// from the start. The chat's map serves twice: for the id the service needs and as the rights the
// page reads.
QCoro::Task<void> openCommunityMembers(QWidget* from, Session* session, QVariantMap chat) {
  QPointer<QWidget> page(from);
  auto* nav = from ? ui::Navigator::of(from) : nullptr;
  if (!nav || !session) co_return;
  // From here the service holds a shared reference, so the raw session pointer is not needed after
  // the first wait.
  auto service =
      std::make_shared<CommunityService>(session->shared_from_this(), chat.value(QStringLiteral("id")).toString());
  QList<QJsonObject> departments;
  bool loaded = false;
  // Capturing by reference works because this coroutine waits for run to end, so both variables
  // outlive it. loaded separates a failed request from a group that has no departments.
  std::function<QCoro::Task<void>()> run = [service, &departments, &loaded]() -> QCoro::Task<void> {
    departments = co_await service->departments();
    loaded = true;
  };
  co_await guarded(from, run);
  if (!loaded || !page) co_return;
  co_await nav->push(new CommunityMembersScreen(service, chat, departments));
}

QCoro::Task<void> CommunityMembersScreen::editNickname() {
  auto* nav = ui::Navigator::of(this);
  if (!nav) co_return;
  QPointer<CommunityMembersScreen> self(this);
  QString current;
  const auto mine = myId();
  // The present nickname is known only if the user's own row is among those loaded; otherwise the
  // field starts empty.
  if (mine && _index.contains(*mine)) current = text(_rows.at(_index.value(*mine)), "nickname");
  auto* form = new QWidget();
  auto* column = new QVBoxLayout(form);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  const QString label = veko::tr(this, QStringLiteral("留空使用原昵称"));
  auto* caption = new QLabel(label, form);
  caption->setProperty("role", "label");
  column->addWidget(caption);
  auto* field = new QLineEdit(current, form);
  field->setObjectName(QStringLiteral("members-nickname-field"));
  field->setMaxLength(kNicknameLimit);
  field->setAccessibleName(label);
  caption->setBuddy(field);
  column->addWidget(field);
  auto* card = new ui::DialogCard(veko::tr(this, QStringLiteral("我的群昵称")), form);
  card->setObjectName(QStringLiteral("members-nickname-dialog"));
  card->setMinimumWidth(420);
  card->addAction(veko::tr(this, QStringLiteral("取消")), QStringLiteral("text"), QVariant(false));
  card->addAction(veko::tr(this, QStringLiteral("保存")), QStringLiteral("filled"), QVariant(true));
  field->setFocus();
  QPointer<QLineEdit> typed(field);
  const std::optional<QVariant> answer = co_await nav->showDialog(card);
  // As typed, blanks and all: an empty one means the account's own name.
  const QString nickname = typed ? typed->text() : QString();
  if (!answer || !answer->toBool() || !self) co_return;
  auto service = _service;
  std::function<QCoro::Task<void>()> run = [self, service, nickname]() -> QCoro::Task<void> {
    const QJsonObject body{{"nickname", nickname}};
    co_await service->call(QStringLiteral("/profile"), QStringLiteral("PATCH"), body);
    // The list is read again, so the title of the user's row follows the new nickname.
    if (self) co_await self->load();
  };
  co_await guarded(this, run);
}

}  // namespace veko

/*
 * A screen for choosing the people a post is hidden from. Candidates come from the chosen people,
 * the session's friend and follow lists and a delayed server search; people() merges and filters
 * them, and rebuild() brings every widget in line with that state. A tick in a row goes through
 * select(), which changes the choice and rebuilds, and the confirm button hands the choice back
 * through the navigator. All of it is tied to the account the screen was opened with: once that no
 * longer matches the session, the choice is cleared and the controls are disabled.
 */
#include "app/ui/feed/audience_chooser.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>
#include <array>
#include <chrono>
#include <utility>

#include "app/core/base/json_id.h"
#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/platform/clock.h"
#include "app/ui/display_elements.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/layout_parts.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"
#include "app/ui/page_parts.h"
#include "app/ui/search_field.h"

namespace veko {

namespace {

// Compared with the screen's height in pixels: at 260 the note and the count row are hidden, at
// 261 they show.
constexpr int kRoomyAbove = 260;

// Going through a variant accepts the number as a JSON number or as a string; absent and null both
// give an empty string, which the row takes as having no account line.
QString accountNumberOf(const QJsonObject& person) {
  const QJsonValue number = person.value(QLatin1String("accountNumber"));
  return number.isUndefined() || number.isNull() ? QString() : number.toVariant().toString();
}

// One candidate: the whole row toggles its box.
class CandidateRow : public QWidget {
 public:
  // The row reads the record only here, so a changed name or number needs a new row; afterwards
  // only the tick and the enabled state are set from outside.
  CandidateRow(const QJsonObject& person, bool ticked, bool enabled, ShellFacts* facts,
               std::function<void(bool)> onToggle, QWidget* parent)
      : QWidget(parent), _onToggle(std::move(onToggle)) {
    setObjectName(QStringLiteral("exclude-") + idOf(person));
    setMinimumHeight(56);
    setCursor(Qt::PointingHandCursor);
    setEnabled(enabled);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 6, 12, 6);
    row->setSpacing(12);
    const QString name = person.value(QLatin1String("name")).toString();
    const QString number = shownName(accountNumberOf(person));
    _box = new QCheckBox(this);
    _box->setObjectName(QStringLiteral("exclude-box"));
    _box->setChecked(ticked);
    _box->setAccessibleName(name);
    if (!number.isEmpty()) _box->setAccessibleDescription(veko::tr(this, QStringLiteral("账号 {0}"), {number}));
    // clicked fires for the user's clicks only, not for setChecked, so setTicked can correct the
    // box during a rebuild without reporting another toggle.
    connect(_box, &QCheckBox::clicked, this, [this](bool checked) { _onToggle(checked); });
    row->addWidget(_box);
    row->addWidget(new PersonAvatar(person.toVariantMap(), 20, facts, this));
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    auto* title = new QLabel(shownName(name), this);
    title->setObjectName(QStringLiteral("exclude-name"));
    title->setTextFormat(Qt::PlainText);
    title->setWordWrap(true);
    ui::capLines(title, 2, 2);
    texts->addWidget(title);
    if (!number.isEmpty()) {
      auto* line = new QLabel(veko::tr(this, QStringLiteral("账号 {0}"), {number}), this);
      line->setTextFormat(Qt::PlainText);
      ui::setScaledStyleSheet(
          line,
          QStringLiteral("font-size:12px;color:%1;").arg(ui::VekoPalette::of(this).mutedText().name(QColor::HexArgb)));
      texts->addWidget(line);
    }
    row->addLayout(texts, 1);
  }

  void setTicked(bool ticked) { _box->setChecked(ticked); }

 protected:
  // Reached for a release beside the box, which handles its own clicks. It reports the opposite
  // state but leaves the box alone; the box changes when the rebuild after the selection calls
  // setTicked.
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton || !isEnabled()) return;
    _onToggle(!_box->isChecked());
  }

 private:
  QCheckBox* _box;
  std::function<void(bool)> _onToggle;
};

}  // namespace

// Remembers the session's account at opening, and current() checks against it from then on. The
// choice starts from the people passed in, so opening the screen again can continue an earlier
// one.
PostAudienceScreen::PostAudienceScreen(Session* session, ShellFacts* facts, QList<QJsonObject> chosen, QWidget* parent)
    : QWidget(parent), _session(session), _facts(facts), _account(session), _selected(std::move(chosen)) {
  setObjectName(QStringLiteral("post-audience-screen"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  QWidget* bar = makeAppBar(this, QStringLiteral("不给谁看"));
  _confirm = new QPushButton(bar);
  _confirm->setObjectName(QStringLiteral("post-audience-confirm"));
  _confirm->setProperty("variant", "text");
  // Returns whole records, not just ids. An empty list is a valid result too and means that nobody
  // is excluded.
  connect(_confirm, &QPushButton::clicked, this, [this] {
    if (!current()) return;
    QVariantList result;
    for (const QJsonObject& person : _selected) result.append(person.toVariantMap());
    if (auto* nav = ui::Navigator::of(this)) nav->popRoute(this, QVariant(result));
  });
  static_cast<QHBoxLayout*>(bar->layout())->addWidget(_confirm);
  outer->addWidget(bar);

  auto* centre = new QHBoxLayout();
  centre->setContentsMargins(0, 0, 0, 0);
  auto* body = new QWidget(this);
  body->setMaximumWidth(680);
  body->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  centre->addStretch(1);
  // The large stretch gives the body nearly all the width until it reaches its maximum of 680;
  // beyond that the two side stretches share the rest. In a window 1000 wide, about 160 stays free
  // on each side.
  centre->addWidget(body, 1000);
  centre->addStretch(1);
  outer->addLayout(centre, 1);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(16, 4, 16, 8);
  column->setSpacing(8);

  _note = new QLabel(body);
  _note->setObjectName(QStringLiteral("post-audience-note"));
  _note->setWordWrap(true);
  column->addWidget(_note);
  _search = makeSearchField(body);
  _search->setObjectName(QStringLiteral("post-audience-search"));
  connect(_search, &QLineEdit::textChanged, this, [this] { searchChanged(); });
  column->addWidget(_search);
  _countRow = new QWidget(body);
  auto* countLine = new QHBoxLayout(_countRow);
  countLine->setContentsMargins(0, 0, 0, 0);
  _count = new QLabel(_countRow);
  _count->setObjectName(QStringLiteral("post-audience-count"));
  countLine->addWidget(_count, 1);
  _clear = new QPushButton(_countRow);
  _clear->setObjectName(QStringLiteral("post-audience-clear"));
  _clear->setProperty("variant", "text");
  connect(_clear, &QPushButton::clicked, this, [this] {
    if (!current()) return;
    _selected.clear();
    rebuild();
  });
  countLine->addWidget(_clear);
  column->addWidget(_countRow);
  _progress = new QProgressBar(body);
  // An empty range makes the bar a busy indicator, as the search has no measurable progress.
  _progress->setRange(0, 0);
  _progress->setTextVisible(false);
  _progress->setFixedHeight(2);
  column->addWidget(_progress);
  _errorLabel = new ui::InlineError(body);
  _errorLabel->belongsTo(_search);
  _errorLabel->setObjectName(QStringLiteral("post-audience-error"));
  _errorLabel->setProperty("tone", "error");
  _errorLabel->setTextFormat(Qt::PlainText);
  _errorLabel->setWordWrap(true);
  column->addWidget(_errorLabel);

  // The list asks for rows by id when it needs them, and makeRow finds the record in _records, so
  // rebuild() has to fill that before it sets the keys.
  _list = new ui::LazyList([this](const QString& id) { return makeRow(id); }, body);
  _list->setObjectName(QStringLiteral("post-audience-list"));
  _list->setEstimatedRowHeight(56);
  _empty = new QLabel(body);
  _empty->setObjectName(QStringLiteral("post-audience-empty"));
  _empty->setAlignment(Qt::AlignCenter);
  _empty->setWordWrap(true);
  column->addWidget(_list, 1);
  column->addWidget(_empty, 1);

  if (session) connect(session, &Session::changed, this, [this] { sessionChanged(); });
  restyle();
  rebuild();
}

// Makes current() false and outdates the running search number, so nothing that still arrives
// during teardown acts on the screen.
PostAudienceScreen::~PostAudienceScreen() {
  _disposed = true;
  ++_counter;
  _debounce.reset();
}

bool PostAudienceScreen::current() const { return !_disposed && _account.matches(_session); }

// People are compared by id alone, since the same person can come with different records from
// different lists.
bool PostAudienceScreen::isChosen(const QString& id) const {
  return std::any_of(_selected.begin(), _selected.end(), [&](const QJsonObject& p) { return idOf(p) == id; });
}

// Chosen people come first, then friends, following, followers and search results. With A and B
// chosen and friends B and C, the list is A, B, C, and B shows the friend list's record. The
// merged order is also the order on screen, so ticking someone moves them up into the chosen
// group.
QList<QJsonObject> PostAudienceScreen::people() const {
  if (!current()) return {};
  QList<QJsonObject> list;
  QHash<QString, qsizetype> at;
  const QString self = _account.userId.value_or(QString());
  auto add = [&](const QJsonObject& person) {
    const QString id = idOf(person);
    // Leaves out records without an id, which could not be keyed, and the account's own user.
    if (id.isEmpty() || id == self) return;
    if (const auto found = at.constFind(id); found != at.constEnd()) {
      list[*found] = person;  // keeps its place, takes the later record
      return;
    }
    at.insert(id, list.size());
    list.append(person);
  };
  for (const QJsonObject& p : _selected) add(p);
  const std::array<const QList<QJsonObject>*, 4> sources{&_session->friends(), &_session->following(),
                                                         &_session->followers(), &_remote};
  for (const QList<QJsonObject>* source : sources)
    for (const QJsonObject& p : *source) add(p);
  // The filter covers the chosen people as well: one that doesn't match is out of view but stays
  // in _selected. Search results are kept whatever their name, because the server may have matched
  // them on something other than these two fields.
  const QString query = _search->text().trimmed().toLower();
  if (query.isEmpty()) return list;
  QSet<QString> found;
  for (const QJsonObject& p : _remote) found.insert(idOf(p));
  QList<QJsonObject> kept;
  for (const QJsonObject& p : list) {
    if (p.value(QLatin1String("name")).toString().toLower().contains(query) || accountNumberOf(p).contains(query) ||
        found.contains(idOf(p)))
      kept.append(p);
  }
  return kept;
}

QStringList PostAudienceScreen::candidateIds() const {
  QStringList ids;
  for (const QJsonObject& p : people()) ids.append(idOf(p));
  return ids;
}

// Both directions end in a rebuild, which sets the boxes from _selected; the list of chosen people
// decides, not the state of a box.
void PostAudienceScreen::select(const QJsonObject& person, bool ticked) {
  if (!current()) return;
  const QString id = idOf(person);
  if (ticked) {
    // Checked before the limit, so ticking a person already chosen does nothing even when the
    // choice is full.
    if (isChosen(id)) return;
    if (_selected.size() >= kMaxChoice) {
      toast(this, QStringLiteral("每条动态最多选择200人"));
      rebuild();  // the box goes back to unticked
      return;
    }
    _selected.append(person);
  } else {
    _selected.removeIf([&](const QJsonObject& p) { return idOf(p) == id; });
  }
  rebuild();
}

// Each edit takes a new number, which outdates searches already under way. If "an" ran as 5 and
// "ann" is 6, a late reply to 5 is dropped in search(). Earlier results and errors go at once, so
// they never stand beside a different query.
void PostAudienceScreen::searchChanged() {
  _debounce.reset();
  const int counter = ++_counter;
  _remote.clear();
  _error.clear();
  const QString query = _search->text().trimmed();
  // Set before the delay starts, so the progress bar and the searching text show from the
  // keystroke on. A query that is too short only filters the lists at hand.
  _searching = current() && query.size() >= kSearchFrom;
  if (_searching && _session) {
    QPointer<PostAudienceScreen> self(this);
    _debounce = _session->clock().singleShot(std::chrono::milliseconds(kSearchDelayMs), [self, counter, query] {
      if (self) spawn(self->search(counter, query));
    });
  }
  rebuild();
}

// The query is taken by value because the coroutine outlives the call that started it. The screen
// can be destroyed while the reply is awaited, so after the wait members are touched only through
// the guarded pointer.
QCoro::Task<void> PostAudienceScreen::search(int counter, QString query) {
  QPointer<PostAudienceScreen> self(this);
  std::optional<QString> failure;
  QList<QJsonObject> found;
  try {
    // Thrown inside the try so that it ends in the same place as a failed request.
    if (!_session || !current()) throw ApiException(Session::kStateChangedText, 0);
    // Through the request entry, as every read of a screen: behind the lock it waits for the unlock.
    auto asking = _session->api(QStringLiteral("/users?search=") + QString::fromLatin1(QUrl::toPercentEncoding(query)));
    const QJsonObject reply = co_await asking;
    found = rows(reply.value(QLatin1String("users")));
  } catch (...) {
    failure = errorText(std::current_exception());
  }
  // The order matters: first that the screen exists, then that the account still matches, then
  // that no newer search has begun. Only the latest search may end the searching state.
  if (!self || !self->current() || self->_counter != counter) co_return;
  if (failure)
    self->_error = *failure;
  else
    self->_remote = found;
  self->_searching = false;
  self->rebuild();
}

// The enabled search field tells that the last rebuild found the account current. Without that
// test, a return to the same account with unchanged lists would leave the controls disabled.
void PostAudienceScreen::sessionChanged() {
  if (_disposed) return;
  // Most changes (a message, a presence line) move none of the lists offered: nothing to list again.
  if (current() && _search->isEnabled() && Session::sameList(_friends, _session->friends()) &&
      Session::sameList(_following, _session->following()) && Session::sameList(_followers, _session->followers()))
    return;
  // The choice was made under another account, so it is dropped along with the results and any
  // search still waiting.
  if (!current()) {
    _debounce.reset();
    ++_counter;
    _selected.clear();
    _remote.clear();
    _searching = false;
    _error = veko::tr(this, QStringLiteral("账号已切换，请返回后重新选择。"));
  }
  rebuild();
}

// Sets the texts and colours that don't depend on the choice or the search; rebuild() sets the
// others.
void PostAudienceScreen::restyle() {
  _note->setText(veko::tr(this, QStringLiteral("仅对本条动态生效；公开和友人动态都会对所选成员隐藏。")));
  ui::setScaledStyleSheet(
      _note,
      QStringLiteral("font-size:13px;color:%1;").arg(ui::VekoPalette::of(this).mutedText().name(QColor::HexArgb)));
  labelSearchField(_search, veko::tr(this, QStringLiteral("搜索已关注用户的昵称或账号")));
  _clear->setText(veko::tr(this, QStringLiteral("清空")));
}

void PostAudienceScreen::rebuild() {
  const bool live = current();
  const int chosen = static_cast<int>(_selected.size());
  // With three people chosen the button reads "确定 (3)", with none just "确定".
  _confirm->setText(
      veko::tr(this, QStringLiteral("确定{0}"), {chosen > 0 ? QStringLiteral(" (%1)").arg(chosen) : QString()}));
  _confirm->setEnabled(live);
  _search->setEnabled(live);
  _count->setText(veko::tr(this, QStringLiteral("已选 {0} 人"), {QString::number(chosen)}));
  _clear->setEnabled(live && chosen > 0);
  _progress->setVisible(_searching);
  _errorLabel->setError(_error);

  // Rows are kept by person: a tick or a search sets the rows standing, so the box that has the
  // keyboard keeps it; a row is made again only when its person's record changes.
  const QList<QJsonObject> list = people();
  // Keeps the lists as last shown, for sessionChanged() to compare with. They are left as they
  // were when the account no longer matches.
  if (_session && live) {
    _friends = _session->friends();
    _following = _session->following();
    _followers = _session->followers();
  }
  QHash<QString, QJsonObject> records;
  QStringList keys;
  keys.reserve(list.size());
  for (const QJsonObject& person : list) {
    const QString id = idOf(person);
    keys.append(id);
    records.insert(id, person);
  }
  // The new records go in before the list is refreshed, because rows made from here on read them
  // through makeRow; the old ones are kept to find which people changed.
  const QHash<QString, QJsonObject> previous = std::exchange(_records, std::move(records));
  // Rows take their language and colours when they are made, so a change of either makes them all
  // again.
  const QVariantList look{VekoStrings::languageOf(this), ui::VekoPalette::of(this).dark()};
  if (look != _look) {
    _look = look;
    _list->refreshAll();
  }
  _list->refreshChanged(previous, _records);
  _list->setKeys(keys);
  // Only a made row has a box to set: one out of view is made ticked or not as it comes in.
  for (const QString& id : _list->madeKeys()) {
    // The cast holds because makeRow, the list's only source of rows, returns nothing but
    // CandidateRow.
    if (auto* row = static_cast<CandidateRow*>(_list->rowWidget(id))) {
      row->setTicked(isChosen(id));
      row->setEnabled(live);
    }
  }
  // The list and the empty text have the same stretch in the column, so whichever is visible fills
  // the same space.
  _list->setVisible(!list.isEmpty());
  _empty->setVisible(list.isEmpty());
  _empty->setText(_searching ? veko::tr(this, QStringLiteral("搜索中…"))
                  : live     ? veko::tr(this, QStringLiteral("暂无匹配成员，可搜索其他用户。"))
                             : veko::tr(this, QStringLiteral("请返回发布页")));
  _empty->setStyleSheet(QStringLiteral("color:%1;").arg(ui::VekoPalette::of(this).mutedText().name(QColor::HexArgb)));
}

QWidget* PostAudienceScreen::makeRow(const QString& id) {
  const QJsonObject person = _records.value(id);
  QPointer<PostAudienceScreen> self(this);
  // Holds a copy of the record, so the toggle stays valid if _records is replaced before the
  // queued call runs. That call ends in a rebuild, which may replace the very row that was
  // clicked.
  auto toggle = [self, person](bool ticked) {
    // Deferred: the click is still being delivered to the row.
    QMetaObject::invokeMethod(
        self,
        [self, person, ticked] {
          if (self) self->select(person, ticked);
        },
        Qt::QueuedConnection);
  };
  return new CandidateRow(person, isChosen(id), current(), _facts, toggle, _list);
}

// Gives a low window's space to the search field and the list. Only the display changes here: the
// choice stays, and the confirm button still shows its count.
void PostAudienceScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const bool roomy = height() > kRoomyAbove;
  _note->setVisible(roomy);
  _countRow->setVisible(roomy);
}

void PostAudienceScreen::paintEvent(QPaintEvent*) { paintDetailsBackground(this); }

}  // namespace veko

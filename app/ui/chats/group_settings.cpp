/*
 * Lets a group's managers edit its name, type and permissions, change its avatar, and appoint or
 * revoke its publisher. The settings sheet keeps its edits in a GroupSettingsValues, which
 * GroupScreen::settings turns into the PATCH body once the sheet's route answers true. The
 * publisher picker pages through the server's member index and answers with the tapped member's
 * map, whose id appointPublisher sends. Each step that resumes after a wait first checks that its
 * widget still exists and, before touching group data, that the account is still the one it began
 * with.
 */
#include "app/ui/chats/group_settings.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "app/core/backend/api.h"
#include "app/core/base/spawn.h"
#include "app/core/services/image_actions.h"
#include "app/core/services/translation.h"
#include "app/core/session/photo_upload.h"
#include "app/core/session/session.h"
#include "app/ui/chats/details_parts.h"
#include "app/ui/chats/group_details.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"

namespace veko {

using ui::VekoPalette;

namespace {
// Strict on purpose of the type: a missing value, the string "true" or the number 1 reads as
// false, so a permission shows as granted just when the chat data holds a real boolean true.
bool isTrue(const QVariant& value) { return value.typeId() == QMetaType::Bool && value.toBool(); }

// The picker's own row after the members, which no member's id reaches.
const QString& moreKey() {
  // Built on the first call and then shared, so rebuild, which lists the row, and row, which
  // creates it, compare the same key.
  static const QString key = ui::LazyList::ownKey(QStringLiteral("more"));
  return key;
}
}  // namespace

// Each pair is the type key sent to the server and the source text handed to tr for the chip. The
// order here is the order of the chips. The list is static, so the reference stays valid after the
// call.
const QList<std::pair<QString, QString>>& groupTypeTemplates() {
  static const QList<std::pair<QString, QString>> templates{
      {QStringLiteral("basic"), QStringLiteral("基础群组")},
      {QStringLiteral("advanced"), QStringLiteral("高级群组")},
      {QStringLiteral("advanced_plus"), QStringLiteral("高级群组＋")},
      {QStringLiteral("company"), QStringLiteral("公司群组")},
      {QStringLiteral("office"), QStringLiteral("办公群组")},
      {QStringLiteral("campus"), QStringLiteral("校园群组")},
      {QStringLiteral("classroom"), QStringLiteral("课堂群组")}};
  return templates;
}

// Reads the chat map into editable values. Without a "permissions" map both switches come out
// false, because the lookups run on an empty map.
GroupSettingsValues GroupSettingsValues::of(const QVariantMap& chat) {
  GroupSettingsValues values;
  values.name = chat.value(QStringLiteral("name")).toString();
  // A chat without a type keeps the struct's own default instead of being overwritten with an
  // empty string.
  if (chat.contains(QStringLiteral("type"))) values.type = chat.value(QStringLiteral("type")).toString();
  const QVariantMap permissions = chat.value(QStringLiteral("permissions")).toMap();
  values.invite = isTrue(permissions.value(QStringLiteral("invite")));
  values.post = isTrue(permissions.value(QStringLiteral("post")));
  return values;
}

// All the fields go out together, changed or not. The name is trimmed here and not while typing,
// so spaces in the field never jump under the cursor.
QJsonObject GroupSettingsValues::body() const {
  return QJsonObject{
      {QStringLiteral("name"), name.trimmed()},
      {QStringLiteral("type"), type},
      {QStringLiteral("permissions"), QJsonObject{{QStringLiteral("invite"), invite}, {QStringLiteral("post"), post}}}};
}

// ---- settings sheet ----

GroupSettingsSheet::GroupSettingsSheet(const GroupSettingsValues& values, QWidget* parent)
    : QWidget(parent), _values(values) {
  // The controls start from the given values, and each one writes its change straight into
  // _values, so the sheet can be read at any moment without asking the widgets.
  setObjectName(QStringLiteral("group-settings-sheet"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 12, 24, 20);
  column->setSpacing(10);
  auto* title = new QLabel(veko::tr(this, QStringLiteral("群设置")), this);
  ui::setScaledStyleSheet(title, QStringLiteral("font-size:20px;font-weight:700;"));
  column->addWidget(title);
  auto* label = new QLabel(veko::tr(this, QStringLiteral("群名称")), this);
  column->addWidget(label);
  _name = new QLineEdit(values.name, this);
  _name->setObjectName(QStringLiteral("group-name-field"));
  _name->setMaxLength(kNameLimit);
  _name->setAccessibleName(label->text());
  column->addWidget(_name);
  auto* counter = new QLabel(this);
  counter->setAlignment(Qt::AlignRight);
  ui::setScaledStyleSheet(counter,
                          QStringLiteral("font-size:12px;color:%1;").arg(css(VekoPalette::of(this).mutedText())));
  // Counts UTF-16 units, as QString::size does, so a character outside the basic plane, such as
  // most emoji, counts as two. It is run once by hand because textChanged is connected only after
  // the field has been filled.
  auto count = [this, counter] { counter->setText(QStringLiteral("%1/%2").arg(_name->text().size()).arg(kNameLimit)); };
  count();
  connect(_name, &QLineEdit::textChanged, this, [this, count](const QString& text) {
    _values.name = text;
    count();
  });
  column->addWidget(counter);
  auto* heading = new QLabel(veko::tr(this, QStringLiteral("群类型模板")), this);
  heading->setStyleSheet(QStringLiteral("font-weight:700;"));
  column->addWidget(heading);
  auto* chips = new QWidget(this);
  auto* chipRows = new QVBoxLayout(chips);
  chipRows->setContentsMargins(0, 0, 0, 0);
  QHBoxLayout* chipRow = nullptr;
  QList<QPushButton*> typeChips;
  int index = 0;
  for (const auto& [key, source] : groupTypeTemplates()) {
    // Three chips to a line: index 0, 3 and 6 open a new row, so the seven templates make rows of
    // 3, 3 and 1.
    if (index++ % 3 == 0) {
      chipRow = new QHBoxLayout();
      chipRows->addLayout(chipRow);
    }
    auto* chip = new QPushButton(veko::tr(this, source), chips);
    chip->setObjectName(QStringLiteral("group-type-") + key);
    chip->setCheckable(true);
    // A type that is not among the templates leaves all chips unchecked, and _values.type keeps it
    // until a chip is clicked.
    chip->setChecked(key == values.type);
    chip->setProperty("variant", "outlined");
    const VekoPalette palette = VekoPalette::of(this);
    QColor fill = palette.accent();
    fill.setAlpha(60);
    chip->setStyleSheet(QStringLiteral("QPushButton:checked{background:%1;border:2px solid %2;}")
                            .arg(css(fill), css(palette.accent())));
    typeChips << chip;
    const QString chosen = key;
    connect(chip, &QPushButton::clicked, this, [this, chosen] { _values.type = chosen; });
    chipRow->addWidget(chip);
  }
  // chipRow is the last row by now. The stretch takes up its free width, so a lone seventh chip
  // stays at its natural size at the start of the line.
  if (chipRow) chipRow->addStretch(1);
  // One type of several: Tab stops at each (an exclusive group would skip all but the chosen one).
  ui::makeChoices(typeChips);
  column->addWidget(chips);
  auto* invite = new QCheckBox(veko::tr(this, QStringLiteral("成员可以邀请好友")), this);
  invite->setObjectName(QStringLiteral("group-invite-switch"));
  invite->setChecked(values.invite);
  connect(invite, &QCheckBox::toggled, this, [this](bool on) { _values.invite = on; });
  column->addWidget(invite);
  auto* post = new QCheckBox(veko::tr(this, QStringLiteral("成员可以发言")), this);
  post->setObjectName(QStringLiteral("group-post-switch"));
  post->setChecked(values.post);
  connect(post, &QCheckBox::toggled, this, [this](bool on) { _values.post = on; });
  column->addWidget(post);
  auto* postNote = new QLabel(veko::tr(this, QStringLiteral("关闭后只有群主和管理员能发消息")), this);
  postNote->setStyleSheet(counter->styleSheet() + QStringLiteral("margin-left:26px;"));
  column->addWidget(postNote);
  auto* save = new QPushButton(veko::tr(this, QStringLiteral("保存设置")), this);
  save->setObjectName(QStringLiteral("group-settings-save"));
  save->setProperty("variant", "filled");
  // The answer is just a mark that the user saved; the values themselves are read from the sheet
  // by GroupScreen::settings. Closing the sheet any other way must not answer true, or the edits
  // would be sent.
  connect(save, &QPushButton::clicked, this, [this] {
    if (auto* nav = ui::Navigator::of(this)) nav->popRoute(this, QVariant(true));
  });
  column->addWidget(save);
}

// ---- the publisher picker ----

PublisherPickerDialog::PublisherPickerDialog(Session* session, QString chatId, QWidget* parent)
    : QWidget(parent), _session(session), _chatId(std::move(chatId)) {
  // Building the dialog sends no request: the first search waits for showEvent, which also notes
  // the backend and account that current() compares with.
  setObjectName(QStringLiteral("publisher-picker"));
  // The rows arrive after the dialog has opened; it keeps one size meanwhile.
  setMinimumHeight(420);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  auto* searchRow = new QHBoxLayout();
  _field = new QLineEdit(this);
  _field->setObjectName(QStringLiteral("publisher-search-field"));
  _field->setPlaceholderText(veko::tr(this, QStringLiteral("搜索群成员昵称或账号")));
  _field->setAccessibleName(_field->placeholderText());
  searchRow->addWidget(_field, 1);
  _searchButton = new QPushButton(veko::tr(this, QStringLiteral("搜索")), this);
  _searchButton->setObjectName(QStringLiteral("publisher-search"));
  searchRow->addWidget(_searchButton);
  column->addLayout(searchRow);
  QPointer<PublisherPickerDialog> self(this);
  auto fresh = [self] {
    if (!self) return;
    spawn(self->search(false));
  };
  connect(_field, &QLineEdit::returnPressed, this, fresh);
  connect(_searchButton, &QPushButton::clicked, this, fresh);
  // Above the list, where they show however far it is scrolled: a "more" that failed at its end is seen.
  auto* busy = new QProgressBar(this);
  busy->setObjectName(QStringLiteral("publisher-loading"));
  busy->setRange(0, 0);
  busy->setFixedHeight(2);
  busy->setTextVisible(false);
  column->addWidget(busy);
  _busy = busy;
  _failure = new QLabel(veko::tr(this, QStringLiteral("搜索失败，请重试")), this);
  _failure->setObjectName(QStringLiteral("publisher-failed"));
  column->addWidget(_failure);
  _list = new ui::LazyList([this](const QString& key) { return row(key); }, this);
  _list->setObjectName(QStringLiteral("publisher-list"));
  _list->setFrameShape(QFrame::NoFrame);
  _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _list->setPadding(4, 0);
  _list->setEstimatedRowHeight(56);
  _list->setRowsWaitForShow(true);
  _list->viewport()->setAutoFillBackground(false);
  _list->setStyleSheet(QStringLiteral("QAbstractScrollArea{background:transparent;}"));
  _records.setList(_list);
  column->addWidget(_list, 1);
  // Focus is asked for from the event loop, once the caller has finished placing the dialog. With
  // _field as the context object, the call is dropped if the field is destroyed first.
  QTimer::singleShot(0, _field, [self] {
    if (self) self->_field->setFocus();
  });
  // Nothing is listed yet; this brings the progress bar, the failure line and the search button in
  // line with the starting state.
  rebuild();
}

// True from the first show for as long as the session has the same backend object and the same
// user. The backend is held weakly, so one that has been destroyed fails the test too.
bool PublisherPickerDialog::current() const {
  auto backend = _backend.lock();
  return _started && backend && backend == _session->backend() && _account == _session->userId();
}

// Only the first show counts: a dialog hidden and shown again keeps its rows and the account it
// began with. _started has to be set before search is called, since search returns at once when
// current() is false.
void PublisherPickerDialog::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (_started) return;
  _started = true;
  _backend = _session->backend();
  _account = _session->userId();
  spawn(search(false));
}

// With more false it starts a new search; with more true it adds the next page. A call made while
// a request is running is dropped, not queued, so replies cannot arrive out of order.
QCoro::Task<void> PublisherPickerDialog::search(bool more) {
  if (!current() || _loading) co_return;
  // Members held back from an oversized reply come first, with no request. If a reply brings
  // kPageSize + 20 new members, the first kPageSize are shown and this branch adds the other 20;
  // only the page after that uses the cursor.
  if (more && !_rest.isEmpty()) {
    take(std::exchange(_rest, {}));
    rebuild();
    co_return;
  }
  // The query is fixed here, so loading more continues the search its cursor belongs to even when
  // the field has been edited since.
  if (!more) {
    _query = _field->text().trimmed();
    _after.clear();
  }
  _loading = true;
  _failed = false;
  rebuild();
  QPointer<PublisherPickerDialog> self(this);
  const QString path = QStringLiteral("/chats/") + encodePathSegment(_chatId) +
                       QStringLiteral("/community/members?search=") + encodeQueryValue(_query) +
                       QStringLiteral("&after=") + encodeQueryValue(_after) + QStringLiteral("&limit=") +
                       QString::number(kPageSize);
  try {
    const QJsonObject reply = co_await _session->api(path);
    // The dialog may have been closed or the account switched during the wait. The pointer is
    // tested first because current() is itself a member call.
    if (!self || !self->current()) co_return;
    // A page is no larger than asked, whatever the server sends: each row is a widget.
    QList<QVariantMap> found;
    // An entry that is not an object becomes an empty map, which has no id, so take leaves it out.
    for (const QJsonValue& row : reply.value(QLatin1String("items")).toArray())
      found.append(row.toObject().toVariantMap());
    // The old rows are cleared only now that a reply is here, so a failed search leaves them on
    // screen.
    if (!more) {
      _items.clear();
      _listed.clear();
    }
    take(std::move(found));
    // Anything but a JSON true, a missing field included, ends the paging.
    _hasMore = reply.value(QLatin1String("hasMore")) == QJsonValue(true);
    const QJsonValue next = reply.value(QLatin1String("nextAfter"));
    // The cursor may be a string or a number: 42 is kept as "42", while null or a missing field
    // becomes an empty string.
    _after = next.isNull() || next.isUndefined() ? QString() : next.toVariant().toString();
    _loading = false;
    rebuild();
  } catch (...) {
    if (!self || !self->current()) co_return;
    _loading = false;
    // Stays set until the next request begins, which hides the failure line again.
    _failed = true;
    rebuild();
  }
}

// Adds up to kPageSize new members to _items and keeps what follows in _rest. Entries without an
// id or already listed are skipped and do not use up the page. With a page of 2 and the ids a,
// empty, a, b, c, the rows are a and b, and c waits in _rest.
void PublisherPickerDialog::take(QList<QVariantMap> found) {
  qsizetype taken = 0;
  qsizetype next = 0;
  for (; next < found.size() && taken < kPageSize; ++next) {
    const QString id = found.at(next).value(QStringLiteral("id")).toString();
    if (id.isEmpty() || _listed.contains(id)) continue;
    _listed.insert(id);
    _items.append(found.at(next));
    ++taken;
  }
  // When the loop ran to the end, next equals the size and the slice is empty, which also clears
  // any older remainder.
  _rest = found.sliced(next);
}

void PublisherPickerDialog::rebuild() {
  // A row is kept while its member is unchanged; a search disables the rows made and the more button in
  // place (a row made meanwhile comes disabled) and gives the keyboard back to the one that had it when the
  // answer is in.
  _held.setEnabled(_searchButton, !_loading);
  QStringList keys;
  keys.reserve(_items.size() + 1);
  QHash<QString, QVariantMap> records;
  records.reserve(_items.size());
  _busy->setVisible(_loading);
  _failure->setVisible(_failed);
  // take lets each id in once, so every key here is distinct and stands for one record. keys
  // carries the order, records the content.
  for (const QVariantMap& item : std::as_const(_items)) {
    const QString key = ui::LazyList::itemKey(item.value(QStringLiteral("id")).toString());
    keys.append(key);
    records.insert(key, item);
  }
  if (hasMore()) keys.append(moreKey());
  _records.show(keys, std::move(records));
  _records.forEachMade([this](const QString&, QWidget* row) { _held.setEnabled(row, !_loading); });
  // The "more" button has no record, so forEachMade does not cover it. The pointer is null while
  // that row is not made.
  if (QWidget* more = _list->rowWidget(moreKey())) _held.setEnabled(more, !_loading);
}

// The list calls this when it needs the widget for a key: either the "more" button or a member's
// row.
QWidget* PublisherPickerDialog::row(const QString& key) {
  QPointer<PublisherPickerDialog> self(this);
  if (key == moreKey()) {
    auto* more = new QPushButton(veko::tr(this, QStringLiteral("加载更多")));
    more->setObjectName(QStringLiteral("publisher-more"));
    more->setProperty("variant", "text");
    more->setEnabled(!_loading);
    connect(more, &QPushButton::clicked, this, [self] {
      if (!self) return;
      spawn(self->search(true));
    });
    return more;
  }
  const QVariantMap item = _records.record(key);
  const QString id = item.value(QStringLiteral("id")).toString();
  const QString account = item.value(QStringLiteral("accountNumber")).toString();
  // A member without an account number gets an empty second line, not a lone "@".
  auto* made = new OptionRow(
      QStringLiteral("publisher-row-") + id, shownName(item.value(QStringLiteral("name")).toString()),
      account.isEmpty() ? QString() : QStringLiteral("@") + shownName(account), false,
      [self, key] {
        // The handler holds the key and not the item, so a tap looks the member up afresh. Taps
        // during a search, after an account switch or on a member no longer listed do nothing.
        if (!self || self->_loading || !self->current() || !self->_records.contains(key)) return;
        // The member as listed now.
        if (auto* nav = ui::Navigator::of(self)) nav->popRoute(self, QVariant(self->_records.record(key)));
      },
      nullptr);
  made->setEnabled(!_loading);
  return _records.made(key, made);
}

QCoro::Task<std::optional<QVariantMap>> PublisherPickerDialog::pick(QWidget* context, Session* session,
                                                                    QString chatId) {
  // Gives no member when there is no navigator, when the dialog is dismissed, or when the answer
  // is not a map. After the wait neither context nor session is used, so either may be gone by
  // then.
  auto* nav = ui::Navigator::of(context);
  if (!nav) co_return std::nullopt;
  auto* picker = new PublisherPickerDialog(session, chatId);
  auto* card = new ui::DialogCard(veko::tr(context, QStringLiteral("指定动态负责人")), picker);
  card->setObjectName(QStringLiteral("publisher-dialog"));
  const std::optional<QVariant> answer = co_await nav->showDialog(card);
  if (!answer || answer->typeId() != QMetaType::QVariantMap) co_return std::nullopt;
  co_return answer->toMap();
}

// ---- GroupScreen's actions on the group itself ----

QCoro::Task<void> GroupScreen::settings() {
  auto* nav = ui::Navigator::of(this);
  if (!nav || !current()) co_return;
  QPointer<GroupScreen> self(this);
  auto* sheet = new GroupSettingsSheet(GroupSettingsValues::of(_chat));
  QPointer<GroupSettingsSheet> editing(sheet);
  // Shared between the button's handler and this coroutine, because the sheet may already be
  // destroyed when the wait ends. Qt emits pressed before clicked, and clicked is what closes the
  // sheet, so the copy is made in time.
  auto values = std::make_shared<GroupSettingsValues>(sheet->values());
  // The sheet is read at the tap of "保存设置", before its route goes away.
  auto* saveButton = sheet->findChild<QPushButton*>(QStringLiteral("group-settings-save"));
  connect(saveButton, &QPushButton::pressed, sheet, [values, editing] {
    if (editing) *values = editing->values();
  });
  const std::optional<QVariant> answer = co_await nav->showSheet(sheet);
  // Saved after an account switch, the settings would go out as the account signed in now.
  if (!answer || !answer->toBool() || !self || !current()) co_return;
  // If the sheet is still alive its current values win; otherwise the copy taken at the press is
  // used.
  if (editing) *values = editing->values();
  Session* session = _session;
  const QString path = QStringLiteral("/chats/") + encodePathSegment(_chatId);
  const QJsonObject body = values->body();
  // The group it answers with is the newest only while no reload was asked after it.
  const AnswerGate::Ticket asked = _loads.ask();
  // If the PATCH throws, the steps after it are skipped, so the toast appears only for settings
  // that were accepted. The session is refreshed even when the screen has closed meanwhile.
  auto run = [self, session, path, body, asked]() -> QCoro::Task<void> {
    auto asking1 = session->api(path, QStringLiteral("PATCH"), body);
    const QJsonObject reply = co_await asking1;
    if (self && self->current() && asked.lands()) self->applyReply(reply);
    co_await session->refresh();
    if (self) toast(self, QStringLiteral("群设置已更新"));
  };
  // run stays a named local until the wait is over: a coroutine lambda reads its captures from the
  // closure object, not from its own frame, so a temporary closure could be gone when it resumes.
  auto guarding = guarded(this, run);
  co_await guarding;
}

QCoro::Task<void> GroupScreen::changeAvatar() {
  if (!current() || !canManage() || _session->demo() || _changingAvatar) co_return;
  QPointer<GroupScreen> self(this);
  Session* session = _session;
  const Capture captured = capture();
  // Set before the photo picker opens, so a second tap is refused during the choice as well as
  // during the upload.
  _changingAvatar = true;
  // Copied out of the screen now, so run does not reach into _links later.
  auto picker = _links.pickPhoto;
  const QString path = QStringLiteral("/chats/") + encodePathSegment(_chatId) + QStringLiteral("/avatar");
  auto run = [self, session, captured, picker, path]() -> QCoro::Task<void> {
    std::optional<QString> imageId;
    if (picker) {
      imageId = co_await picker(session);
    } else {
      imageId = co_await pickPhoto(*session);
    }
    // No image means the choice was cancelled. The capture taken before the picker opened is
    // checked again, so a photo is not sent for a screen that has moved on.
    if (!imageId || !self || !self->same(captured)) co_return;
    const QJsonObject request = QJsonObject{{QStringLiteral("avatarImageId"), *imageId}};
    auto asking2 = session->api(path, QStringLiteral("PATCH"), request);
    co_await asking2;
    // The avatar is already changed on the server at this point, so what matters is that the same
    // user is still signed in to reload the group and then the chat list.
    if (!self || session->userId() != captured.user) co_return;
    co_await self->load();
    co_await session->refreshChats();
  };
  auto guarding = guarded(this, run);
  co_await guarding;
  // Also reached when run returned early, for example after a cancelled choice, so the avatar can
  // be changed again.
  if (self) _changingAvatar = false;
}

QCoro::Task<void> GroupScreen::appointPublisher() {
  if (!current() || !isOwner() || !publisher() || _session->demo() || _changingPublisher) co_return;
  QPointer<GroupScreen> self(this);
  Session* session = _session;
  const Capture captured = capture();
  const std::optional<QVariantMap> member = co_await PublisherPickerDialog::pick(this, session, _chatId);
  if (!member || !self || !same(captured)) co_return;
  // Set only once a member has been chosen, so leaving the picker without an answer has no flag to
  // reset.
  _changingPublisher = true;
  const QString path = QStringLiteral("/chats/") + encodePathSegment(_chatId) + QStringLiteral("/publisher");
  const QString userId = member->value(QStringLiteral("id")).toString();
  auto run = [self, session, captured, path, userId]() -> QCoro::Task<void> {
    const QJsonObject request = QJsonObject{{QStringLiteral("userId"), userId}};
    auto asking3 = session->api(path, QStringLiteral("PATCH"), request);
    co_await asking3;
    // The new publisher is not written into the screen by hand; reloading the group brings it in.
    if (self && session->userId() == captured.user) co_await self->load();
  };
  auto guarding = guarded(this, run);
  co_await guarding;
  if (self) _changingPublisher = false;
}

QCoro::Task<void> GroupScreen::revokePublisher() {
  if (!current() || !isOwner() || !publisher() || _session->demo() || _changingPublisher) co_return;
  QPointer<GroupScreen> self(this);
  Session* session = _session;
  const Capture captured = capture();
  _changingPublisher = true;
  const QString path = QStringLiteral("/chats/") + encodePathSegment(_chatId) + QStringLiteral("/publisher");
  auto run = [self, session, captured, path]() -> QCoro::Task<void> {
    // The same endpoint as appointing, but with userId as an explicit null. QJsonObject keeps the
    // key, so the body is {"userId":null} and not an empty object.
    const QJsonObject request = QJsonObject{{QStringLiteral("userId"), QJsonValue::Null}};
    auto asking4 = session->api(path, QStringLiteral("PATCH"), request);
    co_await asking4;
    // As after appointing, the screen takes its new state from a reload, here only while same()
    // still accepts the capture made before the request.
    if (self && self->same(captured)) co_await self->load();
  };
  auto guarding = guarded(this, run);
  co_await guarding;
  if (self) _changingPublisher = false;
}

}  // namespace veko

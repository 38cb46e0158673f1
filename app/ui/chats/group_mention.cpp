#include "app/ui/chats/group_mention.h"

#include <QApplication>
#include <QJsonArray>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "app/core/base/spawn.h"
#include "app/core/community/community_service.h"
#include "app/core/services/translation.h"
#include "app/ui/chat_links.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"

namespace veko {

using ui::VekoPalette;

namespace {

QString textOf(const QJsonValue& value) {
  return value.isString() ? value.toString()
                          : (value.isUndefined() || value.isNull() ? QString() : value.toVariant().toString());
}

QString idOf(const QJsonObject& member) { return textOf(member.value(QLatin1String("id"))); }

// The row of "更多成员", after the last member; the picker's own, so no member's id takes its place.
const QString& moreKey() {
  static const QString key = ui::LazyList::ownKey(QStringLiteral("more"));
  return key;
}

// One member: nickname (else name) over the account number; a click, Enter or Space picks it.
class MemberRow : public QWidget {
 public:
  MemberRow(const QJsonObject& member, std::function<void()> onPick, QWidget* parent)
      : QWidget(parent), _onPick(std::move(onPick)) {
    setCursor(Qt::PointingHandCursor);
    // The kit's row: a stop read as the button it is, pressed by a screen reader too, ringed with the keyboard.
    ui::makePressable(this, [this] { pick(); });
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(2);
    const QString nickname = textOf(member.value(QLatin1String("nickname")));
    // Nicknames and account numbers are the members' own text: never read as markup.
    auto* title = new QLabel(this);
    title->setTextFormat(Qt::PlainText);
    title->setText(shownName(nickname.isEmpty() ? textOf(member.value(QLatin1String("name"))) : nickname));
    title->setObjectName(QStringLiteral("member-title"));
    ui::setScaledStyleSheet(title, QStringLiteral("font-size:15px;"));
    column->addWidget(title);
    auto* subtitle = new QLabel(this);
    subtitle->setTextFormat(Qt::PlainText);
    subtitle->setText(shownName(textOf(member.value(QLatin1String("accountNumber")))));
    subtitle->setObjectName(QStringLiteral("member-subtitle"));
    subtitle->setProperty("role", "muted");
    column->addWidget(subtitle);
    setAccessibleName(title->text());
  }

  void pick() {
    if (_onPick) _onPick();
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) pick();
  }
  void paintEvent(QPaintEvent*) override {
    if (!hasFocus()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(VekoPalette::of(this).accentContainer());
    p.drawRoundedRect(QRectF(rect()), 10, 10);
  }
  void focusInEvent(QFocusEvent* event) override {
    QWidget::focusInEvent(event);
    update();
  }
  void focusOutEvent(QFocusEvent* event) override {
    QWidget::focusOutEvent(event);
    update();
  }

 private:
  std::function<void()> _onPick;
};

}  // namespace

QCoro::Task<std::optional<QVariantMap>> pickGroupMention(QWidget* context, std::shared_ptr<CommunityService> community,
                                                         QList<QJsonObject> members) {
  auto* nav = ui::Navigator::of(context);
  if (!nav) co_return std::nullopt;
  auto* picker = new GroupMentionPicker(std::move(community), std::move(members));
  auto shown = nav->showDialog(picker);
  const std::optional<QVariant> result = co_await shown;
  if (!result || result->typeId() != QMetaType::QVariantMap) co_return std::nullopt;
  co_return result->toMap();
}

QString GroupMentionPicker::query(const QString& search, std::optional<QString> after) {
  auto parameter = [](const QString& name, const QString& value) {
    return value.isEmpty() ? formComponent(name) : formComponent(name) + QLatin1Char('=') + formComponent(value);
  };
  QStringList parts{parameter(QStringLiteral("search"), search)};
  if (after) parts.append(parameter(QStringLiteral("after"), *after));
  parts.append(parameter(QStringLiteral("limit"), QString::number(kPageSize)));
  return parts.join(QLatin1Char('&'));
}

// Built before it is shown, the picker speaks the process's language (no scope above it yet).
GroupMentionPicker::GroupMentionPicker(std::shared_ptr<CommunityService> community, QList<QJsonObject> members,
                                       QWidget* parent)
    : ui::DialogCard(veko::tr(nullptr, QStringLiteral("@ 群成员")), nullptr, parent),
      _community(std::move(community)),
      _members(std::move(members)) {
  setObjectName(QStringLiteral("group-mention-picker"));
  QWidget* body = content();
  body->setFixedSize(kContentSize, kContentSize);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  _field = new QLineEdit(body);
  _field->setObjectName(QStringLiteral("mention-search-field"));
  _field->setPlaceholderText(veko::tr(nullptr, QStringLiteral("搜索昵称或账号")));
  _field->setAccessibleName(_field->placeholderText());
  _field->setMinimumHeight(40);
  column->addWidget(_field);
  _progress = new QProgressBar(body);
  _progress->setObjectName(QStringLiteral("mention-progress"));
  _progress->setRange(0, 0);
  _progress->setTextVisible(false);
  _progress->setFixedHeight(3);
  column->addWidget(_progress);
  _errorLabel = new ui::InlineError(body);
  _errorLabel->belongsTo(_field);
  _errorLabel->setTextFormat(Qt::PlainText);  // the server's words, as sent
  _errorLabel->setObjectName(QStringLiteral("mention-error"));
  _errorLabel->setWordWrap(true);
  _errorLabel->setProperty("tone", "error");
  column->addWidget(_errorLabel);
  _list = new ui::LazyList([this](const QString& key) { return row(key); }, body);
  _list->setObjectName(QStringLiteral("mention-list"));
  _list->setFrameShape(QFrame::NoFrame);
  _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _list->setEstimatedRowHeight(56);
  _list->setRowsWaitForShow(true);
  _list->viewport()->setAutoFillBackground(false);
  _list->setStyleSheet(QStringLiteral("QAbstractScrollArea{background:transparent;}"));
  _records.setList(_list);
  column->addWidget(_list, 1);
  addAction(veko::tr(nullptr, QStringLiteral("取消")), QStringLiteral("text"), std::nullopt)
      ->setObjectName(QStringLiteral("mention-cancel"));

  // Every keystroke asks at once; the generation keeps only the newest answer.
  connect(_field, &QLineEdit::textChanged, this, [this](const QString& text) {
    _search = text;
    spawn(load());
  });
  _field->installEventFilter(this);
  // The chat's members until the index answers.
  show(_members, false, _members.size());
  redraw();
  QMetaObject::invokeMethod(_field, qOverload<>(&QWidget::setFocus), Qt::QueuedConnection);
  spawn(load());
}

QList<QWidget*> GroupMentionPicker::memberRows() const {
  QList<std::pair<int, QWidget*>> made;
  for (const QString& key : _list->madeKeys())
    if (!ui::LazyList::isOwnKey(key)) made.append({_list->indexOf(key), _list->rowWidget(key)});
  std::sort(made.begin(), made.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  QList<QWidget*> rows;
  rows.reserve(made.size());
  for (const auto& [index, widget] : made) rows.append(widget);
  return rows;
}

QPushButton* GroupMentionPicker::moreButton() const { return qobject_cast<QPushButton*>(_list->rowWidget(moreKey())); }

// The keyboard walks the search field and the member rows: Down and Up move, Enter picks, Escape cancels.
// The next member is the next key of the list, made when it is not (the list scrolled away from it).
bool GroupMentionPicker::moveFocus(QWidget* from, int key) {
  const QStringList& keys = _list->keys();
  const int at = from == _field ? -1 : _list->indexOf(from->property("mention-key").toString());
  const int to = key == Qt::Key_Down ? at + 1 : at - 1;
  if (to == -1 && at == 0) {
    _field->setFocus(Qt::BacktabFocusReason);
    return true;
  }
  if (to < 0 || to >= keys.size() || ui::LazyList::isOwnKey(keys.at(to))) return true;
  const QString& next = keys.at(to);
  if (!_list->rowWidget(next)) _list->scrollToKey(next);
  if (QWidget* row = _list->rowWidget(next))
    row->setFocus(key == Qt::Key_Down ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return true;
}

bool GroupMentionPicker::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    auto* widget = qobject_cast<QWidget*>(watched);
    if (key->key() == Qt::Key_Escape) {
      if (auto* nav = ui::Navigator::of(this)) nav->popRoute(this, std::nullopt);
      return true;
    }
    if (key->key() == Qt::Key_Down || key->key() == Qt::Key_Up) return moveFocus(widget, key->key());
    const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || key->key() == Qt::Key_Space;
    if (enter && widget != _field) {
      static_cast<MemberRow*>(widget)->pick();
      return true;
    }
  }
  return ui::DialogCard::eventFilter(watched, event);
}

QSize GroupMentionPicker::sizeHint() const {
  const int width = kContentSize + 48;
  return {width, heightForWidth(width)};
}

// The content keeps its square whatever the wrapped error line would like: padding, title, gaps and
// the action row around it.
int GroupMentionPicker::heightForWidth(int) const {
  // Title and button as the theme draws them: its sheet sets their fonts and the button's height.
  titleLabel()->ensurePolished();
  int actions = 0;
  if (auto* cancel = findChild<QPushButton*>(QStringLiteral("mention-cancel"))) {
    cancel->ensurePolished();
    actions = cancel->sizeHint().height();
  }
  return kContentSize + 2 * 24 + titleLabel()->sizeHint().height() + 2 * 16 + actions;
}

void GroupMentionPicker::show(QList<QJsonObject> found, bool append, qsizetype page) {
  if (!append) {
    _items.clear();
    _listed.clear();
  }
  qsizetype taken = 0;
  qsizetype next = 0;
  for (; next < found.size() && taken < page; ++next) {
    const QString id = idOf(found.at(next));
    if (id.isEmpty() || _listed.contains(id)) continue;
    _listed.insert(id);
    _items.append(found.at(next));
    ++taken;
  }
  _rest = found.sliced(next);
}

QCoro::Task<void> GroupMentionPicker::load(bool append) {
  if (append && !_rest.isEmpty()) {
    // The rest of a page cut to size: no request, and a request on its way is no longer the newest.
    ++_generation;
    _loading = false;
    show(std::exchange(_rest, {}), true);
    redraw();
    co_return;
  }
  if (!_community) {
    // The members the chat holds, searched here: no request, so no error line a new user meets first.
    const QString search = _search.trimmed();
    QList<QJsonObject> found;
    for (const QJsonObject& member : _members) {
      const QString name = textOf(member.value(QLatin1String("nickname"))) + u'\n' +
                           textOf(member.value(QLatin1String("name"))) + u'\n' +
                           textOf(member.value(QLatin1String("accountNumber")));
      if (search.isEmpty() || name.contains(search, Qt::CaseInsensitive)) found.append(member);
    }
    // A page of rows, as the member index would give: typing narrows it to the member sought.
    show(std::move(found), false);
    _hasMore = false;
    redraw();
    co_return;
  }
  const int generation = ++_generation;
  _loading = true;
  _error.clear();
  redraw();
  QPointer<GroupMentionPicker> self(this);
  const QString suffix =
      QStringLiteral("/members?") + query(_search, append ? std::optional<QString>(_nextAfter) : std::nullopt);
  auto community = _community;
  QJsonObject reply;
  std::exception_ptr failure;
  try {
    auto asking = community->call(suffix);
    reply = co_await asking;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || _generation != generation) co_return;
  _loading = false;
  if (failure) {
    // The rows already shown stay; the next keystroke or "更多成员" tries again.
    _error = errorText(failure);
    redraw();
    co_return;
  }
  // A page is no larger than asked, whatever the server sends: each row is a widget.
  QList<QJsonObject> page;
  for (const QJsonValue& v : reply.value(QLatin1String("items")).toArray())
    if (v.isObject()) page.append(v.toObject());
  show(std::move(page), append);
  _hasMore = reply.value(QLatin1String("hasMore")) == QJsonValue(true);
  const QJsonValue next = reply.value(QLatin1String("nextAfter"));
  _nextAfter = next.isString() ? next.toString() : QString();
  redraw();
}

void GroupMentionPicker::redraw() {
  // A member still listed keeps its row, and the keyboard stays on it; a row that held the keyboard and
  // is no longer listed hands it to the row in its place (the list's rule), and to the field when no
  // member is left.
  QWidget* focused = QApplication::focusWidget();
  const bool onRow = focused && _list->isAncestorOf(focused);
  _progress->setVisible(_loading);
  _errorLabel->setError(_error);
  QStringList keys;
  keys.reserve(_items.size() + 1);
  QHash<QString, QJsonObject> records;
  records.reserve(_items.size());
  for (const QJsonObject& member : std::as_const(_items)) {
    const QString key = ui::LazyList::itemKey(idOf(member));
    keys.append(key);
    records.insert(key, member);
  }
  if (hasMore()) keys.append(moreKey());
  _records.show(keys, std::move(records));
  // Disabled while a page loads; a keyboard on it stays with the picker and comes back once it is done.
  if (QPushButton* more = moreButton()) _held.setEnabled(more, !_loading);
  if (onRow && _items.isEmpty()) _field->setFocus(Qt::OtherFocusReason);
}

QWidget* GroupMentionPicker::row(const QString& key) {
  QPointer<GroupMentionPicker> self(this);
  if (key == moreKey()) {
    auto* button = new QPushButton(veko::tr(nullptr, QStringLiteral("更多成员")));
    button->setObjectName(QStringLiteral("mention-more"));
    button->setProperty("variant", "text");
    button->setEnabled(!_loading);
    connect(button, &QPushButton::clicked, this, [self] {
      if (!self) return;
      spawn(self->load(/*append=*/true));
    });
    return button;
  }
  const QJsonObject member = _records.record(key);
  auto* made = new MemberRow(
      member,
      [self, key] {
        // The member as listed now; a row tapped as it goes picks nothing.
        if (!self || !self->_records.contains(key)) return;
        if (auto* nav = ui::Navigator::of(self))
          nav->popRoute(self, QVariant(self->_records.record(key).toVariantMap()));
      },
      nullptr);
  made->setObjectName(QStringLiteral("mention-member-") + idOf(member));
  made->setProperty("mention-key", key);
  made->installEventFilter(this);
  return _records.made(key, made);
}

}  // namespace veko

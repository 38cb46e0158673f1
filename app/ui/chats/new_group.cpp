#include "app/ui/chats/new_group.h"

#include <QCheckBox>
#include <QComboBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/backend/api.h"
#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/chats/friend_choices.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/theme.h"
#include "app/ui/shell_context.h"

namespace veko {

using ui::VekoPalette;

namespace {
const QString kChatMissingText = QStringLiteral("会话已创建，但暂时无法打开，请刷新后重试");
}  // namespace

const QList<std::pair<QString, QString>>& CreateGroupDialog::types() {
  static const QList<std::pair<QString, QString>> list{
      {QStringLiteral("basic"), QStringLiteral("基础群组")},
      {QStringLiteral("advanced"), QStringLiteral("高级群组")},
      {QStringLiteral("advanced_plus"), QStringLiteral("高级群组＋")},
      {QStringLiteral("company"), QStringLiteral("公司群组")},
      {QStringLiteral("office"), QStringLiteral("办公群组")},
      {QStringLiteral("campus"), QStringLiteral("校园群组")},
      {QStringLiteral("classroom"), QStringLiteral("课堂群组")},
  };
  return list;
}

QCoro::Task<void> createGroup(QWidget* context, Session* session, ChatLinks links) {
  if (!context || !session) co_return;
  const QList<QJsonObject> people = session->invitablePeople();
  if (people.isEmpty()) {
    toast(context, QStringLiteral("先添加一位好友，再创建群组"));
    co_return;
  }
  auto* nav = ui::Navigator::of(context);
  if (!nav) co_return;
  auto* dialog = new CreateGroupDialog(context, session, people, std::move(links));
  auto shown = nav->showDialog(dialog, /*barrierDismissible=*/true);
  co_await shown;
}

CreateGroupDialog::CreateGroupDialog(QWidget* context, Session* session, const QList<QJsonObject>& people,
                                     ChatLinks links)
    : ui::DialogCard(veko::tr(context, QStringLiteral("创建群组"))),
      _context(context),
      _session(session),
      _links(std::move(links)) {
  setObjectName(QStringLiteral("create-group-dialog"));
  auto* body = content();
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* nameLabel = new QLabel(veko::tr(context, QStringLiteral("群名称")), body);
  nameLabel->setProperty("role", "muted");
  column->addWidget(nameLabel);
  _name = new QLineEdit(body);
  _name->setObjectName(QStringLiteral("group-name-field"));
  _name->setAccessibleName(nameLabel->text());
  _name->setMaxLength(kNameLimit);
  _name->setMinimumHeight(40);
  column->addWidget(_name);
  _counter = new QLabel(QStringLiteral("0/%1").arg(kNameLimit), body);
  _counter->setObjectName(QStringLiteral("group-name-counter"));
  _counter->setProperty("role", "muted");
  _counter->setAlignment(Qt::AlignRight);
  column->addWidget(_counter);
  connect(_name, &QLineEdit::textChanged, this,
          [this](const QString& text) { _counter->setText(QStringLiteral("%1/%2").arg(text.size()).arg(kNameLimit)); });
  column->addSpacing(8);

  auto* typeLabel = new QLabel(veko::tr(context, QStringLiteral("群组类型")), body);
  typeLabel->setProperty("role", "muted");
  column->addWidget(typeLabel);
  _typeBox = new QComboBox(body);
  _typeBox->setObjectName(QStringLiteral("group-type-box"));
  _typeBox->setAccessibleName(typeLabel->text());
  // A list box reads by its value on this desktop; its label reaches a screen reader through the buddy.
  typeLabel->setBuddy(_typeBox);
  for (const auto& [value, label] : types()) _typeBox->addItem(veko::tr(context, label), value);
  connect(_typeBox, &QComboBox::currentIndexChanged, this, [this](int index) {
    const QString value = _typeBox->itemData(index).toString();
    _type = value.isEmpty() ? QStringLiteral("basic") : value;
  });
  column->addWidget(_typeBox);
  column->addSpacing(8);
  restyle();

  // The server makes the friend list as long as it likes: a row is made as it scrolls into view.
  _choices = new FriendChoices(people, QStringLiteral("group-member-"), titleLabel()->text(), body);
  connect(_choices, &FriendChoices::chosenChanged, this, [this] { refreshButtons(); });
  column->addWidget(_choices);

  _cancel = addAction(veko::tr(context, QStringLiteral("取消")), QStringLiteral("text"), std::nullopt);
  _cancel->setObjectName(QStringLiteral("group-cancel-button"));
  _create = addAction(veko::tr(context, QStringLiteral("创建")), QStringLiteral("filled"), std::nullopt);
  _create->setObjectName(QStringLiteral("group-create-button"));
  // Creating closes the dialog only once the group exists.
  disconnect(_create, &QPushButton::clicked, this, nullptr);
  connect(_create, &QPushButton::clicked, this, [this] { spawn(create()); });
  refreshButtons();
}

// The drop-down looks like the theme's fields (the style sheet of the theme has no rule for it).
void CreateGroupDialog::restyle() {
  const VekoPalette p = VekoPalette::of(this);
  _typeBox->setStyleSheet(
      QStringLiteral("QComboBox{background:%1;color:%2;border:1px solid %3;border-radius:12px;"
                     "padding:8px 12px;}QComboBox QAbstractItemView{background:%1;color:%2;}")
          .arg(p.fieldFill().name(QColor::HexArgb), p.text().name(QColor::HexArgb), p.line().name(QColor::HexArgb)));
}

void CreateGroupDialog::changeEvent(QEvent* event) {
  ui::DialogCard::changeEvent(event);
  if (event->type() == QEvent::PaletteChange && _typeBox) restyle();
}

void CreateGroupDialog::showEvent(QShowEvent* event) {
  ui::DialogCard::showEvent(event);
  restyle();
}

QCheckBox* CreateGroupDialog::memberBox(const QString& id) const { return _choices->box(id); }

const QStringList& CreateGroupDialog::chosen() const { return _choices->chosen(); }

void CreateGroupDialog::setCreating(bool creating) {
  _creating = creating;
  refreshButtons();
}

void CreateGroupDialog::refreshButtons() {
  _typeBox->setEnabled(!_creating);
  _cancel->setEnabled(!_creating);
  _create->setEnabled(!_creating && !_choices->chosen().isEmpty());
  _create->setText(veko::tr(this, _creating ? QStringLiteral("创建中") : QStringLiteral("创建")));
}

QCoro::Task<void> CreateGroupDialog::create() {
  if (_creating) co_return;
  if (_name->text().trimmed().isEmpty()) {
    toast(this, QStringLiteral("请输入群名称"));
    co_return;
  }
  // The dialog's buttons grey while the group is made, and Qt would hand the keyboard on through the dialog and
  // the page under it: it waits for the chat that opens (which takes it onto its text), or comes back to the
  // button if the making fails.
  ui::KeyboardHandover handover(this);
  setCreating(true);
  QPointer<CreateGroupDialog> self(this);
  QPointer<QWidget> context = _context;
  QJsonArray memberIds;
  for (const QString& id : _choices->chosen()) memberIds.append(id);
  // The name goes as typed: blanks around it are the user's.
  const QJsonObject request{{QStringLiteral("kind"), QStringLiteral("group")},
                            {QStringLiteral("type"), _type},
                            {QStringLiteral("name"), _name->text()},
                            {QStringLiteral("memberIds"), memberIds}};
  Session* session = _session;
  ChatLinks links = _links;
  auto body = [self, context, session, request, links]() -> QCoro::Task<void> {
    auto posting = session->api(QStringLiteral("/chats"), QStringLiteral("POST"), request);
    const QJsonObject reply = co_await posting;
    auto refreshing = session->refresh();
    co_await refreshing;
    const QVariantMap chat = context ? chatWithId(session, reply.value(QLatin1String("id")).toString()) : QVariantMap();
    // A conversation that opens as a page over the dialog takes the keyboard itself, and the dialog then goes from
    // under it: closed first, it would hand the keyboard to its opener on the way. One that opens beside the list
    // leaves the keyboard with the dialog's opener, so the dialog closes first.
    auto* nav = self ? ui::Navigator::of(self) : nullptr;
    if (nav && !chat.isEmpty() && !DesktopChatScope::of(context)) {
      const int depth = nav->depth();
      openChat(context, session, chat, links);
      if (self) nav->depth() > depth ? nav->removeRoute(self) : nav->popRoute(self);
      co_return;
    }
    if (nav && self) nav->popRoute(self);
    if (!context) co_return;
    if (chat.isEmpty()) throw ApiException(kChatMissingText);
    openChat(context, session, chat, links);
  };
  auto running = guarded(context ? context.data() : this, body);
  co_await running;
  if (self) self->setCreating(false);
}

}  // namespace veko

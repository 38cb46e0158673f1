#include "app/ui/ai/ai_settings.h"

#include "app/core/ai/ai_provider_store.h"
#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/ai/ai_add_provider.h"
#include "app/ui/ai/ai_icons.h"
#include "app/ui/ai/ai_whole_text.h"
#include "app/ui/ai_avatar.h"
#include "app/ui/display_elements.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/keyed_column.h"
#include "app/ui/kit/kit.h"
#include "app/ui/kit/strip_column.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/page_parts.h"

#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace veko {

namespace {

QToolButton* iconButton(QWidget* parent, AiIcon icon, const QString& tip, const QColor& colour) {
  auto* button = new QToolButton(parent);
  button->setIcon(aiIcon(icon, 20, colour));
  button->setIconSize(QSize(20, 20));
  button->setToolTip(tip);
  button->setAccessibleName(tip);
  button->setAutoRaise(true);
  button->setFixedSize(40, 40);
  return button;
}

template <typename Action>
void launch(QWidget* context, Action action) {
  spawn(guarded(context, std::move(action)));
}

}  // namespace

QLineEdit* makeKeyField(QWidget* parent) {
  auto* field = new QLineEdit(parent);
  field->setEchoMode(QLineEdit::Password);
  field->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                             Qt::ImhNoAutoUppercase);
  field->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));
  field->setContextMenuPolicy(Qt::NoContextMenu);
  return field;
}

AiProviderScreen::AiProviderScreen(Session* session, PhotoPicker pickPhoto, QWidget* parent)
    : QWidget(parent), _session(session), _pickPhoto(std::move(pickPhoto)) {
  setObjectName(QStringLiteral("ai-provider-screen"));
  // The bar and the centred column every settings page has: the page read as a stranger among them.
  _list = makeCentredColumn(this, makeAppBar(this, QStringLiteral("AI 供应商")), 0, 8, 0, 24);
  _list->setSpacing(12);
  // Three runs of one spacing: an empty run takes no room, so the page stands as one column.
  auto run = [this] {
    auto* part = new QVBoxLayout();
    part->setContentsMargins(0, 0, 0, 0);
    part->setSpacing(12);
    _list->addLayout(part);
    return part;
  };
  _head = std::make_unique<ui::StripColumn>(run(), 2);
  _entries = std::make_unique<ui::KeyedColumn>(run());
  _tail = std::make_unique<ui::StripColumn>(run(), 2);
  _list->addStretch(1);
  if (_session) {
    connect(_session->aiProviders(), &AiProviderStore::changed, this, &AiProviderScreen::rebuild);
    // The session notifies often (live AI answers among others); only the demo flag and the account
    // change what this page shows.
    connect(_session, &Session::changed, this, [this] {
      if (_session && (_session->demo() != _shownDemo || _session->aiAvatarScope() != _shownScope)) rebuild();
    });
  }
  rebuild();
}

AiProviderScreen::~AiProviderScreen() = default;

void AiProviderScreen::paintEvent(QPaintEvent*) {
  // A page of its own: the theme's window colour behind it, whatever lies below the route.
  QPainter painter(this);
  painter.fillRect(rect(), palette().color(QPalette::Window));
}

void AiProviderScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) rebuild();
}

void AiProviderScreen::rebuild() {
  if (!_list) return;
  // Only what changed is made again: a switch, a new key or a picture being set leaves the other
  // entries, and the control of theirs that has the keyboard, as they are.
  const ui::VekoPalette palette = ui::VekoPalette::of(this);
  const QVariantList look{VekoStrings::languageOf(this), palette.dark()};
  QWidget* body = _list->parentWidget();
  if (!_session) {
    _head->show(0, {}, nullptr);
    _head->show(1, {}, nullptr);
    _entries->end();  // names none: they all go
    _tail->clear();
    return;
  }
  _shownDemo = _session->demo();
  _shownScope = _session->aiAvatarScope();
  _head->show(
      0, look, !_shownDemo ? std::function<QWidget*()>() : [body] {
        return new Notice(QStringLiteral("离线演示不连接服务，密钥无法验证，也不会发送到网络。连接服务后再添加。"),
                          true, body);
      });
  _head->show(1, look, [body] {
    return new Notice(
        QStringLiteral("密钥只保存在这台电脑的安全存储里。发送消息时由服务转发给你选择的厂商，不会写入项目数据库。"),
        false, body);
  });

  const auto active = _session->aiProviders()->active();
  for (const AiProvider& provider : _session->aiProviders()->providers()) {
    const bool inUse = active && active->id == provider.id;
    const bool spinning = _avatarBusy && _avatarChanging == provider.id;
    const QVariantList facts{
        look, provider.label, provider.vendor, provider.model, provider.baseUrl, provider.maskedKey(), inUse, spinning};
    _entries->add(provider.id, facts, [this, provider, inUse] { return entry(provider, inUse); });
  }
  _entries->end();
  // A picture being changed holds the other entries' picture buttons back; that alone makes nothing again.
  for (const AiProvider& provider : _session->aiProviders()->providers()) {
    if (QWidget* made = _entries->at(provider.id))
      if (auto* avatar = made->findChild<QToolButton*>(QStringLiteral("ai-edit-avatar")))
        avatar->setEnabled(!_avatarChanging);
  }
  const bool none = _session->aiProviders()->providers().isEmpty();
  _tail->show(
      0, look, !none ? std::function<QWidget*()>() : [this, body] {
        auto* empty = new QuietEmpty(
            ui::Glyph::key, veko::tr(this, "还没有 AI 密钥"),
            veko::tr(this, "选择厂商后添加密钥，连接该厂商并获取模型。\n底栏的 AI 会变成所选厂商的名字。"), body);
        empty->setObjectName(QStringLiteral("ai-providers-empty"));
        empty->setMinimumHeight(320);
        return empty;
      });
  _tail->show(1, look, [this, palette] {
    auto* addRow = new QHBoxLayout();
    addRow->setContentsMargins(20, 4, 20, 0);
    auto* add = new QPushButton(aiIcon(AiIcon::add, 18, palette.dark() ? Qt::black : Qt::white),
                                veko::tr(this, "添加 API 密钥"));
    add->setObjectName(QStringLiteral("ai-add-provider"));
    add->setProperty("variant", "filled");
    connect(add, &QPushButton::clicked, this, [this] {
      if (!_session) return;
      if (auto* nav = ui::Navigator::of(this)) {
        spawn(nav->push(new AiAddProviderScreen(_session)));
      }
    });
    addRow->addWidget(add);
    auto* addHolder = new QWidget();
    addHolder->setLayout(addRow);
    return addHolder;
  });
}

QWidget* AiProviderScreen::entry(const AiProvider& provider, bool inUse) {
  const ui::VekoPalette palette = ui::VekoPalette::of(this);
  auto* holder = new QWidget();
  auto* holderRow = new QVBoxLayout(holder);
  holderRow->setContentsMargins(20, 0, 20, 0);
  auto* card = new QFrame(holder);
  card->setObjectName(QStringLiteral("ai-provider-card"));
  card->setProperty("providerId", provider.id);
  card->setStyleSheet(
      QStringLiteral("#ai-provider-card{border:%1px solid %2;border-radius:16px;}")
          .arg(inUse ? QStringLiteral("1.4") : QStringLiteral("1"), css(inUse ? palette.accent() : palette.line())));
  holderRow->addWidget(card);
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(16, 14, 12, 8);
  column->setSpacing(6);

  auto* head = new QHBoxLayout();
  head->setSpacing(12);
  head->addWidget(new AiAvatar(_session, provider.id, provider.vendor, 24, card));
  auto* label = new QLabel(aiLineText(veko::tr(this, provider.label)), card);
  ui::setScaledStyleSheet(label, QStringLiteral("font-weight:700;font-size:16px;"));
  head->addWidget(label);
  if (inUse) {
    auto* badge = new QLabel(veko::tr(this, "当前使用"), card);
    badge->setObjectName(QStringLiteral("ai-in-use"));
    ui::setScaledStyleSheet(badge,
                            QStringLiteral("background:%1;color:%2;border-radius:9px;padding:2px 8px;font-size:12px;")
                                .arg(css(palette.accentContainer()), css(palette.accent())));
    badge->setMinimumHeight(22);  // grows with a larger text size
    head->addWidget(badge, 0, Qt::AlignVCenter);
  }
  head->addStretch(1);
  column->addLayout(head);

  auto* model = new QLabel(veko::tr(this, "模型 {0}", {aiLineText(provider.model)}), card);
  auto* base = new QLabel(aiLineText(provider.baseUrl), card);
  base->setStyleSheet(QStringLiteral("color:%1;").arg(css(palette.mutedText())));
  auto* key = new QLabel(veko::tr(this, "密钥 {0}", {provider.maskedKey()}), card);
  key->setObjectName(QStringLiteral("ai-masked-key"));
  key->setStyleSheet(QStringLiteral("color:%1;").arg(css(palette.mutedText())));
  // Labels, models and addresses come from the server or the user: shown as written, never as markup.
  label->setTextFormat(Qt::PlainText);
  for (QLabel* line : {model, base, key}) {
    line->setTextFormat(Qt::PlainText);
    line->setWordWrap(true);
    column->addWidget(line);
  }

  auto* actions = new QHBoxLayout();
  actions->addStretch(1);
  const QString id = provider.id;
  if (!inUse) {
    auto* use = new QPushButton(veko::tr(this, "切换到此"), card);
    use->setObjectName(QStringLiteral("ai-use"));
    use->setProperty("variant", "text");
    connect(use, &QPushButton::clicked, this, [this, id] {
      launch(this, [this, id]() -> QCoro::Task<void> {
        if (!_session) co_return;
        co_await _session->aiProviders()->setActive(id);
      });
    });
    actions->addWidget(use);
  }
  const QColor iconColour = palette.mutedText();
  if (_avatarBusy && _avatarChanging == id) {
    auto* spinner = new ui::ProgressRing(20, card);
    spinner->setAccessibleName(veko::tr(this, "编辑 AI 头像"));
    actions->addWidget(spinner);
  } else {
    auto* avatar = iconButton(card, AiIcon::editAvatar, veko::tr(this, "编辑 AI 头像"), iconColour);
    avatar->setObjectName(QStringLiteral("ai-edit-avatar"));
    avatar->setEnabled(!_avatarChanging);
    connect(avatar, &QToolButton::clicked, this, [this, id] { spawn(changeAvatar(id)); });
    actions->addWidget(avatar);
  }
  auto* edit = iconButton(card, AiIcon::edit, veko::tr(this, "编辑"), iconColour);
  edit->setObjectName(QStringLiteral("ai-edit"));
  connect(edit, &QToolButton::clicked, this, [this, id] { spawn(editProvider(id)); });
  auto* remove = iconButton(card, AiIcon::remove, veko::tr(this, "删除"), iconColour);
  remove->setObjectName(QStringLiteral("ai-delete"));
  connect(remove, &QToolButton::clicked, this, [this, id] { spawn(deleteProvider(id)); });
  actions->addWidget(edit);
  actions->addWidget(remove);
  // Two providers' buttons never read alike: each names the provider it acts on.
  for (int i = 0; i < actions->count(); ++i)
    if (auto* button = qobject_cast<QAbstractButton*>(actions->itemAt(i)->widget())) ui::actsOn(button, label->text());
  column->addLayout(actions);
  return holder;
}

QCoro::Task<void> AiProviderScreen::deleteProvider(QString providerId) {
  QPointer<AiProviderScreen> self(this);
  const bool yes = co_await confirm(this, veko::tr(this, "删除密钥"),
                                    veko::tr(this, "删除后该厂商不再可用，密钥会从本机安全存储中移除。"));
  if (!yes || !self || !_session) co_return;
  QPointer<Session> session = _session;
  auto removing = guarded(this, [session, providerId]() -> QCoro::Task<void> {
    if (session) co_await session->aiProviders()->remove(providerId);
  });
  co_await removing;
}

QCoro::Task<void> AiProviderScreen::editProvider(QString providerId) {
  QPointer<AiProviderScreen> self(this);
  if (!_session) co_return;
  std::optional<AiProvider> found;
  for (const AiProvider& p : _session->aiProviders()->providers()) {
    if (p.id == providerId) {
      found = p;
      break;
    }
  }
  auto* nav = ui::Navigator::of(this);
  if (!found || !nav) co_return;

  auto* form = new QWidget();
  form->setObjectName(QStringLiteral("ai-edit-form"));
  auto* layout = new QFormLayout(form);
  auto* model = new QLineEdit(found->model, form);
  model->setObjectName(QStringLiteral("ai-edit-model"));
  auto* base = new QLineEdit(found->baseUrl, form);
  base->setObjectName(QStringLiteral("ai-edit-base"));
  auto* key = makeKeyField(form);
  key->setObjectName(QStringLiteral("ai-edit-key"));
  key->setText(found->apiKey);
  layout->addRow(veko::tr(this, "模型"), model);
  layout->addRow(veko::tr(this, "服务地址"), base);
  layout->addRow(veko::tr(this, "API 密钥"), key);
  key->setAccessibleName(veko::tr(this, "API 密钥"));
  auto* card = new ui::DialogCard(veko::tr(this, "编辑供应商"), form);
  card->setObjectName(QStringLiteral("ai-edit-dialog"));
  card->setMinimumWidth(420);
  card->addAction(veko::tr(this, "取消"), QStringLiteral("text"), QVariant(false));
  card->addAction(veko::tr(this, "保存"), QStringLiteral("filled"), QVariant(true));
  QPointer<QLineEdit> modelField(model), baseField(base), keyField(key);
  const std::optional<QVariant> answer = co_await nav->showDialog(card);
  if (!self || !answer || !answer->toBool() || !modelField) co_return;
  if (!_session) co_return;
  AiProvider::Changes changes;
  changes.model = modelField->text().trimmed();
  changes.baseUrl = baseField->text().trimmed();
  changes.apiKey = keyField->text().trimmed();
  // The record as it is now: a picture set while the dialog was open must survive the save.
  for (const AiProvider& p : _session->aiProviders()->providers()) {
    if (p.id == providerId) {
      found = p;
      break;
    }
  }
  const AiProvider edited = found->copyWith(changes);
  QPointer<Session> session = _session;
  bool saved = false;
  auto saving = guarded(this, [session, edited, &saved]() -> QCoro::Task<void> {
    if (!session) co_return;
    co_await session->aiProviders()->update(edited);
    saved = true;
  });
  co_await saving;
  if (self && saved) toast(this, QStringLiteral("已保存"));
}

QCoro::Task<void> AiProviderScreen::changeAvatar(QString providerId) {
  if (_avatarChanging || !_session) co_return;
  QPointer<AiProviderScreen> self(this);
  QPointer<Session> session = _session;
  const std::shared_ptr<Backend> backend = _session->backend();
  const QString scope = _session->aiAvatarScope();
  _avatarChanging = providerId;
  rebuild();
  const auto stillHere = [&] {
    return self && session && session->backend() == backend && session->aiAvatarScope() == scope;
  };
  try {
    bool hasAvatar = false;
    for (const AiProvider& p : _session->aiProviders()->providers()) {
      if (p.id == providerId) hasAvatar = p.avatars.contains(scope);
    }
    auto* sheet = new QWidget();
    sheet->setObjectName(QStringLiteral("ai-avatar-sheet"));
    auto* column = new QVBoxLayout(sheet);
    column->setContentsMargins(20, 8, 20, 20);
    auto* title = new QLabel(veko::tr(this, "编辑 AI 头像"), sheet);
    ui::setScaledStyleSheet(title, QStringLiteral("font-weight:700;font-size:17px;"));
    column->addWidget(title);
    const QColor colour = ui::VekoPalette::of(this).text();
    auto choice = [&](AiIcon icon, const QString& text, const QString& value) {
      auto* button = new QPushButton(aiIcon(icon, 20, colour), text, sheet);
      button->setObjectName(QStringLiteral("ai-avatar-") + value);
      button->setProperty("variant", "text");
      button->setStyleSheet(QStringLiteral("text-align:left;"));
      QObject::connect(button, &QPushButton::clicked, sheet, [sheet, value] {
        if (auto* nav = ui::Navigator::of(sheet)) nav->popRoute(sheet, QVariant(value));
      });
      column->addWidget(button);
    };
    choice(AiIcon::picture, veko::tr(this, "从相册选择"), QStringLiteral("upload"));
    if (hasAvatar) choice(AiIcon::restore, veko::tr(this, "恢复厂商默认头像"), QStringLiteral("reset"));
    auto* nav = ui::Navigator::of(this);
    std::optional<QVariant> picked;
    if (nav) {
      auto showing = nav->showSheet(sheet);
      picked = co_await showing;
    } else {
      delete sheet;
    }
    if (picked && stillHere()) {
      const QString action = picked->toString();
      _avatarBusy = true;
      rebuild();
      std::optional<QString> imageId;
      bool go = action == QLatin1String("reset");
      if (action == QLatin1String("upload")) {
        auto choosing = _pickPhoto(session);
        imageId = co_await choosing;
        go = imageId.has_value() && stillHere();
      }
      if (go && stillHere()) {
        auto setting = session->aiProviders()->setAvatar(providerId, scope, imageId);
        co_await setting;
        if (stillHere()) toast(this, imageId ? QStringLiteral("AI 头像已更新") : QStringLiteral("已恢复厂商默认头像"));
      }
    }
  } catch (...) {
    // A change whose account went away meanwhile is dropped without a word.
    if (stillHere()) toast(this, errorText(std::current_exception()));
  }
  if (!self) co_return;
  _avatarChanging.reset();
  _avatarBusy = false;
  rebuild();
}

}  // namespace veko

/*
 * Builds two form pages that edit a copy of an agent profile: one holds the avatar and shown name,
 * the other the persona's switch, kind and five texts. Both derive from a frame that owns the
 * title bar, the scrolling column, the error label and the save button. The controls are filled
 * from the profile once, during construction, and nothing is written back until a click on Save
 * reaches onSave(), which spawns save(). That marks the page busy, awaits the profile's write,
 * checks that the page still exists, then clears busy and either pops the page with true or shows
 * the failure.
 */
#include "app/ui/agent/agent_profile_editors.h"

#include "app/core/backend/api.h"
#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/ui/agent/agent_form_fields.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace veko {

namespace {

// Kept in its source wording: both save() methods throw it as it stands and pass the caught text
// through veko::tr only when showing it.
const QString kAccountChanged = QStringLiteral("账号已切换，请重新打开 Agent 设置");

// One row per persona text. `key` names the field in the JSON object, in the field map and in the
// widget's object name, so renaming it changes what is saved; `label` is the source text for
// translation; `bound` is the limit handed to the form field.
struct PersonaFieldSpec {
  const char* key;
  const char* label;
  int leastLines;
  int bound;
};

// The most lines are always the least plus four; the bounds are the persona's own.
const PersonaFieldSpec kPersonaFields[] = {
    {"identity", "人格身份 / 参考人物", 1, AgentPersona::kIdentityBound},
    {"principles", "判断原则", 3, AgentPersona::kPrinciplesBound},
    {"reasoning", "思考方法", 4, AgentPersona::kReasoningBound},
    {"style", "表达与相处方式（选填）", 2, AgentPersona::kStyleBound},
    {"references", "公开资料与观点依据（选填）", 3, AgentPersona::kReferencesBound},
};

QLabel* wrapped(const QString& text, const char* role, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  label->setProperty("role", role);
  return label;
}

}  // namespace

// ---- frame ---------------------------------------------------------------------------------------------

AgentProfileEditorFrame::AgentProfileEditorFrame(const QString& title, QPointer<AgentProfile> profile, QWidget* parent)
    : QWidget(parent), _profile(std::move(profile)) {
  // The frame's own parts are all made here, but syncEnabled() is not called: it is still pure
  // virtual at this point, so each editor calls it at the end of its own constructor.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  _bar = new AgentPageBar(title, this);
  outer->addWidget(_bar);

  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  // The canvas takes the viewport's width, so long labels wrap instead of needing the horizontal
  // bar that is switched off below.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* canvas = new QWidget(scroll);
  auto* centring = new QHBoxLayout(canvas);
  centring->setContentsMargins(20, 8, 20, 24);
  auto* body = new QWidget(canvas);
  // Caps the column and leaves the rest as equal space on both sides. A canvas 1000 wide has 960
  // between its margins of 20, so the column takes 720 and 120 stays free left and right of it.
  body->setMaximumWidth(720);
  centring->addWidget(body, 1);
  _form = new QVBoxLayout(body);
  _form->setContentsMargins(0, 0, 0, 0);
  _form->setSpacing(16);
  scroll->setWidget(canvas);
  outer->addWidget(scroll, 1);

  // The footer sits outside the scroll area, so the error and Save stay in view however far the
  // form is scrolled. It repeats the side margins and the 720 cap to line up with the form.
  auto* footer = new QWidget(this);
  auto* footerCentring = new QHBoxLayout(footer);
  footerCentring->setContentsMargins(20, 8, 20, 16);
  auto* footerBody = new QWidget(footer);
  footerBody->setMaximumWidth(720);
  footerCentring->addWidget(footerBody, 1);
  auto* footerColumn = new QVBoxLayout(footerBody);
  footerColumn->setContentsMargins(0, 0, 0, 0);
  footerColumn->setSpacing(8);
  _error = new QLabel(footerBody);
  _error->setObjectName(QStringLiteral("agent-profile-editor-error"));
  _error->setWordWrap(true);
  // The text comes from a caught exception, so any markup in it is shown as written and not read
  // as rich text.
  _error->setTextFormat(Qt::PlainText);
  _error->hide();
  _save = new QPushButton(veko::tr(this, QStringLiteral("保存")), footerBody);
  _save->setObjectName(QStringLiteral("agent-profile-editor-save"));
  _save->setProperty("variant", "filled");
  _save->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // The lambda makes a virtual call at click time, when the derived editor is complete and its own
  // onSave() runs.
  connect(_save, &QPushButton::clicked, this, [this] { onSave(); });
  footerColumn->addWidget(_error);
  footerColumn->addWidget(_save);
  outer->addWidget(footer);
  restyle();
}

QString AgentProfileEditorFrame::title() const { return _bar->title()->text(); }

// Asks isHidden() and not isVisible(): the latter is also false while the page itself is not on
// screen, which would make a set error read as empty.
QString AgentProfileEditorFrame::error() const { return _error->isHidden() ? QString() : _error->text(); }

// Stores the flag first because syncEnabled() reads busy() to decide the state of the editor's
// controls. Both the avatar choice and a save pass through here, so Save shows the working text
// during either one.
void AgentProfileEditorFrame::setBusy(bool busy) {
  _busy = busy;
  _held.setEnabled(_save, !busy);
  _save->setText(busy ? veko::tr(this, QStringLiteral("处理中…")) : veko::tr(this, QStringLiteral("保存")));
  _held.setEnabled(_bar->backButton(), !busy);
  syncEnabled();
}

void AgentProfileEditorFrame::setError(const QString& error) {
  _error->setText(error);
  _error->setVisible(!error.isEmpty());
}

// Pops this page from the navigator it sits in. Without a navigator nothing happens and the page
// stays.
void AgentProfileEditorFrame::finish() {
  if (auto* nav = ui::Navigator::of(this)) nav->popRoute(this, QVariant(true));
}

// A plain child widget paints no background of its own, so without this fill the page it was
// opened over would show through.
void AgentProfileEditorFrame::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), palette().color(QPalette::Window));
}

// Style sheets and icons here carry colours as fixed values taken from the theme, so they have to
// be made again when the palette changes.
void AgentProfileEditorFrame::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) {
    restyle();
    restyleEditor();
  }
}

void AgentProfileEditorFrame::restyle() {
  _error->setStyleSheet(QStringLiteral("color:%1;").arg(agentErrorColour(this).name()));
}

// ---- appearance ----------------------------------------------------------------------------------------

AgentAppearanceScreen::AgentAppearanceScreen(AgentProfile* profile, ModuleImagePicker picker, QWidget* parent)
    : AgentProfileEditorFrame(veko::tr(parent, QStringLiteral("头像与显示名称")), profile, parent),
      _picker(std::move(picker)) {
  // The title passed to the frame is translated through `parent` because this object is not yet a
  // widget at that moment; from here on `this` can be used.
  setObjectName(QStringLiteral("agent-appearance-screen"));
  const QString initialName = profile ? profile->displayName() : AgentProfile::kDefaultName;
  // Without a profile the page still opens with the default name and no picture, but save() then
  // refuses with the account message.
  _avatar = profile ? profile->avatar() : std::nullopt;

  _preview = new AgentModuleAvatar(initialName, _avatar, 96, this);
  _preview->setObjectName(QStringLiteral("agent-appearance-preview"));
  // Widgets are made with the page as parent; adding them to the form moves them under the
  // scrolling body, which then owns them.
  form()->addWidget(_preview, 0, Qt::AlignHCenter);

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(8);
  _choose = new QPushButton(veko::tr(this, QStringLiteral("选择头像")), this);
  _choose->setObjectName(QStringLiteral("agent-appearance-choose"));
  _choose->setProperty("variant", "outlined");
  _remove = new QPushButton(veko::tr(this, QStringLiteral("移除头像")), this);
  _remove->setObjectName(QStringLiteral("agent-appearance-remove"));
  _remove->setProperty("variant", "text");
  buttons->addStretch(1);
  buttons->addWidget(_choose);
  buttons->addWidget(_remove);
  buttons->addStretch(1);
  form()->addLayout(buttons);
  connect(_choose, &QPushButton::clicked, this, [this] { spawn(chooseAvatar()); });
  // Clears only the form's copy; the profile keeps its picture until Save passes the empty value
  // on. Code that changes _avatar must follow with both calls: one redraws the preview, the other
  // shows or hides this button.
  connect(_remove, &QPushButton::clicked, this, [this] {
    _avatar.reset();
    refreshPreview();
    syncEnabled();
  });

  auto* nameColumn = new QVBoxLayout();
  nameColumn->setSpacing(6);
  auto* nameLabel = wrapped(veko::tr(this, QStringLiteral("VEKO 内显示名称")), "label", this);
  _name = new QLineEdit(initialName, this);
  _name->setObjectName(QStringLiteral("agent-appearance-name"));
  _name->setMaxLength(kNameBound);
  keepWholeCharacters(_name);
  _name->setPlaceholderText(veko::tr(this, QStringLiteral("例如：霜、我的研究助手")));
  _name->setAccessibleName(nameLabel->text());
  nameLabel->setBuddy(_name);
  auto* under = new QHBoxLayout();
  under->setContentsMargins(4, 0, 4, 0);
  _nameError = new QLabel(this);
  _nameError->setObjectName(QStringLiteral("agent-appearance-name-error"));
  _nameError->hide();
  _nameCounter = new QLabel(this);
  _nameCounter->setProperty("role", "muted");
  ui::setScaledStyleSheet(_nameCounter, QStringLiteral("font-size:12px;"));
  under->addWidget(_nameError, 1);
  under->addWidget(_nameCounter, 0, Qt::AlignRight);
  nameColumn->addWidget(nameLabel);
  nameColumn->addWidget(_name);
  nameColumn->addLayout(under);
  form()->addLayout(nameColumn);
  // Connected after the counter exists, because refreshPreview() writes to it.
  connect(_name, &QLineEdit::textChanged, this, [this] { refreshPreview(); });

  form()->addWidget(wrapped(
      veko::tr(this,
               QStringLiteral("用于 Agent 顶部和回复的显示。实际模型仍会标注；人格身份请在「人格自定义」中设置。")),
      "muted", this));

  _restore = new QPushButton(veko::tr(this, QStringLiteral("恢复默认显示")), this);
  _restore->setObjectName(QStringLiteral("agent-appearance-restore"));
  _restore->setProperty("variant", "text");
  form()->addWidget(_restore, 0, Qt::AlignLeft);
  // Only fills the form; Save is still needed. setText() may already refresh the preview through
  // textChanged, but with the old picture, and it emits nothing when the name is already the
  // default, so the refresh is repeated after the reset.
  connect(_restore, &QPushButton::clicked, this, [this] {
    _name->setText(AgentProfile::kDefaultName);
    _avatar.reset();
    refreshPreview();
    syncEnabled();
  });
  form()->addStretch(1);

  restyleAppearance();
  refreshPreview();
  syncEnabled();
}

void AgentAppearanceScreen::restyleAppearance() {
  _choose->setIcon(
      ui::glyphIcon(ui::Glyph::landscape, 18, ui::VekoPalette::of(this).accent(), 1.8, ui::GlyphDensity::doubleOnly));
  ui::setScaledStyleSheet(_nameError, QStringLiteral("color:%1;font-size:12px;").arg(agentErrorColour(this).name()));
}

QString AgentAppearanceScreen::nameError() const { return _nameError->isHidden() ? QString() : _nameError->text(); }

// Shows the name trimmed, or the default when only blanks are typed, while the counter measures
// the raw text that the length limit applies to. Two blanks, one Chinese character and one more
// blank preview as that single character but count as 4/80. The size is in UTF-16 units, so many
// emoji count as two or more.
void AgentAppearanceScreen::refreshPreview() {
  const QString typed = _name->text().trimmed();
  _preview->setName(typed.isEmpty() ? AgentProfile::kDefaultName : typed);
  _preview->setAvatar(_avatar);
  _nameCounter->setText(QStringLiteral("%1/%2").arg(_name->text().size()).arg(kNameBound));
}

// Remove is hidden, not just greyed, while there is no picture. It also depends on _avatar, so
// this must run after each change of the picture and not only when busy changes.
void AgentAppearanceScreen::syncEnabled() {
  _choose->setEnabled(!busy());
  _remove->setEnabled(!busy());
  _remove->setVisible(_avatar.has_value());
  _name->setEnabled(!busy());
  _restore->setEnabled(!busy());
}

void AgentAppearanceScreen::onSave() { spawn(save()); }

// Runs the picker with the page marked busy, which keeps a second choice or a save from starting
// meanwhile. The result goes into the form only.
QCoro::Task<void> AgentAppearanceScreen::chooseAvatar() {
  if (busy()) co_return;
  QPointer<AgentAppearanceScreen> self(this);
  setBusy(true);
  setError(QString());
  std::optional<QString> picked;
  QString failure;
  try {
    auto picking = pickModuleAvatar(_picker);
    picked = co_await picking;
  } catch (...) {
    failure = errorText(std::current_exception());
  }
  // The page may have been destroyed during the await. From here members may be touched only once
  // this check has passed; the locals used until then live in the coroutine's frame.
  if (!self) co_return;
  // No value means nothing was picked, and the earlier picture stays.
  if (picked) _avatar = picked;
  if (!failure.isEmpty()) setError(veko::tr(this, failure));
  refreshPreview();
  // Comes after _avatar is set, since the syncEnabled() it triggers is what makes Remove appear
  // for a first picture.
  setBusy(false);
}

QCoro::Task<void> AgentAppearanceScreen::save() {
  if (busy()) co_return;
  // A name of blanks alone is refused before busy is set, so the form stays usable. The message is
  // also set as the field's accessible description, so that screen readers can announce it.
  if (_name->text().trimmed().isEmpty()) {
    _nameError->setText(veko::tr(this, QStringLiteral("请输入显示名称")));
    _nameError->show();
    _name->setAccessibleDescription(_nameError->text());
    co_return;
  }
  _nameError->hide();
  _name->setAccessibleDescription(QString());
  QPointer<AgentAppearanceScreen> self(this);
  setBusy(true);
  setError(QString());
  QString failure;
  try {
    // The guarded pointer is null when the profile has been destroyed since the page opened, or
    // was never given. Throwing here sends that case through the same catch and error line as a
    // failed write.
    if (!_profile) throw ApiException(kAccountChanged, 0);
    auto saving = _profile->savePresentation(_avatar, _name->text());
    co_await saving;
  } catch (...) {
    failure = errorText(std::current_exception());
  }
  if (!self) co_return;
  setBusy(false);
  if (failure.isEmpty()) {
    finish();
  } else {
    setError(veko::tr(this, failure));
  }
}

// ---- persona -------------------------------------------------------------------------------------------

const QStringList& AgentPersonaScreen::fieldKeys() {
  // Built once from the table on first use, so the order of the keys is the order of the rows.
  static const QStringList keys = [] {
    QStringList out;
    for (const PersonaFieldSpec& spec : kPersonaFields) out << QString::fromLatin1(spec.key);
    return out;
  }();
  return keys;
}

AgentPersonaScreen::AgentPersonaScreen(AgentProfile* profile, QWidget* parent)
    : AgentProfileEditorFrame(veko::tr(parent, QStringLiteral("人格自定义")), profile, parent) {
  setObjectName(QStringLiteral("agent-persona-screen"));
  const AgentPersona persona = profile ? profile->persona() : AgentPersona();
  _kind = persona.kind();

  auto* heading = wrapped(veko::tr(this, QStringLiteral("让思考有自己的准则")), "title-medium", this);
  auto* lead =
      wrapped(veko::tr(this, QStringLiteral("把人格落实到如何理解问题、权衡证据和作出决定，表达方式可以单独补充。")),
              "muted", this);
  form()->addWidget(heading);
  form()->addWidget(lead);

  auto* switchColumn = new QVBoxLayout();
  switchColumn->setSpacing(2);
  _enabled = new QCheckBox(veko::tr(this, QStringLiteral("启用自定义人格")), this);
  _enabled->setObjectName(QStringLiteral("agent-persona-enabled"));
  _enabled->setChecked(persona.enabled());
  _enabled->setStyleSheet(QStringLiteral("QCheckBox{font-weight:600;}"));
  const QString offNote = veko::tr(this, QStringLiteral("关闭后保留设置，后续新任务使用默认方式"));
  _enabled->setAccessibleDescription(offNote);
  auto* switchNote = wrapped(offNote, "muted", this);
  switchNote->setContentsMargins(26, 0, 0, 0);
  switchColumn->addWidget(_enabled);
  switchColumn->addWidget(switchNote);
  form()->addLayout(switchColumn);

  auto* kindColumn = new QVBoxLayout();
  kindColumn->setSpacing(6);
  auto* kindLabel = wrapped(veko::tr(this, QStringLiteral("人格来源")), "label", this);
  _kindMenu = new QComboBox(this);
  _kindMenu->setObjectName(QStringLiteral("agent-persona-kind"));
  _kindMenu->setAccessibleName(kindLabel->text());
  // Only the shown name is translated: the kind saved and sent with a task is the item's data.
  _kindMenu->addItem(veko::tr(this, QStringLiteral("自定义人格")), QStringLiteral("custom"));
  _kindMenu->addItem(veko::tr(this, QStringLiteral("公众人物思维参考")), QStringLiteral("public-figure"));
  kindLabel->setBuddy(_kindMenu);
  kindColumn->addWidget(kindLabel);
  kindColumn->addWidget(_kindMenu);
  form()->addLayout(kindColumn);
  // `activated` is emitted for a user's choice only, so the setCurrentIndex() call in followKind()
  // does not come back here.
  connect(_kindMenu, &QComboBox::activated, this,
          [this](int index) { setKind(_kindMenu->itemData(index).toString()); });

  // Paired with kPersonaFields by position, not by key: the first text goes to the first row and
  // so on. Reordering the table needs the same change here, and a row added without a text would
  // make the index run past this array.
  const QString texts[] = {persona.identity(), persona.principles(), persona.reasoning(), persona.style(),
                           persona.references()};
  int i = 0;
  for (const PersonaFieldSpec& spec : kPersonaFields) {
    const QString key = QString::fromLatin1(spec.key);
    auto* field = new AgentFormField(veko::tr(this, QString::fromUtf8(spec.label)), spec.bound, spec.leastLines,
                                     spec.leastLines + 4, this);
    field->setObjectName(QStringLiteral("agent-persona-field-") + key);
    field->setText(texts[i++]);
    _fields.insert(key, field);
    form()->addWidget(field);
  }
  // The hints are examples for the user, shown while a field is empty; they are never saved or sent.
  _fields.value(QStringLiteral("principles"))
      ->setHint(veko::tr(
          this, QStringLiteral("哪些价值最重要？意见冲突时如何取舍？\n例如：证据优先；明确区分事实、假设和推测。")));
  _fields.value(QStringLiteral("reasoning"))
      ->setHint(veko::tr(this, QStringLiteral("遇到问题时怎样分析、验证和修正判断？\n"
                                              "例如：先拆解目标和约束，再比较方案，用反例检验结论。")));
  _fields.value(QStringLiteral("style"))
      ->setHint(veko::tr(this, QStringLiteral("例如：直说结论，解释关键依据；温和但不附和。")));
  _fields.value(QStringLiteral("references"))
      ->setHint(veko::tr(this, QStringLiteral("填写作品、公开访谈、链接或你希望参考的具体观点。")));

  _note = wrapped(QString(), "muted", this);
  _note->setObjectName(QStringLiteral("agent-persona-note"));
  form()->addWidget(_note);
  form()->addWidget(
      wrapped(veko::tr(this, QStringLiteral("保存后用于下一轮新任务。正在运行的任务，以及「继续任务」恢复的任务，"
                                            "会沿用启动时的人格。关闭人格不会删除已有对话内容。")),
              "muted", this));
  form()->addStretch(1);
  // Needs the kind menu, the fields and the note, so it comes after all of them are made.
  followKind();
  syncEnabled();
}

void AgentPersonaScreen::setKind(const QString& kind) {
  // Any other value is ignored and the current kind stays, so a caller cannot put an unknown kind
  // into the saved object.
  if (kind != QLatin1String("custom") && kind != QLatin1String("public-figure")) return;
  _kind = kind;
  followKind();
}

void AgentPersonaScreen::followKind() {
  const bool figure = _kind == QLatin1String("public-figure");
  // The indexes follow the order in which the constructor adds the items: 0 is custom, 1 is
  // public-figure. Any kind other than public-figure is shown as the first.
  _kindMenu->setCurrentIndex(figure ? 1 : 0);
  _fields.value(QStringLiteral("identity"))
      ->setHint(figure ? veko::tr(this, QStringLiteral("填写参考人物及关注的领域"))
                       : veko::tr(this, QStringLiteral("例如：霜，一位严谨、有主见的研究伙伴")));
  // The hidden field keeps its text, and it is saved with the rest.
  _fields.value(QStringLiteral("references"))->setVisible(figure);
  _note->setText(
      figure ? veko::tr(this,
                        QStringLiteral(
                            "以公开观点作为分析视角，区分已知观点与推测。不能复现人物的真实思想，也不会声称是本人。"))
             : veko::tr(this, QStringLiteral(
                                  "人格设置用于引导模型的判断与行为，效果取决于模型能力；它不会使模型成为真实人物。")));
}

void AgentPersonaScreen::syncEnabled() {
  _enabled->setEnabled(!busy());
  _kindMenu->setEnabled(!busy());
  for (AgentFormField* field : _fields) field->setEnabled(!busy());
}

// Reads the texts untrimmed, and includes them even when the switch is off or the references field
// is hidden, so turning either off loses nothing the user wrote.
QJsonObject AgentPersonaScreen::formObject() const {
  QJsonObject object{{QStringLiteral("schema"), 1},
                     {QStringLiteral("enabled"), _enabled->isChecked()},
                     {QStringLiteral("kind"), _kind}};
  for (const QString& key : fieldKeys()) object.insert(key, _fields.value(key)->text());
  return object;
}

// Old messages are cleared before the switch is looked at, so turning the persona off and saving
// also removes them. With it off, empty fields are accepted. With it on, both required fields are
// checked without stopping at the first, so a blank identity and a blank reasoning are marked
// together.
bool AgentPersonaScreen::validate() {
  bool valid = true;
  for (const QString& key : fieldKeys()) _fields.value(key)->setError(QString());
  if (!_enabled->isChecked()) return true;
  const std::pair<const char*, QString> required[] = {
      {"identity", veko::tr(this, QStringLiteral("启用人格时请填写人格身份"))},
      {"reasoning", veko::tr(this, QStringLiteral("启用人格时请填写思考方法"))}};
  for (const auto& [key, message] : required) {
    AgentFormField* field = _fields.value(QLatin1String(key));
    if (field->text().trimmed().isEmpty()) {
      field->setError(message);
      valid = false;
    }
  }
  return valid;
}

void AgentPersonaScreen::onSave() { spawn(save()); }

QCoro::Task<void> AgentPersonaScreen::save() {
  // The order matters: while a save runs, a second call returns before validate() can touch the
  // field errors.
  if (busy() || !validate()) co_return;
  QPointer<AgentPersonaScreen> self(this);
  setBusy(true);
  setError(QString());
  QString failure;
  try {
    if (!_profile) throw ApiException(kAccountChanged, 0);
    // Converted inside the try, so anything thrown while reading the form's object ends on the
    // error line as well.
    const AgentPersona persona = AgentPersona::fromJson(formObject());
    auto saving = _profile->savePersona(persona);
    co_await saving;
  } catch (...) {
    failure = errorText(std::current_exception());
  }
  // As with the avatar choice, nothing of the page may be used before this check, because it can
  // be gone once the write completes.
  if (!self) co_return;
  setBusy(false);
  if (failure.isEmpty()) {
    finish();
  } else {
    setError(veko::tr(this, failure));
  }
}

}  // namespace veko

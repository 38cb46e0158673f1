/*
 * Provides the full-page form that creates a module or writes a new version of one, and the
 * coroutine that opens it. The constructor builds one input per entry of kFields and keeps them in
 * _fields by key, while category and tools live in _category and _selectedTools and are updated as
 * the user clicks. save validates, gathers all of this into a draft, lets AgentModule::create
 * accept or refuse it, calls the saved callback and only then pops the route. editAgentModule
 * waits for that pop and returns the module left by the callback.
 */
#include "app/ui/agent/agent_module_editor.h"

#include "app/core/agent/agent_module_catalog.h"
#include "app/core/services/translation.h"
#include "app/ui/agent/agent_form_fields.h"
#include "app/ui/chip_flow.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/theme.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

namespace veko {

namespace {

// One row describes one text input: its key in _fields, its label, its length limit, its least
// height in lines and whether validate insists on it. The keys are also used literally in save and
// applyTemplate, so renaming one here means changing it there; a lookup with an unknown key would
// give a null field.
struct FieldSpec {
  const char* key;
  const char* label;
  int maxLength;
  int minLines;
  bool required;
};

// Each field grows from its least lines to three more.
const FieldSpec kFields[] = {
    {"name", "模块名称", 80, 1, true},
    {"summary", "用途说明", 300, 2, true},
    {"models", "适用模型关键词，逗号分隔，留空表示通用", 640, 1, false},
    {"rules", "工作规则", 8000, 8, true},
    {"examples", "示例（选填）", 3000, 4, false},
    {"checks", "验收条件（选填）", 3000, 4, false},
};

// Gives the text a field starts with when an existing module is edited. The model list is joined
// with ", ", which splitModelKeywords takes apart again on saving; other keys are read straight
// from the module's JSON object.
QString sourceText(const AgentModule& module, const QString& key) {
  if (key == QLatin1String("models")) return module.models().join(QStringLiteral(", "));
  return module.object().value(key).toString();
}

}  // namespace

// Built from kFields on the first call and then reused, so the order of the keys is the order of
// the inputs on the page.
const QStringList& AgentModuleEditor::fieldKeys() {
  static const QStringList keys = [] {
    QStringList out;
    for (const FieldSpec& spec : kFields) out << QString::fromLatin1(spec.key);
    return out;
  }();
  return keys;
}

// Starting points for a new module: title, category key, rules and checks. The texts are kept
// untranslated here and go through tr when a chip is made or a template is applied, so the one
// static list serves every page language.
const QList<AgentModuleTemplate>& AgentModuleEditor::templates() {
  static const QList<AgentModuleTemplate> list = {
      {QStringLiteral("后端审查"), QStringLiteral("backend"),
       QStringLiteral("先列出权限、数据一致性和并发约束。逐一检查成功返回与缓存命中是否仍满足授权和一致性条件。"
                      "检查超时后的状态、重试的幂等性以及重启恢复。对每条关键约束设计一个可能推翻实现的反例。"),
       QStringLiteral("用测试或明确的执行证据验证关键约束。修改后重新验证受影响路径，记录未解决风险。")},
      {QStringLiteral("前端验收"), QStringLiteral("frontend"),
       QStringLiteral("先了解现有设计与用户要完成的操作。检查布局、加载、空白、失败和长文本状态。"
                      "运行后实际查看页面，验证主要按钮与键盘操作。根据任务选择桌面和窄屏尺寸。"),
       QStringLiteral("检查主要交互、文字可读性和实际渲染。把尚未查看的页面或设备列为待验项。")},
      {QStringLiteral("Python"), QStringLiteral("python"),
       QStringLiteral("沿用项目现有 Python 版本与依赖管理方式。检查异常处理、资源释放、输入边界和异步取消。"
                      "编写可读的类型与函数接口，复用现有实现。"),
       QStringLiteral("从项目真实入口执行相关检查，覆盖一个正常输入和关键异常输入。")},
      {QStringLiteral("C / C++"), QStringLiteral("c"),
       QStringLiteral("确认编译器、语言标准和目标平台。重点检查内存所有权、数组边界、整数溢出、资源释放与并发访问。"
                      "对失败路径和部分初始化状态逐项检查。"),
       QStringLiteral("使用项目现有编译配置构建并运行相关验证。报告实际编译警告与尚未验证的目标平台。")},
  };
  return list;
}

// Turns the typed line into a clean list, keeping the order of first appearance. "a，b, a,," has
// its full-width comma replaced, is split into a, b, a and two empty pieces, and gives a and b.
// The comparison is case-sensitive, so "A" and "a" both stay. Empty input gives an empty list,
// which means all models.
QStringList AgentModuleEditor::splitModelKeywords(const QString& text) {
  QStringList out;
  QString normalised = text;
  normalised.replace(QChar(0xFF0C), QLatin1Char(','));
  for (const QString& piece : normalised.split(QLatin1Char(','))) {
    const QString keyword = piece.trimmed();
    if (!keyword.isEmpty() && !out.contains(keyword)) out << keyword;
  }
  return out;
}

AgentModuleEditor::AgentModuleEditor(std::optional<AgentModule> source, std::optional<QString> moduleId, int version,
                                     QWidget* parent)
    : QWidget(parent), _source(std::move(source)), _moduleId(std::move(moduleId)), _version(version) {
  setObjectName(QStringLiteral("agent-module-editor"));
  _category = _source ? _source->category() : QStringLiteral("general");
  // Every tool of the source is taken over, including one the catalog does not list. Such a tool
  // gets no check box below, so it stays selected and is saved again with the next version.
  if (_source) {
    for (const QString& tool : _source->tools()) _selectedTools.insert(tool);
  }

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* bar = new AgentPageBar(
      _source ? veko::tr(this, QStringLiteral("编辑模块")) : veko::tr(this, QStringLiteral("创建模块")), this);
  _title = bar->title();
  outer->addWidget(bar);

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("agent-module-editor-scroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  // The content is resized to the viewport's width, so long text has to wrap instead of scrolling
  // sideways.
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* canvas = new QWidget(scroll);
  auto* centring = new QHBoxLayout(canvas);
  centring->setContentsMargins(20, 8, 20, 32);
  auto* body = new QWidget(canvas);
  body->setMaximumWidth(720);
  // The body takes the width first, up to its limit of 720; beyond that the empty stretches on
  // both sides share the rest and keep it centred.
  centring->addStretch(0);
  centring->addWidget(body, 1);
  centring->addStretch(0);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  scroll->setWidget(canvas);
  outer->addWidget(scroll, 1);

  // Templates are offered only for a new module, since they overwrite fields; applyTemplate checks
  // the same condition itself.
  if (!_source) {
    auto* chips = new ChipFlow(body);
    chips->setObjectName(QStringLiteral("agent-module-templates"));
    for (const AgentModuleTemplate& entry : templates()) {
      auto* chip = new QPushButton(veko::tr(this, entry.title));
      chip->setObjectName(QStringLiteral("agent-module-template"));
      chip->setProperty("variant", "outlined");
      chip->setStyleSheet(QStringLiteral("QPushButton{min-height:34px;border-radius:17px;padding:0 14px;}"));
      connect(chip, &QPushButton::clicked, this, [this, entry] { applyTemplate(entry); });
      chips->add(chip);
      _templateChips << chip;
    }
    column->addWidget(chips);
  }

  auto* categoryLabel = new QLabel(veko::tr(this, QStringLiteral("分类")), body);
  categoryLabel->setProperty("role", "label");
  _categoryMenu = new QComboBox(body);
  _categoryMenu->setObjectName(QStringLiteral("agent-module-category"));
  _categoryMenu->setAccessibleName(veko::tr(this, QStringLiteral("分类")));
  for (const ModuleCategory& entry : moduleCategories()) _categoryMenu->addItem(veko::tr(this, entry.label), entry.key);
  categoryLabel->setBuddy(_categoryMenu);
  // Reacts to choices by the user only. setCategory changes the menu from code and sets _category
  // itself, so it does not depend on this handler.
  connect(_categoryMenu, &QComboBox::activated, this, [this](int index) {
    const QString key = _categoryMenu->itemData(index).toString();
    _category = key.isEmpty() ? QStringLiteral("general") : key;
  });
  auto* categoryColumn = new QVBoxLayout();
  categoryColumn->setSpacing(6);
  categoryColumn->addWidget(categoryLabel);
  categoryColumn->addWidget(_categoryMenu);
  column->addLayout(categoryColumn);
  // Must run after the menu is filled, because it looks the key up there. It also corrects a
  // source category the menu does not offer.
  setCategory(_category);

  // Labels are converted as UTF-8 because they hold Chinese text, while the keys are plain ASCII.
  // Each input may grow three lines past its least height: the rules go from 8 to 11.
  for (const FieldSpec& spec : kFields) {
    const QString key = QString::fromLatin1(spec.key);
    auto* field = new AgentFormField(veko::tr(this, QString::fromUtf8(spec.label)), spec.maxLength, spec.minLines,
                                     spec.minLines + 3, body);
    field->setObjectName(QStringLiteral("agent-module-field-") + key);
    if (_source) field->setText(sourceText(*_source, key));
    _fields.insert(key, field);
    column->addWidget(field);
  }

  auto* toolsHeading = new QLabel(veko::tr(this, QStringLiteral("模块工具")), body);
  toolsHeading->setProperty("role", "title-medium");
  auto* toolsNote =
      new QLabel(veko::tr(this, QStringLiteral("按任务提供专用工具，沿用当前权限。下载模块不会自动运行工具。")), body);
  toolsNote->setProperty("role", "muted");
  toolsNote->setWordWrap(true);
  auto* toolsColumn = new QVBoxLayout();
  toolsColumn->setSpacing(6);
  toolsColumn->addWidget(toolsHeading);
  toolsColumn->addWidget(toolsNote);
  for (const ModuleToolInfo& tool : moduleToolCatalog()) {
    auto* row = new QWidget(body);
    auto* rowColumn = new QVBoxLayout(row);
    rowColumn->setContentsMargins(0, 6, 0, 6);
    rowColumn->setSpacing(2);
    auto* box = new QCheckBox(veko::tr(this, tool.name), row);
    box->setObjectName(QStringLiteral("agent-module-tool-") + tool.id);
    box->setAccessibleDescription(veko::tr(this, tool.description));
    // Set before the toggled handler is connected: the box mirrors _selectedTools here, and from
    // then on the set follows the box.
    box->setChecked(_selectedTools.contains(tool.id));
    box->setStyleSheet(QStringLiteral("QCheckBox{font-weight:600;}"));
    auto* description = new QLabel(veko::tr(this, tool.description), row);
    description->setProperty("role", "muted");
    description->setWordWrap(true);
    description->setContentsMargins(26, 0, 0, 0);
    rowColumn->addWidget(box);
    rowColumn->addWidget(description);
    const QString id = tool.id;
    connect(box, &QCheckBox::toggled, this, [this, id](bool on) {
      if (on) {
        _selectedTools.insert(id);
      } else {
        _selectedTools.remove(id);
      }
    });
    _toolBoxes.insert(id, box);
    toolsColumn->addWidget(row);
  }
  column->addLayout(toolsColumn);

  _save = new QPushButton(veko::tr(this, QStringLiteral("保存 v{0}"), {_version}), body);
  _save->setObjectName(QStringLiteral("agent-module-save"));
  _save->setProperty("variant", "filled");
  // The returned module is ignored here; a click passes its result on through the saved callback
  // and the route's answer.
  connect(_save, &QPushButton::clicked, this, [this] { save(); });
  column->addWidget(_save);
  column->addStretch(1);
}

QString AgentModuleEditor::title() const { return _title->text(); }

void AgentModuleEditor::paintEvent(QPaintEvent*) {
  // A page of its own: the theme's window colour behind it, whatever lies below the route.
  QPainter painter(this);
  painter.fillRect(rect(), palette().color(QPalette::Window));
}

// Keeps _category and the menu in step. An unknown key, for which findData gives -1, becomes
// "general"; should the menu lack that too, the first row is selected rather than index -1, which
// would leave the box blank.
void AgentModuleEditor::setCategory(const QString& key) {
  const int index = _categoryMenu->findData(key);
  _category = index < 0 ? QStringLiteral("general") : key;
  _categoryMenu->setCurrentIndex(std::max(0, _categoryMenu->findData(_category)));
}

// Replaces name, summary, rules and checks, including anything already typed there, and leaves
// models, examples and tools alone. It does nothing while an existing module is edited.
void AgentModuleEditor::applyTemplate(const AgentModuleTemplate& chosen) {
  if (_source) return;
  setCategory(chosen.category);
  // A template's words are the program's, in the page's language; once filled in they are the user's.
  const QString title = veko::tr(this, chosen.title);
  _fields.value(QStringLiteral("name"))->setText(title);
  _fields.value(QStringLiteral("summary"))->setText(veko::tr(this, QStringLiteral("用于{0}任务的工作规则"), {title}));
  _fields.value(QStringLiteral("rules"))->setText(veko::tr(this, chosen.rules));
  _fields.value(QStringLiteral("checks"))->setText(veko::tr(this, chosen.checks));
}

// Goes through all fields instead of stopping at the first empty one, so every missing entry is
// marked at once. Fields that pass have their earlier error cleared.
bool AgentModuleEditor::validate() {
  bool valid = true;
  for (const FieldSpec& spec : kFields) {
    AgentFormField* field = _fields.value(QString::fromLatin1(spec.key));
    // Text made only of spaces or line breaks counts as empty. The trimming is for this test
    // alone; save passes the text on as typed.
    if (spec.required && field->text().trimmed().isEmpty()) {
      field->setError(veko::tr(this, QStringLiteral("请填写{0}"), {field->label()}));
      valid = false;
    } else {
      field->setError(QString());
    }
  }
  return valid;
}

// Returns the new module, or nothing if a field is missing or the draft is refused. In both
// failing cases the page stays open with the input intact.
std::optional<AgentModule> AgentModuleEditor::save() {
  if (!validate()) return std::nullopt;
  AgentModuleDraft draft;
  // The id is passed on as given and may be empty; together with _version it was fixed when the
  // editor was opened.
  draft.id = _moduleId;
  draft.version = _version;
  draft.name = _fields.value(QStringLiteral("name"))->text();
  draft.summary = _fields.value(QStringLiteral("summary"))->text();
  draft.rules = _fields.value(QStringLiteral("rules"))->text();
  draft.examples = _fields.value(QStringLiteral("examples"))->text();
  draft.checks = _fields.value(QStringLiteral("checks"))->text();
  draft.category = _category;
  draft.models = splitModelKeywords(_fields.value(QStringLiteral("models"))->text());
  draft.tools = QStringList(_selectedTools.begin(), _selectedTools.end());
  // Sorted so that the same selection gives the same list, whatever order the boxes were ticked
  // in.
  std::sort(draft.tools.begin(), draft.tools.end());
  std::optional<AgentModule> module;
  try {
    module = AgentModule::create(draft);
  } catch (...) {
    // create throws if it does not accept the draft; the reason is shown and nothing has been
    // handed over or closed yet.
    toast(this, errorText(std::current_exception()));
    return std::nullopt;
  }
  // Must come before the pop: editAgentModule reads the stored module once the route has answered,
  // and would otherwise find it empty.
  if (_onSaved) _onSaved(*module);
  if (auto* nav = ui::Navigator::of(this)) nav->popRoute(this, QVariant(true));
  return module;
}

// Opens the editor and waits until its route ends. The result is empty when there is no context or
// navigator, or when the user leaves without saving.
QCoro::Task<std::optional<AgentModule>> editAgentModule(QWidget* context, std::optional<AgentModule> source,
                                                        std::optional<QString> moduleId, int version) {
  ui::Navigator* nav = context ? ui::Navigator::of(context) : nullptr;
  if (!nav) co_return std::nullopt;
  // Owned jointly by this coroutine and the callback inside the editor, so the callback can write
  // to it whichever of the two ends first.
  auto saved = std::make_shared<std::optional<AgentModule>>();
  // Made inside the navigator, so that its texts are in the window's language; the route takes it over.
  auto* editor = new AgentModuleEditor(std::move(source), std::move(moduleId), version, nav);
  editor->setOnSaved([saved](const AgentModule& module) { *saved = module; });
  auto pushed = nav->push(editor);
  const std::optional<QVariant> answer = co_await pushed;
  // Only save answers with true; leaving the page in another way gives no answer or a false one,
  // and nothing is returned.
  if (!answer || !answer->toBool()) co_return std::nullopt;
  std::optional<AgentModule> result = *saved;
  co_return result;
}

}  // namespace veko

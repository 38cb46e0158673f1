// The module editor as a person uses it: pushed on a real navigator, saving through AgentModule::create
// into a real module library on a ChatStore.

#include "app/core/agent/agent_modules.h"
#include "app/ui/agent/agent_form_fields.h"
#include "app/ui/agent/agent_module_editor.h"
#include "tests/agent_ui/profile_fixture.h"
#include "tests/support/shown_chinese.h"

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextCursor>

namespace veko::test {
namespace {

// Drives the module editor through one cycle: edit() pushes the page, the test types and clicks in
// it, and answer() collects what the page gave back. The page's coroutine is kept in `running`
// between those steps, so a test can look at the form, its errors and its toasts while the page is
// still open. What the editor answers is a module value; a test that wants it in a library
// installs it there itself.
class ModuleEditorTest : public AgentEditorsTest {
 protected:
  // Pushes the editor the way the library page does and keeps what it answers.
  AgentModuleEditor* edit(std::optional<AgentModule> source, std::optional<QString> id, int version) {
    // A test that needs another theme or language calls open() itself first, and that window is
    // then kept. A second edit() in the same test also reuses it.
    if (!host) open();
    running = std::make_unique<QCoro::Task<std::optional<AgentModule>>>(
        editAgentModule(nav->home(), std::move(source), std::move(id), version));
    // The page must be up before the navigator's top is read.
    settle();
    // Null when something other than the editor is on top, so tests assert the result before using
    // it.
    return qobject_cast<AgentModuleEditor*>(nav->top());
  }
  // Needs an earlier edit(), and a save or a pop that lets the page finish; a page left open gives
  // the await nothing to return.
  std::optional<AgentModule> answer() { return await(*running); }

  // Appends at the end of what the field already holds, so repeated calls build up one text. Tests
  // that need a fresh value call setText on the edit instead.
  static void type(AgentModuleEditor* editor, const QString& key, const QString& text) {
    AgentBoundedEdit* edit = editor->field(key)->edit();
    edit->setFocus();
    edit->moveCursor(QTextCursor::End);
    edit->insertPlainText(text);
  }

  std::unique_ptr<QCoro::Task<std::optional<AgentModule>>> running;
};

TEST_F(ModuleEditorTest, ModelKeywordsSplitAtBothCommasDroppingBlanksAndRepeats) {
  // The first case splits into "gpt-4o", "claude", "gpt-4o" and two blanks; trimming, then
  // dropping the blanks and the repeat, leaves two keywords in their first order. The last case
  // shows that repeats are compared with case: "Qwen" and "qwen" both stay.
  const struct {
    QString text;
    QStringList expected;
  } cases[] = {
      {"gpt-4o, claude，  gpt-4o ,,", {"gpt-4o", "claude"}},
      {"", {}},
      {" ， , ", {}},
      {"Qwen,qwen", {"Qwen", "qwen"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AgentModuleEditor::splitModelKeywords(c.text), c.expected) << c.text.toStdString();
}

TEST_F(ModuleEditorTest, ATemplateFillsNameSummaryRulesAndChecksAndKeepsTheRest) {
  AgentModuleEditor* editor = edit(std::nullopt, std::nullopt, 1);
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->title(), "创建模块");
  QStringList titles;
  for (QPushButton* chip : editor->templateChips()) titles << chip->text();
  EXPECT_EQ(titles, (QStringList{"后端审查", "前端验收", "Python", "C / C++"}));
  EXPECT_EQ(editor->category(), "general");
  EXPECT_EQ(editor->saveButton()->text(), "保存 v1");

  // These three are set before the template is applied, because only values already present can
  // show that the template leaves models, examples and tools alone.
  type(editor, "models", "gpt");
  type(editor, "examples", "An example");
  editor->toolBox("module_code_map")->click();
  buttonWithText("Python")->click();
  EXPECT_EQ(editor->category(), "python");
  EXPECT_EQ(editor->categoryMenu()->currentText(), "Python");
  EXPECT_EQ(editor->field("name")->text(), "Python");
  EXPECT_EQ(editor->field("summary")->text(), "用于Python任务的工作规则");
  // Index 2 is the Python template, third in the chip order checked above.
  EXPECT_EQ(editor->field("rules")->text(), AgentModuleEditor::templates()[2].rules);
  EXPECT_EQ(editor->field("checks")->text(), AgentModuleEditor::templates()[2].checks);
  EXPECT_EQ(editor->field("models")->text(), "gpt");
  EXPECT_EQ(editor->field("examples")->text(), "An example");
  EXPECT_EQ(editor->selectedTools(), QSet<QString>{"module_code_map"});
  grab("module-editor-create-light-zh");

  // No field is typed after the template, so its name, summary and rules alone must satisfy the
  // required fields.
  editor->saveButton()->click();
  const std::optional<AgentModule> made = answer();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->name(), "Python");
  EXPECT_EQ(made->category(), "python");
  EXPECT_EQ(made->version(), 1);
  EXPECT_EQ(made->models(), QStringList{"gpt"});
  EXPECT_EQ(made->examples(), "An example");
  EXPECT_EQ(made->tools(), QStringList{"module_code_map"});
  // A new lower-case UUID.
  EXPECT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern("[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}"))
                  .match(made->id())
                  .hasMatch())
      << made->id().toStdString();
}

TEST_F(ModuleEditorTest, RequiredFieldsAreCheckedOnSaveOnlyAndNothingLeaves) {
  AgentModuleEditor* editor = edit(std::nullopt, std::nullopt, 1);
  ASSERT_TRUE(editor);
  // Three blanks make the field non-empty, yet on save it must still count as missing, just like
  // the untouched summary and rules.
  type(editor, "name", "   ");
  EXPECT_EQ(editor->field("name")->error(), "");  // not while typing
  editor->saveButton()->click();
  settle();
  EXPECT_EQ(editor->field("name")->error(), "请填写模块名称");
  EXPECT_EQ(editor->field("summary")->error(), "请填写用途说明");
  EXPECT_EQ(editor->field("rules")->error(), "请填写工作规则");
  for (const char* optional : {"models", "examples", "checks"})
    EXPECT_EQ(editor->field(optional)->error(), "") << optional;
  // The editor is still the top page, so the failed save has not completed the coroutine and the
  // same form can be corrected and saved below.
  EXPECT_EQ(nav->top(), editor);
  grab("module-editor-required-light-zh");

  // This goes after the three blanks typed earlier, so the field holds "   Reviewer" when it is
  // saved.
  type(editor, "name", "Reviewer");
  type(editor, "summary", "Reviews");
  type(editor, "rules", "Check everything");
  editor->saveButton()->click();
  const auto made = answer();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->name(), "Reviewer");  // trimmed by the module format
}

TEST_F(ModuleEditorTest, ARefusalOfTheModuleFormatIsToastedAndTheFormStays) {
  AgentModuleEditor* editor = edit(std::nullopt, std::nullopt, 1);
  ASSERT_TRUE(editor);
  type(editor, "name", "Nine");
  type(editor, "summary", "Too many models");
  type(editor, "rules", "Rules");
  // Nine different keywords, so dropping repeats cannot shorten the list before the module format
  // sees it. The required fields are filled, which lets the save get past the editor's own check.
  type(editor, "models", "m1,m2,m3,m4,m5,m6,m7,m8,m9");
  editor->saveButton()->click();
  settle();
  EXPECT_EQ(toastText(), "适用模型格式无效");
  EXPECT_EQ(nav->top(), editor);
  EXPECT_EQ(editor->field("models")->text(), "m1,m2,m3,m4,m5,m6,m7,m8,m9");
  // The refusal appears as a toast only; the name field gets no error of its own.
  EXPECT_EQ(editor->field("name")->error(), "");

  // Leaving the page any other way answers nothing.
  EXPECT_TRUE(nav->maybePop());
  EXPECT_EQ(answer(), std::nullopt);
}

TEST_F(ModuleEditorTest, EditingTheNextVersionOfAnOwnModuleKeepsItsIdAndInstallsBesideTheOthers) {
  AgentModules modules(store, scope);
  await(modules.load());
  AgentModuleDraft draft;
  draft.id = QStringLiteral("0a1b2c3d-0000-4000-8000-000000000001");
  draft.name = QStringLiteral("Own");
  draft.summary = QStringLiteral("Mine");
  draft.rules = QStringLiteral("Rules");
  draft.category = QStringLiteral("backend");
  draft.models = QStringList{"gpt", "claude"};
  draft.tools = QStringList{"module_test_run"};
  draft.checks = QStringLiteral("Checks");
  draft.version = 1;
  // Versions 1 and 4 share one id and leave a gap between them. The next number therefore has to
  // come from the highest version: counting the two installed ones would give 3, while the highest
  // plus one gives 5.
  await(modules.install(AgentModule::create(draft), true));
  draft.version = 4;
  draft.name = QStringLiteral("Own four");
  const AgentModule four = AgentModule::create(draft);
  await(modules.install(four, true));

  int highest = 0;
  // versions() lists the whole library, so other modules are filtered out by id before the highest
  // number is taken.
  for (const AgentModule& m : modules.versions())
    if (m.id() == four.id()) highest = std::max(highest, m.version());
  AgentModuleEditor* editor = edit(four, four.id(), highest + 1);
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->title(), "编辑模块");
  // Templates are offered for a new module only; with a source module there is no chip that could
  // overwrite its texts.
  EXPECT_TRUE(editor->templateChips().isEmpty());
  EXPECT_EQ(buttonWithText("Python"), nullptr);
  EXPECT_EQ(editor->saveButton()->text(), "保存 v5");
  EXPECT_EQ(editor->field("name")->text(), "Own four");
  // The list is shown as one text joined with a comma and a space, a form that splitModelKeywords
  // takes apart again on save.
  EXPECT_EQ(editor->field("models")->text(), "gpt, claude");
  EXPECT_EQ(editor->field("checks")->text(), "Checks");
  EXPECT_EQ(editor->category(), "backend");
  EXPECT_TRUE(editor->toolBox("module_test_run")->isChecked());
  EXPECT_FALSE(editor->toolBox("module_code_map")->isChecked());
  grab("module-editor-next-version-light-zh");
  // The tool boxes sit low in the form, so it is scrolled to its end before the second picture.
  auto* scroll = editor->findChild<QScrollArea*>("agent-module-editor-scroll");
  scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
  grab("module-editor-tools-light-zh");

  // Chosen in the order test run (already), then code map: saved in text order.
  editor->toolBox("module_code_map")->click();
  editor->saveButton()->click();
  const auto made = answer();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->id(), "0a1b2c3d-0000-4000-8000-000000000001");
  EXPECT_EQ(made->version(), 5);
  EXPECT_EQ(made->tools(), (QStringList{"module_code_map", "module_test_run"}));
  await(modules.install(*made, true));
  QList<int> numbers;
  for (const AgentModule& m : modules.versions())
    if (m.id() == "0a1b2c3d-0000-4000-8000-000000000001") numbers << m.version();
  // Sorted here so that the check does not depend on the order in which versions() lists them.
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (QList<int>{1, 4, 5}));
  EXPECT_TRUE(modules.owned(*made));
  modules.dispose();
}

// The source has version 7 and an id of its own, but the editor is given no id and version 1. The
// saved module must follow those arguments, not the source, while content such as the category is
// carried over.
TEST_F(ModuleEditorTest, SavingAsMyOwnGivesANewIdAtVersionOne) {
  AgentModuleDraft draft;
  draft.id = QStringLiteral("0a1b2c3d-0000-4000-8000-0000000000ee");
  draft.name = QStringLiteral("Theirs");
  draft.summary = QStringLiteral("Not mine");
  draft.rules = QStringLiteral("Rules");
  draft.category = QStringLiteral("frontend");
  draft.version = 7;
  const AgentModule theirs = AgentModule::create(draft);
  open(/*dark=*/true, "en");
  AgentModuleEditor* editor = edit(theirs, std::nullopt, 1);
  ASSERT_TRUE(editor);
  // The editor's texts are in the window's language.
  EXPECT_EQ(editor->title(), "Edit module");
  EXPECT_EQ(editor->saveButton()->text(), "Save v1");
  EXPECT_EQ(editor->field("name")->label(), "Module name");
  grab("module-editor-save-as-mine-dark-en");
  editor->saveButton()->click();
  const auto made = answer();
  ASSERT_TRUE(made);
  EXPECT_NE(made->id(), "0a1b2c3d-0000-4000-8000-0000000000ee");
  EXPECT_EQ(made->version(), 1);
  EXPECT_EQ(made->category(), "frontend");
}

// In English no text, placeholder or accessible name of the editor stays Chinese, whatever it shows: a new
// module's templates, fields, categories and tools, a template filled in, the required fields' errors,
// and an own module's next version. (The whole editor read Chinese.)
TEST_F(ModuleEditorTest, InEnglishNoTextOfTheEditorStaysChinese) {
  open(/*dark=*/false, "en");
  AgentModuleEditor* editor = edit(std::nullopt, std::nullopt, 1);
  ASSERT_TRUE(editor);
  // Searches the whole window afresh at each call, so the same check serves each state the editor
  // is brought into.
  const auto chinese = [&] { return chineseTextsShownIn(host.get(), true); };
  EXPECT_EQ(editor->title(), "Create module");
  EXPECT_EQ(chinese(), QStringList()) << "new";
  // Saving the empty form is what brings up the required-field errors, which are texts to be
  // searched too.
  editor->saveButton()->click();
  settle();
  EXPECT_EQ(editor->field("name")->error(), "Module name is required");
  EXPECT_EQ(chinese(), QStringList()) << "required";
  buttonWithText("Backend review")->click();
  settle();
  EXPECT_EQ(editor->field("summary")->text(), "Working rules for Backend review tasks");
  EXPECT_EQ(chinese(), QStringList()) << "template";
  // The template's rules and checks are filled in in English too.
  for (const QString& key : AgentModuleEditor::fieldKeys())
    EXPECT_FALSE(editor->field(key)->text().contains(QRegularExpression("\\p{Han}"))) << key.toStdString();
  grab("module-editor-create-light-en");
  // The first page is left before edit() below replaces the task in `running`.
  nav->pop();
  settle();

  // The module's own texts are all English, so any Chinese found after this comes from the editor.
  AgentModuleDraft draft;
  draft.id = QStringLiteral("0a1b2c3d-0000-4000-8000-0000000000ef");
  draft.version = 1;
  draft.name = QStringLiteral("Mine");
  draft.summary = QStringLiteral("Checks a change");
  draft.rules = QStringLiteral("Read first.");
  draft.category = QStringLiteral("model");
  draft.tools = {QStringLiteral("module_test_run")};
  editor = edit(AgentModule::create(draft), QStringLiteral("0a1b2c3d-0000-4000-8000-0000000000ef"), 2);
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->categoryMenu()->currentText(), "Model adaptation");
  EXPECT_EQ(chinese(), QStringList()) << "next version";
}

TEST_F(ModuleEditorTest, FieldsRefuseTextPastTheirBounds) {
  AgentModuleEditor* editor = edit(std::nullopt, std::nullopt, 1);
  ASSERT_TRUE(editor);
  const struct {
    const char* key;
    int bound;
  } cases[] = {{"name", 80}, {"summary", 300}, {"models", 640}, {"rules", 8000}, {"examples", 3000}, {"checks", 3000}};
  // For the name, 79 letters "a" are followed by "bcd": only "b" fits, so the text ends in "ab" at
  // 80 letters and the counter reads "80/80".
  for (const auto& c : cases) {
    type(editor, c.key, QString(c.bound - 1, 'a'));
    type(editor, c.key, QStringLiteral("bcd"));  // a paste that crosses the bound keeps its first character
    EXPECT_EQ(editor->field(c.key)->text().size(), c.bound) << c.key;
    EXPECT_TRUE(editor->field(c.key)->text().endsWith("ab")) << c.key;
    EXPECT_EQ(editor->field(c.key)->counterText(), QStringLiteral("%1/%1").arg(c.bound)) << c.key;
  }
  // Fields grow a line at a time from their least lines to three more, then scroll.
  AgentBoundedEdit* models = editor->field("models")->edit();
  models->setText("");
  settle();
  // The height of an empty models field, frame included, is the base for the sums below; each
  // further line adds one line spacing.
  const int one = models->height();
  const int line = models->fontMetrics().lineSpacing();
  models->setText("a\nb");
  settle();
  EXPECT_EQ(models->height(), one + line);
  // Seven lines would need six more than the base, but growth stops at three.
  models->setText("a\nb\nc\nd\ne\nf\ng");
  settle();
  EXPECT_EQ(models->height(), one + 3 * line);
  AgentBoundedEdit* rules = editor->field("rules")->edit();
  // Even when empty, the rules field keeps room for eight lines: the base height plus seven line
  // spacings.
  rules->setText("");
  settle();
  EXPECT_EQ(rules->height(), one + 7 * line);
  // An emoji that does not fit whole is not split.
  AgentBoundedEdit* name = editor->field("name")->edit();
  name->setText(QString(79, 'x'));
  name->moveCursor(QTextCursor::End);
  // These four UTF-8 bytes are one character but two UTF-16 units in a QString. With 79 units
  // present only one is free, so the insertion must leave the text unchanged, not keep half of a
  // surrogate pair.
  name->insertPlainText(QString::fromUtf8("\xF0\x9F\x98\x80"));
  EXPECT_EQ(name->text(), QString(79, 'x'));
  expectNamedIconButtons();
}

}  // namespace
}  // namespace veko::test

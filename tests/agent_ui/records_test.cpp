// The run records dialog: what it reads of the host's diagnostics, the twelve summary lines, the
// receipts of the chosen task, and copying and saving one task's record.

#include "app/ui/agent/agent_run_records.h"
#include "tests/agent_ui/views_fixture.h"
#include "tests/support/shown_chinese.h"

#include <QComboBox>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QToolButton>

namespace veko::test {
namespace {

// Checks the run records at two levels: the functions that turn a run's JSON into text, and the
// dialog that shows them inside a real navigator. The samples are JSON texts read by a small
// parser, which gives an empty object for anything that is not a JSON object. Choosing a run in
// the dialog decides its summary, its receipts and the document that is copied or saved. Exporting
// waits on a scripted file dialog, which a test can hold open, cancel or make throw to reach the
// states in between.
QJsonObject parse(const QByteArray& text) { return QJsonDocument::fromJson(text).object(); }

// The shared sample run. Effective and configured values differ, so a summary line shows which one
// it took. The module list has an entry that is no object, `hostOnly` is a key that no summary
// line reads, and `contextWindow` is too big for 32 bits.
QJsonObject fullRun() {
  return parse(R"({
    "taskId": "t-1", "startedAt": "2026-12-14T08:05:09.250Z", "state": "completed", "elapsedMs": 12345,
    "effective": {"model": "deepseek-chat", "provider": "deepseek", "reasoningEffort": "high",
                  "maxTokens": 8192, "contextWindow": 1000000000000},
    "configured": {"model": "deepseek-reasoner", "provider": "other", "reasoningEffort": "medium"},
    "usage": {"inputTokens": 1200, "outputTokens": 340, "reportedAttempts": 2, "attempts": 3},
    "verification": {"passedReceipts": 4, "failedReceipts": 0, "unresolvedCount": 1},
    "modules": [{"name": "审阅", "version": 2}, "not an object", {"name": "lint", "version": 7}],
    "hostOnly": {"kept": [1, 2.5, true, null]}
  })");
}

// The text has to match byte for byte, with no line feed at its end; the exporter adds that one
// itself.
TEST(AgentRunRecordsText, JsonIsIndentedByTwoWithWholeNumbersInFull) {
  // The keys go in as b, a, c and come out sorted, as QJsonObject keeps them. 9007199254740993 is
  // 2^53 + 1, which a double cannot hold, so it survives only as a 64-bit integer. 1e21 must be
  // written out in digits, without an exponent, and the control character must be escaped while
  // the Chinese one stays as it is.
  const QJsonObject value = parse(R"({"b": [1, 2.5, -0.125, 1e21, 9007199254740993, {}, []], "a": "q\"\\\n\u0001中",
                                      "c": {"d": null, "e": false}})");
  const QByteArray expected =
      "{\n"
      "  \"a\": \"q\\\"\\\\\\n\\u0001中\",\n"
      "  \"b\": [\n"
      "    1,\n"
      "    2.5,\n"
      "    -0.125,\n"
      "    1000000000000000000000,\n"
      "    9007199254740993,\n"
      "    {},\n"
      "    []\n"
      "  ],\n"
      "  \"c\": {\n"
      "    \"d\": null,\n"
      "    \"e\": false\n"
      "  }\n"
      "}";
  EXPECT_EQ(agentJsonText(value), expected);
  // Reading the text back must give an equal object, so the layout loses no value.
  EXPECT_EQ(parse(agentJsonText(value)), value);
}

TEST(AgentRunRecordsText, SummaryLinesFollowTheRun) {
  // 12345 ms shows as 12.3 seconds, and the usage line puts 2 reported attempts before 3 attempts.
  // The module entry that is plain text is left out without a trace.
  EXPECT_EQ(AgentRunRecords::summary(fullRun()),
            "验收状态  已验收\n"
            "耗时  12.3 秒\n"
            "模型  deepseek-chat\n"
            "供应商路由  deepseek\n"
            "运行时推理档位  high\n"
            "配置推理档位  medium\n"
            "运行时输出上限  8192\n"
            "运行时上下文上限  1000000000000\n"
            "模块  审阅 v2、lint v7\n"
            "已报告用量  输入（含缓存）1200 / 输出 340 token\n"
            "用量回执  2 / 3 次请求\n"
            "验证通过 4 · 失败 0 · 未解决 1");

  // `line` counts from 0, so 0 is the state, 1 the duration, 2 the model, 8 the modules and 9 the
  // usage.
  struct Case {
    const char* what;
    QByteArray run;
    int line;
    QString shown;
  };
  // Each run here is nearly empty or has a value of the wrong type. A missing or null effective
  // model falls back to the configured one; text such as "12345" is not turned into a number.
  const QList<Case> cases = {
      {"no duration", R"({})", 1, "耗时  未知"},
      {"duration as text is not a number", R"({"elapsedMs": "12345"})", 1, "耗时  未知"},
      {"effective model missing", R"({"effective": {"provider": "p"}, "configured": {"model": "m2"}})", 2, "模型  m2"},
      {"effective model null", R"({"effective": {"model": null}, "configured": {"model": "m2"}})", 2, "模型  m2"},
      {"no model at all", R"({"effective": null, "configured": {}})", 2, "模型  未知"},
      {"unknown state", R"({"state": "exploded"})", 0, "验收状态  未知"},
      {"state not text", R"({"state": 3})", 0, "验收状态  未知"},
      {"no modules", R"({"modules": ["x", 3]})", 8, "模块  无"},
      {"null usage", R"({"usage": null})", 9, "已报告用量  输入（含缓存）未知 / 输出 未知 token"},
  };
  for (const Case& c : cases) {
    const QStringList lines = AgentRunRecords::summary(parse(c.run)).split('\n');
    // Even an empty run gives twelve lines. Asserting this first keeps the index in the next check
    // within the list.
    ASSERT_EQ(lines.size(), 12) << c.what;
    EXPECT_EQ(lines.at(c.line), c.shown) << c.what;
  }
}

TEST(AgentRunRecordsText, MenuEntriesShowLocalTimeOrUnknown) {
  // The expected time is converted from UTC on the machine running the test, so the check holds in
  // any time zone. The sample's 250 ms do not appear, as the format ends at seconds.
  const QDateTime local = QDateTime(QDate(2026, 12, 14), QTime(8, 5, 9), Qt::UTC).toLocalTime();
  EXPECT_EQ(AgentRunRecords::runEntry(fullRun()), local.toString("yyyy-MM-dd HH:mm:ss") + " · 已验收");
  EXPECT_EQ(AgentRunRecords::runEntry(parse(R"({"startedAt": "yesterday", "state": "queued"})")), "时间未知 · 排队中");
  // A number is no start time, and without a state the label falls back to the unknown one, so
  // both halves of the entry can be unknown.
  EXPECT_EQ(AgentRunRecords::runEntry(parse(R"({"startedAt": 5})")), "时间未知 · 未知");
  // The two lists are matched by position: a new state needs its label at the same index.
  const QStringList states = {"answered",  "completed", "unverified", "failed",    "interrupted",
                              "cancelled", "queued",    "running",    "reviewing", "cancelling"};
  const QStringList labels = {"已回答", "已验收", "未验收", "失败",   "已中断",
                              "已停止", "排队中", "运行中", "审查中", "正在停止"};
  for (int i = 0; i < states.size(); ++i) EXPECT_EQ(AgentRunRecords::stateLabel(states.at(i)), labels.at(i));
}

// Opens the dialog in a themed window, with scripted file dialogs in place of the system's.
class RecordsDialog : public ViewsTest {
 protected:
  // Each call makes new scripted dialogs and a new window, so set `dialogs` up after it, not
  // before. A second call in one test also replaces `records`; pointers from the first are then
  // stale.
  AgentRunRecords* open(const QJsonObject& result) {
    dialogs = std::make_shared<ScriptedDialogs>();
    records = new AgentRunRecords(result, dialogs);
    showHost(new QWidget());
    auto shown = nav->showDialog(records);
    Q_UNUSED(shown);
    settle();
    return records;
  }
  // Two real runs with a number between them, and three receipts followed by a number. Receipts 1
  // and 3 belong to t-1 and receipt 2 to t-2, so a filter that took neighbours, not matching ids,
  // would show.
  QJsonObject twoRuns() {
    QJsonObject second = parse(R"({"taskId": "t-2", "state": "failed", "startedAt": "2026-12-14T09:00:00Z"})");
    QJsonArray receipts = {QJsonObject{{"taskId", "t-1"}, {"n", 1}}, QJsonObject{{"taskId", "t-2"}, {"n", 2}},
                           QJsonObject{{"taskId", "t-1"}, {"n", 3}}, QJsonValue(7)};
    return QJsonObject{{"taskRuns", QJsonArray{fullRun(), 5, second}}, {"receipts", receipts}};
  }
  std::shared_ptr<ScriptedDialogs> dialogs;
  // Set by open(). Once the dialog has been closed, this pointer must not be used.
  AgentRunRecords* records = nullptr;
};

TEST_F(RecordsDialog, WithoutRunsItShowsEveryReceiptAndNoActions) {
  const QJsonArray receipts = {QJsonObject{{"taskId", "old"}}, QJsonObject{{"taskId", "older"}}};
  // A null run list counts as no runs, not as an error.
  open(QJsonObject{{"receipts", receipts}, {"taskRuns", QJsonValue::Null}});
  ASSERT_NE(records->emptyText(), nullptr);
  EXPECT_EQ(records->emptyText()->text(), "还没有任务摘要。旧版本保存的请求回执可在下方查看。");
  // Without runs these controls are not created at all, so their accessors give null, not a hidden
  // widget.
  EXPECT_EQ(records->runMenu(), nullptr);
  EXPECT_EQ(records->copyButton(), nullptr);
  EXPECT_EQ(records->exportButton(), nullptr);
  EXPECT_TRUE(records->receiptsToggle()->isVisibleTo(records));
  EXPECT_FALSE(records->receiptsText()->isVisibleTo(records)) << "collapsed at first";
  records->receiptsToggle()->click();
  EXPECT_TRUE(records->receiptsText()->isVisibleTo(records));
  // With no run to choose, nothing is filtered: receipts with two different task ids are both
  // shown.
  EXPECT_EQ(records->receiptsText()->toPlainText().toUtf8(), agentJsonText(receipts));
  records->closeButton()->click();
  settle();
  // A depth of 1 is the home page alone.
  EXPECT_EQ(nav->depth(), 1);
}

TEST_F(RecordsDialog, TheChosenRunPicksItsReceipts) {
  open(twoRuns());
  ASSERT_EQ(records->runs().size(), 2) << "elements that are not objects are skipped";
  EXPECT_EQ(records->runMenu()->count(), 2);
  EXPECT_TRUE(records->runMenu()->itemText(1).endsWith(" · 失败"));
  EXPECT_EQ(records->summaryLabel()->text(), AgentRunRecords::summary(fullRun()));
  // The first run is chosen at the start. Its receipts keep their order, and the number at the end
  // of the list is skipped.
  EXPECT_EQ(records->shownReceipts(),
            (QJsonArray{QJsonObject{{"taskId", "t-1"}, {"n", 1}}, QJsonObject{{"taskId", "t-1"}, {"n", 3}}}));
  records->runMenu()->setCurrentIndex(1);
  // setCurrentIndex() alone does not emit activated(), which stands for a user's choice, so the
  // test emits it.
  emit records->runMenu()->activated(1);
  EXPECT_EQ(records->selected(), 1);
  EXPECT_EQ(records->shownReceipts(), QJsonArray{QJsonObject({{"taskId", "t-2"}, {"n", 2}})});
  EXPECT_TRUE(records->summaryLabel()->text().startsWith("验收状态  失败\n耗时  未知\n"));

  // A run whose receipts are all elsewhere shows no receipts section.
  QJsonObject result = twoRuns();
  // t-9 is neither run's id, so the chosen run is left with no receipts and the toggle goes away
  // with them.
  result["receipts"] = QJsonArray{QJsonObject{{"taskId", "t-9"}}};
  open(result);
  EXPECT_FALSE(records->receiptsToggle()->isVisibleTo(records));
}

TEST_F(RecordsDialog, CopyPutsTheDocumentOnTheClipboardWithoutAFinalLineFeed) {
  open(twoRuns());
  records->runMenu()->setCurrentIndex(0);
  await(records->copySummary());
  const QString copied = QApplication::clipboard()->text();
  EXPECT_FALSE(copied.endsWith('\n'));
  // Keys are sorted at each level, which is why `configured` opens the task here although the
  // sample begins with `taskId`.
  EXPECT_TRUE(copied.startsWith("{\n  \"schema\": 1,\n  \"task\": {\n    \"configured\": {"));
  const QJsonObject document = parse(copied.toUtf8());
  EXPECT_EQ(document.value("schema").toInt(), 1);
  // The copy carries the run as the host gave it, so `hostOnly` and the odd module entry must
  // still be in it.
  EXPECT_EQ(document.value("task").toObject(), fullRun()) << "every key, also those the summary does not show";
  EXPECT_TRUE(copied.contains("\"contextWindow\": 1000000000000"));
  EXPECT_EQ(records->notice(), "已复制任务摘要");
  EXPECT_TRUE(records->noticeLabel()->isVisibleTo(records));
  EXPECT_FALSE(records->busy());
  // Choosing another run clears the notice.
  records->select(1);
  EXPECT_EQ(records->notice(), "");
}

TEST_F(RecordsDialog, ExportWritesTheDocumentAndALineFeedOverAnyOldFile) {
  QTemporaryDir dir;
  const QString path = dir.filePath("VEKO-task-run.json");
  {
    // The old file is longer than the new document, so a write that did not cut it first would
    // leave x characters at the end. The block closes the file, and with it writes the bytes out,
    // before the export starts.
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write(QByteArray(5000, 'x'));
  }
  open(twoRuns());
  dialogs->save = path;
  // Holding the scripted dialog keeps the export waiting, which gives time to look at the busy
  // state.
  dialogs->hold = true;
  auto exporting = records->exportJson();
  settle();
  EXPECT_TRUE(records->busy());
  EXPECT_FALSE(records->copyButton()->isEnabled());
  EXPECT_FALSE(records->exportButton()->isEnabled());
  // Were the choice to change now, the file could hold another run than the one the export was
  // started for.
  records->select(1);
  EXPECT_EQ(records->selected(), 0) << "no other run while busy";
  dialogs->hold = false;
  await(exporting);
  EXPECT_EQ(dialogs->suggested.last(), "VEKO-task-run.json");
  EXPECT_EQ(dialogs->lastTypes.label, "JSON");
  EXPECT_EQ(dialogs->lastTypes.extensions, QStringList{"json"});
  QFile saved(path);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  // The file ends with a line feed, while the clipboard copy of the same document has none.
  EXPECT_EQ(saved.readAll(), AgentRunRecords::document(fullRun()) + "\n");
  EXPECT_EQ(records->notice(), "已保存任务摘要");
  EXPECT_FALSE(records->busy());
  EXPECT_TRUE(records->exportButton()->isEnabled());
}

TEST_F(RecordsDialog, CancelledOrFailedSavesEndQuietlyOrWithTheFailureNotice) {
  QTemporaryDir dir;
  open(twoRuns());
  // No path is the answer of a user who cancels. It is not a failure, so no notice appears.
  dialogs->save = std::nullopt;
  await(records->exportJson());
  EXPECT_EQ(records->notice(), "") << "a cancelled save shows nothing";
  EXPECT_FALSE(records->busy());
  EXPECT_TRUE(QDir(dir.path()).isEmpty());

  // The parent folder does not exist, so the file cannot be opened for writing.
  dialogs->save = dir.filePath("missing-folder/run.json");
  await(records->exportJson());
  EXPECT_EQ(records->notice(), "保存失败，请重试");
  EXPECT_FALSE(records->busy());

  // The exception is raised while the file dialog is open. The export turns it into the notice, so
  // awaiting it does not throw in the test.
  dialogs->whileOpen = [] { throw std::runtime_error("no dialog"); };
  await(records->exportJson());
  EXPECT_EQ(records->notice(), "保存失败，请重试");
  EXPECT_TRUE(records->exportButton()->isEnabled()) << "the dialog stays usable";
}

// The user closes the records while the file dialog is still up, and a valid path arrives
// afterwards. The export has to end by itself without writing.
TEST_F(RecordsDialog, ClosingWhileTheSaveDialogIsOpenWritesNothing) {
  QTemporaryDir dir;
  open(twoRuns());
  dialogs->save = dir.filePath("late.json");
  dialogs->hold = true;
  auto exporting = records->exportJson();
  settle();
  records->closeButton()->click();
  settle();
  // Asserted before the release, since the test means something only if the records are closed
  // when the path comes in.
  ASSERT_EQ(nav->depth(), 1);
  dialogs->hold = false;
  await(exporting);
  EXPECT_FALSE(QFile::exists(dir.filePath("late.json")));
}

TEST_F(RecordsDialog, ShownThroughTheNavigatorAndGrabbed) {
  open(twoRuns());
  records->receiptsToggle()->click();
  records->noticeLabel()->setText("");
  grab("agent-run-records-light");
  EXPECT_LE(records->width(), 560);
  EXPECT_GT(records->height(), 200);

  auto* page = new QWidget();
  // This puts a new window in place of the first, so `records` is not used from here on.
  showHost(page, true);
  auto showing = AgentRunRecords::show(page, QJsonObject{{"taskRuns", QJsonArray{fullRun()}}}, dialogs);
  settle();
  // Two levels: the page and the dialog that show() put over it.
  ASSERT_EQ(nav->depth(), 2);
  auto* shown = qobject_cast<AgentRunRecords*>(nav->top());
  ASSERT_NE(shown, nullptr);
  grab("agent-run-records-dark");
  shown->closeButton()->click();
  // The task from show() ends when the dialog is closed, so awaiting it before the click would not
  // return.
  await(showing);
  EXPECT_EQ(nav->depth(), 1);
}

// In English the dialog's heading, menu, summary lines, state words, actions and notices are English;
// what the host recorded (model, route, module names, receipts) is shown as it is, English here. Without
// runs it says so in English. (Each of these read Chinese.)
TEST_F(RecordsDialog, InEnglishNoTextOfTheRecordsStaysChinese) {
  // Made by hand because open() shows its window in the default language.
  dialogs = std::make_shared<ScriptedDialogs>();
  auto* page = new QWidget();
  showHost(page, false, "en");
  // The window is looked up at each call, so the same check serves both dialogs shown below.
  const auto chinese = [&] { return chineseTextsShownIn(host.get(), true); };

  // The run list is missing here, not null as in the earlier test, and gives the same view without
  // runs.
  auto showingEmpty =
      AgentRunRecords::show(page, QJsonObject{{"receipts", QJsonArray{QJsonObject{{"n", 1}}}}}, dialogs);
  settle();
  auto* empty = qobject_cast<AgentRunRecords*>(nav->top());
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->emptyText()->text(), "No task summaries yet. Request receipts saved by earlier versions are below.");
  empty->receiptsToggle()->click();
  EXPECT_EQ(chinese(), QStringList()) << "no runs";
  empty->closeButton()->click();
  await(showingEmpty);

  QJsonObject first = fullRun();
  // The sample's first module has a Chinese name. That is recorded data and would be shown as it
  // is, so it is replaced to keep the check to the dialog's own words.
  first["modules"] = QJsonArray{QJsonObject{{"name", "review"}, {"version", 2}}};
  QJsonObject result = twoRuns();
  // The second run has no start time, which gives its menu entry the words for an unknown time.
  result["taskRuns"] = QJsonArray{first, parse(R"({"taskId": "t-2", "state": "failed"})")};
  auto showing = AgentRunRecords::show(page, result, dialogs);
  settle();
  auto* shown = qobject_cast<AgentRunRecords*>(nav->top());
  ASSERT_NE(shown, nullptr);
  shown->receiptsToggle()->click();
  EXPECT_EQ(shown->summaryLabel()->text(),
            "Acceptance  Accepted\n"
            "Time taken  12.3 s\n"
            "Model  deepseek-chat\n"
            "Provider route  deepseek\n"
            "Reasoning level used  high\n"
            "Reasoning level set  medium\n"
            "Output limit used  8192\n"
            "Context limit used  1000000000000\n"
            "Modules  review v2\n"
            "Reported usage  input (cache included) 1200 / output 340 tokens\n"
            "Usage receipts  2 / 3 requests\n"
            "Checks passed 4 · failed 0 · unresolved 1");
  EXPECT_EQ(shown->runMenu()->itemText(1), "Time unknown · Failed");
  EXPECT_EQ(chinese(), QStringList()) << "first run";
  grab("agent-run-records-light-en");
  await(shown->copySummary());
  EXPECT_EQ(shown->notice(), "Task summary copied");
  EXPECT_EQ(chinese(), QStringList()) << "copied";
  shown->runMenu()->setCurrentIndex(1);
  emit shown->runMenu()->activated(1);
  EXPECT_TRUE(shown->summaryLabel()->text().startsWith("Acceptance  Failed\nTime taken  Unknown\nModel  Unknown\n"));
  QTemporaryDir dir;
  // The failing path comes first, so the second round also shows that a later success replaces the
  // failure notice.
  for (const auto& [where, notice] : {std::pair{dir.filePath("missing-folder/run.json"), "Could not save; try again"},
                                      std::pair{dir.filePath("run.json"), "Task summary saved"}}) {
    dialogs->save = where;
    await(shown->exportJson());
    EXPECT_EQ(shown->notice(), notice);
    EXPECT_EQ(chinese(), QStringList()) << notice;
  }

  // Every state word, also those no run here has.
  const QStringList states = {"answered", "completed", "unverified", "failed",     "interrupted", "cancelled",
                              "queued",   "running",   "reviewing",  "cancelling", "exploded"};
  const QStringList labels = {"Answered", "Accepted", "Not verified", "Failed",   "Interrupted", "Stopped",
                              "Queued",   "Running",  "Reviewing",    "Stopping", "Unknown"};
  // The dialog is passed along so that the label comes in its window's language. "exploded" is no
  // known state and must fall back to Unknown.
  for (int i = 0; i < states.size(); ++i)
    EXPECT_EQ(AgentRunRecords::stateLabel(states.at(i), shown), labels.at(i)) << states.at(i).toStdString();
  shown->closeButton()->click();
  await(showing);
}

}  // namespace
}  // namespace veko::test

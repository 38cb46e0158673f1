// The transcript: how a conversation's messages and tool activities become entries turn by turn, and
// the list that shows them (rows only in view, heights by key and width, following the end).

#include "app/core/agent/agent_controller.h"
#include "app/ui/agent/agent_transcript.h"
#include "app/ui/agent/agent_turn_views.h"
#include "tests/agent_ui/controller_access.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QDateTime>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

using namespace veko;

namespace {

AgentMessage message(const QString& id, const QString& role, int turn, int sequence, const QString& text,
                     const QString& reasoning = {}, bool toolCalls = false) {
  AgentMessage m;
  m.id = id;
  m.role = role;
  m.turn = turn;
  m.sequence = sequence;
  m.text = text;
  m.reasoning = reasoning;
  m.hasToolCalls = toolCalls;
  return m;
}

AgentActivity activity(const QString& id, const QString& tool, int turn, int sequence) {
  AgentActivity a;
  a.callId = id;
  a.toolName = tool;
  a.sessionId = "s1";
  a.turn = turn;
  a.sequence = sequence;
  a.state = "completed";
  return a;
}

class TranscriptEntries : public ::testing::Test {
 protected:
  TranscriptEntries() {
    AgentControllerOptions options;
    options.appSupportFolder = dir.path() + "/app";
    options.documentsFolder = dir.path() + "/docs";
    options.runtimeFolder = dir.path() + "/none";
    controller = std::make_unique<AgentController>("scope", nullptr, nullptr, options);
    conversation = std::make_shared<AgentConversation>("s1", "t", "w", std::nullopt);
    AgentControllerTestAccess::add(*controller, conversation);
  }
  QStringList keys() const {
    QStringList out;
    for (const auto& e : agentTranscriptEntries(*controller, *conversation)) out << e.key;
    return out;
  }
  QTemporaryDir dir;
  std::unique_ptr<AgentController> controller;
  std::shared_ptr<AgentConversation> conversation;
};

TEST_F(TranscriptEntries, TheFinalAnswerStandsBelowTheProcessOnlyWhenNothingFollowedIt) {
  conversation->messages = {message("u1", "user", 1, 1, "go"), message("a1", "assistant", 1, 2, "looking", "", true),
                            message("a2", "assistant", 1, 4, "done", "why")};
  AgentControllerTestAccess::activity(*controller, activity("c1", "workspace_read", 1, 3));
  // The answer's reasoning goes to the process panel; its text stands once below it.
  auto entries = agentTranscriptEntries(*controller, *conversation);
  ASSERT_EQ(keys(), (QStringList{"u1", "turn-s1-1", "a2"}));
  ASSERT_EQ(entries[1].process.size(), 2);
  EXPECT_EQ(entries[1].process[1].id, "a2");
  EXPECT_TRUE(entries[1].process[1].text.isEmpty());
  EXPECT_EQ(entries[1].process[1].reasoning, "why");
  EXPECT_EQ(entries[2].message.text, "done");

  // An acceptance snapshot after the answer does not demote it; any other later step does.
  AgentControllerTestAccess::activity(*controller, activity("acceptance-1", "workspace_snapshot", 1, 5));
  EXPECT_EQ(keys(), (QStringList{"u1", "turn-s1-1", "a2"}));
  AgentControllerTestAccess::activity(*controller, activity("c2", "workspace_read", 1, 6));
  EXPECT_EQ(keys(), (QStringList{"u1", "turn-s1-1"}));
  EXPECT_EQ(agentTranscriptEntries(*controller, *conversation)[1].process.size(), 2);
}

TEST_F(TranscriptEntries, TurnsComeFromMessagesAndActivitiesAndARunningTurnShowsItsPanel) {
  conversation->messages = {message("u1", "user", 1, 1, "one"), message("a1", "assistant", 1, 2, "ok")};
  // Turn 2 has only an activity so far; turn 3 is running with nothing yet.
  AgentControllerTestAccess::activity(*controller, activity("c1", "workspace_list", 2, 3));
  conversation->turn = 3;
  conversation->state = agent_state::kRunning;
  const auto entries = agentTranscriptEntries(*controller, *conversation);
  EXPECT_EQ(keys(), (QStringList{"u1", "a1", "turn-s1-2", "turn-s1-3"}));
  EXPECT_FALSE(entries[2].live);
  EXPECT_EQ(entries[2].turnState, "answered");
  EXPECT_TRUE(entries[3].live);
  EXPECT_EQ(entries[3].turnState, "running");
}

// An entry's revision is worked out for every record at every redraw, so long texts are read only at their length
// and ends; every change a record goes through still changes it, and nothing else does.
TEST_F(TranscriptEntries, EveryChangeOfARecordChangesItsEntrysRevision) {
  const QString longText = QString("0123456789").repeated(2000);
  conversation->messages = {message("u1", "user", 1, 1, "go"),
                            message("a1", "assistant", 1, 2, longText, longText, true),
                            message("a2", "assistant", 1, 4, longText)};
  AgentActivity call = activity("c1", "execute", 1, 3);
  call.state = "running";
  call.output = longText;
  AgentControllerTestAccess::activity(*controller, call);
  const auto revisions = [&] {
    QList<size_t> out;
    for (const auto& e : agentTranscriptEntries(*controller, *conversation)) out << e.revision;
    return out;
  };
  AgentActivity& record = *controller->activities().first();
  const QList<std::pair<const char*, std::function<void()>>> changes = {
      {"output grows", [&] { record.output += "x"; }},
      {"output's head changes", [&] { record.output.replace(0, 1, "y"); }},
      {"output is cut", [&] { ++record.outputCut; }},
      {"state", [&] { record.state = "completed"; }},
      {"result", [&] { record.result = "done"; }},
      {"result changes", [&] { record.result = "done again"; }},
      {"ended", [&] { record.endedAt = QDateTime::currentDateTime(); }},
      {"reasoning grows", [&] { conversation->messages[1].reasoning += "z"; }},
      {"step text's end", [&] { conversation->messages[1].text.replace(longText.size() - 1, 1, "w"); }},
      {"answer grows", [&] { conversation->messages[2].text += "!"; }},
      {"answer's head", [&] { conversation->messages[2].text.replace(0, 1, "#"); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    const QList<size_t> before = revisions();
    EXPECT_EQ(revisions(), before) << "nothing changed";
    change();
    EXPECT_NE(revisions(), before);
  }
}

// Rows that are plain labels of a given height.
class Row : public QLabel {
 public:
  explicit Row(int height) : _height(height) {}
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return width < 400 ? _height * 2 : _height; }

 private:
  int _height;
};

QList<AgentTranscriptEntry> rows(int count, int revision = 0) {
  QList<AgentTranscriptEntry> out;
  for (int i = 0; i < count; ++i) {
    AgentTranscriptEntry e;
    e.key = QString("k%1").arg(i);
    e.revision = size_t(revision);
    out << e;
  }
  return out;
}

TEST(Transcript, MakesRowsInViewAndFollowsTheEndOnlyWithin160Pixels) {
  int updates = 0;
  AgentTranscript list([](const AgentTranscriptEntry&) { return new Row(100); },
                       [&](QWidget*, const AgentTranscriptEntry&) { return ++updates, true; });
  list.resize(600, 500);
  list.show();
  list.setEntries(rows(2000));
  list.layoutNow();
  QScrollBar* bar = list.verticalScrollBar();
  // It starts at the end and makes only the rows around the view.
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_LT(list.builtCount(), 30);

  // Within 160 pixels of the end, new output is followed.
  bar->setValue(bar->maximum() - 150);
  list.setEntries(rows(2001));
  list.layoutNow();
  EXPECT_EQ(bar->value(), bar->maximum());
  // Further up, the reader stays where they are.
  bar->setValue(bar->maximum() - 170);
  const int kept = bar->value();
  list.setEntries(rows(2002));
  list.layoutNow();
  EXPECT_EQ(bar->value(), kept);

  // A changed entry is updated in place, not remade.
  const qint64 made = list.rowsMade();
  list.setEntries(rows(2002, 1));
  list.layoutNow();
  EXPECT_GT(updates, 0);
  EXPECT_EQ(list.rowsMade(), made);
}

// A followed transcript whose last entry gives way to another (an answer that a later tool call moves into its
// turn's panel, a turn's panel that comes in place of a short answer) stays at its end, however tall the new entry
// and whether or not more come with it.
TEST(Transcript, FollowsTheEndWhenItsLastEntriesAreReplaced) {
  AgentTranscript list([](const AgentTranscriptEntry& e) { return new Row(e.key.startsWith("tall") ? 400 : 100); }, {});
  list.resize(600, 500);
  list.show();
  QList<AgentTranscriptEntry> entries = rows(50);
  list.setEntries(entries);
  list.layoutNow();
  QScrollBar* bar = list.verticalScrollBar();
  ASSERT_EQ(bar->value(), bar->maximum());
  for (const QStringList& last : {QStringList{"tall1"}, QStringList{"tall2", "k-after"}, QStringList{"tall3"}}) {
    SCOPED_TRACE(last.join(",").toStdString());
    entries.removeLast();
    for (const QString& key : last) {
      AgentTranscriptEntry e;
      e.key = key;
      entries << e;
    }
    list.setEntries(entries);
    list.layoutNow();
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_TRUE(list.nearEnd());
  }
}

TEST(Transcript, HeightsAreKeptByKeyAndWidth) {
  AgentTranscript list([](const AgentTranscriptEntry&) { return new Row(100); }, {});
  list.resize(600, 300);
  list.show();
  list.setEntries(rows(50));
  list.layoutNow();
  QScrollBar* bar = list.verticalScrollBar();
  auto scrollThrough = [&] {
    for (int y = bar->maximum(); y >= 0; y -= 100) bar->setValue(y);
    bar->setValue(0);
    for (int y = 0; y <= bar->maximum(); y += 100) bar->setValue(y);
    list.layoutNow();
  };
  const int padding = 2 * AgentTranscript::kPadding;
  // Once every row was in view, the list knows its exact length, though only a few rows are made.
  scrollThrough();
  EXPECT_EQ(bar->maximum(), 50 * 100 + padding - list.viewport()->height());
  EXPECT_LT(list.builtCount(), 20);
  // At another width the heights are those of that width.
  list.resize(300, 300);
  list.layoutNow();
  scrollThrough();
  EXPECT_EQ(bar->maximum(), 50 * 200 + padding - list.viewport()->height());
  list.resize(600, 300);
  list.layoutNow();
  scrollThrough();
  EXPECT_EQ(bar->maximum(), 50 * 100 + padding - list.viewport()->height());
}

// A row with a button to press: the transcript's Tab stops.
class PressRow : public QWidget {
 public:
  explicit PressRow(const QString& key) {
    setObjectName("row-" + key);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 20, 0, 20);
    auto* button = new QPushButton(key, this);
    button->setObjectName("button-" + key);
    column->addWidget(button);
  }
};

// The place of the row that holds `widget`, -1 when none.
int rowOf(const QWidget* widget) {
  for (const QWidget* w = widget; w; w = w->parentWidget())
    if (w->objectName().startsWith("row-k")) return w->objectName().mid(5).toInt();
  return -1;
}

bool wholeInView(const AgentTranscript& list, const QWidget* widget) {
  return list.viewport()->rect().contains(QRect(widget->mapTo(list.viewport(), QPoint()), widget->size()));
}

struct TabWindow {
  QWidget window;
  AgentTranscript* list;
  explicit TabWindow(int length) {
    auto* column = new QVBoxLayout(&window);
    column->addWidget(new QPushButton("before", &window));
    list = new AgentTranscript([](const AgentTranscriptEntry& e) { return new PressRow(e.key); }, {}, &window);
    column->addWidget(list, 1);
    column->addWidget(new QPushButton("after", &window));
    window.resize(400, 600);
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    list->setEntries(rows(length));
    list->layoutNow();
    QCoreApplication::processEvents();
  }
};

// A long conversation read by keyboard: Tab goes down the rows one by one and the view follows it; after the reader
// scrolled up, Tab goes on from the rows in view, downwards, never back up the list.
TEST(Transcript, TabGoesDownTheRowsAndTheViewFollowsItAtAnyLength) {
  for (const int length : {200, 2000}) {
    SCOPED_TRACE(length);
    TabWindow w(length);
    QScrollBar* bar = w.list->verticalScrollBar();
    bar->setValue(bar->maximum() / 2);
    w.list->layoutNow();
    QPushButton* start = nullptr;
    for (QPushButton* b : w.list->viewport()->findChildren<QPushButton*>())
      if (b->isVisible() && wholeInView(*w.list, b) && (!start || rowOf(b) < rowOf(start))) start = b;
    ASSERT_TRUE(start);
    start->setFocus(Qt::OtherFocusReason);
    int at = rowOf(start);
    for (int i = 0; i < 12; ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QWidget* now = QApplication::focusWidget();
      ASSERT_TRUE(now);
      EXPECT_EQ(rowOf(now), at + 1);
      EXPECT_TRUE(wholeInView(*w.list, now)) << "row " << rowOf(now);
      at = rowOf(now);
    }
    // The reader scrolls up a few screens, a notch at a time.
    for (int i = 0; i < 40; ++i) {
      bar->setValue(bar->value() - 40);
      QCoreApplication::processEvents();
    }
    int previous = -1;
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(QApplication::focusWidget());
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QWidget* now = QApplication::focusWidget();
      ASSERT_TRUE(now);
      EXPECT_TRUE(wholeInView(*w.list, now)) << "row " << rowOf(now);
      EXPECT_GT(rowOf(now), previous);
      previous = rowOf(now);
    }
  }
}

// A scroll step places the rows it brings into view, not every entry of the conversation.
TEST(Transcript, AScrollStepPlacesTheRowsInViewAtAnyLength) {
  for (const int length : {20, 2000, 20000}) {
    SCOPED_TRACE(length);
    TabWindow w(length);
    const qint64 around = w.list->builtCount();
    QScrollBar* bar = w.list->verticalScrollBar();
    bar->setValue(bar->maximum() / 2);
    w.list->layoutNow();
    const qint64 placed = w.list->rowsPlaced();
    const qint64 made = w.list->rowsMade();
    for (int i = 0; i < 10; ++i) bar->setValue(bar->value() - 24);
    EXPECT_LE(w.list->rowsPlaced() - placed, 2 * around);
    EXPECT_LE(w.list->rowsMade() - made, 2 * around);
  }
}

// A turn's steps scroll inside its panel: Tab goes from the panel's header down its steps, each brought into view in
// the panel and in the transcript, and on to the entry below once the steps are done.
TEST(Transcript, TabWalksATurnsStepsAndGoesOnToTheEntryBelow) {
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  auto* list = new AgentTranscript(
      [](const AgentTranscriptEntry& e) -> QWidget* {
        if (e.kind == AgentTranscriptEntry::Kind::message) return new PressRow(e.key);
        AgentTurnInput turn;
        turn.activities = e.activities;
        auto* panel = new AgentTurnProcess(turn);
        panel->setOpen(true);
        return panel;
      },
      {}, &window);
  column->addWidget(list, 1);
  window.resize(500, 700);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QList<AgentTranscriptEntry> entries = rows(3);
  AgentTranscriptEntry turn;
  turn.kind = AgentTranscriptEntry::Kind::process;
  turn.key = "turn-s1-1";
  for (int i = 0; i < 40; ++i) turn.activities << activity(QString("c%1").arg(i), "workspace_read", 1, i);
  entries.insert(1, turn);
  list->setEntries(entries);
  list->layoutNow();
  QCoreApplication::processEvents();
  list->verticalScrollBar()->setValue(0);
  QCoreApplication::processEvents();
  auto* panel = qobject_cast<AgentTurnProcess*>(list->rowWidget("turn-s1-1"));
  ASSERT_TRUE(panel);
  EXPECT_LE(panel->height(), AgentTurnProcess::kStepsMax + 80);
  panel->header()->setFocus(Qt::TabFocusReason);
  QStringList steps;
  for (int i = 0; i < 60 && rowOf(QApplication::focusWidget()) < 0; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QWidget* now = QApplication::focusWidget();
    ASSERT_TRUE(now);
    EXPECT_TRUE(wholeInView(*list, now)) << now->objectName().toStdString();
    if (auto* entry = qobject_cast<AgentProcessEntry*>(now->parentWidget())) {
      EXPECT_TRUE(panel->stepList()->viewport()->rect().contains(
          QRect(now->mapTo(panel->stepList()->viewport(), QPoint()), now->size())));
      steps << entry->step().key;
    }
  }
  QStringList expected;
  for (int i = 0; i < 40; ++i) expected << QString("call:c%1").arg(i);
  EXPECT_EQ(steps, expected);
  EXPECT_EQ(rowOf(QApplication::focusWidget()), 1) << "the entry below the turn";
}

}  // namespace

// The transcript: how a conversation's messages and tool activities become entries turn by turn, and
// the list that shows them (rows only in view, heights by key and width, following the end).

#include "app/core/agent/agent_controller.h"
#include "app/ui/agent/agent_transcript.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QLabel>
#include <QScrollBar>
#include <QTemporaryDir>

namespace veko {

// Puts records into a controller that never connects, as the host would have reported them.
class AgentControllerTestAccess {
 public:
  static void add(AgentController& c, std::shared_ptr<AgentConversation> conversation) {
    c._conversations << conversation;
    c._selected = conversation;
  }
  static void activity(AgentController& c, AgentActivity a) { c._activities << std::make_shared<AgentActivity>(a); }
};

}  // namespace veko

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

}  // namespace

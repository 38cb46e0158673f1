// The tab's text tables and the limits dialog's reading of numbers.

#include "app/ui/agent/agent_errors.h"
#include "app/ui/agent/agent_workspace.h"

#include <gtest/gtest.h>
#include <limits>

using namespace veko;

// Each pair is a code and the exact text expected for it. The last three take the general message:
// a code without an entry, one that differs only in case, and the empty code, which leaves the
// brackets empty.
TEST(WorkspaceTables, AgentErrorMapsEachKnownCodeAndNamesUnknownOnes) {
  const QList<std::pair<QString, QString>> cases = {
      {"runtime_missing", "Agent 运行组件尚未安装，请使用包含 Agent 的完整 Linux 安装包。"},
      {"workspace_required", "先选择一个工作文件夹。"},
      {"workspace_denied", "请选择独立的工作文件夹，避开应用数据、系统目录与用户根目录。"},
      {"runtime_disconnected", "本地运行时已断开。重新连接后可恢复已保存的会话。"},
      {"task_step_limit", "已达到这项任务的工具步骤上限，任务已停止。"},
      {"task_time_limit", "已达到这项任务的时间上限，任务已停止。"},
      {"too_many_attachments", "每轮最多添加 8 个附件。"},
      {"file_too_large", "代码与文本文件最大 512KB，PDF、Word 与 Excel 文件最大 20MB。"},
      {"persona_unsupported",
       "当前 Agent 运行组件不支持自定义人格。请更新完整客户端，或在 Agent 设置中关闭人格后重试。"},
      // Not in the table: the general message carries the code; near misses are not matched.
      {"file_unavailable", "操作未完成（file_unavailable）。可以重试，已有文件与会话会保留。"},
      {"Runtime_missing", "操作未完成（Runtime_missing）。可以重试，已有文件与会话会保留。"},
      {"", "操作未完成（）。可以重试，已有文件与会话会保留。"},
  };
  for (const auto& [code, message] : cases) EXPECT_EQ(agentError(code), message) << code.toStdString();
}

// Milliseconds become seconds with as few decimals as the value needs, but at least one: 1500
// gives "1.5" and 12000 gives "12.0".
TEST(WorkspaceTables, DurationsAreShortestWithAFraction) {
  EXPECT_EQ(agentDurationSeconds(12000), "12.0");
  EXPECT_EQ(agentDurationSeconds(3456), "3.456");
  EXPECT_EQ(agentDurationSeconds(1500), "1.5");
  EXPECT_EQ(agentDurationSeconds(0), "0.0");
  // 400 days are 34,560,000,000 ms, more than an int holds, hence the LL. The result must also be
  // written out in full and not with an exponent.
  EXPECT_EQ(agentDurationSeconds(86400000LL * 400), "34560000.0");
}

TEST(WorkspaceTables, LimitsAreWholeNumbersThatFitTheirCounters) {
  const QString intMax = QString::number(std::numeric_limits<int>::max());
  // Minutes are counted in milliseconds by an int timer. 2147483647 / 60000 is 35791, which is
  // 2147460000 ms and fits; one minute more would not.
  const QString maxMinutes = QString::number(std::numeric_limits<int>::max() / 60000);
  struct Case {
    QString steps, minutes, tokens;
    bool accepted;
  };
  const QList<Case> cases = {
      {"10", "5", "0", true},
      {" 7 ", "0", "123456789012", true},
      {intMax, maxMinutes, "9223372036854775807", true},
      {"10", "", "0", false},
      {"10", "-1", "0", false},
      {"10", "a", "0", false},
      {"10", "1.5", "0", false},
      {"10", "+3", "0", false},
      {"10", "1e3", "0", false},
      // Too big for the counter, or for the minute timer (it would fire at once).
      {QString::number(qint64(std::numeric_limits<int>::max()) + 1), "0", "0", false},
      {"0", QString::number(std::numeric_limits<int>::max() / 60000 + 1), "0", false},
      {"0", "0", "9223372036854775808", false},
  };
  for (const Case& c : cases) {
    const auto limits = parseAgentLimits(c.steps, c.minutes, c.tokens);
    // One bad field refuses all three, so a rejected case has no partial result.
    EXPECT_EQ(limits.has_value(), c.accepted)
        << c.steps.toStdString() << "/" << c.minutes.toStdString() << "/" << c.tokens.toStdString();
  }
  // Three different values would go unnoticed if swapped in the loop above, which looks only at
  // acceptance. Here each is checked in its own field.
  const auto saved = parseAgentLimits("10", "5", "0");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->steps, 10);
  EXPECT_EQ(saved->minutes, 5);
  EXPECT_EQ(saved->tokens, 0);
}

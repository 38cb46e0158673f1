/*
 * Turns agent error codes, activity states and durations into the text a user reads. The two
 * lookups build their hash on first use and keep it for the life of the process, so later calls
 * only read it. A key without an entry still gives visible text: an error code is quoted inside a
 * general message, and a state is returned as it came. The duration function holds no state and
 * depends on its argument alone.
 */
#include "app/ui/agent/agent_errors.h"

#include <QHash>
#include <QList>
#include <utility>

namespace veko {

QString agentError(const QString& code) {
  // The lambda runs once, on the first call; C++ makes other threads wait until that
  // initialisation is finished.
  static const QHash<QString, QString> table = [] {
    // The limits named in these messages, such as 8 files or 512KB, are plain words here. Nothing
    // in this function reads or enforces them, so a changed limit needs its sentence changed by
    // hand.
    const QList<std::pair<QString, QString>> rows = {
        {QStringLiteral("runtime_missing"),
         QStringLiteral("Agent 运行组件尚未安装，请使用包含 Agent 的完整 Linux 安装包。")},
        {QStringLiteral("workspace_required"), QStringLiteral("先选择一个工作文件夹。")},
        {QStringLiteral("default_workspace_unavailable"),
         QStringLiteral("默认工作区暂不可用，可以重试或选择一个项目文件夹。")},
        {QStringLiteral("workspace_busy"), QStringLiteral("请先停止当前工作文件夹中的任务，再切换文件夹。")},
        {QStringLiteral("workspace_denied"),
         QStringLiteral("请选择独立的工作文件夹，避开应用数据、系统目录与用户根目录。")},
        {QStringLiteral("select_original_workspace"), QStringLiteral("请先选择此任务原来的工作文件夹，再打开历史。")},
        {QStringLiteral("original_workspace_unavailable"), QStringLiteral("原工作文件夹不可用。请恢复原目录后重试。")},
        {QStringLiteral("session_model_mismatch"),
         QStringLiteral("此会话绑定了其他模型配置。请在输入框下方选择要继续使用的模型。")},
        {QStringLiteral("verification_workspace_mismatch"),
         QStringLiteral("执行目录与任务工作区不一致，请先选择项目文件夹。")},
        {QStringLiteral("runtime_disconnected"), QStringLiteral("本地运行时已断开。重新连接后可恢复已保存的会话。")},
        {QStringLiteral("isolation_unavailable"), QStringLiteral("系统隔离不可用，此次操作已停止。")},
        {QStringLiteral("file_changed_read_first"), QStringLiteral("文件已有变化，请重新读取后再修改。")},
        {QStringLiteral("runtime_timeout"), QStringLiteral("本地运行时响应超时，请重试。")},
        {QStringLiteral("task_failed"), QStringLiteral("本轮任务未完成，请检查模型配置或重新连接。")},
        {QStringLiteral("provider_endpoint_unsupported"), QStringLiteral("模型接口地址或协议不匹配，请检查模型配置。")},
        {QStringLiteral("cancel_interrupted"),
         QStringLiteral("停止请求未得到确认，已断开运行时；重新连接后可以查看已保存的历史。")},
        {QStringLiteral("stage_not_removed"),
         QStringLiteral("有一份命令用过的临时副本未能删除，仍占用 Agent 数据文件夹 jobs 中的磁盘空间，可以手动删除。")},
        {QStringLiteral("task_step_limit"), QStringLiteral("已达到这项任务的工具步骤上限，任务已停止。")},
        {QStringLiteral("task_time_limit"), QStringLiteral("已达到这项任务的时间上限，任务已停止。")},
        {QStringLiteral("task_token_limit"), QStringLiteral("供应商报告的用量已达到设定上限，后续步骤已停止。")},
        {QStringLiteral("model_busy"), QStringLiteral("本轮完成后可以调整推理等级。模型切换会在任务结束后应用。")},
        {QStringLiteral("reasoning_unsupported"),
         QStringLiteral("当前模型不支持这一思考档位，请选择其他档位或使用模型默认。")},
        {QStringLiteral("too_many_attachments"), QStringLiteral("每轮最多添加 8 个附件。")},
        {QStringLiteral("attachment_not_authorized"), QStringLiteral("此附件未获本轮授权，请重新添加文件。")},
        {QStringLiteral("file_too_large"),
         QStringLiteral("代码与文本文件最大 512KB，PDF、Word 与 Excel 文件最大 20MB。")},
        {QStringLiteral("permission_read_only"),
         QStringLiteral("当前为仅可查看；修改文件或运行命令需要你调整权限范围。")},
        {QStringLiteral("model_restart_required"), QStringLiteral("切换模型需要重连本地运行时，已保存的会话会保留。")},
        {QStringLiteral("persona_unsupported"),
         QStringLiteral("当前 Agent 运行组件不支持自定义人格。请更新完整客户端，或在 Agent 设置中关闭人格后重试。")},
    };
    QHash<QString, QString> out;
    // A code listed twice raises no error: insert replaces the value, so the later row wins.
    for (const auto& [key, message] : rows) out.insert(key, message);
    return out;
  }();
  const auto found = table.constFind(code);
  if (found != table.constEnd()) return *found;
  // The raw code goes into the brackets untranslated, so an unlisted code "abc" reads 操作未完成（abc）.
  // followed by the retry hint.
  return QStringLiteral("操作未完成（") + code + QStringLiteral("）。可以重试，已有文件与会话会保留。");
}

QString agentActivityStateLabel(const QString& state) {
  static const QHash<QString, QString> labels = {
      {QStringLiteral("completed"), QStringLiteral("已完成")},
      {QStringLiteral("running"), QStringLiteral("进行中")},
      {QStringLiteral("failed"), QStringLiteral("未完成")},
      {QStringLiteral("cancelled"), QStringLiteral("已停止")},
      {QStringLiteral("pending"), QStringLiteral("等待确认")},
      {QStringLiteral("interrupted"), QStringLiteral("结果未确认")},
  };
  // The second argument is the fallback, so an unlisted state appears under its own raw name
  // instead of as an empty label.
  return labels.value(state, state);
}

QString agentDurationSeconds(qint64 milliseconds) {
  // Whole milliseconds have at most three decimals; the first that reads back exactly is the shortest.
  const double seconds = double(milliseconds) / 1000.0;
  // Tries one decimal, then two. 12000 ms gives "12.0" at once; 1250 ms fails with one decimal and
  // returns "1.25".
  for (int decimals = 1; decimals < 3; ++decimals) {
    const QString text = QString::number(seconds, 'f', decimals);
    // The exact comparison of doubles is intended: a rounded text such as "3.46" for 3456 ms
    // parses to another value and is rejected.
    if (text.toDouble() == seconds) return text;
  }
  // Three decimals hold every whole millisecond, so 3456 ms ends here as "3.456" without another
  // check.
  return QString::number(seconds, 'f', 3);
}

}  // namespace veko

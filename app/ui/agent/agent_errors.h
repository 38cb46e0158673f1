#pragma once
// The one way an agent error code becomes user text, and the tab's small text tables.

#include <QString>

namespace veko {

// The message for an agent error code; codes without their own message get a general one that
// names the code, so an unexpected failure can still be reported.
QString agentError(const QString& code);

// The tool names of the steps panel and the approval cards, and the activity states.
QString agentToolLabel(const QString& toolName);
QString agentActivityStateLabel(const QString& state);

// Seconds between two instants in the shortest form that reads back the same value, always with a
// fractional part ("12.0", "3.456").
QString agentDurationSeconds(qint64 milliseconds);

}  // namespace veko

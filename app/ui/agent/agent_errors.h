#pragma once
// The one way an agent error code becomes user text, and the tab's small text tables.

#include <QString>

namespace veko {

// The message for an agent error code; codes without their own message get a general one that
// names the code, so an unexpected failure can still be reported.
QString agentError(const QString& code);

// The activity states of the steps panel (the tool names come from agentToolLabel of the views).
QString agentActivityStateLabel(const QString& state);

// Seconds between two instants in the shortest form that reads back the same value, always with a
// fractional part ("12.0", "3.456").
QString agentDurationSeconds(qint64 milliseconds);

}  // namespace veko

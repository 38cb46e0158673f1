#pragma once

#include <QFont>
#include <QString>

#include "app/ui/helpers.h"  // literalButtonText, for the tool names and paths the agent views show

namespace veko {

// The text as it wraps at `width`, cut after `lines` lines with an ellipsis at the end of the last.
QString firstLines(const QString& text, const QFont& font, int width, int lines);

// `text` with every character that draws nothing or moves other text written out as an escape ("\u200b"):
// controls, format characters (zero-width, joiners, bidirectional embeddings, overrides and isolates),
// line and paragraph separators, unusual spaces, private and unassigned code points. A command or a path
// the model wrote then reads on screen exactly as the shell or the file system takes it. Line feeds and
// tabs stay as they are with `keepLineFeeds`.
QString agentVisibleText(const QString& text, bool keepLineFeeds = false);

}  // namespace veko

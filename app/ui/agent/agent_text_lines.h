#pragma once

#include <QFont>
#include <QString>

namespace veko {

// The text as it wraps at `width`, cut after `lines` lines with an ellipsis at the end of the last.
QString firstLines(const QString& text, const QFont& font, int width, int lines);

// A tooltip that shows `text` as written. Qt renders a tooltip that looks like markup as rich text, which
// would style, or fetch the images named in, tool names, commands and paths that the model or a file supplies.
QString plainToolTip(const QString& text);

// A button label that shows `text` as written: a lone "&" would otherwise mark the next character as the
// button's Alt shortcut and vanish, and "&&" would show as one (shell commands, folder names, titles).
QString literalButtonText(const QString& text);

}  // namespace veko

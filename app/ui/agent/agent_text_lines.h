#pragma once

#include <QFont>
#include <QString>

namespace veko {

// The text as it wraps at `width`, cut after `lines` lines with an ellipsis at the end of the last.
QString firstLines(const QString& text, const QFont& font, int width, int lines);

}  // namespace veko

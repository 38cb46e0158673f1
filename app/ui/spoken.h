#pragma once
// What joins the parts of one accessible name ("赞，3" / "Like, 3"): the comma of `context`'s language, so a
// screen reader never reads a full-width comma inside English.
//
//   button->setAccessibleName(label + spokenComma(this) + QString::number(count));
#include <QString>

class QObject;

namespace veko {

QString spokenComma(const QObject* context);

}  // namespace veko

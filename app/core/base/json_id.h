#pragma once
// The text an id is compared by. The server sends ids as strings, but a row that carries its id as a
// JSON number (an older record, a peer that wrote it so) must still match the string form of that
// number: the message store keys such a row by the number's text, so the screens and the session do
// the same, and 42 and "42" name one row.
//
//   idOf(QJsonObject{{"id", 42}}) == idOf(QJsonObject{{"id", "42"}})   // both "42"
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QVariant>

namespace veko {

// A string as it is; a number as its shortest text, as the store writes it; a missing id, null, an object
// or a list: empty.
inline QString idText(const QJsonValue& id) { return id.isString() ? id.toString() : id.toVariant().toString(); }

inline QString idOf(const QJsonObject& row) { return idText(row.value(QLatin1String("id"))); }

// A list entry that should be an object; anything else has no id.
inline QString idOf(const QJsonValue& row) { return idOf(row.toObject()); }

}  // namespace veko

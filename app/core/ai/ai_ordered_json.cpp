/*
 * Builds JSON text whose members keep the order they were added in, which QJsonObject does not, as
 * it sorts its keys. Each value is turned into compact text when added, and text() only joins the
 * pieces.
 */
#include "app/core/ai/ai_ordered_json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace veko {

QByteArray OrderedJson::valueText(const QJsonValue& value) {
  if (value.isObject()) return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
  if (value.isArray()) return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
  // A scalar: written as the only element of a list, brackets stripped.
  const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  // For true the list is "[true]", six bytes, and mid(1, 4) leaves "true".
  return text.mid(1, text.size() - 2);
}

QByteArray OrderedJson::array(const QList<QByteArray>& elements) {
  QByteArray out("[");
  for (qsizetype i = 0; i < elements.size(); ++i) {
    if (i) out += ',';
    out += elements[i];
  }
  out += ']';
  return out;
}

OrderedJson& OrderedJson::add(const QString& key, const QJsonValue& value) { return addRaw(key, valueText(value)); }

// The text goes in verbatim, so it must already be valid JSON; a key added twice is written twice.
OrderedJson& OrderedJson::addRaw(const QString& key, const QByteArray& json) {
  _members.append({key, json});
  return *this;
}

QByteArray OrderedJson::text() const {
  QByteArray out("{");
  for (qsizetype i = 0; i < _members.size(); ++i) {
    if (i) out += ',';
    // The key passes through valueText() to get its quotes and escapes.
    out += valueText(QJsonValue(_members[i].first));
    out += ':';
    out += _members[i].second;
  }
  out += '}';
  return out;
}

}  // namespace veko

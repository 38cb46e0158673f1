#pragma once
// JSON text whose object keys keep the order they were written in. QJsonObject sorts its keys, but the
// stored provider document, the model request and its input rows are read by outside services and
// people in a fixed key order, so those are written through this instead.

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <utility>

namespace veko {

class OrderedJson {
 public:
  // Appends one member; `value` is written compactly (nested QJsonObjects keep Qt's sorted order).
  OrderedJson& add(const QString& key, const QJsonValue& value);
  // Appends one member whose value is already JSON text (a nested ordered object or array).
  OrderedJson& addRaw(const QString& key, const QByteArray& json);
  QByteArray text() const;

  // The compact JSON text of any value.
  static QByteArray valueText(const QJsonValue& value);
  // "[a,b,...]" of already written JSON texts.
  static QByteArray array(const QList<QByteArray>& elements);

 private:
  QList<std::pair<QString, QByteArray>> _members;
};

}  // namespace veko

/*
 * Breaks one JSON state object into small named pieces plus a layout that says how they fit
 * together, and rebuilds the object from the two. Splitting against the previous state carries
 * over the pieces of unchanged keys, so only the remaining keys are listed as changed. Scalars
 * travel inside the layout; arrays and objects become pieces. Joining checks the pieces against
 * the names and counts in the layout and gives nothing on a mismatch, rather than a partial state.
 */
#include "app/core/store/device_state_pieces.h"

#include <QJsonArray>
#include <QStringList>
#include <algorithm>

namespace veko::device_state {

namespace {

// Layout keys, and the kind letter that begins a piece's name: kind, '\n', key of the state, '\n', entry.
const QString kScalars = QStringLiteral("scalars");
const QString kWhole = QStringLiteral("whole");
const QString kMaps = QStringLiteral("maps");
const QString kEngines = QStringLiteral("engines");
const QString kRecords = QStringLiteral("records");
constexpr QChar kMapPiece = u'm';
constexpr QChar kRecordPiece = u'e';
constexpr QChar kWholePiece = u'w';
constexpr QChar kSeparator = u'\n';

// A whole piece has no entry part: 'w' with key "a" gives "w\na", while 'm' with key "a" and entry
// "b" gives "m\na\nb". The 3 reserved extra characters are the kind and two separators.
QString pieceName(QChar kind, const QString& key, const QString& entry = QString()) {
  QString name;
  name.reserve(key.size() + entry.size() + 3);
  name += kind;
  name += kSeparator;
  name += key;
  if (kind != kWholePiece) {
    name += kSeparator;
    name += entry;
  }
  return name;
}

// The records of an engine state: pairs of texts, their keys strictly ascending (the engine writes them
// sorted), so that joining puts them back in the same order.
bool isEngineState(const QJsonObject& value) {
  const QJsonValue records = value.value(kRecords);
  if (!records.isArray()) return false;
  QString last;
  bool first = true;
  for (const QJsonValue& record : records.toArray()) {
    const QJsonArray pair = record.toArray();
    if (!record.isArray() || pair.size() != 2 || !pair.at(0).isString() || !pair.at(1).isString()) return false;
    const QString key = pair.at(0).toString();
    // Strictly ascending also rules out equal keys, which would fall onto one piece name and lose
    // a record. An object with [["a","1"],["a","2"]] is therefore split as a plain map. An empty
    // list passes and counts as zero records.
    if (!first && !(last < key)) return false;
    last = key;
    first = false;
  }
  return true;
}

// Splits one key into `pieces` and records in the layout how it was split.
void splitKey(const QString& key, const QJsonValue& value, QJsonObject& scalars, QJsonArray& whole, QJsonObject& maps,
              QJsonObject& engines, QHash<QString, QJsonValue>& pieces) {
  if (!value.isObject() && !value.isArray()) {
    scalars.insert(key, value);
    return;
  }
  // A key holding the separator must stay whole: parseName ends the key of a map or record piece
  // at the next separator, so "x\ny" would be read back as "x".
  if (value.isArray() || key.contains(kSeparator)) {
    whole.append(key);
    pieces.insert(pieceName(kWholePiece, key), value);
    return;
  }
  const QJsonObject object = value.toObject();
  if (isEngineState(object)) {
    const QJsonArray records = object.value(kRecords).toArray();
    QJsonObject rest = object;
    // The layout keeps the other fields and puts the number of records where the list was: two
    // records leave "records": 2, which join compares with the pieces it finds.
    rest.insert(kRecords, records.size());
    engines.insert(key, rest);
    for (const QJsonValue& record : records) {
      const QJsonArray pair = record.toArray();
      pieces.insert(pieceName(kRecordPiece, key, pair.at(0).toString()), pair.at(1));
    }
    return;
  }
  // The count lets join notice a lost entry, and it is all that remains of an empty object, which
  // yields no pieces.
  maps.insert(key, object.size());
  for (auto entry = object.constBegin(); entry != object.constEnd(); ++entry) {
    pieces.insert(pieceName(kMapPiece, key, entry.key()), entry.value());
  }
}

// The key of the state and the entry a piece name gives, or none when it is not of that shape.
bool parseName(const QString& name, QChar& kind, QString& key, QString& entry) {
  if (name.size() < 2 || name.at(1) != kSeparator) return false;
  kind = name.at(0);
  if (kind == kWholePiece) {
    key = name.mid(2);
    return true;
  }
  // Only the first separator after the key counts, so an entry may itself contain separators.
  const qsizetype end = name.indexOf(kSeparator, 2);
  if (end < 0) return false;
  key = name.mid(2, end - 2);
  entry = name.mid(end + 1);
  return kind == kMapPiece || kind == kRecordPiece;
}

}  // namespace

// `beforePieces` must be the split of `before`, since equal values reuse its pieces unexamined. A
// key that has left the state appears nowhere in the result, not even in `changed`.
Pieces split(const QJsonObject& state, const QJsonObject& before, const Pieces& beforePieces) {
  Pieces out;
  QJsonObject scalars, maps, engines;
  QJsonArray whole;
  for (auto it = state.constBegin(); it != state.constEnd(); ++it) {
    const QString key = it.key();
    const QJsonValue value = it.value();
    const auto earlier = beforePieces.byKey.constFind(key);
    if (earlier != beforePieces.byKey.constEnd() && before.contains(key) && before.value(key) == value) {
      // Its layout entry is taken as it was, without looking into the value again.
      for (const QString& part : {kMaps, kEngines}) {
        const QJsonValue entry = beforePieces.layout.value(part).toObject().value(key);
        if (entry.isUndefined()) continue;
        (part == kMaps ? maps : engines).insert(key, entry);
      }
      if (beforePieces.layout.value(kWhole).toArray().contains(key)) whole.append(key);
      out.byKey.insert(key, *earlier);
      continue;
    }
    QHash<QString, QJsonValue> pieces;
    splitKey(key, value, scalars, whole, maps, engines, pieces);
    // An empty object is entered with no pieces so that the next split can recognise it as
    // unchanged. Scalars get no entry, so they take this path and land in `changed` on each split.
    if (!pieces.isEmpty() || value.isObject()) out.byKey.insert(key, pieces);
    out.changed.insert(key);
  }
  out.layout.insert(kScalars, scalars);
  out.layout.insert(kWhole, whole);
  out.layout.insert(kMaps, maps);
  out.layout.insert(kEngines, engines);
  return out;
}

std::optional<QJsonObject> join(const QJsonObject& layout, const QHash<QString, QJsonValue>& pieces) {
  QJsonObject state = layout.value(kScalars).toObject();
  const QJsonObject maps = layout.value(kMaps).toObject();
  const QJsonObject engines = layout.value(kEngines).toObject();
  const QJsonArray whole = layout.value(kWhole).toArray();
  QHash<QString, QJsonObject> mapValues;
  QHash<QString, QList<std::pair<QString, QJsonValue>>> records;
  for (auto it = pieces.constBegin(); it != pieces.constEnd(); ++it) {
    QChar kind;
    QString key, entry;
    if (!parseName(it.key(), kind, key, entry)) return std::nullopt;
    if (kind == kWholePiece) {
      // A piece whose key the layout does not list under the same kind fails the join, so
      // leftovers of an earlier split do not slip in.
      if (!whole.contains(key)) return std::nullopt;
      state.insert(key, it.value());
    } else if (kind == kMapPiece) {
      if (!maps.contains(key)) return std::nullopt;
      mapValues[key].insert(entry, it.value());
    } else {
      if (!engines.contains(key)) return std::nullopt;
      records[key].append({entry, it.value()});
    }
  }
  for (const QJsonValue& key : whole) {
    if (!state.contains(key.toString())) return std::nullopt;
  }
  for (auto map = maps.constBegin(); map != maps.constEnd(); ++map) {
    const QJsonObject value = mapValues.value(map.key());
    // A count that is not an integer reads as -1, which no size equals. With a count of 3 and two
    // pieces the join fails; with 0 and none it restores an empty object.
    if (value.size() != map.value().toInteger(-1)) return std::nullopt;
    state.insert(map.key(), value);
  }
  for (auto engine = engines.constBegin(); engine != engines.constEnd(); ++engine) {
    QList<std::pair<QString, QJsonValue>> pairs = records.value(engine.key());
    QJsonObject value = engine.value().toObject();
    if (pairs.size() != value.value(kRecords).toInteger(-1)) return std::nullopt;
    // The hash hands the records over in no fixed order. Sorting by the same comparison that
    // isEngineState demanded restores the original list exactly.
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    QJsonArray list;
    for (const auto& [name, text] : pairs) list.append(QJsonArray{name, text});
    // Puts the rebuilt list back in place of the count.
    value.insert(kRecords, list);
    state.insert(engine.key(), value);
  }
  return state;
}

}  // namespace veko::device_state

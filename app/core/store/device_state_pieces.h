#pragma once
// The device state as pieces that change separately, so that a commit seals and writes only what changed
// since the one before: each entry of a map-valued key (one chat's group record, one pending message, one
// receipt, one pin) and each record of an engine state is a piece of its own, and every other key of
// the state is a piece by itself. What is left, the scalars and how the pieces fit together, is the
// layout: small, and written with every commit. Joining the pieces by their layout gives back the state
// exactly.

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <QString>
#include <optional>

namespace veko::device_state {

struct Pieces {
  QJsonObject layout;
  // Key of the state -> its pieces by name. Names are unique across keys.
  QHash<QString, QHash<QString, QJsonValue>> byKey;
  // Keys split afresh: the keys whose value differed from `before` (see split).
  QSet<QString> changed;
};

// Splits `state`. A key whose value equals its value in `before` takes its pieces from `beforePieces`
// instead of being split again: that is how a commit tells, cheaply, which keys it need not look into.
Pieces split(const QJsonObject& state, const QJsonObject& before = {}, const Pieces& beforePieces = {});

// The state the layout describes, or none when a piece it names is missing or a piece is left over.
std::optional<QJsonObject> join(const QJsonObject& layout, const QHash<QString, QJsonValue>& pieces);

}  // namespace veko::device_state

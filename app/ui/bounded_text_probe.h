#pragma once
// What bounding another account's text costs, for tests that count it (helpers.h bounds the text).
#include <QtGlobal>

namespace veko {

// Code units that boundedText and excerptText have handed the letter finder since the program started: the
// work a long text would multiply.
qint64 boundedUnitsLookedAt();

}  // namespace veko

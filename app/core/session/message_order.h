#pragma once
// The order of the messages of one chat. The server's sequence decides between two messages that both
// carry one; a message without a sequence (not yet acknowledged, or from an older server) is placed by
// its timestamp text and then its id, never by a sequence of 0.

#include <QJsonObject>
#include <QList>
#include <QString>

namespace veko {

// `sequence` as an integer; missing (or not a number) counts as 0, a fraction is truncated.
qint64 messageSequence(const QJsonObject& message);
// Negative, zero or positive as `a` sorts before, with or after `b`.
int compareMessages(const QJsonObject& a, const QJsonObject& b);
// Sorts oldest first in that order, keeping the relative order of messages that compare equal. Reads
// each message's fields once, and leaves a list that is already in order untouched.
void sortMessages(QList<QJsonObject>& messages);

}  // namespace veko

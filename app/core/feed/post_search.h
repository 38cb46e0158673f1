#pragma once
// The search over the world posts the session has loaded: public posts whose body or author's name
// holds the query, ignoring case. It asks the server nothing.
//
//   const QList<QJsonObject> found = searchLoadedWorldPosts(session->worldPosts(), "  Sunset ");
#include <QJsonObject>
#include <QList>
#include <QString>

namespace veko {

// The entries of `posts`, in their order, whose scope is "public" and whose body, or else whose
// author's name, contains the trimmed query in lower case; none for a blank query.
QList<QJsonObject> searchLoadedWorldPosts(const QList<QJsonObject>& posts, const QString& query);

}  // namespace veko

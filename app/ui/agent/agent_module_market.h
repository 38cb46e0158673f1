#pragma once
// The module market's requests as paths, and the fields the module pages read of a market entry.
// Ids come from the server: each becomes exactly one encoded path segment, and an empty or dot id is
// refused before anything is sent, so no id can steer a request (a DELETE included) elsewhere.
//
//   backend->call(moduleDetailPath(entry.value("id").toString()));            // "/agent-modules/<id>?schema=3"
//   backend->call(moduleVersionPath(id, 2), "PUT", body);                        // publish

#include <QJsonObject>
#include <QString>
#include <optional>

namespace veko {

// "/agent-modules?schema=3" with "q", "category" and "before" as given (empty ones left out).
QString moduleListPath(const QString& query, const QString& category, const std::optional<QString>& before);
// Throw ApiException "模块标识无效" (status 0) for "", "." or "..".
QString moduleDetailPath(const QString& id);                                 // GET, with "?schema=3"
QString moduleVersionPath(const QString& id, int version, bool withSchema);  // GET with schema, PUT without
QString moduleWithdrawPath(const QString& id);                               // DELETE

// A market entry's fields as the cards show them.
struct MarketEntry {
  QString id;
  QString name;
  QString summary;
  QString category;
  QString author;
  int version = 0;
  std::optional<QString> avatar;
  bool official = false;

  static MarketEntry from(const QJsonObject& entry);
};

}  // namespace veko

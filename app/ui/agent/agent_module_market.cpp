#include "app/ui/agent/agent_module_market.h"

#include "app/core/backend/api.h"
#include "app/ui/helpers.h"

#include <cmath>

namespace veko {

namespace {

// Letters of a market summary looked at: a card shows a few lines of it.
constexpr int kSummaryLetters = 400;

QString segment(const QString& id) {
  // A dot segment would move the request off this module's path once the URL is normalised.
  if (id.isEmpty() || id == QLatin1String(".") || id == QLatin1String(".."))
    throw ApiException(QStringLiteral("模块标识无效"), 0);
  return encodePathSegment(id);
}

QString textOf(const QJsonValue& value) {
  if (value.isString()) return value.toString();
  if (value.isDouble()) return QString::number(value.toDouble(), 'g', 17);
  return {};
}

}  // namespace

QString moduleListPath(const QString& query, const QString& category, const std::optional<QString>& before) {
  QString path = QStringLiteral("/agent-modules?schema=3");
  if (!query.isEmpty()) path += QStringLiteral("&q=") + encodeQueryValue(query);
  if (!category.isEmpty()) path += QStringLiteral("&category=") + encodeQueryValue(category);
  if (before) path += QStringLiteral("&before=") + encodeQueryValue(*before);
  return path;
}

QString moduleDetailPath(const QString& id) {
  return QStringLiteral("/agent-modules/") + segment(id) + QStringLiteral("?schema=3");
}

QString moduleVersionPath(const QString& id, int version, bool withSchema) {
  return QStringLiteral("/agent-modules/") + segment(id) + QStringLiteral("/versions/") + QString::number(version) +
         (withSchema ? QStringLiteral("?schema=3") : QString());
}

QString moduleWithdrawPath(const QString& id) { return QStringLiteral("/agent-modules/") + segment(id); }

MarketEntry MarketEntry::from(const QJsonObject& entry) {
  MarketEntry out;
  out.id = textOf(entry.value(QStringLiteral("id")));
  // The market's texts are others' words, bounded as every such text is: a card shows a line of name and
  // author and a few lines of summary.
  out.name = shownName(entry.value(QStringLiteral("name")).toString());
  out.summary = excerptText(entry.value(QStringLiteral("summary")).toString(), kSummaryLetters, 4);
  out.category = shownName(entry.value(QStringLiteral("category")).toString());
  out.author = shownName(entry.value(QStringLiteral("author")).toString());
  const double version = entry.value(QStringLiteral("version")).toDouble(0);
  out.version = version == std::floor(version) && std::abs(version) < 1e9 ? int(version) : 0;
  const QJsonValue avatar = entry.value(QStringLiteral("avatar"));
  if (avatar.isString()) out.avatar = avatar.toString();
  out.official = entry.value(QStringLiteral("official")).toBool(false);
  return out;
}

}  // namespace veko

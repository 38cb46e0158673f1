// AuthChallenge: strict reading of the server's code challenge.

#include "app/core/session/auth_challenge.h"

#include "app/core/backend/api.h"

#include <QRegularExpression>
#include <cmath>

namespace veko {

QString wireText(AuthCodePurpose purpose) {
  switch (purpose) {
    case AuthCodePurpose::verifyEmail:
      return QStringLiteral("verify-email");
    case AuthCodePurpose::resetPassword:
      return QStringLiteral("reset-password");
  }
  // Reached only by a value outside the enum. Without a default label, the compiler can warn when
  // a new purpose has no case.
  return {};
}

QString toString(AuthCodePurpose purpose) {
  switch (purpose) {
    case AuthCodePurpose::verifyEmail:
      return QStringLiteral("AuthCodePurpose.verifyEmail");
    case AuthCodePurpose::resetPassword:
      return QStringLiteral("AuthCodePurpose.resetPassword");
  }
  return {};
}

AuthChallenge AuthChallenge::fromJson(const QJsonObject& reply) {
  // Anchoring makes the whole id match; otherwise "ab/c" would pass on its "ab" part alone.
  static const QRegularExpression idPattern(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9-]{1,80}")));
  const QJsonValue id = reply.value(QLatin1String("challengeId"));
  const QJsonValue expires = reply.value(QLatin1String("expiresInSeconds"));
  if (!id.isString() || !idPattern.match(id.toString()).hasMatch()) throw ApiException(kInvalidText, 0);
  // JSON numbers arrive as doubles: only a whole number that a double holds exactly counts.
  const double seconds = expires.isDouble() ? expires.toDouble() : 0.0;
  // Anything but a number became 0.0 and fails here. The negated comparison also refuses NaN, for
  // which every ordering test is false. So 600 passes, while 0, 90.5 and values above 2^53 - 1
  // throw.
  if (!(seconds >= 1.0) || seconds > 9007199254740991.0 || std::floor(seconds) != seconds) {
    throw ApiException(kInvalidText, 0);
  }
  return {id.toString(), static_cast<qint64>(seconds)};
}

}  // namespace veko

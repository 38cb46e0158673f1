#pragma once
// The e-mail code challenge of the sign-in, verification, password reset and password change flows,
// and the purposes a code can be asked for.

#include <QJsonObject>
#include <QString>

namespace veko {

enum class AuthCodePurpose { verifyEmail, resetPassword };

// The text the server expects under `purpose`.
QString wireText(AuthCodePurpose purpose);
// "AuthCodePurpose." followed by the value's name.
QString toString(AuthCodePurpose purpose);

struct AuthChallenge {
  QString challengeId;
  qint64 expiresInSeconds = 0;

  static inline const QString kInvalidText = QStringLiteral("验证请求未完成，请重新获取验证码");

  // Reads a challenge from a server reply. The id goes back into a request body later, so anything
  // but a short plain token, or a lifetime that is not a positive whole number, is refused
  // (ApiException, status 0).
  static AuthChallenge fromJson(const QJsonObject& reply);
};

}  // namespace veko

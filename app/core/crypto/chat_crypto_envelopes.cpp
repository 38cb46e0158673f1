// Signed texts, signing and verifying with the device's identities, and the guarded server call.

#include "app/core/crypto/chat_crypto.h"
#include "app/core/crypto/mls_engine.h"

#include <QCryptographicHash>
#include <QJsonDocument>

namespace veko {

namespace {
// Builds the text to be signed, has the engine sign or verify it, and wraps server calls in a
// guard. A packet becomes compact JSON, then base64, then one field of a NUL-separated text; the
// signature over that text travels in an envelope with the device id and the same base64. Signing
// reads and replaces key state in the shared device state, while verifying needs only its
// arguments and a bounded cache of earlier successes.
const QChar kNul(u'\0');

QString base64Utf8(const QString& text) { return QString::fromLatin1(text.toUtf8().toBase64()); }

QJsonObject signRequest(const QJsonValue& state, const QString& text) {
  QJsonObject request;
  request.insert(QStringLiteral("op"), QStringLiteral("sign"));
  request.insert(QStringLiteral("state"), state);
  request.insert(QStringLiteral("payload"), base64Utf8(text));
  return request;
}

QJsonObject verifyRequest(const QString& publicKey, const QString& text, const QString& signature) {
  QJsonObject request;
  request.insert(QStringLiteral("op"), QStringLiteral("verify"));
  request.insert(QStringLiteral("publicKey"), publicKey);
  request.insert(QStringLiteral("payload"), base64Utf8(text));
  request.insert(QStringLiteral("signature"), signature);
  return request;
}

QJsonObject envelope(const QString& deviceId, const QString& packet, const QString& signature) {
  QJsonObject out;
  out.insert(QStringLiteral("deviceId"), deviceId);
  out.insert(QStringLiteral("packet"), packet);
  out.insert(QStringLiteral("signature"), signature);
  return out;
}
}  // namespace

QString signedPacketPayload(const QString& kind, const QString& target, const QString& deviceId,
                            const QString& packet) {
  // The kind and target are signed but not put in the envelope, so a verifier must supply both
  // itself. A commit for chat c1 from device d1 starts "VEKO commit v1", then c1, d1 and the
  // packet, each after a NUL that keeps neighbouring fields apart.
  return QStringLiteral("VEKO ") + kind + QStringLiteral(" v1") + kNul + target + kNul + deviceId + kNul + packet;
}

QString deviceCertificatePayload(const QString& userId, const QString& deviceId, const QString& publicKey,
                                 const QString& nonce, const QString& issuer) {
  return QStringLiteral("VEKO device v1") + kNul + userId + kNul + deviceId + kNul + publicKey + kNul + nonce + kNul +
         issuer;
}

QCoro::Task<QJsonObject> ChatCrypto::_raw(QString path, QString method, QJsonValue data) {
  _guard();
  if (method.isEmpty()) method = QString::fromLatin1("GET");
  QJsonObject reply = co_await _backend->call(path, method, data);
  // Checked again because other work can run while the call is suspended.
  _guard();
  co_return reply;
}

QCoro::Task<QJsonObject> ChatCrypto::_signed(QString kind, QString target, QJsonObject packet) {
  return _signedText(std::move(kind), std::move(target),
                     QString::fromUtf8(QJsonDocument(packet).toJson(QJsonDocument::Compact)));
}

QCoro::Task<QJsonObject> ChatCrypto::_signedText(QString kind, QString target, QString packetJson) {
  // The envelope carries exactly the string that was signed, so JSON key order or spacing cannot
  // break verification: "{}" is signed and sent as "e30=".
  const QString packetText = base64Utf8(packetJson);
  const QString deviceId = _stateRef().value(QLatin1String("deviceId")).toString();
  const QString text = signedPacketPayload(kind, target, deviceId, packetText);
  const QString signature = co_await _sign(text);
  co_return envelope(deviceId, packetText, signature);
}

QCoro::Task<QString> ChatCrypto::_sign(QString text, bool root) {
  const QString key = QString::fromLatin1(root ? "rootState" : "protocolState");
  const QJsonObject request = signRequest(_stateRef().value(key), text);
  const QJsonObject output = co_await _engine->execute(request);
  // The engine returns the key state along with the signature, and the next signature must start
  // from it. This changes memory only; _prepareOnce calls _save before it posts a signed commit.
  _stateRef().insert(key, output.value(QLatin1String("state")));
  QString signature = output.value(QLatin1String("result")).toObject().value(QLatin1String("signature")).toString();
  co_return signature;
}

QString ChatCrypto::_verifiedKey(const QString& publicKey, const QString& text, const QString& signature) {
  const QString joined = publicKey + kNul + text + kNul + signature;
  return QString::fromLatin1(QCryptographicHash::hash(joined.toUtf8(), QCryptographicHash::Sha256).toHex());
}

void ChatCrypto::_rememberVerified(const QString& key) {
  // A second entry in the queue would let the older one evict a key that is still listed.
  if (_verified.contains(key)) return;
  // Eviction goes by insertion order, and a cache hit does not renew an entry.
  while (_verifiedOrder.size() >= std::size_t(kVerifiedCacheLimit)) {
    _verified.remove(_verifiedOrder.front());
    _verifiedOrder.pop_front();
  }
  _verified.insert(key);
  _verifiedOrder.push_back(key);
}

QCoro::Task<bool> ChatCrypto::_verify(QString publicKey, QString text, QString signature) {
  const QString key = _verifiedKey(publicKey, text, signature);
  if (_verified.contains(key)) co_return true;
  const QJsonObject request = verifyRequest(publicKey, text, signature);
  const QJsonObject output = co_await _engine->execute(request);
  const bool valid = output.value(QLatin1String("valid")).toBool(false);
  // Failures are not remembered, so a bad signature goes to the engine each time and cannot push
  // out good entries.
  if (valid) _rememberVerified(key);
  co_return valid;
}

}  // namespace veko

// Group administration of an encrypted chat as signed controls. A control is checked against the policy
// this device holds before anything is signed, recorded as pending before it is posted, and changes the
// policy only when it comes back through the sync log, on every member device alike.

#include "app/core/crypto/chat_crypto.h"
#include "app/core/crypto/chat_crypto_detail.h"
#include "app/core/crypto/group_crypto_policy.h"

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcCrypto)

namespace veko {

using namespace crypto_detail;

namespace {

const QString kPost = QStringLiteral("POST");

bool refusedForGood(int status) {
  for (const int refused : {400, 403, 404, 409, 410, 413, 415, 422}) {
    if (status == refused) return true;
  }
  return false;
}

// The data of the "permissions" control for a settings change, over the policy the control is tested
// against: the change's type sets the defaults of its kind, explicit permissions win.
QString permissionsData(const QJsonObject& policy, const QJsonObject& change) {
  const QJsonValue invite = policy.value(QLatin1String("invite"));
  const QJsonValue post = policy.value(QLatin1String("post"));
  if (!invite.isBool() || !post.isBool()) throw ApiException(ChatCrypto::kControlPolicyMissingText, 0);
  bool nextInvite = invite.toBool();
  bool nextPost = post.toBool();
  const QJsonValue type = change.value(QLatin1String("type"));
  if (!type.isUndefined() && !type.isNull()) {
    nextInvite = type == QJsonValue(QLatin1String("basic")) || type == QJsonValue(QLatin1String("office"));
    nextPost = true;
  }
  const QJsonObject permissions = change.value(QLatin1String("permissions")).toObject();
  if (permissions.value(QLatin1String("invite")).isBool())
    nextInvite = permissions.value(QLatin1String("invite")).toBool();
  if (permissions.value(QLatin1String("post")).isBool()) nextPost = permissions.value(QLatin1String("post")).toBool();
  const QJsonValue name = change.value(QLatin1String("name"));
  return orderedText({{QStringLiteral("invite"), nextInvite},
                      {QStringLiteral("post"), nextPost},
                      {QStringLiteral("name"), name.isNull() ? QJsonValue(QJsonValue::Undefined) : name},
                      {QStringLiteral("type"), type.isNull() ? QJsonValue(QJsonValue::Undefined) : type}});
}

}  // namespace

QCoro::Task<QJsonObject> ChatCrypto::control(QString chatId, QString action, QJsonObject data, bool ownedAiInvite) {
  std::function<QCoro::Task<QJsonObject>()> operation = [this, chatId, action, data,
                                                         ownedAiInvite]() -> QCoro::Task<QJsonObject> {
    QJsonObject reply = co_await _control(chatId, action, data, ownedAiInvite, std::nullopt);
    co_return reply;
  };
  return _serial<QJsonObject>(std::move(operation));
}

QCoro::Task<QJsonObject> ChatCrypto::settings(QString chatId, QJsonObject data) {
  // The permissions are taken from the policy the control is tested against, inside the operation: read
  // from the server beforehand, they would be values this device signs without having verified them.
  std::function<QCoro::Task<QJsonObject>()> operation = [this, chatId, data]() -> QCoro::Task<QJsonObject> {
    QJsonObject reply = co_await _control(chatId, QStringLiteral("permissions"), QJsonObject(), false, data);
    co_return reply;
  };
  return _serial<QJsonObject>(std::move(operation));
}

QCoro::Task<QJsonObject> ChatCrypto::_control(QString chatId, QString action, QJsonObject data, bool ownedAiInvite,
                                              std::optional<QJsonObject> settingsChange) {
  co_await _bind();
  if (!_ready) throw ApiException(_status, 0);

  // An invite of the user's own AI accounts into a chat whose group does not exist yet is sent before the
  // room: it widens the roster the group will be built for instead of building it now.
  bool beforeRoom = false;
  QJsonValue policy;
  if (ownedAiInvite && action == QLatin1String("invite") && !_groups().contains(chatId)) {
    const QJsonObject directory = co_await _directory(chatId);
    const QJsonValue listed = directory.value(QLatin1String("policy"));
    if (integer(directory.value(QLatin1String("epoch")), -1) == 0 && listed.isObject() &&
        listed.toObject().value(QLatin1String("owner")) == QJsonValue(_accountId)) {
      beforeRoom = true;
      policy = listed;
    }
  }
  if (!beforeRoom) {
    co_await _prepareGroup(chatId);
    policy = _groups().value(chatId).toObject().value(QLatin1String("policy"));
  }
  if (!policy.isObject()) throw ApiException(kControlPolicyMissingText, 0);

  QString dataText;
  if (settingsChange) {
    dataText = permissionsData(policy.toObject(), *settingsChange);
    data = QJsonDocument::fromJson(dataText.toUtf8()).object();
  } else {
    dataText = compactText(data);
  }
  // Refused here, nothing is signed or posted; the policy itself changes only when the control returns.
  changedGroupPolicy(policy.toObject(), _accountId, action, data);

  const QString clientId = newId();
  // Written by hand for its fixed key order; the data goes in as its own text, so that a "permissions"
  // control keeps the order of its keys too.
  QStringList parts{QStringLiteral("\"clientId\":") + jsonValueText(clientId),
                    QStringLiteral("\"action\":") + jsonValueText(action)};
  if (beforeRoom) parts << QStringLiteral("\"beforeRoom\":true");
  parts << QStringLiteral("\"data\":") + dataText;
  parts << QStringLiteral("\"previousVersion\":") + jsonValueText(policy.toObject().value(QLatin1String("version")));
  const QString packetText = QLatin1Char('{') + parts.join(QLatin1Char(',')) + QLatin1Char('}');
  const QJsonObject envelope = co_await _signedText(QStringLiteral("control"), chatId, packetText);

  // At most one pending control per chat: a newer one replaces the older.
  QJsonObject controls = _stateMap(QStringLiteral("pendingControls"));
  controls.insert(chatId, envelope);
  _stateRef().insert(QStringLiteral("pendingControls"), controls);
  co_await _save();

  const auto forget = [this, chatId] {
    QJsonObject pending = _stateMap(QStringLiteral("pendingControls"));
    pending.remove(chatId);
    _stateRef().insert(QStringLiteral("pendingControls"), pending);
  };
  QJsonObject reply;
  std::optional<ApiException> refused;
  try {
    reply = co_await _raw(chatPath(chatId) + QStringLiteral("/controls"), kPost, envelope);
  } catch (const ApiException& e) {
    // Refused for good: forgotten. Any other failure keeps it pending for the next sync.
    if (!refusedForGood(e.status())) throw;
    refused = e;
  }
  forget();
  co_await _save();
  if (refused) throw *refused;

  const bool left = action == QLatin1String("remove") && data.value(QLatin1String("userId")) == QJsonValue(_accountId);
  if (!left) {
    _skippedControls.clear();
    co_await _sync();
    // The server took it, but the devices replaying the log do not: the change did not happen.
    const std::optional<QString> refusal =
        _skippedControls.contains(clientId) ? std::optional<QString>(_skippedControls.value(clientId)) : std::nullopt;
    _skippedControls.clear();
    if (refusal) throw ApiException(*refusal, 0);
    // The role it took away ends with the epoch: opened now, not at the next message. The control has
    // taken effect whatever happens here; a new epoch not opened now is opened by the next preparation.
    if (_groups().value(chatId).toObject().value(QLatin1String("rekeyDue")) == QJsonValue(true)) {
      bool opened = true;
      try {
        co_await _prepareGroup(chatId);
      } catch (const ApiException& e) {
        if (e.message() == kAccountChangedText) throw;
        qCWarning(lcCrypto) << "the epoch after a role change could not be opened yet:" << e.message();
        opened = false;
      } catch (const TransportException& e) {
        qCWarning(lcCrypto) << "the epoch after a role change could not be opened yet:" << e.what();
        opened = false;
      }
      // What the failed preparation left unsaved is dropped; what it saved (a pending commit) is retried.
      if (!opened) co_await _restoreStored();
    }
  }
  co_return reply;
}

void ChatCrypto::_skipControl(const QJsonObject& packet, const QString& reason) {
  const QJsonValue clientId = packet.value(QLatin1String("clientId"));
  // Only the control operation running now reads this; what other operations passed over is not kept.
  if (_skippedControls.size() >= kAcknowledgedLimit) _skippedControls.clear();
  if (clientId.isString()) _skippedControls.insert(clientId.toString(), reason);
}

}  // namespace veko

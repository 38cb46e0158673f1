/*
 * Plays the E2EE server for the tests: it keeps accounts, devices, chats, uploads and backups in
 * memory or in temporary files and answers requests about them. A request goes through _handle,
 * which applies injected faults and finds the account behind the token, then through _route to a
 * handler; handlers of signed requests let _openEnvelope check the signer before they touch any
 * state. Accepted commits, messages and controls are copied by _deliver into a log for each
 * device, which _sync reads in pages. One rising counter numbers the log entries and the
 * revocations alike, so their places can be compared. A test adds users and chats before its
 * clients make requests.
 */
#include "tests/support/e2ee_relay.h"

#include "app/core/backend/api.h"
#include "app/core/crypto/group_crypto_policy.h"
#include "tests/support/ed25519_key.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>
#include <QUrlQuery>
#include <algorithm>
#include <stdexcept>

namespace veko::test {

namespace {

// Separates the fields of a signed text. Without it "ab" with "c" and "a" with "bc" would sign as
// the same bytes.
const QChar kNul(u'\0');

// Gives lower-case hex of the hash over the UTF-8 bytes, so the text is hashed as it stands and
// not decoded from Base64 first.
QString sha256(const QString& text) {
  return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Gives two hex digits per byte: randomHex(8) is 16 characters long.
QString randomHex(int bytes) {
  QByteArray raw(bytes, '\0');
  for (char& c : raw) c = char(QRandomGenerator::global()->bounded(256));
  return QString::fromLatin1(raw.toHex());
}

bool pathMatches(const QString& pattern, const QString& path) {
  return pattern.endsWith(QLatin1Char('*')) ? path.startsWith(pattern.chopped(1)) : path == pattern;
}

// The packet of an envelope: Base64 of a UTF-8 JSON object.
std::optional<QJsonObject> decodePacket(const QString& packet) {
  // Strict decoding: by default Qt skips characters outside the alphabet, and a damaged packet
  // would then pass as some other content.
  const auto raw = QByteArray::fromBase64Encoding(packet.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (!raw) return std::nullopt;
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(raw.decoded, &error);
  // Valid JSON that is an array is turned away too, so callers can look up keys without another
  // test.
  if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
  return document.object();
}

// Anything but an array gives an empty list, and an item that is no text becomes an empty one.
// Callers therefore read a missing roster as a roster without devices.
QStringList texts(const QJsonValue& list) {
  QStringList out;
  for (const QJsonValue& item : list.toArray()) out << item.toString();
  return out;
}

// The owner counts as an admin here, which the check of commits and the directory both build on.
QStringList admins(const QJsonObject& policy) {
  QStringList out;
  const QJsonObject roles = policy.value(QStringLiteral("roles")).toObject();
  for (auto it = roles.begin(); it != roles.end(); ++it) {
    if (it.value() == QJsonValue(QStringLiteral("owner")) || it.value() == QJsonValue(QStringLiteral("admin"))) {
      out << it.key();
    }
  }
  return out;
}

}  // namespace

// The text a device signs for a request. A message of device d1 in chat g1 gives "VEKO message
// v1", "g1", "d1" and the packet, parted by NUL. As kind and target are inside the signature, a
// signature made for one chat or purpose does not verify for another. Clients have to build the
// same text byte for byte.
QString E2eeRelay::packetText(const QString& kind, const QString& target, const QString& deviceId,
                              const QString& packet) {
  return QStringLiteral("VEKO ") + kind + QStringLiteral(" v1") + kNul + target + kNul + deviceId + kNul + packet;
}

// The text that vouches for a device: it ties the public key to the account, to the nonce and to
// whoever issues it. Changing one of them makes the signature worthless, so an approval cannot be
// carried over to another key.
QString E2eeRelay::certificateText(const QString& userId, const QString& deviceId, const QString& publicKey,
                                   const QString& nonce, const QString& issuer) {
  return QStringLiteral("VEKO device v1") + kNul + userId + kNul + deviceId + kNul + publicKey + kNul + nonce + kNul +
         issuer;
}

E2eeRelay::E2eeRelay(TestServer& server) : _server(server) { addRoutes(_e2eeRoutes()); }

void E2eeRelay::addRoutes(const QList<Route>& routes) {
  for (const Route& route : routes) {
    // The order of this list decides: _route takes the first match, so routes added earlier win
    // over later ones that fit the same path.
    _routes.append(route);
    // The server hands the whole area over, so that a path no route knows is refused here (and counted).
    const QString area = route.pattern.section(QLatin1Char('/'), 1, 1);
    // For "/chats/{}/community" the section is "chats" and the server gets "/chats*". The handler
    // holds this object's address, so the relay has to outlive the server's use of it.
    _server.route(route.method, QLatin1Char('/') + area + QLatin1Char('*'),
                  [this](const TestRequest& request) { return _handle(request); });
  }
}

// Each call makes a new token and leaves earlier ones of the same user valid, so one account can
// have several sessions. The random part matters to _enrol, where the device signs the token's
// hash.
QString E2eeRelay::addUser(const QString& userId) {
  const QString token = QStringLiteral("token-") + userId + QLatin1Char('-') + randomHex(8);
  _tokens.insert(token, userId);
  return token;
}

void E2eeRelay::setPreviousDevice(const QString& userId, const QString& deviceId) {
  _previousDevices.insert(userId, deviceId);
}

// Without a policy the first member becomes the owner, so at least one has to be named. A policy
// that is given is stored as it is, and the roles in it should fit `members`. Adding a chat id
// again replaces the chat with a fresh one.
void E2eeRelay::addChat(const QString& chatId, const QStringList& members, QJsonObject policy) {
  if (policy.isEmpty()) {
    QJsonObject roles;
    for (const QString& member : members) roles.insert(member, QStringLiteral("member"));
    // Comes after the loop on purpose: it overwrites the "member" role the first person was just
    // given.
    roles.insert(members.value(0), QStringLiteral("owner"));
    policy = QJsonObject{{QStringLiteral("version"), 1},
                         {QStringLiteral("owner"), members.value(0)},
                         {QStringLiteral("invite"), false},
                         {QStringLiteral("post"), true},
                         {QStringLiteral("roles"), roles}};
  }
  Chat chat;
  chat.members = members;
  chat.policy = policy;
  _chats.insert(chatId, chat);
}

// Faults wait in the order they were injected, and a request uses up the first one that fits. With
// times 2 the next two matching requests are hit and the third is served normally.
void E2eeRelay::inject(Fault fault, const QByteArray& method, const QString& path, int times) {
  _faults.append({fault, method, path, times});
}

// Lets the oldest held reply go. Its request was carried out when it came in, so only the answer
// is late; false means nothing was held.
bool E2eeRelay::releaseHeld() {
  if (_heldReplies.isEmpty()) return false;
  const auto [path, response] = _heldReplies.takeFirst();
  return _server.answerHeld(path, response);
}

// A device as clients see it. The nonce is part of it because an approver has to sign over it.
QJsonObject E2eeRelay::_entry(const Device& device) const {
  QJsonObject entry{{QStringLiteral("id"), device.id},
                    {QStringLiteral("label"), device.label},
                    {QStringLiteral("publicKey"), device.publicKey},
                    {QStringLiteral("nonce"), device.nonce},
                    {QStringLiteral("issuer"), device.issuer},
                    {QStringLiteral("signature"), device.signature},
                    {QStringLiteral("status"), device.status},
                    {QStringLiteral("availableKeyPackages"), device.packages.size()}};
  // The two belong together: a list without its signature, or one of the wrong type, is left out
  // whole.
  if (device.knownRevocations.isArray() && device.knownRevocationsSignature.isString()) {
    entry.insert(QStringLiteral("knownRevocations"), device.knownRevocations);
    entry.insert(QStringLiteral("knownRevocationsSignature"), device.knownRevocationsSignature);
  }
  // revokedAt comes from the counter that numbers the log entries, so a client can tell which
  // entries were logged before the revocation.
  if (device.status == QLatin1String("revoked")) {
    entry.insert(QStringLiteral("revokedBy"), device.revokedBy);
    entry.insert(QStringLiteral("revocationSignature"), device.revocationSignature);
    entry.insert(QStringLiteral("revokedAt"), double(device.revokedAt));
  }
  return entry;
}

// An unknown id gives an empty object.
QJsonObject E2eeRelay::device(const QString& deviceId) const {
  for (const Device& device : _devices) {
    if (device.id == deviceId) return _entry(device);
  }
  return {};
}

// The order is that of enrolment, since _enrol appends and an approval or revocation changes a
// device in place.
QList<QJsonObject> E2eeRelay::devicesOf(const QString& userId) const {
  QList<QJsonObject> out;
  for (const Device& device : _devices) {
    if (device.userId == userId) out.append(_entry(device));
  }
  return out;
}

// Empty until the account's first device has enrolled; _enrol fixes the key then.
std::optional<QString> E2eeRelay::accountKey(const QString& userId) const {
  if (!_accountKeys.contains(userId)) return std::nullopt;
  return _accountKeys.value(userId);
}

// An unknown device and one whose packages are used up both give 0.
int E2eeRelay::availablePackages(const QString& deviceId) const {
  for (const Device& device : _devices) {
    if (device.id == deviceId) return int(device.packages.size());
  }
  return 0;
}

// These four getters read through value(), so asking about an unknown chat or device gives
// defaults and adds no entry.
qint64 E2eeRelay::epoch(const QString& chatId) const { return _chats.value(chatId).epoch; }
QJsonObject E2eeRelay::policy(const QString& chatId) const { return _chats.value(chatId).policy; }
QStringList E2eeRelay::members(const QString& chatId) const { return _chats.value(chatId).members; }
QList<QJsonObject> E2eeRelay::log(const QString& deviceId) const { return _logs.value(deviceId); }

// Records each refusal next to the reply, for example "POST /e2ee/chats/g1/commits: bad epoch".
// Injected errors do not pass through here, so the list holds what the relay itself objected to.
E2eeRelay::Reply E2eeRelay::_refuse(const TestRequest& request, int status, const QString& reason) {
  _refusals << QString::fromLatin1(request.method) + QLatin1Char(' ') + request.path() + QStringLiteral(": ") + reason;
  return {status, QJsonObject{{QStringLiteral("error"), reason}}};
}

TestResponse E2eeRelay::_cutOff(const TestRequest& request) {
  // A connection closed before any reply byte makes the network stack send the request again on a fresh
  // one; a reply that breaks off after its head is a loss the client sees, as on a real network.
  const QString path = request.path();
  QPointer<TestServer> server(&_server);
  QTimer::singleShot(50, &_server, [server, path] {
    if (server) server->endChunks(path, true);
  });
  return TestResponse::streamed("application/json", "{");
}

// The order of the steps decides what a fault means. Conflict, DropRequest and ServerError answer
// before the relay has done anything, while DropReply and HoldReply come after the handler has
// changed the state. A client that retries after a DropReply therefore meets a server that already
// took its request.
TestResponse E2eeRelay::_handle(const TestRequest& request) {
  // An answer given here ends the request: no fault is used up and no token is asked for. An empty
  // result lets the relay go on.
  if (intercept) {
    if (std::optional<TestResponse> answer = intercept(request)) return *answer;
  }
  std::optional<Fault> fault;
  for (int i = 0; i < _faults.size(); ++i) {
    Injected& injected = _faults[i];
    if (injected.method != request.method || !pathMatches(injected.path, request.path())) continue;
    // Copied before the entry may be removed in the next step, as `injected` refers into the list.
    fault = injected.fault;
    // A count of 0 or less still hits once, since the entry is matched before it is counted down.
    if (--injected.times <= 0) _faults.removeAt(i);
    break;
  }
  if (fault == Fault::Conflict) return TestResponse::json({{QStringLiteral("error"), QStringLiteral("conflict")}}, 409);
  if (fault == Fault::DropRequest) return _cutOff(request);
  if (fault == Fault::ServerError)
    return TestResponse::json({{QStringLiteral("error"), QStringLiteral("internal")}}, 500);

  const QByteArray authorization = request.header("authorization");
  const QString token = authorization.startsWith("Bearer ") ? QString::fromUtf8(authorization.mid(7)) : QString();
  Reply reply;
  // A missing header or another scheme leaves the token empty, which fails here like an unknown
  // one.
  if (!_tokens.contains(token)) {
    reply = _refuse(request, 401, QStringLiteral("not signed in"));
  } else {
    // Both switches hold for this one request and are read by _deliver, however deep in the
    // handler it is called.
    _duplicating = fault == Fault::DuplicateEvents;
    _reordering = fault == Fault::ReorderEvents;
    // Entries held back by an earlier reordered request come after this request's own.
    const auto deferred = std::exchange(_deferred, {});
    // If message A was held back and message B comes next, the logs get B and then A. Any request
    // with a valid token brings the held entries out, even a sync; that sync has built its page
    // already, so they show up in a later one.
    reply = _route(request, _tokens.value(token), token);
    for (const auto& [chatId, event] : deferred) _deliver(chatId, event);
    _duplicating = false;
    _reordering = false;
  }
  // A raw reply leaves here, so tamper, DropReply and HoldReply do not affect object content.
  if (reply.raw) return *reply.raw;
  // Only the body of a success can be altered. The status stays, and the change is in the reply,
  // not in the relay's own state.
  if (tamper && reply.status == 200) tamper(request.path(), reply.body);
  TestResponse response = TestResponse::json(reply.body, reply.status);
  if (fault == Fault::DropReply) return _cutOff(request);
  if (fault == Fault::HoldReply) {
    // The server keeps the connection open without an answer until releaseHeld hands it this one.
    _heldReplies.append({request.path(), response});
    return TestResponse::held();
  }
  return response;
}

// Compares segment by segment. "/chats/g1/community/requests/jr7/reject" fits the pattern with two
// "{}" and gives the arguments "g1" and "jr7"; a path with more or fewer segments never fits.
E2eeRelay::Reply E2eeRelay::_route(const TestRequest& request, const QString& userId, const QString& token) {
  const QStringList parts = request.path().split(QLatin1Char('/'));
  for (const Route& route : _routes) {
    if (route.method != request.method) continue;
    const QStringList pattern = route.pattern.split(QLatin1Char('/'));
    if (pattern.size() != parts.size()) continue;
    QStringList args;
    bool match = true;
    for (int i = 0; match && i < pattern.size(); ++i) {
      if (pattern.at(i) == QLatin1String("{}")) {
        // Decoded after the split, so an id that holds an escaped slash remains one segment.
        args << QUrl::fromPercentEncoding(parts.at(i).toLatin1());
      } else {
        match = pattern.at(i) == parts.at(i);
      }
    }
    if (match) return route.handler(Call{request, userId, token, args});
  }
  return _refuse(request, 404, QStringLiteral("no route"));
}

QList<E2eeRelay::Route> E2eeRelay::_e2eeRoutes() {
  using Chatting = Reply (E2eeRelay::*)(const TestRequest&, const QString&, const QString&);
  // A chat's routes answer its members only.
  // `formerMembers`: a lenient relay takes it from accounts that have left the chat too.
  const auto inChat = [this](Chatting handler, bool formerMembers = false) -> Handler {
    // The handler is captured by copy because the helper and its parameters are gone by the time a
    // request comes.
    return [this, handler, formerMembers](const Call& call) -> Reply {
      // The chat handlers index _chats directly, which would create an empty chat for an unknown
      // id. This check in front of them is what prevents that.
      const QString& chatId = call.args.at(0);
      if (!_chats.contains(chatId)) return _refuse(call.request, 404, QStringLiteral("no such chat"));
      if (!_chats[chatId].members.contains(call.userId) && !(lenient && formerMembers))
        return _refuse(call.request, 403, QStringLiteral("not a member"));
      return (this->*handler)(call.request, call.userId, chatId);
    };
  };
  // Passes on the id from the path without a check of its own: whether the device or object
  // belongs to the account is for each handler to decide.
  const auto withObject = [this](Chatting handler) -> Handler {
    return [this, handler](const Call& call) { return (this->*handler)(call.request, call.userId, call.args.at(0)); };
  };
  return {
      {"GET", QStringLiteral("/e2ee/devices"), [this](const Call& call) { return _listDevices(call.userId); }},
      {"POST", QStringLiteral("/e2ee/devices"),
       [this](const Call& call) { return _enrol(call.request, call.userId, call.token); }},
      {"POST", QStringLiteral("/e2ee/devices/{}/approve"), withObject(&E2eeRelay::_approve)},
      {"DELETE", QStringLiteral("/e2ee/devices/{}"), withObject(&E2eeRelay::_revoke)},
      {"POST", QStringLiteral("/e2ee/key-packages"),
       [this](const Call& call) { return _keyPackages(call.request, call.userId); }},
      {"GET", QStringLiteral("/e2ee/sync"), [this](const Call& call) { return _sync(call.request, call.userId); }},
      {"GET", QStringLiteral("/e2ee/chats/{}"), inChat(&E2eeRelay::_directory)},
      {"POST", QStringLiteral("/e2ee/chats/{}/packages"), inChat(&E2eeRelay::_claim)},
      {"POST", QStringLiteral("/e2ee/chats/{}/commits"), inChat(&E2eeRelay::_commit)},
      {"POST", QStringLiteral("/e2ee/chats/{}/messages"), inChat(&E2eeRelay::_message, /*formerMembers=*/true)},
      {"POST", QStringLiteral("/e2ee/chats/{}/controls"), inChat(&E2eeRelay::_control)},
      {"POST", QStringLiteral("/e2ee/chats/{}/read"), inChat(&E2eeRelay::_read)},
      {"POST", QStringLiteral("/e2ee/chats/{}/objects"), inChat(&E2eeRelay::_announce)},
      {"GET", QStringLiteral("/e2ee/backup"), [this](const Call& call) { return _getBackup(call.userId); }},
      {"GET", QStringLiteral("/e2ee/backup/status"), [this](const Call& call) { return _backupStatus(call.userId); }},
      {"POST", QStringLiteral("/e2ee/backup"),
       [this](const Call& call) { return _postBackup(call.request, call.userId); }},
      {"PUT", QStringLiteral("/e2ee/objects/{}"), withObject(&E2eeRelay::_putChunk)},
      {"POST", QStringLiteral("/e2ee/objects/{}/complete"), withObject(&E2eeRelay::_complete)},
      // Object content is raw bytes in ranges, not a JSON reply.
      {"GET", QStringLiteral("/e2ee/objects/{}/content"),
       [this](const Call& call) { return Reply(_content(call.request, call.userId, call.args.at(0))); }},
  };
}

// JSON null stands for no backup, so a client can tell that from a refusal.
E2eeRelay::Reply E2eeRelay::_getBackup(const QString& userId) {
  const QJsonValue held = _backups.contains(userId) ? QJsonValue(_backups.value(userId)) : QJsonValue();
  return {200, QJsonObject{{QStringLiteral("protocol"), backupProtocol}, {QStringLiteral("backup"), held}}};
}

E2eeRelay::Reply E2eeRelay::_backupStatus(const QString& userId) {
  QJsonValue status;
  if (_backups.contains(userId)) {
    const QJsonObject backup = _backups.value(userId);
    // `bytes` is the length of the ciphertext as text, not of what it would decode to.
    status = QJsonObject{{QStringLiteral("sha256"), backup.value(QStringLiteral("sha256"))},
                         {QStringLiteral("updatedAt"), backup.value(QStringLiteral("updatedAt"))},
                         {QStringLiteral("bytes"), backup.value(QStringLiteral("ciphertext")).toString().size()}};
  }
  return {200, QJsonObject{{QStringLiteral("backup"), status}, {QStringLiteral("maxCiphertextBytes"), 22369624}}};
}

// The key is null until a first device has enrolled, and previousDeviceId appears just for
// accounts that setPreviousDevice named. Pending and revoked devices are listed as well.
E2eeRelay::Reply E2eeRelay::_listDevices(const QString& userId) {
  QJsonArray devices;
  for (const QJsonObject& entry : devicesOf(userId)) devices.append(entry);
  QJsonObject body{{QStringLiteral("devices"), devices},
                   {QStringLiteral("accountKey"),
                    _accountKeys.contains(userId) ? QJsonValue(_accountKeys.value(userId)) : QJsonValue()}};
  if (_previousDevices.contains(userId))
    body.insert(QStringLiteral("previousDeviceId"), _previousDevices.value(userId));
  return {200, body};
}

// Takes a new device as approved when the account's root key certifies it, otherwise as pending
// until _approve. All checks come before the first write, so a refused enrolment leaves no account
// key and no device behind.
E2eeRelay::Reply E2eeRelay::_enrol(const TestRequest& request, const QString& userId, const QString& token) {
  const QJsonObject body = request.json();
  const QString deviceId = body.value(QStringLiteral("deviceId")).toString();
  const QString publicKey = body.value(QStringLiteral("publicKey")).toString();
  const QString accountKey = body.value(QStringLiteral("accountKey")).toString();
  if (deviceId.isEmpty() || publicKey.isEmpty() || accountKey.isEmpty() ||
      body.value(QStringLiteral("enrollmentVersion")) != QJsonValue(1) ||
      !body.value(QStringLiteral("label")).isString()) {
    return _refuse(request, 400, QStringLiteral("incomplete enrolment"));
  }
  // The device signs the hash of its own session token. This shows that it holds the private key
  // and ties the enrolment to this sign-in, so the signature is of no use with another token.
  const QString session = packetText(QStringLiteral("session"), userId, deviceId, sha256(token));
  if (!Ed25519Key::verify(publicKey, session, body.value(QStringLiteral("sessionSignature")).toString())) {
    return _refuse(request, 403, QStringLiteral("session signature invalid"));
  }
  // The first enrolment settles the account's key for good; a device that brings another one has
  // to learn the existing key first.
  if (_accountKeys.contains(userId) && _accountKeys.value(userId) != accountKey) {
    return _refuse(request, 409, QStringLiteral("account key differs"));
  }
  // For the first device this is the key it brought itself, so its certificate is checked against
  // that key.
  const QString knownKey = _accountKeys.value(userId, accountKey);
  const QString certificate = body.value(QStringLiteral("signature")).toString();
  // The relay has given no nonce yet at this point, so a root certificate is signed over the fixed
  // word "initial". _openEnvelope later knows by that word a device that held the root at its
  // enrolment.
  const bool rootCertified =
      !certificate.isEmpty() &&
      Ed25519Key::verify(
          knownKey, certificateText(userId, deviceId, publicKey, QStringLiteral("initial"), QStringLiteral("root")),
          certificate);
  // A certificate that fails is an error; quietly making the device pending would hide the mistake
  // from the client.
  if (!certificate.isEmpty() && !rootCertified)
    return _refuse(request, 403, QStringLiteral("root certificate invalid"));
  // The account key is written further down, so this makes sure its first use is backed by a
  // signature made with it.
  if (!_accountKeys.contains(userId) && !rootCertified) {
    return _refuse(request, 403, QStringLiteral("the first device needs a root certificate"));
  }
  // Enrolling the same device again is harmless: it answers with the present entry, whatever its
  // status, and keeps nonce and packages. A repeat after a lost reply thus works. The same id with
  // another key or account is a conflict.
  for (Device& device : _devices) {
    if (device.id != deviceId) continue;
    if (device.userId != userId || device.publicKey != publicKey) {
      return _refuse(request, 409, QStringLiteral("device id taken"));
    }
    return {200, QJsonObject{{QStringLiteral("status"), device.status}, {QStringLiteral("device"), _entry(device)}}};
  }
  _accountKeys.insert(userId, knownKey);
  Device device;
  device.id = deviceId;
  device.userId = userId;
  device.label = body.value(QStringLiteral("label")).toString();
  device.publicKey = publicKey;
  if (rootCertified) {
    device.nonce = QStringLiteral("initial");
    device.issuer = QStringLiteral("root");
    device.signature = certificate;
    device.status = QStringLiteral("approved");
  } else {
    // The approver has to sign over this nonce, so an approval cannot be prepared before the
    // device has enrolled. 16 bytes give 32 hex digits.
    device.nonce = randomHex(16);
    device.status = QStringLiteral("pending");
  }
  _devices.append(device);
  return {200, QJsonObject{{QStringLiteral("status"), device.status}, {QStringLiteral("device"), _entry(device)}}};
}

// An approval is signed either by another approved device of the account or by the root key. It
// may also be given to a device that is approved already, which is how one whose approver was
// revoked gets back into use.
E2eeRelay::Reply E2eeRelay::_approve(const TestRequest& request, const QString& userId, const QString& deviceId) {
  const QJsonObject body = request.json();
  const QString issuer = body.value(QStringLiteral("issuer")).toString();
  Device* target = nullptr;
  const Device* approver = nullptr;
  // Both pointers lead into _devices and stay valid because nothing is added to the list before
  // the handler returns.
  for (Device& device : _devices) {
    if (device.id == deviceId && device.userId == userId) target = &device;
    if (device.id == issuer && device.userId == userId && device.status == QLatin1String("approved"))
      approver = &device;
  }
  if (!target) return _refuse(request, 404, QStringLiteral("no such device"));
  if (target->status == QLatin1String("revoked")) return _refuse(request, 410, QStringLiteral("device revoked"));
  // "root" is no device id, so no approver is found for it. The next checks make sure the approver
  // is only dereferenced when it was found.
  const bool byRoot = issuer == QLatin1String("root");
  if (byRoot && rootApprovalsRefused) return _refuse(request, 403, QStringLiteral("approvals come from a device"));
  if (!byRoot && (!approver || approver == target)) {
    return _refuse(request, 403, QStringLiteral("issuer is no approved device"));
  }
  const QString signature = body.value(QStringLiteral("signature")).toString();
  // The text is built from the stored key and nonce, not from the request, so the signature has to
  // be about the device as it enrolled.
  if (!Ed25519Key::verify(byRoot ? _accountKeys.value(userId) : approver->publicKey,
                          certificateText(userId, target->id, target->publicKey, target->nonce, issuer), signature)) {
    return _refuse(request, 403, QStringLiteral("approval signature invalid"));
  }
  // The new issuer replaces the old one, and _openEnvelope follows the new chain from the next
  // envelope on.
  target->issuer = issuer;
  target->signature = signature;
  target->knownRevocations = body.value(QStringLiteral("knownRevocations"));
  target->knownRevocationsSignature = body.value(QStringLiteral("knownRevocationsSignature"));
  target->status = QStringLiteral("approved");
  return {200, QJsonObject{{QStringLiteral("device"), _entry(*target)}}};
}

// Only another approved device of the account can revoke: a device cannot revoke itself, and the
// root key has no say here.
E2eeRelay::Reply E2eeRelay::_revoke(const TestRequest& request, const QString& userId, const QString& deviceId) {
  const QJsonObject body = request.json();
  const QString issuer = body.value(QStringLiteral("issuer")).toString();
  Device* target = nullptr;
  const Device* revoker = nullptr;
  for (Device& device : _devices) {
    if (device.id == deviceId && device.userId == userId) target = &device;
    if (device.id == issuer && device.userId == userId && device.status == QLatin1String("approved")) revoker = &device;
  }
  if (!target) return _refuse(request, 404, QStringLiteral("no such device"));
  if (!revoker || revoker == target) return _refuse(request, 403, QStringLiteral("issuer is no approved device"));
  // Revoked once, the device keeps the place its revocation took.
  if (target->status == QLatin1String("revoked")) return {200, QJsonObject{{QStringLiteral("ok"), true}}};
  const QString signature = body.value(QStringLiteral("signature")).toString();
  // The issuer stands in the place of the signing device and the revoked id in that of the packet,
  // so the signature names both.
  if (!Ed25519Key::verify(revoker->publicKey, packetText(QStringLiteral("revoke"), userId, issuer, deviceId),
                          signature)) {
    return _refuse(request, 403, QStringLiteral("revocation signature invalid"));
  }
  target->status = QStringLiteral("revoked");
  target->revokedBy = issuer;
  target->revocationSignature = signature;
  // The revocation takes a place in the order every log shares: whatever the device signed was logged
  // before it, and the device's envelopes are refused from here on (_openEnvelope).
  target->revokedAt = ++_sequence;
  // Nobody may start a conversation with this device any more, so its key packages go with it.
  target->packages.clear();
  return {200, QJsonObject{{QStringLiteral("ok"), true}}};
}

// The gate for each signed request: it gives the decoded packet, or the reason for a refusal as
// text. `userId` comes from the token and `target` from the path, so an envelope of another
// account or chat fails. Callers look for the text first and read the object after that.
std::variant<QJsonObject, QString> E2eeRelay::_openEnvelope(const QJsonObject& envelope, const QString& userId,
                                                            const QString& kind, const QString& target) const {
  const QString deviceId = envelope.value(QStringLiteral("deviceId")).toString();
  const QString packet = envelope.value(QStringLiteral("packet")).toString();
  const Device* signer = nullptr;
  for (const Device& device : _devices) {
    // Ids are unique across accounts because _enrol refuses one that is taken, so there is one
    // match at most.
    if (device.id == deviceId) signer = &device;
  }
  if (!signer || signer->userId != userId) return QStringLiteral("signer is no device of the account");
  if (signer->status != QLatin1String("approved")) return QStringLiteral("signer is not approved");
  // A device approved by one revoked since needs a new approval before the server takes what it signs, so
  // that nothing of it is logged while the account's devices hold it untrusted.
  QString issuer = signer->issuer.toString();
  // Say A certified itself with the root, A approved B and B approved C. Once B is revoked, C's
  // envelopes are refused until A or the root approves C anew; revoking A instead leaves B and C
  // working. The bound on the hops ends the walk when two devices have approved each other.
  for (int hops = 0; hops < _devices.size(); ++hops) {
    const Device* approver = nullptr;
    for (const Device& device : _devices) {
      if (device.id == issuer && device.userId == signer->userId) approver = &device;
    }
    // The chain ends at "root" or at an issuer that is no device of the account.
    if (!approver) break;
    // One that certified itself with the root at its enrolment held the root: its approvals stand.
    const bool heldRoot = approver->issuer == QJsonValue(QStringLiteral("root")) && approver->nonce == "initial";
    if (approver->status == QLatin1String("revoked") && !heldRoot)
      return QStringLiteral("signer's approver is revoked");
    issuer = approver->issuer.toString();
  }
  // The signature covers the packet as it was sent, in Base64, so it is checked before decoding;
  // encoding the object again could give other bytes.
  if (!Ed25519Key::verify(signer->publicKey, packetText(kind, target, deviceId, packet),
                          envelope.value(QStringLiteral("signature")).toString())) {
    return QStringLiteral("envelope signature invalid");
  }
  const auto decoded = decodePacket(packet);
  if (!decoded) return QStringLiteral("packet is no Base64 JSON object");
  return *decoded;
}

// The packages belong to an account and not to a chat, hence the user id as the target of the
// envelope.
E2eeRelay::Reply E2eeRelay::_keyPackages(const TestRequest& request, const QString& userId) {
  const QJsonObject envelope = request.json();
  const auto opened = _openEnvelope(envelope, userId, QStringLiteral("packages"), userId);
  if (const QString* reason = std::get_if<QString>(&opened)) return _refuse(request, 403, *reason);
  const QJsonValue packages = std::get<QJsonObject>(opened).value(QStringLiteral("packages"));
  if (!packages.isArray() || packages.toArray().isEmpty()) return _refuse(request, 400, QStringLiteral("no packages"));
  const QString deviceId = envelope.value(QStringLiteral("deviceId")).toString();
  for (Device& device : _devices) {
    if (device.id != deviceId) continue;
    // All items are checked before the first is added, so a list with one bad item adds nothing.
    for (const QJsonValue& package : packages.toArray()) {
      if (!package.isString()) return _refuse(request, 400, QStringLiteral("package is no text"));
    }
    for (const QJsonValue& package : packages.toArray()) device.packages << package.toString();
  }
  return {200, QJsonObject{{QStringLiteral("ok"), true}}};
}

// Gives a client what it needs to build the encrypted group: each member's key and devices, the
// policy and the epoch.
E2eeRelay::Reply E2eeRelay::_directory(const TestRequest&, const QString&, const QString& chatId) {
  const Chat& chat = _chats[chatId];
  QJsonArray directory;
  bool ready = true;
  for (const QString& member : chat.members) {
    QJsonArray devices;
    bool approved = false;
    for (const QJsonObject& entry : devicesOf(member)) {
      devices.append(entry);
      approved = approved || entry.value(QStringLiteral("status")) == QJsonValue(QStringLiteral("approved"));
    }
    // `ready` needs at least one approved device for each member; a single member with pending
    // devices alone makes it false.
    ready = ready && approved;
    directory.append(
        QJsonObject{{QStringLiteral("userId"), member},
                    {QStringLiteral("accountKey"),
                     _accountKeys.contains(member) ? QJsonValue(_accountKeys.value(member)) : QJsonValue()},
                    {QStringLiteral("devices"), devices}});
  }
  QJsonArray adminList;
  // listedAdmins, when set, takes the place of the admins read from the policy, so a test can let
  // the list and the policy disagree.
  for (const QString& admin : chat.listedAdmins.value_or(admins(chat.policy))) adminList.append(admin);
  return {200, QJsonObject{{QStringLiteral("chatId"), chatId},
                           {QStringLiteral("directory"), directory},
                           {QStringLiteral("policy"), chat.policy},
                           {QStringLiteral("admins"), adminList},
                           {QStringLiteral("epoch"), double(chat.epoch)},
                           {QStringLiteral("ready"), ready}}};
}

// Hands out one key package for each target device. A package leaves the store with the reply, so
// no two claims get the same one.
E2eeRelay::Reply E2eeRelay::_claim(const TestRequest& request, const QString& userId, const QString& chatId) {
  const QJsonObject body = request.json();
  const QString claimer = body.value(QStringLiteral("deviceId")).toString();
  bool own = false;
  for (const Device& device : _devices) {
    own = own || (device.id == claimer && device.userId == userId && device.status == QLatin1String("approved"));
  }
  if (!own) return _refuse(request, 403, QStringLiteral("claimer is no approved device of the account"));
  const QJsonArray targets = body.value(QStringLiteral("targetDeviceIds")).toArray();
  if (targets.isEmpty() || targets.size() > 100) return _refuse(request, 400, QStringLiteral("1 to 100 targets"));
  // A target named twice would use up two packages of one device, so the whole request is refused
  // before any is taken.
  QSet<QString> distinct;
  for (const QJsonValue& target : targets) distinct.insert(target.toString());
  if (distinct.size() != targets.size()) return _refuse(request, 400, QStringLiteral("a target named twice"));
  const QStringList members = _chats[chatId].members;
  QJsonArray items;
  for (const QJsonValue& target : targets) {
    for (Device& device : _devices) {
      // A target that cannot serve is skipped without an error. For d1 and d2 where d2 has no
      // packages, the reply holds d1 alone, and the client has to compare it with what it asked
      // for.
      if (device.id != target.toString() || !members.contains(device.userId)) continue;
      if (device.status != QLatin1String("approved") || device.packages.isEmpty()) continue;
      items.append(QJsonObject{{QStringLiteral("deviceId"), device.id},
                               {QStringLiteral("keyPackage"), device.packages.takeFirst()}});
    }
  }
  return {200, QJsonObject{{QStringLiteral("items"), items}}};
}

// Copies an event into the log of each device of the present members, the sender's own and pending
// ones included. `alsoTo` names devices, not users, that hear of it though their account is no
// longer a member.
void E2eeRelay::_deliver(const QString& chatId, QJsonObject event, const QStringList& alsoTo) {
  if (_reordering) {
    _deferred.append({chatId, event});
    return;
  }
  const QStringList members = _chats.value(chatId).members;
  for (int copy = 0; copy < (_duplicating ? 2 : 1); ++copy) {
    for (const Device& device : _devices) {
      // Comes before the membership test, so a revoked device gets nothing even when `alsoTo`
      // names it.
      if (device.status == QLatin1String("revoked")) continue;
      if (!members.contains(device.userId) && !alsoTo.contains(device.id)) continue;
      QJsonObject entry = event;
      // Each copy takes its own number. With the counter at 7 and two devices the entries are 8
      // and 9, and a duplicated event adds 10 and 11. Numbers in one log rise but have gaps, and
      // the same event has different numbers on different devices.
      entry.insert(QStringLiteral("sequence"), double(++_sequence));
      _logs[device.id].append(entry);
    }
  }
}

// What somebody who is no admin may commit: dropping revoked devices and adding approved ones of
// members. With a and b in the group, b revoked and c approved, the roster a and c passes;
// dropping b while it is still approved does not.
bool E2eeRelay::_memberMayCommit(const Chat& chat, const QStringList& roster) const {
  const auto find = [this](const QString& id) -> const Device* {
    for (const Device& device : _devices) {
      if (device.id == id) return &device;
    }
    return nullptr;
  };
  bool changes = false;
  for (const QString& id : chat.devices) {
    if (roster.contains(id)) continue;
    const Device* device = find(id);
    // An id that is no device at all fails here too.
    if (!device || device->status != QLatin1String("revoked")) return false;
    changes = true;
  }
  for (const QString& id : roster) {
    if (chat.devices.contains(id)) continue;
    const Device* device = find(id);
    if (!device || device->status != QLatin1String("approved") || !chat.members.contains(device->userId)) return false;
    changes = true;
  }
  // A roster equal to the present one gives false, so an ordinary member cannot advance the epoch
  // for nothing.
  return changes;
}

// Moves the chat to its next epoch and records which devices are in the group. Everything that can
// refuse comes before the epoch changes.
E2eeRelay::Reply E2eeRelay::_commit(const TestRequest& request, const QString& userId, const QString& chatId) {
  const QJsonObject envelope = request.json();
  const auto opened = _openEnvelope(envelope, userId, QStringLiteral("commit"), chatId);
  if (const QString* reason = std::get_if<QString>(&opened)) return _refuse(request, 403, *reason);
  const QJsonObject packet = std::get<QJsonObject>(opened);
  Chat& chat = _chats[chatId];
  const QString clientId = packet.value(QStringLiteral("clientId")).toString();
  const QString key = QStringLiteral("commit:") + clientId;
  // A commit sent again after a lost reply gets the first answer. This has to come before the
  // epoch check, which would refuse the repeat because the first try already moved the epoch. The
  // prefix keeps commits, messages and controls with the same client id apart.
  if (!clientId.isEmpty() && chat.answered.contains(key)) return {200, chat.answered.value(key)};
  // At epoch 0 the group does not exist yet and any member may make the first commit. After that
  // one who is no admin is held to _memberMayCommit.
  if (!lenient && !admins(chat.policy).contains(userId) && chat.epoch > 0 &&
      (memberCommitsRefused || !chat.members.contains(userId) ||
       !_memberMayCommit(chat, texts(packet.value(QStringLiteral("devices")))))) {
    return _refuse(request, 403, QStringLiteral("only admins commit"));
  }
  const QJsonValue expected = packet.value(QStringLiteral("expectedEpoch"));
  const QJsonValue next = packet.value(QStringLiteral("epoch"));
  // Decides a race: if two devices commit from epoch 4 to 5, the first wins and the second finds
  // the chat at 5 and gets 409.
  if (!expected.isDouble() || qint64(expected.toDouble()) != chat.epoch) {
    return _refuse(request, 409, QStringLiteral("not at the expected epoch"));
  }
  // The new epoch has to be higher, but it may skip numbers.
  if (!next.isDouble() || qint64(next.toDouble()) <= chat.epoch)
    return _refuse(request, 400, QStringLiteral("bad epoch"));
  // The server's order of a revocation against a commit, which every device shares: a commit naming a
  // device revoked by now is never logged, so any commit in the log was logged before the revocation of
  // any device it names.
  if (!acceptRevokedRosters) {
    for (const QString& id : texts(packet.value(QStringLiteral("devices")))) {
      for (const Device& device : _devices) {
        if (device.id == id && device.status == QLatin1String("revoked")) {
          return _refuse(request, 409, QStringLiteral("the roster names a revoked device"));
        }
      }
    }
  }
  chat.epoch = qint64(next.toDouble());
  // A device the commit drops hears of it too, as the removed member of a control does.
  QStringList dropped;
  const QStringList kept = texts(packet.value(QStringLiteral("devices")));
  // Compared with the old roster, so this has to run before chat.devices takes the new one.
  for (const QString& id : chat.devices) {
    if (!kept.contains(id)) dropped << id;
  }
  chat.devices = kept;
  _deliver(chatId,
           QJsonObject{{QStringLiteral("chatId"), chatId},
                       {QStringLiteral("kind"), QStringLiteral("commit")},
                       {QStringLiteral("deviceId"), envelope.value(QStringLiteral("deviceId"))},
                       {QStringLiteral("packet"), envelope.value(QStringLiteral("packet"))},
                       {QStringLiteral("signature"), envelope.value(QStringLiteral("signature"))},
                       {QStringLiteral("clientId"), clientId}},
           dropped);
  const QJsonObject reply{{QStringLiteral("ok"), true}, {QStringLiteral("epoch"), double(chat.epoch)}};
  // Stored at the end, so only an accepted commit is remembered and a refused one can be sent
  // again under the same id.
  if (!clientId.isEmpty()) chat.answered.insert(key, reply);
  return {200, reply};
}

// Stores a ciphertext message, gives it an id and a number, and sends it to the logs together with
// the signed envelope.
E2eeRelay::Reply E2eeRelay::_message(const TestRequest& request, const QString& userId, const QString& chatId) {
  const QJsonObject envelope = request.json();
  const auto opened = _openEnvelope(envelope, userId, QStringLiteral("message"), chatId);
  if (const QString* reason = std::get_if<QString>(&opened)) return _refuse(request, 403, *reason);
  const QJsonObject packet = std::get<QJsonObject>(opened);
  Chat& chat = _chats[chatId];
  const QString clientId = packet.value(QStringLiteral("clientId")).toString();
  if (clientId.isEmpty()) return _refuse(request, 400, QStringLiteral("no clientId"));
  const QString key = QStringLiteral("message:") + clientId;
  // Without this a retry would be logged as a second message, or refused if the epoch had moved on
  // since.
  if (chat.answered.contains(key)) return {200, chat.answered.value(key)};
  const QJsonValue epoch = packet.value(QStringLiteral("epoch"));
  // A message has to be encrypted for the current epoch, as devices that joined with the latest
  // commit could not read an older one. Since the refusal is not remembered, the client can
  // encrypt again and keep its client id.
  if (!epoch.isDouble() || qint64(epoch.toDouble()) != chat.epoch) {
    return _refuse(request, 409, QStringLiteral("message of another epoch"));
  }
  // Messages have their own count, apart from the counter of the log entries, so the row's
  // sequence and that of the log entry around it differ.
  const qint64 number = ++_messageCount;
  // A chosen id serves for one message, yet the count goes on: if the second message gets the id
  // "x", the three are m1, x and m3.
  const QString id = nextMessageId.isEmpty() ? QStringLiteral("m") + QString::number(number) : nextMessageId;
  nextMessageId.clear();
  const QJsonObject row{{QStringLiteral("id"), id},
                        {QStringLiteral("chatId"), chatId},
                        {QStringLiteral("clientId"), clientId},
                        {QStringLiteral("senderId"), userId},
                        {QStringLiteral("sequence"), double(number)},
                        {QStringLiteral("createdAt"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)},
                        {QStringLiteral("body"), QString()},
                        {QStringLiteral("encryption"),
                         QJsonObject{{QStringLiteral("ciphertext"), packet.value(QStringLiteral("ciphertext"))},
                                     {QStringLiteral("epoch"), epoch},
                                     {QStringLiteral("deviceId"), envelope.value(QStringLiteral("deviceId"))}}}};
  // The row the sender gets in the reply is the one the logs carry, so a device can match the two
  // by id or client id.
  _deliver(chatId, QJsonObject{{QStringLiteral("chatId"), chatId},
                               {QStringLiteral("kind"), QStringLiteral("message")},
                               {QStringLiteral("deviceId"), envelope.value(QStringLiteral("deviceId"))},
                               {QStringLiteral("packet"), envelope.value(QStringLiteral("packet"))},
                               {QStringLiteral("signature"), envelope.value(QStringLiteral("signature"))},
                               {QStringLiteral("clientId"), clientId},
                               {QStringLiteral("message"), row}});
  const QJsonObject reply{{QStringLiteral("message"), row}};
  chat.answered.insert(key, reply);
  return {200, reply};
}

// Applies a signed change of the group's policy, such as a role, an invitation or a removal. The
// rules are those of changedGroupPolicy, the program's own code, so relay and client judge an
// action alike.
E2eeRelay::Reply E2eeRelay::_control(const TestRequest& request, const QString& userId, const QString& chatId) {
  const QJsonObject envelope = request.json();
  const auto opened = _openEnvelope(envelope, userId, QStringLiteral("control"), chatId);
  if (const QString* reason = std::get_if<QString>(&opened)) return _refuse(request, 403, *reason);
  const QJsonObject packet = std::get<QJsonObject>(opened);
  Chat& chat = _chats[chatId];
  const QString clientId = packet.value(QStringLiteral("clientId")).toString();
  if (clientId.isEmpty()) return _refuse(request, 400, QStringLiteral("no clientId"));
  const QString key = QStringLiteral("control:") + clientId;
  if (chat.answered.contains(key)) return {200, chat.answered.value(key)};
  // Each control names the policy version it was made from. Of two admins who change version 3 at
  // once, the second gets 409 and has to look at the new policy first.
  if (!acceptStaleControls &&
      packet.value(QStringLiteral("previousVersion")) != chat.policy.value(QStringLiteral("version"))) {
    return _refuse(request, 409, QStringLiteral("policy changed meanwhile"));
  }
  const QString action = packet.value(QStringLiteral("action")).toString();
  const QJsonObject data = packet.value(QStringLiteral("data")).toObject();
  QJsonObject next;
  try {
    // The result is kept apart from the stored policy, so an action that is refused changes
    // nothing.
    next = changedGroupPolicy(chat.policy, userId, action, data);
  } catch (const ApiException&) {
    return _refuse(request, 403, QStringLiteral("policy refuses the action"));
  }
  // Every member before the change hears of it, the removed one included.
  _deliver(chatId, QJsonObject{{QStringLiteral("chatId"), chatId},
                               {QStringLiteral("kind"), QStringLiteral("control")},
                               {QStringLiteral("deviceId"), envelope.value(QStringLiteral("deviceId"))},
                               {QStringLiteral("packet"), envelope.value(QStringLiteral("packet"))},
                               {QStringLiteral("signature"), envelope.value(QStringLiteral("signature"))},
                               {QStringLiteral("clientId"), clientId}});
  // Follows the delivery, which goes by the old member list. Somebody just invited therefore does
  // not find this entry in the log.
  chat.policy = next;
  // The member list is derived from the roles each time, so the two cannot drift apart. It comes
  // out sorted by user id and not in the order people joined.
  chat.members = next.value(QStringLiteral("roles")).toObject().keys();
  const QJsonObject reply{{QStringLiteral("ok"), true}, {QStringLiteral("policy"), next}};
  chat.answered.insert(key, reply);
  // Called last, so the listener sees the new policy and members. A repeated control is answered
  // further up and does not reach this call, which keeps its audit row single.
  if (controlled) controlled(chatId, userId, action, data);
  return {200, reply};
}

// Notes the read mark for the test to look at; other devices do not hear of it through their logs.
// Repeated marks are all kept, in the order they came.
E2eeRelay::Reply E2eeRelay::_read(const TestRequest& request, const QString& userId, const QString& chatId) {
  const QJsonObject envelope = request.json();
  const auto opened = _openEnvelope(envelope, userId, QStringLiteral("read"), chatId);
  if (const QString* reason = std::get_if<QString>(&opened)) return _refuse(request, 403, *reason);
  const QJsonValue messageId = std::get<QJsonObject>(opened).value(QStringLiteral("messageId"));
  if (!messageId.isString()) return _refuse(request, 400, QStringLiteral("no messageId"));
  _reads[chatId].append(QJsonObject{{QStringLiteral("userId"), userId},
                                    {QStringLiteral("deviceId"), envelope.value(QStringLiteral("deviceId"))},
                                    {QStringLiteral("messageId"), messageId}});
  return {200, QJsonObject{{QStringLiteral("ok"), true}}};
}

// Puts a crafted event into a single device's log without any check. Its sequence is overwritten
// with the next number, because _sync relies on rising ones.
void E2eeRelay::appendToLog(const QString& deviceId, QJsonObject event) {
  event.insert(QStringLiteral("sequence"), double(++_sequence));
  _logs[deviceId].append(event);
}

// Changes the order of a log as a dishonest server might, while the numbers stay in place. With A,
// B and C at 3, 5 and 8, moving C before A gives C at 3, A at 5 and B at 8. The search in _sync
// needs this rising order.
void E2eeRelay::moveInLog(const QString& deviceId, const QString& clientId, const QString& beforeClientId) {
  QList<QJsonObject>& log = _logs[deviceId];
  QList<double> numbers;
  for (const QJsonObject& event : log) numbers << event.value(QStringLiteral("sequence")).toDouble();
  const auto find = [&log](const QString& id) {
    for (qsizetype i = 0; i < log.size(); ++i) {
      if (log.at(i).value(QStringLiteral("clientId")) == QJsonValue(id)) return i;
    }
    return qsizetype(-1);
  };
  const qsizetype from = find(clientId);
  // If either event is missing the log stays as it is.
  if (from < 0 || find(beforeClientId) < 0) return;
  const QJsonObject moved = log.takeAt(from);
  // Looked up again, since taking an earlier entry out has moved the later ones up by one.
  log.insert(find(beforeClientId), moved);
  for (qsizetype i = 0; i < log.size(); ++i) log[i].insert(QStringLiteral("sequence"), numbers.at(i));
}

// Gives a device its log from a cursor on. Nothing is removed by reading, so the same cursor can
// be asked again after a lost reply.
E2eeRelay::Reply E2eeRelay::_sync(const TestRequest& request, const QString& userId) {
  const QUrlQuery query(request.query());
  const QString deviceId = query.queryItemValue(QStringLiteral("deviceId"), QUrl::FullyDecoded);
  bool own = false;
  // Any status will do, so a revoked or pending device can still read what its log holds.
  for (const Device& device : _devices) own = own || (device.id == deviceId && device.userId == userId);
  if (!own) return _refuse(request, 403, QStringLiteral("not a device of the account"));
  // A missing cursor reads as 0 and starts at the beginning, as the first number given out is 1.
  const qint64 after = query.queryItemValue(QStringLiteral("after")).toLongLong();
  QJsonArray events;
  bool more = false;
  qint64 last = after;
  const QList<QJsonObject> log = _logs.value(deviceId);
  const auto sequenceOf = [](const QJsonObject& event) {
    return qint64(event.value(QStringLiteral("sequence")).toDouble());
  };
  // Every log is in the order of one rising counter: the page starts where the search lands, so a long
  // run does not read the whole log again on each sync.
  const auto first = std::upper_bound(log.cbegin(), log.cend(), after, [&](qint64 value, const QJsonObject& event) {
    return value < sequenceOf(event);
  });
  for (auto it = first; it != log.cend(); ++it) {
    const QJsonObject& event = *it;
    const qint64 sequence = sequenceOf(event);
    // With entries 3, 5 and 8 and a page of 2, the first sync gives 3 and 5 with cursor 5 and
    // hasMore. The next one gives 8, and its cursor is the counter's head, perhaps 9, if another
    // device's entry took that number.
    if (events.size() >= pageSize) {
      more = true;
      break;
    }
    events.append(event);
    last = sequence;
  }
  // At the log's end the cursor is the counter's head: a device can then tell that a place the server
  // names (where a revocation stands) is one the log has reached.
  if (!more) last = std::max(last, _sequence);
  return {200, QJsonObject{{QStringLiteral("events"), events},
                           {QStringLiteral("nextCursor"), double(last)},
                           {QStringLiteral("hasMore"), more}}};
}

// An object without bytes may have no file yet, so range() must not be asked for it.
QByteArray E2eeRelay::Object::bytes() const { return held > 0 ? range(0, held - 1) : QByteArray(); }

// Both ends are included: range(0, 3) gives four bytes. A file that cannot be read throws, so a
// broken test setup does not look like an empty object.
QByteArray E2eeRelay::Object::range(qint64 start, qint64 end) const {
  QFile stored(file);
  if (!stored.open(QIODevice::ReadOnly) || !stored.seek(start)) throw std::runtime_error("relay object unreadable");
  return stored.read(end - start + 1);
}

void E2eeRelay::_store(Object& object, const QByteArray& bytes, bool append) {
  // The file is named by a count and not by the object's id, so an id may contain characters that
  // no file name allows. Later writes go to the same file.
  if (object.file.isEmpty()) object.file = _objectFiles.filePath(QString::number(++_objectFileCount));
  QFile stored(object.file);
  if (!stored.open(QIODevice::WriteOnly | (append ? QIODevice::Append : QIODevice::Truncate)) ||
      stored.write(bytes) != bytes.size()) {
    throw std::runtime_error("relay object unwritable");
  }
  // Counted after the whole write has succeeded, as _putChunk takes `held` for the place where the
  // next chunk starts.
  object.held = (append ? object.held : 0) + bytes.size();
}

// Swaps the content and leaves the announced size and the complete mark alone, so a test can alter
// an object after its upload.
void E2eeRelay::setObjectBytes(const QString& id, const QByteArray& bytes) { _store(_objects[id], bytes, false); }

// Puts a finished object in place without an upload; members of the chat can fetch it at once.
void E2eeRelay::putObject(const QString& id, const QString& chatId, const QByteArray& bytes) {
  Object& object = _objects[id];
  object.chatId = chatId;
  object.clientId = id;
  object.size = bytes.size();
  _store(object, bytes, false);
  object.complete = true;
}

// Opens an upload in a chat and gives the id under which the chunks are sent. Nothing is written
// to a file until the first chunk.
E2eeRelay::Reply E2eeRelay::_announce(const TestRequest& request, const QString& userId, const QString& chatId) {
  const auto opened = _openEnvelope(request.json(), userId, QStringLiteral("object"), chatId);
  if (const QString* reason = std::get_if<QString>(&opened)) return _refuse(request, 403, *reason);
  const QJsonObject packet = std::get<QJsonObject>(opened);
  const QString clientId = packet.value(QStringLiteral("clientId")).toString();
  const qint64 size = qint64(packet.value(QStringLiteral("size")).toDouble());
  if (clientId.isEmpty() || size < 1 || !packet.value(QStringLiteral("sha256")).isString()) {
    return _refuse(request, 400, QStringLiteral("incomplete object"));
  }
  // The same client id is the same object: the answer names the offset already held, to resume from.
  for (auto it = _objects.begin(); it != _objects.end(); ++it) {
    // Chat, owner and client id have to agree; the same client id from another member is a new
    // object.
    if (it->chatId == chatId && it->owner == userId && it->clientId == clientId) {
      return {200, QJsonObject{{QStringLiteral("object"), QJsonObject{{QStringLiteral("id"), it.key()},
                                                                      {QStringLiteral("offset"), double(it->held)}}}}};
    }
  }
  const QString id = QStringLiteral("o") + QString::number(++_objectCount);
  Object& object = _objects[id];
  object.chatId = chatId;
  object.clientId = clientId;
  object.owner = userId;
  object.size = size;
  return {200, QJsonObject{
                   {QStringLiteral("object"), QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("offset"), 0}}}}};
}

// Appends one chunk. Only the account that announced the object may write, and only until it is
// complete.
E2eeRelay::Reply E2eeRelay::_putChunk(const TestRequest& request, const QString& userId, const QString& objectId) {
  if (!_objects.contains(objectId)) return _refuse(request, 404, QStringLiteral("no such object"));
  Object& object = _objects[objectId];
  if (object.owner != userId) return _refuse(request, 403, QStringLiteral("not the uploader"));
  if (object.complete) return _refuse(request, 409, QStringLiteral("object complete"));
  const QUrlQuery query(request.query());
  const qint64 offset = query.queryItemValue(QStringLiteral("offset")).toLongLong();
  // Chunks come in order without gaps or overlaps. When the reply to a chunk was lost, sending it
  // again gives 409, and announcing the object again tells the client where to go on.
  if (offset != object.held) return _refuse(request, 409, QStringLiteral("offset is not the end"));
  // A chunk has 1 to 1048576 bytes and must not pass the announced size. An object of 1500000
  // bytes takes one full chunk at offset 0 and one of 451424 at 1048576.
  if (request.body.isEmpty() || request.body.size() > 1048576 || offset + request.body.size() > object.size) {
    return _refuse(request, 413, QStringLiteral("chunk does not fit"));
  }
  _store(object, request.body, true);
  return {200, QJsonObject{{QStringLiteral("offset"), double(object.held)}}};
}

// Closes the upload once all announced bytes are there. From then on _content serves the object
// and _putChunk refuses it; completing it twice is answered the same way.
E2eeRelay::Reply E2eeRelay::_complete(const TestRequest& request, const QString& userId, const QString& objectId) {
  if (!_objects.contains(objectId)) return _refuse(request, 404, QStringLiteral("no such object"));
  Object& object = _objects[objectId];
  if (object.owner != userId) return _refuse(request, 403, QStringLiteral("not the uploader"));
  if (object.held != object.size) return _refuse(request, 409, QStringLiteral("object incomplete"));
  object.complete = true;
  return {200, QJsonObject{{QStringLiteral("id"), objectId}}};
}

TestResponse E2eeRelay::_content(const TestRequest& request, const QString& userId, const QString& objectId) {
  // Goes through _refuse so that these refusals are recorded like the others, then turns the
  // result into the plain response this handler returns.
  const auto refuse = [&](int status, const QString& reason) {
    return TestResponse::json(_refuse(request, status, reason).body, status);
  };
  if (!_objects.contains(objectId)) return refuse(404, QStringLiteral("no such object"));
  const Object& object = _objects.value(objectId);
  // The present members count, not those at the time of the upload: somebody removed from the chat
  // loses access, and somebody added gains it.
  if (!_chats.value(object.chatId).members.contains(userId)) return refuse(403, QStringLiteral("not a member"));
  if (!object.complete) return refuse(409, QStringLiteral("object incomplete"));
  // The whole header has to be a single range with both ends. An open one such as "bytes=0-" does
  // not match and gets 416, as does a request without the header.
  static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("bytes=(\\d+)-(\\d+)")));
  const auto match = pattern.match(QString::fromLatin1(request.header("range")));
  const qint64 held = object.held;
  if (!match.hasMatch()) return refuse(416, QStringLiteral("range required"));
  const qint64 start = match.captured(1).toLongLong();
  // An end past the object is cut back: "bytes=4-99" of 10 bytes gives 4 to 9, six bytes, with
  // "bytes 4-9/10" in the header. A start at 10 lies beyond the end and is refused.
  const qint64 end = std::min(match.captured(2).toLongLong(), held - 1);
  if (start > end) return refuse(416, QStringLiteral("range outside the object"));
  TestResponse response = TestResponse::raw(206, object.range(start, end), "application/octet-stream");
  response.headers.append({"Content-Range", QStringLiteral("bytes %1-%2/%3").arg(start).arg(end).arg(held).toLatin1()});
  return response;
}

// Replaces the account's backup. Two signatures are needed over the same packet: the device's,
// checked with the envelope, and the account root's, each over its own kind so that one cannot
// stand in for the other.
E2eeRelay::Reply E2eeRelay::_postBackup(const TestRequest& request, const QString& userId) {
  const QJsonObject envelope = request.json();
  const auto opened = _openEnvelope(envelope, userId, QStringLiteral("backup-v2"), userId);
  if (const QString* reason = std::get_if<QString>(&opened)) return _refuse(request, 403, *reason);
  const QJsonObject packet = std::get<QJsonObject>(opened);
  if (envelope.value(QStringLiteral("protocol")) != QJsonValue(2) ||
      !Ed25519Key::verify(
          _accountKeys.value(userId),
          packetText(QStringLiteral("backup-root-v2"), userId, envelope.value(QStringLiteral("deviceId")).toString(),
                     envelope.value(QStringLiteral("packet")).toString()),
          envelope.value(QStringLiteral("rootSignature")).toString())) {
    return _refuse(request, 403, QStringLiteral("root signature invalid"));
  }
  // The packet has to name the hash of the backup it replaces, or null for the first. If two
  // devices start from the same backup, the second finds another hash and gets 409, and so cannot
  // overwrite what the first one saved.
  const QJsonValue previous =
      _backups.contains(userId) ? _backups.value(userId).value(QStringLiteral("sha256")) : QJsonValue();
  if (packet.value(QStringLiteral("previousHash")) != previous)
    return _refuse(request, 409, QStringLiteral("backup changed meanwhile"));
  const QString ciphertext = packet.value(QStringLiteral("ciphertext")).toString();
  // Hash and time are set by the relay, and the reply returns both. The client needs that hash as
  // previousHash for its next backup.
  const QJsonObject backup{{QStringLiteral("ciphertext"), ciphertext},
                           {QStringLiteral("sha256"), sha256(ciphertext)},
                           {QStringLiteral("updatedAt"), backupClock().toString(Qt::ISODateWithMs)}};
  _backups.insert(userId, backup);
  return {200, QJsonObject{{QStringLiteral("sha256"), backup.value(QStringLiteral("sha256"))},
                           {QStringLiteral("updatedAt"), backup.value(QStringLiteral("updatedAt"))}}};
}

}  // namespace veko::test

#pragma once
// The encryption server of the tests, on the loopback TestServer: accounts with their devices (enrolment,
// approval, revocation), the key-package pool and its claims, chats with members, epochs and the admin
// policy, commits taken only at the expected epoch, a sync log per device, and messages and controls
// relayed into it. Like a real server it trusts no client: every envelope, enrolment, approval and
// revocation signature is checked here with libcrypto, independently of the client's engine, so a client
// fault cannot hide behind a lenient server. What it refused is kept in refusals().
//
// Every encrypted-chat test uses this one relay; faults (lost requests, lost replies, held replies,
// conflicts, duplicated and reordered log entries) are injected per request, not by copies of it.
//
// Its /e2ee/ routes are one route table; other server areas that need the same accounts (and the same
// faults) add their own table from their own file through addRoutes().

#include "tests/support/test_server.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <optional>
#include <variant>

namespace veko::test {

class E2eeRelay {
 public:
  enum class Fault {
    Conflict,         // answered 409, nothing applied
    DropRequest,      // the reply breaks off after its head, nothing applied
    DropReply,        // applied, then the reply breaks off after its head
    HoldReply,        // applied; the reply waits for releaseHeld()
    DuplicateEvents,  // the log entries the request makes are delivered twice
    ReorderEvents,    // the log entries the request makes come after those of the next request
    ServerError,      // answered 500, nothing applied
  };

  // What a route answers: a JSON reply, or a finished response sent as it is (raw bytes; no tamper).
  struct Reply {
    Reply() = default;
    Reply(int status, QJsonObject body) : status(status), body(std::move(body)) {}
    explicit Reply(TestResponse raw) : raw(std::move(raw)) {}
    int status = 200;
    QJsonObject body;
    std::optional<TestResponse> raw;
  };
  // One signed-in request as a route sees it; `args` are the path segments its pattern's "{}" stood
  // for, percent-decoded.
  struct Call {
    const TestRequest& request;
    QString userId;
    QString token;
    QStringList args;
  };
  using Handler = std::function<Reply(const Call&)>;
  // `pattern` is a whole path whose "{}" segments match any one segment ("/e2ee/devices/{}/approve").
  struct Route {
    QByteArray method;
    QString pattern;
    Handler handler;
  };

  // Routes every /e2ee/ path of `server` here. The server must outlive the relay.
  explicit E2eeRelay(TestServer& server);

  // Answers these routes too, behind the same sign-in, faults, intercept and tamper as /e2ee/: the
  // server sends every path under each pattern's first segment here. A path no route matches is refused.
  void addRoutes(const QList<Route>& routes);
  // A refusal that refusals() keeps, for the routes added from outside.
  Reply refuse(const TestRequest& request, int status, const QString& reason) {
    return _refuse(request, status, reason);
  }

  // A new account; returns its bearer token.
  QString addUser(const QString& userId);
  // Names an earlier device of this installation in the account's device listing.
  void setPreviousDevice(const QString& userId, const QString& deviceId);
  // A chat with these member accounts and this admin policy (empty: owner = first member).
  void addChat(const QString& chatId, const QStringList& members, QJsonObject policy = {});

  // The next `times` requests of `method` on `path` (exact, or a prefix ending in "*") meet `fault`.
  void inject(Fault fault, const QByteArray& method, const QString& path, int times = 1);
  // Answers the oldest held reply; false when none is held.
  bool releaseHeld();
  int heldCount() const { return int(_heldReplies.size()); }

  // What the relay holds, as the server would list it.
  QJsonObject device(const QString& deviceId) const;
  QList<QJsonObject> devicesOf(const QString& userId) const;
  std::optional<QString> accountKey(const QString& userId) const;
  int availablePackages(const QString& deviceId) const;
  qint64 epoch(const QString& chatId) const;
  QJsonObject policy(const QString& chatId) const;
  QStringList members(const QString& chatId) const;
  QList<QJsonObject> log(const QString& deviceId) const;
  // Read markers the chat's members posted, oldest first: {userId, deviceId, messageId}.
  QList<QJsonObject> reads(const QString& chatId) const { return _reads.value(chatId); }
  // Puts an event into a device's log as a misbehaving server or member would (the sequence is set here).
  void appendToLog(const QString& deviceId, QJsonObject event);
  // Moves the event of `clientId` in a device's log to just before the one of `beforeClientId`, as a server
  // that orders one device's page its own way would; the log keeps its numbers, in its new order.
  void moveInLog(const QString& deviceId, const QString& clientId, const QString& beforeClientId);
  // Changes a chat's member accounts without any signed control, as a dishonest server could.
  void setMembers(const QString& chatId, const QStringList& members) { _chats[chatId].members = members; }
  // Makes the directory name these accounts as the chat's admins, whatever its policy says.
  void setListedAdmins(const QString& chatId, const QStringList& admins) { _chats[chatId].listedAdmins = admins; }
  // Why requests were refused, in order ("POST /e2ee/devices: session signature invalid").
  const QStringList& refusals() const { return _refusals; }
  // Requests the relay answered, in order.
  const QList<TestRequest>& requests() const { return _server.requests(); }
  // Rewrites each successful reply before it leaves, as a dishonest server would (path, body).
  std::function<void(const QString&, QJsonObject&)> tamper;
  // Takes controls whatever policy version they were made at, as a server whose policy drifted would.
  bool acceptStaleControls = false;
  // The next message row gets this id instead of a new one, as a server that hands an older message's
  // id out again would; cleared once used.
  QString nextMessageId;
  // Relays what a strict server refuses: commits from accounts that are no admins of the chat, and
  // messages from accounts that are no longer its members. The envelope signatures are still checked.
  bool lenient = false;
  // Logs commits whose roster names a device revoked by then, as a server that does not order the two.
  bool acceptRevokedRosters = false;
  // Refuses (403) every commit from a member who is no admin, as the strictest server would: no member may
  // then take out a device its own account revoked, and an admin's device has to.
  bool memberCommitsRefused = false;
  // Refuses (403) the account root's approval of a device, as a server that took approvals only from a
  // device would: what an installation approved before roots approved stands as it was then.
  bool rootApprovalsRefused = false;
  // Events per sync page.
  int pageSize = 100;
  // Hears of every group control the relay took: chat, signer, action and its data.
  std::function<void(const QString& chatId, const QString& userId, const QString& action, const QJsonObject& data)>
      controlled;
  // Answers a request before the relay does when it returns a response (redirects, odd ranges, ...).
  std::function<std::optional<TestResponse>(const TestRequest&)> intercept;

  // Sealed attachment objects: announced per chat under the sender's clientId, filled in order by PUT,
  // completed once every byte is there, read back by members in ranges.
  QStringList objectIds() const { return _objects.keys(); }
  QByteArray objectBytes(const QString& id) const { return _objects.value(id).bytes(); }
  bool objectComplete(const QString& id) const { return _objects.value(id).complete; }
  // Replaces what the server holds for an object, as a dishonest server or a broken disk would.
  void setObjectBytes(const QString& id, const QByteArray& bytes);
  // Adds a finished object with these bytes to a chat, as a peer could announce one.
  void putObject(const QString& id, const QString& chatId, const QByteArray& bytes);

  // Recovery backups: one per account, taken only under the device's and the account root's signatures.
  int backupProtocol = 2;
  // The time a stored backup is stamped with.
  std::function<QDateTime()> backupClock = [] { return QDateTime::currentDateTimeUtc(); };
  QJsonObject backupOf(const QString& userId) const { return _backups.value(userId); }
  void setBackup(const QString& userId, const QJsonObject& backup) { _backups.insert(userId, backup); }

  // The texts devices sign, written out here a second time so that a change on the client side shows up
  // as refused requests instead of passing unnoticed.
  static QString packetText(const QString& kind, const QString& target, const QString& deviceId, const QString& packet);
  static QString certificateText(const QString& userId, const QString& deviceId, const QString& publicKey,
                                 const QString& nonce, const QString& issuer);

 private:
  struct Device {
    QString id, userId, label, publicKey, nonce;
    QJsonValue issuer, signature;  // null while pending
    QString status;
    QString revokedBy, revocationSignature;
    // What the approver signed beside the certificate, carried as given (absent from older clients).
    QJsonValue knownRevocations, knownRevocationsSignature;
    // Where the revocation stands in the one counter every device's log is numbered by.
    qint64 revokedAt = 0;
    QStringList packages;
  };
  struct Chat {
    QStringList members;
    QJsonObject policy;
    qint64 epoch = 0;
    std::optional<QStringList> listedAdmins;
    // The devices the last commit named.
    QStringList devices;
    // clientId -> the first successful reply, per kind.
    QMap<QString, QJsonObject> answered;
  };
  struct Injected {
    Fault fault;
    QByteArray method;
    QString path;
    int times;
  };

  TestResponse _handle(const TestRequest& request);
  TestResponse _cutOff(const TestRequest& request);
  // The /e2ee/ route table.
  QList<Route> _e2eeRoutes();
  Reply _route(const TestRequest& request, const QString& userId, const QString& token);
  Reply _refuse(const TestRequest& request, int status, const QString& reason);

  Reply _listDevices(const QString& userId);
  Reply _enrol(const TestRequest& request, const QString& userId, const QString& token);
  Reply _approve(const TestRequest& request, const QString& userId, const QString& deviceId);
  Reply _revoke(const TestRequest& request, const QString& userId, const QString& deviceId);
  Reply _keyPackages(const TestRequest& request, const QString& userId);
  Reply _directory(const TestRequest& request, const QString& userId, const QString& chatId);
  Reply _claim(const TestRequest& request, const QString& userId, const QString& chatId);
  Reply _commit(const TestRequest& request, const QString& userId, const QString& chatId);
  // Whether a commit's roster only takes out devices their own accounts revoked and brings in approved
  // devices of the chat's members: any member may make such a commit.
  bool _memberMayCommit(const Chat& chat, const QStringList& roster) const;
  Reply _message(const TestRequest& request, const QString& userId, const QString& chatId);
  Reply _control(const TestRequest& request, const QString& userId, const QString& chatId);
  Reply _read(const TestRequest& request, const QString& userId, const QString& chatId);
  Reply _sync(const TestRequest& request, const QString& userId);
  Reply _announce(const TestRequest& request, const QString& userId, const QString& chatId);
  Reply _getBackup(const QString& userId);
  Reply _backupStatus(const QString& userId);
  Reply _postBackup(const TestRequest& request, const QString& userId);
  Reply _putChunk(const TestRequest& request, const QString& userId, const QString& objectId);
  Reply _complete(const TestRequest& request, const QString& userId, const QString& objectId);
  TestResponse _content(const TestRequest& request, const QString& userId, const QString& objectId);

  // The envelope's packet object when its signature by an approved device of `userId` checks out;
  // otherwise the reason.
  std::variant<QJsonObject, QString> _openEnvelope(const QJsonObject& envelope, const QString& userId,
                                                   const QString& kind, const QString& target) const;
  // Appends one event to the log of every live device of the chat's members, and of the devices `alsoTo`.
  void _deliver(const QString& chatId, QJsonObject event, const QStringList& alsoTo = {});
  QJsonObject _entry(const Device& device) const;

  TestServer& _server;
  QList<Route> _routes;
  QMap<QString, QString> _tokens;  // token -> user id
  QMap<QString, QString> _accountKeys;
  QMap<QString, QString> _previousDevices;
  QList<Device> _devices;
  QMap<QString, Chat> _chats;
  struct Object {
    QString chatId, clientId, owner;
    qint64 size = 0;
    // The bytes are kept in a file, as a server keeps them on disk. Held in memory, every fresh page of a
    // large upload cost a page fault in the thread the client under test shares with this relay.
    QString file;
    qint64 held = 0;
    bool complete = false;
    QByteArray bytes() const;
    QByteArray range(qint64 start, qint64 end) const;  // bytes start..end, both held
  };
  // Writes `bytes` after what the object holds, or in its place.
  void _store(Object& object, const QByteArray& bytes, bool append);
  QTemporaryDir _objectFiles;
  qint64 _objectFileCount = 0;
  QMap<QString, Object> _objects;
  QMap<QString, QJsonObject> _backups;
  qint64 _objectCount = 0;
  QMap<QString, QList<QJsonObject>> _logs;
  QMap<QString, QList<QJsonObject>> _reads;
  qint64 _sequence = 0;
  qint64 _messageCount = 0;
  QList<Injected> _faults;
  QStringList _refusals;
  // Fault state of the request being handled.
  bool _duplicating = false;
  bool _reordering = false;
  QList<std::pair<QString, QJsonObject>> _deferred;
  QList<std::pair<QString, TestResponse>> _heldReplies;
};

}  // namespace veko::test

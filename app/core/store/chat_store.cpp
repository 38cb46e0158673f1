#include "app/core/store/chat_store.h"

#include <sqlite3.h>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QLoggingCategory>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <coroutine>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/core/backend/api.h"
#include "app/core/base/json_id.h"
#include "app/core/store/device_state_pieces.h"

Q_LOGGING_CATEGORY(lcStore, "veko.store")

namespace veko {

namespace {

const QString kOpenFailed = QStringLiteral("本机消息库无法打开，原有数据已保留");
const QString kStoreFailed = QStringLiteral("本机消息库读写失败，原有数据已保留");
const QString kNewerFile = QStringLiteral("本机消息库来自更新版本的应用，请升级后再打开；原有数据已保留");
const QString kBadRecord = QStringLiteral("本机消息记录无法读取，原有数据已保留");
const QString kStateChanged = QStringLiteral("加密状态已改变，请重试");
const QString kArchiveTooLarge = QStringLiteral("本机聊天档案超过当前备份上限；记录仍完整保留");

constexpr int kLegacyPage = 100;
constexpr int kArchivePage = 100;
constexpr int kAfterLimit = 40;

// A failure of SQLite itself, apart from the sealer's refusals that pass through unchanged.
class SqliteFailure : public ApiException {
 public:
  using ApiException::ApiException;
};

[[noreturn]] void fail(sqlite3* db, const char* what) {
  // SQLite's messages never hold bound values, so they are safe to log.
  qCWarning(lcStore) << what << (db ? sqlite3_errmsg(db) : "no connection");
  throw SqliteFailure(kStoreFailed, 0);
}

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, sql);
}

// Prepared statements kept per connection between uses: a commit runs the same few statements every
// time, and preparing them again cost more than running them. A statement in use is out of the cache, so
// two uses of one text never share it; the connection finalizes what it kept before it closes.
class KeptStatements {
 public:
  // Never destroyed: a store that a static holds may close after the statics of this file are gone.
  static KeptStatements& instance() {
    static auto* kept = new KeptStatements;
    return *kept;
  }
  sqlite3_stmt* take(sqlite3* db, const char* sql) {
    std::lock_guard lock(_guard);
    const auto connection = _byDb.find(db);
    if (connection == _byDb.end()) return nullptr;
    const auto found = connection->second.find(sql);
    if (found == connection->second.end()) return nullptr;
    sqlite3_stmt* statement = found->second;
    connection->second.erase(found);
    return statement;
  }
  // Keeps a statement that has been reset; one already kept for the text is finalized instead.
  void give(sqlite3* db, sqlite3_stmt* statement) {
    {
      std::lock_guard lock(_guard);
      auto& kept = _byDb[db];
      if (kept.emplace(sqlite3_sql(statement), statement).second) return;
    }
    sqlite3_finalize(statement);
  }
  void forget(sqlite3* db) {
    std::unordered_map<std::string, sqlite3_stmt*> kept;
    {
      std::lock_guard lock(_guard);
      const auto connection = _byDb.find(db);
      if (connection == _byDb.end()) return;
      kept = std::move(connection->second);
      _byDb.erase(connection);
    }
    for (const auto& [sql, statement] : kept) sqlite3_finalize(statement);
  }

 private:
  std::mutex _guard;
  std::unordered_map<sqlite3*, std::unordered_map<std::string, sqlite3_stmt*>> _byDb;
};

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : _db(db) {
    _stmt = KeptStatements::instance().take(db, sql);
    if (_stmt == nullptr && sqlite3_prepare_v2(db, sql, -1, &_stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(_stmt);
      _stmt = nullptr;
      fail(db, sql);
    }
  }
  ~Statement() {
    if (_stmt == nullptr) return;
    // Reset, it holds no lock and no value bound to it; a statement that cannot be reset is not kept.
    const bool clean = sqlite3_reset(_stmt) == SQLITE_OK;
    sqlite3_clear_bindings(_stmt);
    if (clean) {
      KeptStatements::instance().give(_db, _stmt);
    } else {
      sqlite3_finalize(_stmt);
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    if (sqlite3_bind_text(_stmt, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT) != SQLITE_OK)
      fail(_db, "bind");
    return *this;
  }
  Statement& bind(int index, qint64 value) {
    if (sqlite3_bind_int64(_stmt, index, value) != SQLITE_OK) fail(_db, "bind");
    return *this;
  }
  // Binds UTF-8 text that the statement holds itself until the value is bound again or the statement
  // is reset, so SQLite need not copy it.
  Statement& bindHeld(int index, QByteArray utf8) {
    if (index < 1) fail(_db, "bind");
    if (_held.size() < std::size_t(index)) _held.resize(std::size_t(index));
    QByteArray& slot = _held[std::size_t(index - 1)];
    slot = std::move(utf8);
    if (sqlite3_bind_text(_stmt, index, slot.constData(), int(slot.size()), SQLITE_STATIC) != SQLITE_OK)
      fail(_db, "bind");
    return *this;
  }
  // True while a row is available.
  bool step() {
    const int rc = sqlite3_step(_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(_db, sqlite3_sql(_stmt));
  }
  void run() {
    while (step()) {
    }
  }
  void reset() {
    sqlite3_reset(_stmt);
    sqlite3_clear_bindings(_stmt);
    _held.clear();
  }
  // Ready to run again with the values still bound, for a batch whose rows share some of them.
  void rewind() { sqlite3_reset(_stmt); }
  bool isNull(int column) const { return sqlite3_column_type(_stmt, column) == SQLITE_NULL; }
  QString text(int column) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(_stmt, column));
    return QString::fromUtf8(data, sqlite3_column_bytes(_stmt, column));
  }
  qint64 integer(int column) const { return sqlite3_column_int64(_stmt, column); }

 private:
  sqlite3* _db;
  sqlite3_stmt* _stmt = nullptr;
  std::vector<QByteArray> _held;
};

// One write transaction; a failure anywhere inside rolls everything back.
template <typename Body>
void inTransaction(sqlite3* db, const char* begin, Body&& body) {
  exec(db, begin);
  try {
    body();
    exec(db, "COMMIT");
  } catch (...) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

int storedVersion(sqlite3* db) {
  Statement version(db, "PRAGMA user_version");
  return version.step() ? int(version.integer(0)) : 0;
}

QString jsonText(const QJsonObject& value) {
  return QString::fromUtf8(QJsonDocument(value).toJson(QJsonDocument::Compact));
}

QJsonObject jsonObject(const QString& text) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) {
    qCWarning(lcStore) << "stored payload is not a JSON object";
    throw ApiException(kBadRecord, 0);
  }
  return document.object();
}

QString snapshotContext(const QString& kind) { return QStringLiteral("snapshot:") + kind; }
QString messageContext(const QString& chat, const QString& id) {
  return QStringLiteral("message:") + chat + QLatin1Char(':') + id;
}
const QString kCryptoContext = QStringLiteral("crypto_state");
// The device state in pieces: the head row holds the layout and the salt of the row names; every other
// row one piece, under a name keyed with that salt, so that no chat, device or message id of the state is
// readable in the files.
const QString kHeadPiece = QStringLiteral("head");
QString pieceContext(const QString& row) { return QStringLiteral("crypto_piece:") + row; }
QString pieceRow(const QString& salt, const QString& name) {
  return QString::fromLatin1(
      QMessageAuthenticationCode::hash(name.toUtf8(), salt.toLatin1(), QCryptographicHash::Sha256).toHex());
}
// Each piece is sealed with the revision it was written at, and the head holds the digest of every
// piece's name and revision: pieces of two revisions put together (an older piece back in its row) read as
// what they are, a state never committed, and are refused. The digest is the XOR of one keyed hash per
// piece, so a commit updates it for the pieces it writes or drops alone; the key is the salt, which only
// the sealed head holds, so nobody without the keys can work out a mix that leaves it unchanged.
QByteArray pieceMark(const QString& salt, const QString& name, qint64 revision) {
  return QMessageAuthenticationCode::hash(
      (QStringLiteral("revision\n") + name + QLatin1Char('\n') + QString::number(revision)).toUtf8(), salt.toLatin1(),
      QCryptographicHash::Sha256);
}
void toggleMark(QByteArray& digest, const QByteArray& mark) {
  for (qsizetype i = 0; i < mark.size(); ++i) digest[i] = char(digest.at(i) ^ mark.at(i));
}

// JSON text of a string exactly as the scope has always been written: only the quote, the backslash and
// control characters are escaped; '/' and non-ASCII stay as they are.
QString jsonString(const QString& text) {
  QString out;
  out.reserve(text.size() + 2);
  out += QLatin1Char('"');
  for (const QChar c : text) {
    switch (c.unicode()) {
      case '"':
        out += QStringLiteral("\\\"");
        break;
      case '\\':
        out += QStringLiteral("\\\\");
        break;
      case '\b':
        out += QStringLiteral("\\b");
        break;
      case '\f':
        out += QStringLiteral("\\f");
        break;
      case '\n':
        out += QStringLiteral("\\n");
        break;
      case '\r':
        out += QStringLiteral("\\r");
        break;
      case '\t':
        out += QStringLiteral("\\t");
        break;
      default:
        if (c.unicode() < 0x20) {
          out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        } else {
          out += c;
        }
    }
  }
  out += QLatin1Char('"');
  return out;
}

// A message as it is written: readable key and order columns and the sealed whole.
struct MessageRow {
  QString chat;
  QString id;
  qint64 sequence = 0;
  QString createdAt;
  QString plain;
  QString sealed;
  bool decrypted = false;  // `decrypted` is exactly true
  // A server's raw encrypted row: it may only be written where no decrypted copy is kept.
  bool raw = false;
  bool skip = false;
  // For raw rows: the stored payload that was checked (none: no row was stored).
  std::optional<QString> checked;
  // The ciphertext a decrypted row was read from: it may replace only the decrypted copy of that same
  // ciphertext, since the key of the one it would replace is used up.
  std::optional<QString> cipher;
  // The stored decrypted copy under this id came from another ciphertext.
  bool clash = false;
};

// What a batch does with a decrypted row whose id holds the decrypted copy of another ciphertext: the
// session's own saves leave it out, the device's state commit refuses to go on.
enum class Clash { skip, refuse };

std::optional<QString> ciphertextOf(const QJsonObject& message) {
  const QJsonValue value = message.value(QStringLiteral("encryption")).toObject().value(QStringLiteral("ciphertext"));
  return value.isString() ? std::optional<QString>(value.toString()) : std::nullopt;
}

MessageRow messageRow(const QString& chat, const QJsonObject& message) {
  MessageRow row;
  row.chat = chat;
  row.id = idOf(message);
  const QJsonValue sequence = message.value(QStringLiteral("sequence"));
  if (sequence.isDouble()) {
    const double value = std::trunc(sequence.toDouble());
    constexpr double kMax = 9223372036854775807.0;
    row.sequence = value >= kMax    ? std::numeric_limits<qint64>::max()
                   : value <= -kMax ? std::numeric_limits<qint64>::min()
                                    : qint64(value);
  }
  const QJsonValue createdAt = message.value(QStringLiteral("createdAt"));
  row.createdAt = createdAt.isString() ? createdAt.toString() : QString();
  row.plain = jsonText(message);
  row.decrypted = message.value(QStringLiteral("decrypted")) == QJsonValue(true);
  row.raw = message.value(QStringLiteral("encryption")).isObject() && !row.decrypted;
  if (row.decrypted) row.cipher = ciphertextOf(message);
  return row;
}

bool isUndecryptable(const QJsonObject& message) {
  return message.value(QStringLiteral("decrypted")) == QJsonValue(false);
}

std::optional<QString> storedPayload(sqlite3* db, const QString& scope, const QString& chat, const QString& id) {
  Statement select(db, "SELECT payload FROM messages WHERE scope=? AND chat=? AND id=? LIMIT 1");
  select.bind(1, scope).bind(2, chat).bind(3, id);
  if (!select.step()) return std::nullopt;
  return select.text(0);
}

// Writes the rows as one batch inside the caller's transaction. A raw row never replaces a decrypted
// copy: neither one stored before (checked by checkRawRows, and re-checked here in case a write slipped
// in while sealing) nor one written earlier in this batch. Nor does a decrypted row replace the decrypted
// copy of another ciphertext, stored before or written earlier in this batch.
void writeMessageRows(sqlite3* db, const QString& scope, const std::vector<MessageRow>& rows, Clash clash) {
  Statement insert(db,
                   "INSERT OR REPLACE INTO messages(scope,chat,id,sequence,created_at,payload) "
                   "VALUES(?,?,?,?,?,?)");
  QHash<QString, bool> written;     // chat + '\n' + id -> the written copy was decrypted
  QHash<QString, QString> ciphers;  // chat + '\n' + id -> ciphertext of the decrypted copy written
  // Only a raw row asks what the batch wrote before it.
  const bool anyRaw = std::any_of(rows.begin(), rows.end(), [](const MessageRow& row) { return row.raw; });
  // The scope, and the chat while it stays the same, are bound once for the whole batch.
  insert.bindHeld(1, scope.toUtf8());
  const QString* boundChat = nullptr;
  for (const MessageRow& row : rows) {
    if (row.skip) continue;
    const QString key = anyRaw || row.cipher ? row.chat + QLatin1Char('\n') + row.id : QString();
    if (row.cipher) {
      const auto earlier = ciphers.constFind(key);
      if (earlier != ciphers.constEnd() ? *earlier != *row.cipher : row.clash) {
        if (clash == Clash::skip) continue;
        throw ApiException(ChatStore::kMessageIdTakenText, 0);
      }
      ciphers.insert(key, *row.cipher);
    }
    if (row.raw) {
      const auto earlier = written.constFind(key);
      if (earlier != written.constEnd()) {
        if (*earlier) continue;
      } else if (storedPayload(db, scope, row.chat, row.id) != row.checked) {
        continue;
      }
    }
    if (!boundChat || *boundChat != row.chat) {
      insert.bindHeld(2, row.chat.toUtf8());
      boundChat = &row.chat;
    }
    insert.bindHeld(3, row.id.toUtf8())
        .bind(4, row.sequence)
        .bindHeld(5, row.createdAt.toUtf8())
        .bindHeld(6, row.sealed.toUtf8());
    insert.run();
    insert.rewind();
    if (anyRaw) written.insert(key, row.decrypted);
  }
}

}  // namespace

namespace store_detail {

// What this connection last read or wrote of a scope's device state, with both files holding it at
// `revision`: the next commit at that revision writes only the pieces that differ from it.
struct CommittedState {
  qint64 revision = 0;
  QString salt;
  QJsonObject state;
  device_state::Pieces pieces;
  // The revision each piece was written at, and the digest over them that the head holds.
  QHash<QString, qint64> pieceRevisions;
  QByteArray digest = QByteArray(32, '\0');
  // Whether the head holds the digest (a state written before it existed does not).
  bool bound = false;
};

struct Connection {
  sqlite3* db = nullptr;
  QHash<QString, CommittedState> committed;
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (!db) return;
    KeptStatements::instance().forget(db);
    sqlite3_close_v2(db);
  }
};

// The one opening shared by every caller that arrives while it runs.
struct Opening {
  bool finished = false;
  std::exception_ptr error;
  std::shared_ptr<Connection> connection;
  std::vector<std::coroutine_handle<>> waiters;
};

struct Shared {
  QString path;
  std::shared_ptr<PayloadSealer> sealer;
  std::shared_ptr<Opening> opening;
};

}  // namespace store_detail

using store_detail::CommittedState;
using store_detail::Connection;
using store_detail::Opening;

namespace {

struct OpeningAwaiter {
  std::shared_ptr<Opening> opening;
  bool await_ready() const noexcept { return opening->finished; }
  void await_suspend(std::coroutine_handle<> waiter) { opening->waiters.push_back(waiter); }
  std::shared_ptr<Connection> await_resume() {
    if (opening->error) std::rethrow_exception(opening->error);
    return opening->connection;
  }
};

// Seals the plain JSON payloads of a version-1 table in place, a page of rows at a time.
QCoro::Task<void> sealLegacy(sqlite3* db, PayloadSealer& sealer, bool snapshots) {
  // Pages continue after the last rowid seen: an offset would make SQLite walk every earlier row again.
  const char* select = snapshots
                           ? "SELECT rowid,scope,kind,payload FROM snapshots WHERE rowid>? ORDER BY rowid LIMIT ?"
                           : "SELECT rowid,scope,chat,id,payload FROM messages WHERE rowid>? ORDER BY rowid LIMIT ?";
  for (qint64 after = 0;;) {
    struct Legacy {
      QString scope, kind, chat, id, payload;
    };
    std::vector<Legacy> page;
    {
      Statement rows(db, select);
      rows.bind(1, after).bind(2, qint64(kLegacyPage));
      while (rows.step()) {
        after = rows.integer(0);
        if (snapshots) {
          page.push_back({rows.text(1), rows.text(2), {}, {}, rows.text(3)});
        } else {
          page.push_back({rows.text(1), {}, rows.text(2), rows.text(3), rows.text(4)});
        }
      }
    }
    if (page.empty()) co_return;
    for (const Legacy& row : page) {
      const QString context = snapshots ? snapshotContext(row.kind) : messageContext(row.chat, row.id);
      const QString sealed = co_await sealer.seal(row.scope, context, row.payload);
      if (snapshots) {
        Statement update(db, "UPDATE snapshots SET payload=? WHERE scope=? AND kind=?");
        update.bind(1, sealed).bind(2, row.scope).bind(3, row.kind).run();
      } else {
        Statement update(db, "UPDATE messages SET payload=? WHERE scope=? AND chat=? AND id=?");
        update.bind(1, sealed).bind(2, row.scope).bind(3, row.chat).bind(4, row.id).run();
      }
    }
  }
}

// Version 3 keeps the device state in pieces; a state written whole before stays in crypto_state until
// its first commit moves it.
void createPieceTable(sqlite3* db) {
  exec(db,
       "CREATE TABLE crypto_pieces(scope TEXT NOT NULL, piece TEXT NOT NULL, revision INTEGER NOT NULL, "
       "payload TEXT NOT NULL, PRIMARY KEY(scope, piece))");
}

void createCryptoTables(sqlite3* db, bool pendingCleanup) {
  exec(db, "CREATE TABLE crypto_state(scope TEXT PRIMARY KEY, revision INTEGER NOT NULL, payload TEXT NOT NULL)");
  createPieceTable(db);
  exec(db, "CREATE TABLE crypto_meta(id INTEGER PRIMARY KEY CHECK(id=1), pending_cleanup INTEGER NOT NULL)");
  Statement insert(db, "INSERT INTO crypto_meta(id,pending_cleanup) VALUES(1,?)");
  insert.bind(1, qint64(pendingCleanup ? 1 : 0)).run();
}

// A file written by a newer build is refused before anything can touch it, so that its data is never
// reshaped by a schema this build does not know. A read-only look leaves no trace on the file.
void refuseNewerFile(const QString& path) {
  if (path == QStringLiteral(":memory:") || !QFileInfo::exists(path)) return;
  sqlite3* probe = nullptr;
  const QByteArray name = path.toUtf8();
  const int rc = sqlite3_open_v2(name.constData(), &probe, SQLITE_OPEN_READONLY, nullptr);
  int version = 0;
  if (rc == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(probe, "PRAGMA user_version", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      version = sqlite3_column_int(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close_v2(probe);
  if (version > ChatStore::kSchemaVersion) {
    qCWarning(lcStore) << "refusing a message store of schema version" << version;
    throw ApiException(kNewerFile, 0);
  }
}

// The readable columns (server, account, chat ids, times) are the user's alone: the database files are
// made, or brought back to, mode 0600 before SQLite opens them. SQLite gives its journal and WAL files
// the mode of the database they belong to.
void keepPrivate(const QString& path) {
  if (path == QStringLiteral(":memory:")) return;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    const QByteArray name = QFile::encodeName(path + QLatin1String(suffix));
    // The database itself is made here when new; its companions only when SQLite made them earlier.
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (*suffix ? 0 : O_CREAT);
    const int fd = ::open(name.constData(), flags, S_IRUSR | S_IWUSR);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) != (S_IRUSR | S_IWUSR)) {
      ::fchmod(fd, S_IRUSR | S_IWUSR);
    }
    ::close(fd);
  }
}

QCoro::Task<std::shared_ptr<Connection>> openDatabase(QString path, std::shared_ptr<PayloadSealer> sealer) {
  refuseNewerFile(path);
  keepPrivate(path);
  // An in-memory store has no identity file: its name with the suffix would be made in the working folder.
  if (path != QStringLiteral(":memory:")) keepPrivate(path + QLatin1String(ChatStore::kIdentitySuffix));
  auto connection = std::make_shared<Connection>();
  const QByteArray name = path.toUtf8();
  if (sqlite3_open_v2(name.constData(), &connection->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    qCWarning(lcStore) << "cannot open the message store:" << sqlite3_errmsg(connection->db);
    throw ApiException(kOpenFailed, 0);
  }
  sqlite3* db = connection->db;
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  try {
    const int version = storedVersion(db);
    if (version > ChatStore::kSchemaVersion) throw ApiException(kNewerFile, 0);

    exec(db, "PRAGMA secure_delete=ON");
    exec(db, "PRAGMA temp_store=MEMORY");
    {
      Statement attach(db, "ATTACH DATABASE ? AS identity_store");
      attach.bind(1, path == QStringLiteral(":memory:") ? path : path + QLatin1String(ChatStore::kIdentitySuffix));
      attach.run();
    }
    exec(db,
         "CREATE TABLE IF NOT EXISTS identity_store.devices(scope TEXT PRIMARY KEY, revision INTEGER NOT NULL, "
         "payload TEXT NOT NULL)");
    exec(db,
         "CREATE TABLE IF NOT EXISTS identity_store.device_pieces(scope TEXT NOT NULL, piece TEXT NOT NULL, "
         "revision INTEGER NOT NULL, payload TEXT NOT NULL, PRIMARY KEY(scope, piece))");

    if (version < ChatStore::kSchemaVersion) {
      // The whole create or upgrade is one exclusive transaction: a failure leaves the old version.
      exec(db, "BEGIN EXCLUSIVE");
      try {
        if (version == 0) {
          exec(db,
               "CREATE TABLE snapshots(scope TEXT NOT NULL, kind TEXT NOT NULL, payload TEXT NOT NULL, "
               "PRIMARY KEY(scope, kind))");
          exec(db,
               "CREATE TABLE messages(scope TEXT NOT NULL, chat TEXT NOT NULL, id TEXT NOT NULL, "
               "sequence INTEGER NOT NULL, created_at TEXT NOT NULL, payload TEXT NOT NULL, "
               "PRIMARY KEY(scope, chat, id))");
          exec(db, "CREATE INDEX message_order ON messages(scope, chat, sequence, created_at, id)");
          createCryptoTables(db, false);
        } else if (version == 1) {
          co_await sealLegacy(db, *sealer, true);
          co_await sealLegacy(db, *sealer, false);
          createCryptoTables(db, true);
        } else {
          createPieceTable(db);
        }
        exec(db, "PRAGMA user_version=3");
        exec(db, "COMMIT");
      } catch (...) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
      }
    }

    // The plain payloads of a version-1 file may survive in free pages and the write-ahead log until
    // both are rewritten; this purge runs at every open until it has completed once.
    bool pendingCleanup = false;
    {
      Statement meta(db, "SELECT pending_cleanup FROM crypto_meta WHERE id=1");
      pendingCleanup = meta.step() && meta.integer(0) == 1;
    }
    if (pendingCleanup) {
      exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
      exec(db, "VACUUM");
      exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
      exec(db, "UPDATE crypto_meta SET pending_cleanup=0 WHERE id=1");
    }
    // A commit writes the device state into both files with the messages it decrypted, and SQLite keeps a
    // transaction over attached files atomic only in rollback-journal mode; a file of an older release may
    // still be in write-ahead-log mode, which the file remembers. A file held open elsewhere keeps its mode
    // until the next open.
    sqlite3_exec(db, "PRAGMA main.journal_mode=DELETE", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA identity_store.journal_mode=DELETE", nullptr, nullptr, nullptr);
  } catch (const SqliteFailure&) {
    throw ApiException(kOpenFailed, 0);
  }
  co_return connection;
}

}  // namespace

ChatStore::ChatStore(QString path, std::shared_ptr<PayloadSealer> sealer)
    : _shared(std::make_shared<store_detail::Shared>()) {
  _shared->path = std::move(path);
  _shared->sealer = std::move(sealer);
}

ChatStore::~ChatStore() = default;

const QString& ChatStore::path() const { return _shared->path; }

QString ChatStore::scope(const QString& serverUrl, const QString& accountId) {
  QString server = serverUrl;
  while (server.endsWith(QLatin1Char('/'))) server.chop(1);
  return QLatin1Char('[') + jsonString(server) + QLatin1Char(',') + jsonString(accountId) + QLatin1Char(']');
}

namespace {

// Runs the opening and hands its outcome to everyone waiting. A failed opening is forgotten so that the
// next call starts a new one.
QCoro::Task<void> runOpening(std::shared_ptr<store_detail::Shared> shared, std::shared_ptr<Opening> opening) {
  try {
    opening->connection = co_await openDatabase(shared->path, shared->sealer);
  } catch (...) {
    opening->error = std::current_exception();
    if (shared->opening == opening) shared->opening.reset();
  }
  opening->finished = true;
  auto waiters = std::move(opening->waiters);
  opening->waiters.clear();
  for (auto waiter : waiters) waiter.resume();
}

// Every call holds its own reference to the connection, so a close() while it waits on the sealer
// cannot pull the database out from under it; the file closes when the last call is done.
QCoro::Task<std::shared_ptr<Connection>> connectionOf(std::shared_ptr<store_detail::Shared> shared) {
  auto opening = shared->opening;
  if (!opening) {
    opening = std::make_shared<Opening>();
    shared->opening = opening;
    runOpening(shared, opening);
  }
  // A named awaiter: g++ 12 destroys a temporary awaiter twice when await_transform hands it back by
  // reference, which would release the opening one time too many.
  OpeningAwaiter awaiter{opening};
  co_return co_await awaiter;
}

}  // namespace

QCoro::Task<void> ChatStore::database() { co_await connectionOf(_shared); }

QCoro::Task<std::optional<QJsonObject>> ChatStore::snapshot(QString scope, QString kind) {
  const auto shared = _shared;
  const auto connection = co_await connectionOf(shared);
  QString sealed;
  {
    Statement select(connection->db, "SELECT payload FROM snapshots WHERE scope=? AND kind=? LIMIT 1");
    select.bind(1, scope).bind(2, kind);
    if (!select.step()) co_return std::nullopt;
    sealed = select.text(0);
  }
  const QString plain = co_await shared->sealer->unseal(scope, snapshotContext(kind), sealed);
  co_return jsonObject(plain);
}

QCoro::Task<void> ChatStore::saveSnapshot(QString scope, QString kind, QJsonObject value) {
  const auto shared = _shared;
  const auto connection = co_await connectionOf(shared);
  const QString sealed = co_await shared->sealer->seal(scope, snapshotContext(kind), jsonText(value));
  Statement insert(connection->db, "INSERT OR REPLACE INTO snapshots(scope,kind,payload) VALUES(?,?,?)");
  insert.bind(1, scope).bind(2, kind).bind(3, sealed).run();
}

QCoro::Task<void> ChatStore::removeSnapshot(QString scope, QString kind) {
  const auto shared = _shared;
  const auto connection = co_await connectionOf(shared);
  Statement remove(connection->db, "DELETE FROM snapshots WHERE scope=? AND kind=?");
  remove.bind(1, scope).bind(2, kind).run();
}

namespace {

struct SealedMessage {
  QString chat;
  QString id;
  QString sealed;
};

QCoro::Task<QList<QJsonObject>> unsealMessages(PayloadSealer& sealer, QString scope, std::vector<SealedMessage> rows) {
  QList<QJsonObject> out;
  out.reserve(qsizetype(rows.size()));
  for (const SealedMessage& row : rows) {
    const QString plain = co_await sealer.unseal(scope, messageContext(row.chat, row.id), row.sealed);
    out.append(jsonObject(plain));
  }
  co_return out;
}

// Seals every row one after the other and decides, for each raw row and each decrypted row with its
// ciphertext, whether it may be written at all.
// Nothing is written here: the caller's transaction never waits on the sealer.
QCoro::Task<void> prepareRows(sqlite3* db, PayloadSealer& sealer, QString scope, std::vector<MessageRow>& rows) {
  for (MessageRow& row : rows) {
    row.sealed = co_await sealer.seal(scope, messageContext(row.chat, row.id), row.plain);
  }
  for (MessageRow& row : rows) {
    if (!row.raw && !row.cipher) continue;
    const std::optional<QString> stored = storedPayload(db, scope, row.chat, row.id);
    if (row.raw) row.checked = stored;
    if (!stored) continue;
    const QString plain = co_await sealer.unseal(scope, messageContext(row.chat, row.id), *stored);
    const QJsonObject copy = jsonObject(plain);
    if (copy.value(QStringLiteral("decrypted")) != QJsonValue(true)) continue;
    if (row.raw) row.skip = true;
    const std::optional<QString> storedCipher = ciphertextOf(copy);
    if (row.cipher && storedCipher && *storedCipher != *row.cipher) row.clash = true;
  }
}

}  // namespace

QCoro::Task<QList<QJsonObject>> ChatStore::messages(QString scope, QString chat, std::optional<QString> before,
                                                    int limit) {
  const auto shared = _shared;
  const auto connection = co_await connectionOf(shared);
  sqlite3* db = connection->db;
  std::vector<SealedMessage> rows;
  {
    std::optional<Statement> page;
    if (before) {
      Statement position(db, "SELECT sequence,created_at,id FROM messages WHERE scope=? AND chat=? AND id=? LIMIT 1");
      position.bind(1, scope).bind(2, chat).bind(3, *before);
      if (!position.step()) co_return QList<QJsonObject>();
      const qint64 sequence = position.integer(0);
      const QString createdAt = position.text(1);
      const QString id = position.text(2);
      // The leading "sequence<=?" changes no result; it lets SQLite seek in message_order instead of
      // walking every newer row of the chat before the first match.
      page.emplace(db,
                   "SELECT id,payload FROM messages WHERE scope=? AND chat=? AND sequence<=? AND (sequence<? OR "
                   "(sequence=? AND (created_at<? OR (created_at=? AND id<?)))) ORDER BY sequence DESC,"
                   "created_at DESC,id DESC LIMIT ?");
      page->bind(1, scope)
          .bind(2, chat)
          .bind(3, sequence)
          .bind(4, sequence)
          .bind(5, sequence)
          .bind(6, createdAt)
          .bind(7, createdAt)
          .bind(8, id)
          .bind(9, qint64(std::max(limit, 0)));
    } else {
      page.emplace(db,
                   "SELECT id,payload FROM messages WHERE scope=? AND chat=? ORDER BY sequence DESC,created_at "
                   "DESC,id DESC LIMIT ?");
      page->bind(1, scope).bind(2, chat).bind(3, qint64(std::max(limit, 0)));
    }
    while (page->step()) rows.push_back({chat, page->text(0), page->text(1)});
  }
  std::reverse(rows.begin(), rows.end());
  co_return co_await unsealMessages(*shared->sealer, scope, std::move(rows));
}

QCoro::Task<QList<QJsonObject>> ChatStore::messagesAfter(QString scope, QString chat, qint64 sequence) {
  const auto shared = _shared;
  const auto connection = co_await connectionOf(shared);
  std::vector<SealedMessage> rows;
  {
    Statement page(connection->db,
                   "SELECT id,payload FROM messages WHERE scope=? AND chat=? AND sequence>? ORDER BY sequence ASC "
                   "LIMIT ?");
    page.bind(1, scope).bind(2, chat).bind(3, sequence).bind(4, qint64(kAfterLimit));
    while (page.step()) rows.push_back({chat, page.text(0), page.text(1)});
  }
  co_return co_await unsealMessages(*shared->sealer, scope, std::move(rows));
}

QCoro::Task<std::optional<QJsonObject>> ChatStore::message(QString scope, QString chat, QString id) {
  const auto shared = _shared;
  const auto connection = co_await connectionOf(shared);
  const std::optional<QString> sealed = storedPayload(connection->db, scope, chat, id);
  if (!sealed) co_return std::nullopt;
  const QString plain = co_await shared->sealer->unseal(scope, messageContext(chat, id), *sealed);
  co_return jsonObject(plain);
}

QCoro::Task<void> ChatStore::saveMessages(QString scope, QString chat, QList<QJsonObject> messages) {
  if (messages.isEmpty()) co_return;
  const auto shared = _shared;
  const auto connection = co_await connectionOf(shared);
  std::vector<MessageRow> rows;
  rows.reserve(size_t(messages.size()));
  for (const QJsonObject& message : messages) {
    if (isUndecryptable(message)) continue;
    rows.push_back(messageRow(chat, message));
  }
  if (rows.empty()) co_return;
  co_await prepareRows(connection->db, *shared->sealer, scope, rows);
  sqlite3* db = connection->db;
  inTransaction(db, "BEGIN IMMEDIATE", [&] { writeMessageRows(db, scope, rows, Clash::skip); });
}

namespace {

// Where a scope's device state lies: as pieces in either file, or whole as written before version 3.
enum class StateSource { MainPieces, IdentityPieces, MainWhole, IdentityWhole };

struct StateHeads {
  std::optional<qint64> mainPieces;
  std::optional<qint64> identityPieces;
  qint64 highest = 0;
  std::optional<StateSource> newest;
};

// The revision of every copy; the highest wins, and at a tie a copy in pieces, since the whole one is
// the older layout.
StateHeads stateHeads(sqlite3* db, const QString& scope) {
  Statement heads(db,
                  "SELECT 0,revision FROM crypto_pieces WHERE scope=?1 AND piece='head' UNION ALL "
                  "SELECT 1,revision FROM identity_store.device_pieces WHERE scope=?1 AND piece='head' UNION ALL "
                  "SELECT 2,revision FROM crypto_state WHERE scope=?1 UNION ALL "
                  "SELECT 3,revision FROM identity_store.devices WHERE scope=?1");
  heads.bind(1, scope);
  StateHeads out;
  while (heads.step()) {
    const auto source = StateSource(heads.integer(0));
    const qint64 revision = heads.integer(1);
    if (source == StateSource::MainPieces) out.mainPieces = revision;
    if (source == StateSource::IdentityPieces) out.identityPieces = revision;
    if (!out.newest || revision > out.highest) {
      out.newest = source;
      out.highest = revision;
    }
  }
  return out;
}

struct SealedPiece {
  QString row;
  QString payload;
};

// Reads and joins the pieces of the scope from one file.
QCoro::Task<CommittedState> readPieces(sqlite3* db, PayloadSealer& sealer, QString scope, bool identityFile) {
  std::vector<SealedPiece> rows;
  {
    Statement select(db, identityFile ? "SELECT piece,payload FROM identity_store.device_pieces WHERE scope=?"
                                      : "SELECT piece,payload FROM crypto_pieces WHERE scope=?");
    select.bind(1, scope);
    while (select.step()) rows.push_back({select.text(0), select.text(1)});
  }
  const auto head =
      std::find_if(rows.begin(), rows.end(), [](const SealedPiece& row) { return row.row == kHeadPiece; });
  if (head == rows.end()) throw ApiException(kBadRecord, 0);
  const QString headContext = pieceContext(kHeadPiece);
  const QJsonObject headValue = jsonObject(co_await sealer.unseal(scope, headContext, head->payload));
  CommittedState out;
  out.salt = headValue.value(QLatin1String("salt")).toString();
  QHash<QString, QJsonValue> pieces;
  for (const SealedPiece& row : rows) {
    if (row.row == kHeadPiece) continue;
    const QString context = pieceContext(row.row);
    const QJsonObject piece = jsonObject(co_await sealer.unseal(scope, context, row.payload));
    const QString name = piece.value(QLatin1String("name")).toString();
    // A piece is found under the name its own content gives, and nowhere else.
    if (pieceRow(out.salt, name) != row.row || pieces.contains(name)) throw ApiException(kBadRecord, 0);
    pieces.insert(name, piece.value(QLatin1String("value")));
    const QJsonValue written = piece.value(QLatin1String("revision"));
    if (written.isDouble()) {
      out.pieceRevisions.insert(name, written.toInteger());
      toggleMark(out.digest, pieceMark(out.salt, name, written.toInteger()));
    }
  }
  // A head written before pieces were bound to their revision has no digest: such a state is read as it
  // always was, and the next commit writes every piece again, bound.
  const QJsonValue digest = headValue.value(QLatin1String("digest"));
  if (digest.isString()) {
    const QByteArray expected = QByteArray::fromHex(digest.toString().toLatin1());
    if (out.pieceRevisions.size() != pieces.size() || expected != out.digest) {
      qCWarning(lcStore) << "the stored device state mixes pieces of different revisions";
      throw ApiException(kBadRecord, 0);
    }
    out.bound = true;
  }
  const QJsonObject layout = headValue.value(QLatin1String("layout")).toObject();
  const std::optional<QJsonObject> state = device_state::join(layout, pieces);
  if (!state) {
    qCWarning(lcStore) << "the stored device state is missing pieces";
    throw ApiException(kBadRecord, 0);
  }
  out.state = *state;
  out.pieces = device_state::split(out.state);
  co_return out;
}

}  // namespace

QCoro::Task<std::optional<ChatStore::CryptoStateRecord>> ChatStore::cryptoState(QString scope) {
  const auto shared = _shared;
  const auto connection = co_await connectionOf(shared);
  const StateHeads heads = stateHeads(connection->db, scope);
  if (!heads.newest) co_return std::nullopt;
  CryptoStateRecord record;
  record.revision = heads.highest;
  if (*heads.newest == StateSource::MainWhole || *heads.newest == StateSource::IdentityWhole) {
    QString sealed;
    {
      Statement select(connection->db, *heads.newest == StateSource::MainWhole
                                           ? "SELECT payload FROM crypto_state WHERE scope=?"
                                           : "SELECT payload FROM identity_store.devices WHERE scope=?");
      select.bind(1, scope);
      if (!select.step()) throw ApiException(kBadRecord, 0);
      sealed = select.text(0);
    }
    record.state = jsonObject(co_await shared->sealer->unseal(scope, kCryptoContext, sealed));
    co_return record;
  }
  CommittedState read =
      co_await readPieces(connection->db, *shared->sealer, scope, *heads.newest == StateSource::IdentityPieces);
  record.state = read.state;
  // Both files hold it, bound to its revisions: the next commit may write only what changes.
  if (read.bound && heads.mainPieces == heads.highest && heads.identityPieces == heads.highest) {
    read.revision = heads.highest;
    connection->committed.insert(scope, std::move(read));
  } else {
    connection->committed.remove(scope);
  }
  co_return record;
}

namespace {

// The pieces a commit writes, and the rows of those it drops, against what both files hold.
void changedPieces(const device_state::Pieces& before, const device_state::Pieces& after,
                   QHash<QString, QJsonValue>& writes, QStringList& drops) {
  for (const QString& key : after.changed) {
    const auto now = after.byKey.constFind(key);
    const QHash<QString, QJsonValue> earlier = before.byKey.value(key);
    if (now != after.byKey.constEnd()) {
      for (auto piece = now->constBegin(); piece != now->constEnd(); ++piece) {
        const auto old = earlier.constFind(piece.key());
        if (old == earlier.constEnd() || *old != piece.value()) writes.insert(piece.key(), piece.value());
      }
    }
    for (auto old = earlier.constBegin(); old != earlier.constEnd(); ++old) {
      if (now == after.byKey.constEnd() || !now->contains(old.key())) drops.append(old.key());
    }
  }
  for (auto old = before.byKey.constBegin(); old != before.byKey.constEnd(); ++old) {
    if (after.byKey.contains(old.key()) || after.changed.contains(old.key())) continue;
    for (auto piece = old->constBegin(); piece != old->constEnd(); ++piece) drops.append(piece.key());
  }
}

QString newSalt() {
  quint32 words[8];
  QRandomGenerator::system()->fillRange(words);
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex());
}

}  // namespace

QCoro::Task<qint64> ChatStore::commitCryptoState(QString scope, qint64 revision, QJsonObject state,
                                                 QMap<QString, QList<QJsonObject>> messagesByChat) {
  const auto shared = _shared;
  const auto connection = co_await connectionOf(shared);
  // Against the state both files held at this revision, only the pieces that differ are sealed and
  // written; without it (the first commit after a state written whole, or after a copy went missing)
  // every piece is, and both files are rewritten from it.
  const auto known = connection->committed.constFind(scope);
  const bool partial = known != connection->committed.constEnd() && known->revision == revision;
  CommittedState next;
  next.revision = revision + 1;
  next.state = state;
  next.salt = partial ? known->salt : newSalt();
  next.bound = true;
  next.pieces = partial ? device_state::split(state, known->state, known->pieces) : device_state::split(state);
  QHash<QString, QJsonValue> writes;
  QStringList drops;
  if (partial) {
    changedPieces(known->pieces, next.pieces, writes, drops);
    next.pieceRevisions = known->pieceRevisions;
    next.digest = known->digest;
  } else {
    for (const auto& pieces : std::as_const(next.pieces.byKey)) writes.insert(pieces);
  }
  for (const QString& name : std::as_const(drops)) {
    const auto old = next.pieceRevisions.constFind(name);
    if (old == next.pieceRevisions.constEnd()) continue;
    toggleMark(next.digest, pieceMark(next.salt, name, *old));
    next.pieceRevisions.erase(old);
  }
  for (auto piece = writes.constBegin(); piece != writes.constEnd(); ++piece) {
    const auto old = next.pieceRevisions.constFind(piece.key());
    if (old != next.pieceRevisions.constEnd()) toggleMark(next.digest, pieceMark(next.salt, piece.key(), *old));
    toggleMark(next.digest, pieceMark(next.salt, piece.key(), revision + 1));
    next.pieceRevisions.insert(piece.key(), revision + 1);
  }
  PayloadSealer& sealer = *shared->sealer;
  const QString headText = jsonText(QJsonObject{{QStringLiteral("layout"), next.pieces.layout},
                                                {QStringLiteral("salt"), next.salt},
                                                {QStringLiteral("digest"), QString::fromLatin1(next.digest.toHex())}});
  const QString headContext = pieceContext(kHeadPiece);
  const QString sealedHead = co_await sealer.seal(scope, headContext, headText);
  std::vector<SealedPiece> sealedPieces;
  sealedPieces.reserve(size_t(writes.size()));
  for (auto piece = writes.constBegin(); piece != writes.constEnd(); ++piece) {
    const QString row = pieceRow(next.salt, piece.key());
    const QJsonObject value{{QStringLiteral("name"), piece.key()},
                            {QStringLiteral("value"), piece.value()},
                            {QStringLiteral("revision"), double(revision + 1)}};
    const QString text = jsonText(value);
    const QString context = pieceContext(row);
    const QString sealed = co_await sealer.seal(scope, context, text);
    sealedPieces.push_back({row, sealed});
  }
  std::vector<MessageRow> rows;
  for (auto chat = messagesByChat.cbegin(); chat != messagesByChat.cend(); ++chat) {
    for (const QJsonObject& message : chat.value()) rows.push_back(messageRow(chat.key(), message));
  }
  co_await prepareRows(connection->db, sealer, scope, rows);
  sqlite3* db = connection->db;
  inTransaction(db, "BEGIN IMMEDIATE", [&] {
    const StateHeads heads = stateHeads(db, scope);
    if (heads.highest != revision) throw ApiException(kStateChanged, 0);
    if (partial && (heads.mainPieces != revision || heads.identityPieces != revision)) {
      // A copy changed behind this connection's back: the caller reloads, and its next commit writes all.
      connection->committed.remove(scope);
      throw ApiException(kStateChanged, 0);
    }
    if (!partial) {
      // The state written whole before is moved into pieces here, in both files at once.
      for (const char* sql :
           {"DELETE FROM crypto_pieces WHERE scope=?",
            "DELETE FROM identity_store.device_pieces "
            "WHERE scope=?",
            "DELETE FROM crypto_state WHERE scope=?", "DELETE FROM identity_store.devices WHERE scope=?"}) {
        Statement(db, sql).bind(1, scope).run();
      }
    }
    for (const char* sql : {"INSERT OR REPLACE INTO crypto_pieces(scope,piece,revision,payload) VALUES(?,?,?,?)",
                            "INSERT OR REPLACE INTO identity_store.device_pieces(scope,piece,revision,payload) "
                            "VALUES(?,?,?,?)"}) {
      Statement insert(db, sql);
      insert.bind(1, scope).bind(2, kHeadPiece).bind(3, revision + 1).bind(4, sealedHead).run();
      insert.reset();
      for (const SealedPiece& piece : sealedPieces) {
        insert.bind(1, scope).bind(2, piece.row).bind(3, revision + 1).bind(4, piece.payload).run();
        insert.reset();
      }
    }
    for (const char* sql : {"DELETE FROM crypto_pieces WHERE scope=? AND piece=?",
                            "DELETE FROM identity_store.device_pieces WHERE scope=? AND piece=?"}) {
      Statement drop(db, sql);
      for (const QString& name : drops) {
        drop.bind(1, scope).bind(2, pieceRow(next.salt, name)).run();
        drop.reset();
      }
    }
    writeMessageRows(db, scope, rows, Clash::refuse);
  });
  connection->committed.insert(scope, std::move(next));
  co_return revision + 1;
}

QCoro::Task<QList<ChatStore::ArchiveChat>> ChatStore::exportArchive(QString scope) {
  const auto shared = _shared;
  const auto connection = co_await connectionOf(shared);
  QList<ArchiveChat> archive;
  QHash<QString, qsizetype> chatIndex;
  qint64 total = 0;
  for (qint64 after = 0;;) {
    std::vector<SealedMessage> page;
    {
      Statement rows(connection->db,
                     "SELECT rowid,chat,id,payload FROM messages WHERE scope=? AND rowid>? ORDER BY rowid LIMIT ?");
      rows.bind(1, scope).bind(2, after).bind(3, qint64(kArchivePage));
      while (rows.step()) {
        after = rows.integer(0);
        page.push_back({rows.text(1), rows.text(2), rows.text(3)});
      }
    }
    if (page.empty()) break;
    for (const SealedMessage& row : page) {
      const QString plain = co_await shared->sealer->unseal(scope, messageContext(row.chat, row.id), row.sealed);
      total += plain.toUtf8().size();
      if (total > kArchiveLimitBytes) throw ApiException(kArchiveTooLarge, 0);
      const QJsonObject message = jsonObject(plain);
      if (isUndecryptable(message)) continue;
      auto found = chatIndex.constFind(row.chat);
      if (found == chatIndex.constEnd()) {
        found = chatIndex.insert(row.chat, archive.size());
        archive.append(ArchiveChat{row.chat, {}});
      }
      archive[*found].messages.append(message);
    }
  }
  co_return archive;
}

QCoro::Task<void> ChatStore::close() {
  const auto opening = std::move(_shared->opening);
  _shared->opening.reset();
  if (!opening) co_return;
  OpeningAwaiter awaiter{opening};
  co_await awaiter;
  // Calls still under way keep their own reference; the file closes when the last of them is done.
  opening->connection.reset();
}

}  // namespace veko

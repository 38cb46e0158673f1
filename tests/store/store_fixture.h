#pragma once
// Shared pieces of the store tests: a temporary data folder, raw SQLite access to look at what really
// reached the file, and message builders.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <string>
#include <vector>

#include "app/core/store/chat_store.h"
#include "tests/support/failure_of.h"
#include "tests/support/memory_sealer.h"

namespace veko::test {

// Direct SQL on a file, bypassing the store, to build fixtures and inspect results.
class RawDb {
 public:
  explicit RawDb(const QString& path) {
    const QByteArray name = path.toUtf8();
    if (sqlite3_open(name.constData(), &_db) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(_db);
  }
  ~RawDb() { sqlite3_close(_db); }
  sqlite3* handle() const { return _db; }
  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(_db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (error ? error : "");
      sqlite3_free(error);
    }
  }
  // Runs a statement with text arguments and returns the first column of every row as text.
  std::vector<QString> column(const std::string& sql, const std::vector<QString>& args = {}) {
    std::vector<QString> out;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(_db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(_db);
      return out;
    }
    for (size_t i = 0; i < args.size(); ++i) {
      const QByteArray utf8 = args[i].toUtf8();
      sqlite3_bind_text(statement, int(i + 1), utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      out.push_back(QString::fromUtf8(text, sqlite3_column_bytes(statement, 0)));
    }
    sqlite3_finalize(statement);
    return out;
  }
  QString one(const std::string& sql, const std::vector<QString>& args = {}) {
    const auto rows = column(sql, args);
    return rows.empty() ? QString() : rows.front();
  }

 private:
  sqlite3* _db = nullptr;
};

inline QByteArray fileBytes(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

inline QJsonObject msg(const QString& id, double sequence, const QString& createdAt, const QString& body = QString()) {
  return QJsonObject{{QStringLiteral("id"), id},
                     {QStringLiteral("sequence"), sequence},
                     {QStringLiteral("createdAt"), createdAt},
                     {QStringLiteral("body"), body.isNull() ? QStringLiteral("text of ") + id : body}};
}

inline QStringList idsOf(const QList<QJsonObject>& messages) {
  QStringList ids;
  for (const QJsonObject& message : messages) ids << message.value(QStringLiteral("id")).toString();
  return ids;
}

struct StoreFixture : ::testing::Test {
  QTemporaryDir dir;
  std::shared_ptr<MemorySealer> sealer = std::make_shared<MemorySealer>();
  QString path() const { return dir.filePath(QString::fromLatin1(ChatStore::kFileName)); }
  std::unique_ptr<ChatStore> makeStore() { return std::make_unique<ChatStore>(path(), sealer); }
  const QString scope = ChatStore::scope(QStringLiteral("https://chat.example"), QStringLiteral("u-1"));
};

}  // namespace veko::test

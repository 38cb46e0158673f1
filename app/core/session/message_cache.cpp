#include "app/core/session/message_cache.h"

#include "app/core/base/json_id.h"
#include "app/core/base/shared_completion.h"
#include "app/core/session/message_order.h"

#include <QJsonValue>

namespace veko {

namespace {

bool readable(const QJsonObject& message) { return message.value(QLatin1String("decrypted")) != QJsonValue(false); }

bool decrypted(const QJsonObject& message) { return message.value(QLatin1String("decrypted")) == QJsonValue(true); }

// The test sortMessages makes before leaving a list untouched.
bool inOrder(const QList<QJsonObject>& messages) {
  for (qsizetype i = 1; i < messages.size(); ++i) {
    if (compareMessages(messages[i], messages[i - 1]) < 0) return false;
  }
  return true;
}

}  // namespace

QList<QJsonObject> MessageCache::value(const QString& chatId) const {
  const auto found = _chats.constFind(chatId);
  return found == _chats.cend() ? QList<QJsonObject>() : found->messages;
}

std::optional<QList<QJsonObject>> MessageCache::find(const QString& chatId) const {
  const auto found = _chats.constFind(chatId);
  if (found == _chats.cend()) return std::nullopt;
  return found->messages;
}

void MessageCache::insert(const QString& chatId, QList<QJsonObject> messages) {
  Chat& chat = _chats[chatId];
  chat.messages = std::move(messages);
  chat.at.clear();
  chat.indexed = false;
  chat.ordered = false;
}

void MessageCache::_index(Chat& chat) {
  chat.at.clear();
  chat.at.reserve(chat.messages.size());
  // Later duplicates win, as they did when every merge rebuilt this map.
  for (qsizetype i = 0; i < chat.messages.size(); ++i) chat.at.insert(idOf(chat.messages.at(i)), i);
  chat.ordered = inOrder(chat.messages);
  chat.indexed = true;
}

void MessageCache::_mergeWhole(Chat& chat, const QList<QJsonObject>& messages, bool replaceExisting) {
  QList<QJsonObject> merged = chat.messages;
  for (const QJsonObject& message : messages) {
    const QString id = idOf(message);
    const auto known = chat.at.constFind(id);
    if (known == chat.at.cend()) {
      chat.at.insert(id, merged.size());
      merged.append(message);
      continue;
    }
    if (!readable(message) && decrypted(merged.at(*known))) continue;
    if (!replaceExisting) continue;
    merged[*known] = message;
  }
  sortMessages(merged);
  chat.messages = std::move(merged);
  _index(chat);
}

void MessageCache::merge(const QString& chatId, const QList<QJsonObject>& messages, bool replaceExisting) {
  Chat& chat = _chats[chatId];
  if (!chat.indexed) _index(chat);
  if (!chat.ordered) {
    _mergeWhole(chat, messages, replaceExisting);
    return;
  }
  // The list is in order: a new message that sorts at the end is appended, a replacement that stays
  // between its neighbours is put in place. Anything else falls back to merging the whole list, which
  // gives the same list as before this shortcut existed.
  for (qsizetype m = 0; m < messages.size(); ++m) {
    const QJsonObject& message = messages[m];
    const QString id = idOf(message);
    const auto known = chat.at.constFind(id);
    // Read through at(): a non-const [] would copy a list a screen still shares before anything changed.
    QList<QJsonObject>& list = chat.messages;
    if (known == chat.at.cend()) {
      if (!list.isEmpty() && compareMessages(message, list.constLast()) < 0) {
        _mergeWhole(chat, messages.mid(m), replaceExisting);
        return;
      }
      chat.at.insert(id, list.size());
      list.append(message);
      continue;
    }
    const qsizetype i = *known;
    if (!readable(message) && decrypted(list.at(i))) continue;
    if (!replaceExisting) continue;
    const bool fits = (i == 0 || compareMessages(message, list.at(i - 1)) >= 0) &&
                      (i + 1 == list.size() || compareMessages(list.at(i + 1), message) >= 0);
    if (!fits) {
      _mergeWhole(chat, messages.mid(m), replaceExisting);
      return;
    }
    list[i] = message;
  }
}

QCoro::Task<QList<QJsonObject>> MessageCache::sharedSync(QString key,
                                                         std::function<QCoro::Task<QList<QJsonObject>>()> sync) {
  const std::shared_ptr<SyncRun> running = _syncing.value(key);
  if (running) {
    auto waiting = running->completion->wait();
    co_await waiting;
    QList<QJsonObject> shared = running->result;  // co_return moves from what it is given
    co_return shared;
  }
  auto run = std::make_shared<SyncRun>();
  run->completion = std::make_shared<SharedCompletion>();
  _syncing.insert(key, run);
  std::exception_ptr failure;
  try {
    auto syncing = sync();
    run->result = co_await syncing;
  } catch (...) {
    failure = std::current_exception();
  }
  if (_syncing.value(key) == run) _syncing.remove(key);
  run->completion->finish(failure);
  if (failure) std::rethrow_exception(failure);
  QList<QJsonObject> result = run->result;
  co_return result;
}

}  // namespace veko

/*
 * Stands in for the chat encryption client in page tests, with no cryptography behind it. Each
 * overridden method first appends its name, plus its argument if it has one, to calls, then throws
 * a preset exception or returns a canned answer. The backup actions also pause in between while
 * hold is set, so a test can look at the page in mid-action. Tests steer it through the public
 * fields.
 */
#pragma once
// A chat encryption client whose backup and safety-code answers the test sets, recording each call.
#include <QCoro/QCoroTimer>
#include <QStringList>
#include <exception>
#include <optional>

#include "app/core/backend/api.h"
#include "app/core/crypto/chat_crypto.h"

namespace veko::test {

class RecoveryCrypto final : public ChatCrypto {
 public:
  using ChatCrypto::ChatCrypto;
  static inline const QString kCode = QStringLiteral("Abc-_0123456789abcdefghijklmnopqrstuvwxyzAB");

  QJsonObject status{{"backup", QJsonValue::Null}, {"maxCiphertextBytes", 16777216}};
  // A null pointer means success. rekeyFailure affects rotateSession alone, while actionFailure
  // covers the backup actions and safetyCode.
  std::exception_ptr statusFailure, actionFailure, rekeyFailure;
  QString safety = QStringLiteral("0123 4567 89ab cdef 0123 4567 89ab cdef 0123 4567 89ab cdef 0123 4567 89ab cdef");
  QStringList calls;
  bool hold = false;  // actions wait while set, to look at the page meanwhile
  std::function<void()> onRekey;

  QCoro::Task<QJsonObject> backupStatus() override {
    calls << "status";
    if (statusFailure) std::rethrow_exception(statusFailure);
    QJsonObject copy = status;
    co_return copy;
  }
  QCoro::Task<QString> createRecoveryBackup() override {
    calls << "create";
    co_await waitWhileHeld();
    // Read after the wait, so a test can set or clear the failure while the action is still held.
    if (actionFailure) std::rethrow_exception(actionFailure);
    co_return kCode;
  }
  QCoro::Task<void> refreshBackup() override {
    calls << "backup";
    co_await waitWhileHeld();
    if (actionFailure) std::rethrow_exception(actionFailure);
  }
  QCoro::Task<QJsonObject> verifyRecoveryBackup(QString code) override {
    calls << "verify:" + code;
    co_await waitWhileHeld();
    check(code);
    co_return QJsonObject{{"chats", 2}, {"messages", 37}, {"attachmentKeys", 1}};
  }
  QCoro::Task<void> recover(QString code) override {
    calls << "recover:" + code;
    co_await waitWhileHeld();
    check(code);
  }
  QCoro::Task<QString> safetyCode(QString chatId) override {
    calls << "safety:" + chatId;
    if (actionFailure) std::rethrow_exception(actionFailure);
    QString copy = safety;
    co_return copy;
  }
  QCoro::Task<void> rotateSession(QString chatId) override {
    calls << "rotate:" + chatId;
    // Runs before the failure check, so the hook can change safety or set rekeyFailure for this
    // same call.
    if (onRekey) onRekey();
    if (rekeyFailure) std::rethrow_exception(rekeyFailure);
    co_return;
  }

 private:
  // Polls every 5 ms and yields to the event loop in between, so the test can clear hold
  // meanwhile.
  QCoro::Task<void> waitWhileHeld() {
    while (hold) co_await QCoro::sleepFor(std::chrono::milliseconds(5));
  }
  // A preset failure wins over a wrong code. The comparison is exact, so a code with a trailing
  // space is refused.
  void check(const QString& code) {
    if (actionFailure) std::rethrow_exception(actionFailure);
    if (code != kCode) throw ApiException(QStringLiteral("请输入完整的聊天恢复凭据"), 0);
  }
};

}  // namespace veko::test

/*
 * Answers the root's questions from plain public fields and logs its commands as strings in one
 * ordered list, so a test can check both what was asked and in which order. Assigning a field
 * emits nothing: a test sets the fields first, then calls the matching notify method so that
 * listeners read the new state. Preferences are kept in an ini file inside a temporary directory
 * owned by the session.
 */
#pragma once
// A root session the tests drive by hand; it records what the root asks of it.
#include <QHash>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>

#include "app/ui/root_session.h"

namespace veko::test {

class FakeRootSession : public RootSession {
 public:
  FakeRootSession()
      : _settings(_dir.filePath(QStringLiteral("prefs.ini")), QSettings::IniFormat), _appearance(&_settings) {}

  bool loading() const override { return isLoading; }
  QString startupFailure() const override { return failure; }
  QString serverUrl() const override { return server; }
  QString userId() const override { return user; }
  bool accountRestricted() const override { return restricted; }
  bool desktopLocked() const override { return locked; }
  QString openChatId() const override { return openChat; }
  // An unknown id gives nullopt, while a chat stored as an empty object is still found.
  std::optional<QJsonObject> chatById(const QString& id) const override {
    if (!chats.contains(id)) return std::nullopt;
    return chats.value(id);
  }
  AppearancePreferences* appearance() const override { return const_cast<AppearancePreferences*>(&_appearance); }
  // Counted in `restores`, not logged in `calls`. Loading lasts until the test clears `isLoading`
  // and notifies.
  void restore() override {
    ++restores;
    isLoading = true;
    failure.clear();
    emit changed();
  }
  // The flag is logged as a digit: true gives "appActive:1".
  void setAppActive(bool active) override { calls << QStringLiteral("appActive:%1").arg(active); }
  void setForeground(bool on) override { calls << QStringLiteral("session:%1").arg(on); }
  void setCallsForeground(bool on) override { calls << QStringLiteral("calls:%1").arg(on); }
  void loadScreenPrivacy() override { calls << QStringLiteral("privacy:load"); }
  void reapplyScreenPrivacy() override { calls << QStringLiteral("privacy:reapply"); }
  QString pendingChatId() const override { return pending; }
  // Emptied before the signal, so a slot that reads the id back sees none.
  void clearPendingChat() override {
    pending.clear();
    emit pendingChatChanged();
  }

  void notify() { emit changed(); }
  void notifyPending() { emit pendingChatChanged(); }
  AppearancePreferences& prefs() { return _appearance; }

  bool isLoading = true;
  QString failure;
  QString server = QStringLiteral("https://veko.example");
  QString user;
  bool restricted = false;
  bool locked = false;
  QString openChat;
  QHash<QString, QJsonObject> chats;
  QString pending;
  int restores = 0;
  QStringList calls;

 private:
  // Declaration order matters: the settings need the directory's path and the preferences point at
  // the settings; destruction runs in reverse.
  QTemporaryDir _dir;
  QSettings _settings;
  AppearancePreferences _appearance;
};

}  // namespace veko::test

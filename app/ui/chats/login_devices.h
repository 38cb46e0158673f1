#pragma once
// The account's login sessions (sign one out; from a phone, lock the computer) and the screen this
// computer shows while another device of the account has locked it.
//
//   Navigator::of(this)->push(new LoginDevicesScreen(session, {.openEncryptionDevices = ...}));
//   screens.desktopLock = [=](RootSession*) { return new DesktopLockScreen(session); };
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QWidget>
#include <functional>
#include <memory>

#include "app/ui/kit/keyed_column.h"
#include "app/ui/list_records.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace veko {

class Session;
namespace ui {
class LazyList;
class StripColumn;
}  // namespace ui

// "yyyy-MM-dd HH:mm:ss" in local time; "未知" (translated) when missing or unparsable.
QString loginLastSeenText(const QJsonValue& value, const QObject* context = nullptr);

class LoginDevicesScreen : public QWidget {
  Q_OBJECT
 public:
  struct Links {
    std::function<void()> openEncryptionDevices;
    std::function<void()> openChatRecovery;
  };
  LoginDevicesScreen(Session* session, Links links = {}, QWidget* parent = nullptr);
  ~LoginDevicesScreen() override;

  bool busy() const { return _busy; }
  // Asks first; then DELETE /auth/sessions/<id> and a fresh list.
  QCoro::Task<void> revoke(QJsonObject row);
  // POST /auth/sessions/<id>/lock with {}, a fresh list, then a toast.
  QCoro::Task<void> lock(QJsonObject row);
  QCoro::Task<void> refresh();
  // The page's rows: made as they scroll into view, however many logins the server lists.
  ui::LazyList* list() const { return _list; }

 protected:
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void rebuild();
  QWidget* pageRow(const QString& key);
  QWidget* sessionRow(const QJsonObject& row, const QJsonObject& current);
  QWidget* linkRow(const QString& key, const QString& title, const QString& subtitle, std::function<void()> open);

  Session* _session;
  Links _links;
  QList<QJsonObject> _shown;
  QJsonObject _current;
  bool _busy = false;
  std::unique_ptr<ui::StripColumn> _bar;
  ui::LazyList* _list;
  ListRecords<QJsonObject> _rowRecords;
  ui::HeldFocus _held{this};
};

class DesktopLockScreen : public QWidget {
  Q_OBJECT
 public:
  explicit DesktopLockScreen(Session* session, QWidget* parent = nullptr);

  QLineEdit* passwordField() const { return _password; }
  QPushButton* unlockButton() const { return _unlock; }
  const QString& error() const { return _error; }
  bool busy() const { return _busy; }

  // Signs in again first when the session has expired, then asks the server to unlock this computer.
  QCoro::Task<void> unlock();

 protected:
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void restyle();
  void setBusy(bool busy);
  // The account the typed password is for: another one empties the field and the error.
  QString accountKey() const;

  Session* _session;
  QString _account;
  QLabel* _icon;
  QLabel* _title;
  QLabel* _fieldLabel;
  QLineEdit* _password;
  QLabel* _errorLabel;
  QPushButton* _unlock;
  QString _error;
  bool _busy = false;
};

}  // namespace veko

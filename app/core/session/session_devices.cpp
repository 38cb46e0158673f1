// Session: this computer's login device, the account's login sessions, the desktop lock that another
// device of the account can set, and the signed-in user's profile.

#include "app/core/session/session.h"

#include "app/core/base/shared_completion.h"
#include "app/core/base/spawn.h"
#include "app/core/calls/calls.h"
#include "app/core/services/push_service.h"
#include "app/core/session/presence.h"
#include "app/core/store/chat_store.h"
#include "app/platform/clock.h"
#include "app/platform/preferences.h"
#include "app/platform/secure_storage.h"

#include <QJsonArray>
#include <QLoggingCategory>
#include <QRandomGenerator>

Q_DECLARE_LOGGING_CATEGORY(lcSession)

namespace veko {

namespace {

qint64 presenceRevisionOf(const QJsonObject& profile) {
  return static_cast<qint64>(profile.value(QLatin1String("presenceRevision")).toDouble(0));
}

}  // namespace

QCoro::Task<void> Session::_setDesktopLock(bool locked) {
  auto keep = weak_from_this().lock();
  const auto scope = chatScope();
  if (!scope || locked == _desktopLocked) co_return;
  _desktopLocked = locked;
  if (locked) {
    ++_locksComeDown;
    // Nothing of the account stays open at the computer: a call is ended as at sign-out, the other
    // side told, which closes its microphone, camera and sound; what the desktop still lists of the
    // account's notices is withdrawn; and presence reports the computer away (below). A call that
    // only rings here holds nothing, and ending it would refuse it for the owner, who may be answering
    // on another device: it rings on unanswered, as one that comes under the lock does.
    const std::optional<QJsonObject>& call = _calls->call();
    const bool onlyRingingHere = call && _calls->incoming() && !_calls->terminal() && !_calls->acting() &&
                                 !_calls->media() &&
                                 call->value(QLatin1String("status")) == QJsonValue(QStringLiteral("ringing"));
    if (!onlyRingingHere) spawn(_calls->reset(true), this, lcSession());
    spawn(push().withdrawShown(), this, lcSession());
  } else {
    // Before presence is bound again: a presence setting changed elsewhere meanwhile is read first.
    _catchUpAfterLock();
  }
  if (!_expired) _bindPresence();  // an expired session reports nothing at all
  _notify();
  try {
    _prefs().setBool(kDesktopLockKeyPrefix + *scope, locked);
  } catch (const std::exception& e) {
    qCWarning(lcSession) << "cannot store the desktop lock:" << e.what();
  }
  auto sealing = _sealDesktopLock(*scope, locked);
  // The cached account carries the state too: it is what an offline start shows.
  auto caching = _saveChatSnapshot();
  co_await sealing;
  co_await caching;
}

QCoro::Task<void> Session::_sealDesktopLock(QString scope, bool locked) {
  auto keep = weak_from_this().lock();
  std::shared_ptr<ChatStore> store = _store;
  // Sealing waits on the keyring, and a process ended meanwhile would leave the sealed copy saying
  // unlocked. Removing that copy needs no key and lands at once; a copy missing beside a cached account
  // of the sealed form counts as locked.
  std::optional<QCoro::Task<void>> removing;
  if (locked) removing.emplace(_cacheSafely(store->removeSnapshot(scope, kDesktopLockKind)));
  auto write = [store, scope, locked]() -> QCoro::Task<void> {
    try {
      auto saving = store->saveSnapshot(scope, kDesktopLockKind, QJsonObject{{QStringLiteral("locked"), locked}});
      co_await saving;
    } catch (const std::exception& e) {
      // A lock removed the unlocked copy first, so the next start is locked all the same; a sealed lock
      // that could not be lifted here is lifted by the server's session list again.
      qCWarning(lcSession) << "cannot seal the desktop lock:" << e.what();
    }
  };
  auto writing = _lockSeals.run(std::move(write));
  if (removing) co_await *removing;
  co_await writing;
}

QCoro::Task<bool> Session::_storedDesktopLock(QString scope) {
  auto keep = weak_from_this().lock();
  std::optional<QJsonObject> account;
  try {
    auto reading = _store->snapshot(scope, kAccountKind);
    account = co_await reading;
  } catch (const std::exception& e) {
    // Damaged, or another account's row put in its place: it cannot tell the lock state, so it locks.
    qCWarning(lcSession) << "cannot open the cached account; staying locked:" << e.what();
    co_return true;
  }
  auto deciding = _storedDesktopLock(scope, std::move(account));
  co_return co_await deciding;
}

QCoro::Task<bool> Session::_storedDesktopLock(QString scope, std::optional<QJsonObject> account) {
  auto keep = weak_from_this().lock();
  const QString key = kDesktopLockKeyPrefix + scope;
  // The preference line is plain text anyone at the account may edit: it can add a lock, never lift
  // one. A value other than plain true or false counts as locked.
  bool flagLocked = false;
  try {
    const std::optional<bool> flag = _prefs().boolean(key);
    flagLocked = flag ? *flag : _prefs().contains(key);
  } catch (const std::exception& e) {
    qCWarning(lcSession) << "cannot read the desktop lock preference:" << e.what();
    flagLocked = true;
  }
  std::optional<QJsonObject> sealed;
  try {
    auto reading = _store->snapshot(scope, kDesktopLockKind);
    sealed = co_await reading;
  } catch (const std::exception& e) {
    qCWarning(lcSession) << "cannot open the sealed desktop lock; staying locked:" << e.what();
    co_return true;
  }
  const QJsonValue cached = account ? account->value(kAccountLockField) : QJsonValue(QJsonValue::Undefined);
  if (!sealed) {
    // The cached account was written beside a sealed copy, so this one was removed, or a lock ended
    // the process before its seal landed.
    if (!cached.isUndefined()) co_return true;
    // Stored before the sealed copy existed: the preference decides once and is sealed from now on,
    // in the cached account as well, so that removing the new copy cannot bring the old rule back.
    auto sealing = _sealDesktopLock(scope, flagLocked);
    co_await sealing;
    if (account) {
      account->insert(kAccountLockField, flagLocked);
      auto caching = _cacheSafely(_store->saveSnapshot(scope, kAccountKind, *account));
      co_await caching;
    }
    co_return flagLocked;
  }
  const QJsonValue locked = sealed->value(QLatin1String("locked"));
  if (!locked.isBool()) co_return true;
  // An older copy of either row put back still meets the other one saying locked.
  co_return locked.toBool() || (!cached.isUndefined() && cached != QJsonValue(false)) || flagLocked;
}

QCoro::Task<void> Session::unlockDesktop(QString password) {
  auto keep = weak_from_this().lock();
  const std::shared_ptr<Backend> from = _backend;
  const QJsonObject body{{utf8Text("password"), password}};
  auto request = api(utf8Text("/auth/session-unlock"), utf8Text("POST"), body);
  co_await request;
  // The flag clears only when the server lists this computer's session unlocked.
  if (_backend == from) {
    auto listingDevices = refreshLoginDevices();
    co_await listingDevices;
  }
}

QCoro::Task<QJsonObject> Session::_loadDeviceInfo() {
  auto keep = weak_from_this().lock();
  if (!_secureStore) throw SecureStorageError("secure store: none configured");
  auto readingStore = _secureStore->read(kLoginDeviceIdKey);
  const std::optional<QString> secured = co_await readingStore;
  const std::optional<QString> mirrored = _prefs().string(kLoginDeviceIdKey);
  QString id;
  if (secured) {
    id = *secured;
  } else if (mirrored) {
    id = *mirrored;
  } else {
    QByteArray bytes(12, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), 3);
    id = QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
  }
  if (!secured) {
    auto writingStore = _secureStore->write(kLoginDeviceIdKey, id);
    co_await writingStore;
  }
  if (mirrored != id) _prefs().setString(kLoginDeviceIdKey, id);
  const QJsonObject device{{utf8Text("clientId"), id},
                           {utf8Text("platform"), utf8Text("windows")},
                           {utf8Text("deviceSlot"), utf8Text("computer")}};
  co_return device;
}

QCoro::Task<QJsonObject> Session::_deviceInfo() {
  auto keep = weak_from_this().lock();
  // Copies: QCoro moves from an lvalue handed to co_return.
  if (_deviceInfoValue) co_return QJsonObject(*_deviceInfoValue);
  if (auto running = _deviceInfoLoad) {
    auto waiting = running->wait();
    co_await waiting;
    co_return QJsonObject(*_deviceInfoValue);
  }
  auto mine = std::make_shared<SharedCompletion>();
  _deviceInfoLoad = mine;
  std::exception_ptr failure;
  try {
    auto loadingDevice = _loadDeviceInfo();
    _deviceInfoValue = co_await loadingDevice;
  } catch (...) {
    failure = std::current_exception();
  }
  // A failed load is forgotten, so the next call reads the stores again.
  if (_deviceInfoLoad == mine) _deviceInfoLoad.reset();
  mine->finish(failure);
  if (failure) std::rethrow_exception(failure);
  co_return QJsonObject(*_deviceInfoValue);
}

QCoro::Task<void> Session::_bindLoginDevice() {
  auto keep = weak_from_this().lock();
  const std::shared_ptr<Backend> from = _backend;
  if (_demo || _expired || !std::dynamic_pointer_cast<RemoteBackend>(from) || from == _loginDeviceBackend) co_return;
  // Marked before the first await, so that the poll cannot register the same backend twice.
  _loginDeviceBackend = from;
  try {
    auto describing = _deviceInfo();
    const QJsonObject device = co_await describing;
    if (_disposed || _backend != from) co_return;
    auto request = api(utf8Text("/auth/session-device"), utf8Text("POST"), device);
    co_await request;
    if (_disposed || _backend != from) co_return;
    auto listingDevices = refreshLoginDevices();
    co_await listingDevices;
  } catch (const std::exception& e) {
    qCDebug(lcSession) << "login device registration failed:" << e.what();
    if (!_disposed && _backend == from) _loginDeviceBackend.reset();
  }
}

QCoro::Task<void> Session::refreshLoginDevices() {
  auto keep = weak_from_this().lock();
  const std::shared_ptr<Backend> from = _backend;
  const auto id = userId();
  if (_demo || !from || !id || _expired) co_return;
  const int revision = ++_loginDevicesRevision;
  try {
    auto request = _ownRead(utf8Text("/auth/sessions"));
    const QJsonObject reply = co_await request;
    // A reply never overwrites a newer one; it does not wait on one that may never come, either (a newer
    // refresh that fails would otherwise leave the lock's state unread).
    if (_disposed || _backend != from || userId() != id || revision < _loginDevicesApplied) co_return;
    _loginDevicesApplied = revision;
    _loginSessions = rows(reply.value(QLatin1String("sessions")));
    for (const QJsonObject& entry : _loginSessions) {
      if (entry.value(QLatin1String("current")) != QJsonValue(true)) continue;
      if (entry.contains(QLatin1String("locked"))) {
        auto locking = _setDesktopLock(entry.value(QLatin1String("locked")) == QJsonValue(true));
        co_await locking;
      }
      break;
    }
    _notify();
  } catch (const std::exception& e) {
    qCDebug(lcSession) << "login sessions not refreshed:" << e.what();
  }
}

bool Session::windowsLoggedIn() const {
  return std::any_of(_loginSessions.begin(), _loginSessions.end(), [](const QJsonObject& entry) {
    return entry.value(QLatin1String("platform")) == QJsonValue(QStringLiteral("windows")) &&
           entry.value(QLatin1String("current")) != QJsonValue(true);
  });
}

QJsonObject Session::_profileOf(const QJsonObject& reply, const std::optional<QString>& expectedId) {
  const QJsonValue value = reply.value(QLatin1String("user"));
  const QJsonValue id = value.toObject().value(QLatin1String("id"));
  const bool matches = expectedId ? id == QJsonValue(*expectedId) : id.isString() && !id.toString().isEmpty();
  if (!value.isObject() || !matches) throw ApiException(utf8Text("账号信息不一致"), 0);
  return value.toObject();
}

void Session::_acceptProfile(QJsonObject profile) {
  const std::optional<QJsonObject> previous = _user;
  QJsonObject accepted = profile;
  if (previous && previous->value(QLatin1String("id")) == profile.value(QLatin1String("id")) &&
      presenceRevisionOf(profile) < presenceRevisionOf(*previous)) {
    // A newer local presence choice survives an older server reply.
    accepted.insert(QStringLiteral("presenceVisible"), previous->value(QLatin1String("presenceVisible")));
    accepted.insert(QStringLiteral("presenceRevision"), previous->value(QLatin1String("presenceRevision")));
  }
  const QJsonValue before =
      previous ? previous->value(QLatin1String("presenceVisible")) : QJsonValue(QJsonValue::Undefined);
  _user = accepted;
  if (before != accepted.value(QLatin1String("presenceVisible"))) _bindPresence();
  if (!presenceEnabled()) presence().clear();
}

QCoro::Task<void> Session::refreshAccountProfile() {
  auto keep = weak_from_this().lock();
  const std::shared_ptr<Backend> from = _backend;
  const auto id = userId();
  // Behind the desktop lock the profile waits: the unlock reads it again before anything else.
  if (!from || !id || _heldBehindLock()) co_return;
  auto request = _ownRead(utf8Text("/me"));
  const QJsonObject reply = co_await request;
  // Answered once the lock came down: left for the unlock, which reads it again.
  if (_backend != from || userId() != id || _heldBehindLock()) co_return;
  _acceptProfile(_profileOf(reply, id));
  _notify();
}

QCoro::Task<void> Session::refreshProfile() {
  auto keep = weak_from_this().lock();
  const std::shared_ptr<Backend> from = _backend;
  const auto id = userId();
  if (!from || !id || _heldBehindLock()) co_return;
  const int revision = _profileRevision;
  // Straight to the backend: a refusal here neither expires the session nor locks the desktop.
  auto request = from->call(utf8Text("/me"));
  const QJsonObject reply = co_await request;
  if (_disposed || _backend != from || userId() != id || _profileRevision != revision || _heldBehindLock()) co_return;
  _acceptProfile(_profileOf(reply, id));
  _notify();
  auto refreshing = refresh();
  co_await refreshing;
}

QCoro::Task<void> Session::updateProfile(QJsonObject fields) {
  auto keep = weak_from_this().lock();
  const std::shared_ptr<Backend> from = _backend;
  const auto id = userId();
  if (!from || !id) co_return;
  ++_profileRevision;
  auto request = from->call(utf8Text("/me"), utf8Text("PATCH"), fields);
  const QJsonObject reply = co_await request;
  if (_disposed || _backend != from || userId() != id) co_return;
  ++_profileRevision;
  _acceptProfile(_profileOf(reply, id));
  _notify();
  auto refreshing = refresh();
  co_await refreshing;
}

QCoro::Task<void> Session::updateAccountNumber(QString accountNumber) {
  auto keep = weak_from_this().lock();
  const std::shared_ptr<Backend> from = _backend;
  const auto id = userId();
  const QJsonObject body{{utf8Text("accountNumber"), accountNumber}};
  auto request = api(utf8Text("/me"), utf8Text("PATCH"), body);
  const QJsonObject reply = co_await request;
  if (_backend != from || userId() != id) throw ApiException(utf8Text("账号已切换"), 0);
  _acceptProfile(_profileOf(reply, id));
  _notify();
}

std::optional<QJsonObject> Session::accountRestriction() const {
  if (!_user) return std::nullopt;
  const QJsonValue moderation = _user->value(QLatin1String("moderation"));
  if (!moderation.isObject()) return std::nullopt;
  const QDateTime now = _clock->now();
  for (const QJsonValue& value : moderation.toObject().value(QLatin1String("penalties")).toArray()) {
    if (!value.isObject()) continue;
    const QJsonObject penalty = value.toObject();
    if (penalty.value(QLatin1String("kind")) != QJsonValue(QStringLiteral("account"))) continue;
    const QDateTime until =
        QDateTime::fromString(penalty.value(QLatin1String("expiresAt")).toString(), Qt::ISODateWithMs);
    if (!until.isValid()) continue;
    if (until > now) return penalty;
  }
  return std::nullopt;
}

}  // namespace veko

/*
 * Mirrors the host's capture protection by sending "get", "set" and "apply" over one channel and
 * copying each checked reply into the fields that changed() announces. load(), setEnabled(),
 * reapply() and _resync() each take a new generation before the call, and _current() decides
 * afterwards whether the reply may still be used. While a change runs, load() and reapply() return
 * at once. A coroutine can resume after the controller is deleted, so a QPointer is tested before
 * members are touched.
 */
#include "app/core/services/screen_privacy.h"

#include <QPointer>
#include <QVariantMap>

#include "app/core/base/platform_channel.h"
#include "app/core/base/spawn.h"
#include "app/platform/method_channel.h"

namespace veko {

namespace {

using platform::MissingHandlerError;
using platform::PlatformError;

QString messageOr(const PlatformError& error, const QString& fallback) {
  return error.message().isEmpty() ? fallback : error.message();
}

}  // namespace

// After the await this uses only locals and static constants, so it can finish even when the
// controller is already gone; the callers do the check.
QCoro::Task<ScreenPrivacy::Status> ScreenPrivacy::_status(QString method, std::optional<bool> enabled) {
  QVariant argument;
  if (enabled) argument = QVariantMap{{QStringLiteral("enabled"), *enabled}};
  auto calling = VekoPlatformChannel(kChannel).invokeMethod(method, argument);
  const QVariant reply = co_await calling;
  const QVariantMap map = reply.toMap();
  const QVariant on = map.value(QStringLiteral("enabled"));
  const QVariant applied = map.value(QStringLiteral("applied"));
  // A reply counts only if it is a map with real booleans: "enabled" sent as 1 or "true" is
  // refused. The error thrown is a PlatformError, so callers handle it like a failure from the
  // host. "temporary" may be missing and then reads as false.
  if (reply.typeId() != QMetaType::QVariantMap || on.typeId() != QMetaType::Bool ||
      applied.typeId() != QMetaType::Bool) {
    throw PlatformError(QStringLiteral("invalid_status"), kInvalidStatusText);
  }
  const QVariant temporary = map.value(QStringLiteral("temporary"));
  co_return Status{on.toBool(), applied.toBool(), temporary.typeId() == QMetaType::Bool && temporary.toBool()};
}

void ScreenPrivacy::_take(const Status& status) {
  _enabled = status.enabled;
  _applied = status.applied;
  _temporary = status.temporary;
}

void ScreenPrivacy::_notify() {
  if (!_disposed) emit changed();
}

QCoro::Task<void> ScreenPrivacy::load() {
  // Raising the generation during a change would make the reply to setEnabled() stale, and its
  // result would be dropped.
  if (_disposed || _changing) co_return;
  const int generation = ++_generation;
  QPointer<ScreenPrivacy> self(this);
  std::exception_ptr other;
  try {
    auto reading = _status(QStringLiteral("get"));
    const Status status = co_await reading;
    if (!self) co_return;
    if (_current(generation)) {
      _take(status);
      _supported = true;
      _error.reset();
      _errorCode.reset();
    }
  } catch (const MissingHandlerError&) {
    if (!self) co_return;
    if (_current(generation)) {
      _supported = false;
      _error = kUnsupportedText;
      _errorCode.reset();
    }
  } catch (const PlatformError& e) {
    if (!self) co_return;
    if (_current(generation)) {
      _supported = false;
      _error = messageOr(e, kLoadFailedText);
      _errorCode = e.code();
    }
  } catch (...) {
    other = std::current_exception();
  }
  if (!self) co_return;
  // Other failures are held until loaded is set and announced, then passed on to the caller.
  if (other) {
    _loaded = true;
    _notify();
    std::rethrow_exception(other);
  }
  if (_current(generation)) {
    _loaded = true;
    _notify();
  }
}

QCoro::Task<void> ScreenPrivacy::setEnabled(bool on) {
  if (_disposed) co_return;
  if (_changing) throw ScreenPrivacyError(kBusyText);
  const int generation = ++_generation;
  _changing = true;
  _error.reset();
  _errorCode.reset();
  _notify();
  QPointer<ScreenPrivacy> self(this);
  try {
    auto setting = _status(QStringLiteral("set"), on);
    const Status status = co_await setting;
    if (!self) co_return;
    // Reached after dispose() or when a _resync() took a newer generation. The flag must still be
    // cleared, or each later setEnabled() would be refused as busy.
    if (!_current(generation)) {
      _changing = false;
      _notify();
      co_return;
    }
    // Switching off may leave a temporary protection in force: enabled=false, applied=true,
    // temporary=true is accepted, while the same reply with temporary=false throws kNotOffText.
    const bool expectedApplied = on ? true : status.temporary;
    if (status.enabled != on || status.applied != expectedApplied) {
      throw ScreenPrivacyError(on ? kNotOnText : kNotOffText);
    }
    _take(status);
    _supported = true;
    _changing = false;
    _notify();
    co_return;
  } catch (const MissingHandlerError&) {
    if (!self) co_return;
    _supported = false;
    _error = kUnsupportedText;
    _errorCode.reset();
    _changing = false;
    _notify();
    // The host's state is uncertain after a failed change, so it is read again while the caller
    // gets the error.
    spawn(_resync());
    throw;
  } catch (const PlatformError& e) {
    if (!self) co_return;
    _error = messageOr(e, kSaveFailedText);
    _errorCode = e.code();
    _changing = false;
    _notify();
    spawn(_resync());
    throw;
  } catch (const ScreenPrivacyError& e) {
    if (!self) co_return;
    _error = e.message();
    _errorCode.reset();
    _changing = false;
    _notify();
    spawn(_resync());
    throw;
  } catch (...) {
    if (!self) co_return;
    _changing = false;
    _notify();
    throw;
  }
}

// Updates the three status fields but leaves the error text, so the reason of the failed change
// stays visible. Its own failures are dropped, since the caller has already been given the first
// one.
QCoro::Task<void> ScreenPrivacy::_resync() {
  if (_disposed) co_return;
  const int generation = ++_generation;
  QPointer<ScreenPrivacy> self(this);
  try {
    auto reading = _status(QStringLiteral("get"));
    const Status status = co_await reading;
    if (!self || !_current(generation)) co_return;
    _take(status);
    _notify();
  } catch (...) {
  }
}

QCoro::Task<void> ScreenPrivacy::reapply() {
  if (_disposed || !_loaded || _changing) co_return;
  const int generation = ++_generation;
  QPointer<ScreenPrivacy> self(this);
  try {
    auto applying = _status(QStringLiteral("apply"));
    const Status status = co_await applying;
    if (!self || !_current(generation)) co_return;
    _take(status);
    _supported = true;
    // The error goes only when the reply is consistent: enabled needs applied, disabled needs
    // applied to equal temporary.
    if (status.applied == (status.enabled ? true : status.temporary)) {
      _error.reset();
      _errorCode.reset();
    }
    _notify();
  } catch (const MissingHandlerError&) {
    if (!self || !_current(generation)) co_return;
    _supported = false;
    _error = kUnsupportedText;
    _errorCode.reset();
    _notify();
  } catch (const PlatformError& e) {
    if (!self || !_current(generation)) co_return;
    _supported = false;
    _error = messageOr(e, kReapplyFailedText);
    _errorCode = e.code();
    _notify();
  }
}

// From here _current() is false for every generation, so pending replies change no status and
// _notify() is silent.
void ScreenPrivacy::dispose() { _disposed = true; }

}  // namespace veko

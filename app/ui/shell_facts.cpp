#include "app/ui/shell_facts.h"

namespace veko {

void ImageRead::finish(const QByteArray& bytes) {
  _bytes = bytes;
  _state = bytes.isEmpty() ? State::failed : State::loaded;
  emit changed();
}

void ImageRead::fail() {
  _state = State::failed;
  _bytes.clear();
  emit changed();
}

void ShellFacts::setUser(const QVariantMap& user) {
  if (user == _user) return;
  _user = user;
  emit changed();
}

void ShellFacts::setDemo(bool demo) {
  if (demo == _demo) return;
  _demo = demo;
  emit changed();
}

void ShellFacts::setExpired(bool expired) {
  if (expired == _expired) return;
  _expired = expired;
  emit changed();
}

void ShellFacts::setWindowsLoggedIn(bool loggedIn) {
  if (loggedIn == _windowsLoggedIn) return;
  _windowsLoggedIn = loggedIn;
  emit changed();
}

void ShellFacts::setStatusNotice(const QString& notice) {
  if (notice == _statusNotice) return;
  _statusNotice = notice;
  emit changed();
}

void ShellFacts::setCounts(const Counts& counts) {
  if (counts.following == _counts.following && counts.followers == _counts.followers &&
      counts.friends == _counts.friends && counts.chats == _counts.chats) {
    return;
  }
  _counts = counts;
  emit changed();
}

void ShellFacts::setTextScale(double scale) {
  if (scale == _textScale) return;
  _textScale = scale;
  emit changed();
}

void ShellFacts::setServerUrl(const QString& url) {
  if (url == _serverUrl) return;
  _serverUrl = url;
  emit changed();
}

void ShellFacts::setPresenceEnabled(bool enabled) {
  if (enabled == _presenceEnabled) return;
  _presenceEnabled = enabled;
  emit changed();
}

void ShellFacts::setPresence(const QString& userId, bool online) {
  const auto known = _presence.constFind(userId);
  if (known != _presence.constEnd() && *known == online) return;
  _presence.insert(userId, online);
  emit changed();
}

void ShellFacts::setBackendIdentity(const QString& identity) {
  if (identity == _backend) return;
  _backend = identity;
  // Reads belong to one backend; a new backend reads again.
  _reads.clear();
  emit changed();
}

ImageRead* ShellFacts::image(const QString& imageId, const QString& chatId) {
  if (_backend.isEmpty() || imageId.isEmpty()) return nullptr;
  const QString key = chatId.isEmpty() ? imageId : chatId + QLatin1Char('\n') + imageId;
  if (ImageRead* known = _reads.value(key)) return known;
  auto* read = new ImageRead(this);
  read->setChatId(chatId);
  _reads.insert(key, read);
  if (_reader) _reader(imageId, read);
  return read;
}

}  // namespace veko

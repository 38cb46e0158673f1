#include "app/ui/shell_facts.h"

#include <QMetaMethod>
#include <algorithm>

namespace veko {

void ImageRead::finish(const QByteArray& bytes) {
  _bytes = bytes;
  _state = bytes.isEmpty() ? State::failed : State::loaded;
  emit changed();
  if (auto* facts = qobject_cast<ShellFacts*>(parent())) facts->trimImages();
}

bool ImageRead::watched() const { return isSignalConnected(QMetaMethod::fromSignal(&ImageRead::changed)); }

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
  for (const QPointer<ImageRead>& read : std::as_const(_reads)) {
    if (read) _retired.append(read);
  }
  _reads.clear();
  _asked.clear();
  trimImages();
  emit changed();
}

ImageRead* ShellFacts::image(const QString& imageId, const QString& chatId) {
  if (_backend.isEmpty() || imageId.isEmpty()) return nullptr;
  const QString key = chatId.isEmpty() ? imageId : chatId + QLatin1Char('\n') + imageId;
  _asked.insert(key, ++_askCount);
  if (ImageRead* known = _reads.value(key)) return known;
  auto* read = new ImageRead(this);
  read->setChatId(chatId);
  _reads.insert(key, read);
  trimImages();
  if (_reader) _reader(imageId, read);
  return read;
}

void ShellFacts::setImageBudget(qint64 bytes) {
  _imageBudget = bytes;
  trimImages();
}

qint64 ShellFacts::imageBytes() const {
  qint64 total = 0;
  for (const QPointer<ImageRead>& read : _reads) {
    if (read) total += read->bytes().size();
  }
  return total;
}

void ShellFacts::trimImages() {
  // A read is let go with deleteLater: the one finishing now may be the caller.
  _retired.removeIf([](const QPointer<ImageRead>& read) {
    if (read && read->watched()) return false;
    if (read) read->deleteLater();
    return true;
  });
  qint64 total = imageBytes();
  if (total <= _imageBudget) return;
  QList<std::pair<quint64, QString>> idle;
  for (auto it = _reads.cbegin(); it != _reads.cend(); ++it) {
    const ImageRead* read = it.value();
    if (read && read->state() == ImageRead::State::loaded && !read->watched())
      idle.append({_asked.value(it.key()), it.key()});
  }
  std::sort(idle.begin(), idle.end());
  for (const auto& [asked, key] : idle) {
    if (total <= _imageBudget) break;
    ImageRead* read = _reads.take(key);
    _asked.remove(key);
    total -= read->bytes().size();
    read->deleteLater();
  }
}

}  // namespace veko

#include "agent-runtime/executor/output_archive.h"

#include "app/platform/common/private_files.h"

#include <QCoro/QCoroSignal>
#include <QFile>

namespace veko::executor {

OutputArchive::OutputArchive(QString root, QString scope) : _root(std::move(root)), _scope(std::move(scope)) {}

QString OutputArchive::_path(const QString& channel) const {
  return _root + QLatin1Char('/') + channel + QStringLiteral(".archive");
}

void OutputArchive::append(const QString& channel, const QString& text) {
  const int slot = _slot(channel);
  if (_chars[slot] + text.size() > kChannelLimit) {
    _complete = false;
    return;
  }
  _chars[slot] += text.size();
  _queue.append({channel, text});
  if (!_draining) _drain();
}

QCoro::Task<void> OutputArchive::_drain() {
  _draining = true;
  while (!_queue.isEmpty()) {
    const auto [channel, text] = _queue.takeFirst();
    const int slot = _slot(channel);
    const QByteArray entropy =
        veko::platform::UserDataProtector::entropy(_scope, channel + QLatin1Char(':') + QString::number(_index[slot]));
    try {
      const QString sealed = co_await _protector.seal(text.toUtf8(), entropy);
      QFile file(_path(channel));
      if (!file.open(QIODevice::Append, veko::platform::kPrivateFileMode) || file.write(sealed.toLatin1() + '\n') < 0 ||
          !file.flush()) {
        _complete = false;
      } else {
        ++_index[slot];
      }
    } catch (...) {
      _complete = false;
    }
  }
  _draining = false;
  emit drained();
}

QCoro::Task<bool> OutputArchive::finish() {
  if (_draining) co_await qCoro(this, &OutputArchive::drained);
  co_return _complete;
}

QCoro::Task<QString> OutputArchive::read(QString channel) {
  QFile file(_path(channel));
  if (!file.exists()) co_return QString();
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("archive unreadable");
  const QList<QByteArray> lines = file.readAll().split('\n');
  QString text;
  qint64 index = 0;
  for (const QByteArray& line : lines) {
    if (line.isEmpty()) continue;
    const QByteArray entropy =
        veko::platform::UserDataProtector::entropy(_scope, channel + QLatin1Char(':') + QString::number(index++));
    const QByteArray piece = co_await _protector.unseal(QString::fromLatin1(line), entropy);
    text += QString::fromUtf8(piece);
  }
  co_return text;
}

}  // namespace veko::executor

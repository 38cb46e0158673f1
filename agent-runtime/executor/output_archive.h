#pragma once
// The sealed archive of one command's output: per channel a file of lines, each line one piece of
// output sealed with the user data protector. The scope and the channel and place of the piece are
// bound into each seal, so pieces cannot be moved between sessions, channels or positions unnoticed.

#include "app/platform/common/user_data_protector.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <utility>

namespace veko::executor {

class OutputArchive : public QObject {
  Q_OBJECT
 public:
  static constexpr qint64 kChannelLimit = 64LL * 1024 * 1024;  // characters archived per channel

  OutputArchive(QString root, QString scope);

  // Queues a piece; pieces are sealed and written one at a time, in order.
  void append(const QString& channel, const QString& text);
  // Waits until every queued piece is written; true when all of them were.
  QCoro::Task<bool> finish();
  // The whole archived output of a channel; fails when a piece does not open.
  QCoro::Task<QString> read(QString channel);

 signals:
  void drained();

 private:
  QCoro::Task<void> _drain();
  QString _path(const QString& channel) const;
  int _slot(const QString& channel) const { return channel == QLatin1String("stderr") ? 1 : 0; }

  QString _root;
  QString _scope;
  veko::platform::UserDataProtector _protector;
  QList<std::pair<QString, QString>> _queue;
  bool _draining = false;
  bool _complete = true;
  qint64 _index[2] = {0, 0};
  qint64 _chars[2] = {0, 0};
};

}  // namespace veko::executor

#pragma once
// One running task of the host: its model attempt, the tool calls of the model's last answer still to
// run, and what its run record will say.

#include "agent-runtime/host/host_service.h"

#include <QElapsedTimer>
#include <QPointer>
#include <optional>

namespace veko::host {

struct HostService::Task {
  QString id;
  QString sessionId;
  QString goal;
  QString state;
  QJsonArray modules;
  QStringList moduleTools;  // named in the "queued" status; the model is offered these alone
  QJsonValue persona;
  QString startedAt;
  QElapsedTimer elapsed;
  QJsonObject configured;
  QJsonObject effective;

  QPointer<ModelCall> call;
  QString attemptId;
  qint64 deltaIndex = 0;
  int attemptsOfStep = 0;
  int attempts = 0;
  int reportedAttempts = 0;
  qint64 inputTokens = 0;
  qint64 outputTokens = 0;

  qint64 stepLimit = 0;  // tool calls the task may make (0: no limit); the host enforces it on the calls it serves
  qint64 steps = 0;      // tool calls of the model taken so far
  QList<PendingCall> queue;
  std::optional<PendingCall> current;
  bool awaitingResolve = false;
  bool acted = false;      // a tool that changes files or runs programs ran
  bool reviewing = false;  // the acceptance snapshot is on its way
};

}  // namespace veko::host

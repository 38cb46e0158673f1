// The privacy helper run: one process per request, one JSON line in, one JSON object out.
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>
#include <stdexcept>

#include "app/core/backend/api.h"
#include "app/core/base/child_run.h"
#include "app/desktop/services.h"

namespace veko {

namespace {

const QString kHelperProgram = QStringLiteral("/veko-privacy-helper");

ApiException verificationFailed() { return ApiException(QStringLiteral("文件或恢复凭据验证未通过，原数据已保留"), 0); }

}  // namespace

QCoro::Task<QVariantMap> DesktopServices::helper(QVariantMap request) {
  // Taken now: a change of settings while the helper runs does not apply to this run.
  const QString directory = _privacyRuntimeDirectory;
  const QString program = directory + kHelperProgram;
  if (!QFileInfo(program).isFile()) {
    throw ApiException(QStringLiteral("加密运行组件缺失，请重新解压完整的 Linux 安装包"), 0);
  }

  ChildRunOptions run;
  run.program = program;
  run.workingDirectory = directory;
  run.environment = QProcessEnvironment::systemEnvironment();
  run.input = QJsonDocument(QJsonObject::fromVariantMap(request)).toJson(QJsonDocument::Compact) + '\n';
  run.timeout = _helperTimeout;
  run.outputLimit = _helperReplyLimit;
  // A helper that talks too much is judged when it ends, like any other failed verification.
  run.killOverLimit = false;
  run.killGrace = std::chrono::seconds(30);
  const ChildRunOutcome outcome = co_await runChild(std::move(run));

  if (outcome.end == ChildRunOutcome::End::failedToStart) {
    throw std::runtime_error(
        QStringLiteral("the privacy helper could not be started: %1").arg(outcome.errorString).toStdString());
  }
  if (outcome.end != ChildRunOutcome::End::exited) throw ApiException(QStringLiteral("文件加密超时，原文件已保留"), 0);
  if (outcome.exitStatus != QProcess::NormalExit || outcome.exitCode != 0 || outcome.overLimit) {
    throw verificationFailed();
  }
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decoder(outcome.output);
  if (decoder.hasError()) throw std::invalid_argument("the privacy helper's reply is not UTF-8");
  if (text.size() > _helperReplyLimit) throw verificationFailed();

  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(outcome.output, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) {
    throw std::invalid_argument("the privacy helper's reply is not a JSON object");
  }
  QJsonObject reply = document.object();
  if (reply.value(QStringLiteral("ok")) != QJsonValue(true)) {
    throw ApiException(QStringLiteral("加密组件未完成验证，原数据已保留"), 0);
  }
  reply.remove(QStringLiteral("ok"));
  co_return reply.toVariantMap();
}

}  // namespace veko

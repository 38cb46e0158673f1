#pragma once
// What the controller tests share: throwaway folders, a manual clock, the fake model provider, and a
// tool executor whose calls a test scripts, holds and inspects.

#include "app/core/agent/agent_controller.h"
#include "app/core/agent/agent_transport.h"
#include "app/core/base/shared_completion.h"
#include "tests/support/await.h"
#include "tests/support/fake_chat_completions.h"
#include "tests/support/manual_clock.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QPointer>
#include <QTemporaryDir>
#include <algorithm>
#include "tests/support/paths/build_paths.h"

namespace veko::test {

// Calls and cancellations survive the executor, which the controller drops on disconnect.
struct ToolLog {
  struct Call {
    QString name;
    QJsonObject args;
    QString taskId;
  };
  QList<Call> calls;
  QStringList cancelled;
  // Answers a call; default: {"ok": true, "content": "done"}.
  std::function<QJsonObject(const Call&)> answer;
  // The files helper: answers "read" with this content, or fails with this code when it is set.
  QString fileContent;
  QString fileFailure;
  // While set, execute waits until release() or the task is cancelled.
  bool hold = false;
  std::shared_ptr<SharedCompletion> gate;
  int running = 0;
  // The controller's output handler, as the running call would use it.
  AgentToolExecutor::OutputHandler output;

  void release() {
    if (gate) gate->finish();
  }
  int count(const QString& name) const {
    return int(std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.name == name; }));
  }
};

class TestTools final : public AgentToolExecutor {
 public:
  explicit TestTools(std::shared_ptr<ToolLog> log) : _log(std::move(log)) {}

  QCoro::Task<QJsonObject> execute(QString name, QJsonObject args, QString taskId) override {
    auto log = _log;
    log->calls.append({name, args, taskId});
    log->output = _output;
    const ToolLog::Call call = log->calls.last();
    if (log->hold) {
      auto gate = std::make_shared<SharedCompletion>();
      log->gate = gate;
      ++log->running;
      co_await gate->wait();
      --log->running;
      if (log->cancelled.contains(taskId)) throw AgentFailure(QStringLiteral("cancelled"));
    }
    if (log->answer) co_return log->answer(call);
    co_return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("content"), QStringLiteral("done")}};
  }

  QCoro::Task<QJsonObject> files(QString, QJsonObject, QString) override {
    if (!_log->fileFailure.isEmpty()) throw AgentFailure(_log->fileFailure);
    co_return QJsonObject{{QStringLiteral("content"), _log->fileContent}};
  }

  QCoro::Task<void> cancel(QString taskId) override {
    _log->cancelled << taskId;
    _log->release();
    co_return;
  }

 private:
  std::shared_ptr<ToolLog> _log;
};

class AgentFixture : public ::testing::Test {
 protected:
  static constexpr const char* kKey = "sk-test-7f3a9c-never-leaves";

  AgentFixture() { QDir().mkpath(documents()); }
  // A dropped controller closes its transport in the background, and that close still reaches the
  // clock (its kill timer): every transport is gone before the clock is.
  ~AgentFixture() override {
    controller.reset();
    const bool closed = waitUntil(
        [&] { return std::all_of(transports.begin(), transports.end(), [](const auto& t) { return t.isNull(); }); },
        20000);
    EXPECT_TRUE(closed) << "an agent transport outlived its test";
  }

  // Notes each transport the controller opens, so that teardown can wait for it.
  void watch(AgentController* made) {
    QObject::connect(made, &AgentController::changed, made, [this, made] {
      LocalAgentTransport* transport = made->transport();
      if (transport && !transports.contains(transport)) transports << QPointer<LocalAgentTransport>(transport);
    });
  }

  QString appSupport() const { return root.path() + QStringLiteral("/app"); }
  QString documents() const { return root.path() + QStringLiteral("/docs"); }
  static QString scope() {
    return AgentController::accountScope(QStringLiteral("https://veko.test"), QStringLiteral("u1"));
  }

  AiProvider provider() const {
    AiProvider p;
    p.id = QStringLiteral("provider-1");
    p.baseUrl = model.baseUrl();
    p.model = QStringLiteral("test-model");
    p.apiKey = QString::fromLatin1(kKey);
    return p;
  }

  std::unique_ptr<AgentController> makeController(const QString& runtime = veko::test::qAgentRuntimeDir(),
                                                  AgentController::TaskModules taskModules = nullptr,
                                                  AgentController::TaskPersona taskPersona = nullptr) {
    AgentControllerOptions options;
    options.clock = &clock;
    options.appSupportFolder = appSupport();
    options.documentsFolder = documents();
    options.runtimeFolder = runtime;
    options.officialApiHost = QStringLiteral("official.invalid");
    auto log = tools;
    // With realTools the controller builds its own executor, the one the application uses.
    if (!realTools)
      options.toolsFactory = [log](const AgentToolExecutor::Context&) { return std::make_unique<TestTools>(log); };
    auto controller =
        std::make_unique<AgentController>(scope(), std::move(taskModules), std::move(taskPersona), options);
    watch(controller.get());
    return controller;
  }

  // A controller over the stand-in host, which plays `scenario` (fake_agent_host.cpp reads it from the
  // controller's data folder), connected to the test model.
  void connectToStandIn(const QByteArray& scenario) {
    ASSERT_TRUE(QFile::copy((veko::test::qBuildDir() + QStringLiteral("/tests/agent-fakes/fake_agent_host")),
                            standInRuntime.path() + QStringLiteral("/veko-agent-host")));
    controller = makeController(standInRuntime.path());
    QDir().mkpath(controller->dataFolder());
    QFile file(controller->dataFolder() + QStringLiteral("/scenario"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(scenario);
    file.close();
    await(controller->connect(provider()));
    ASSERT_TRUE(controller->connected());
  }

  // What the model was told about one call: the tool message's content.
  QString toolResult(const QString& callId) const {
    for (const auto& request : model.requests()) {
      for (const auto& value : request.messages()) {
        const QJsonObject message = value.toObject();
        if (message.value(QStringLiteral("role")).toString() == QLatin1String("tool") &&
            message.value(QStringLiteral("tool_call_id")).toString() == callId)
          return message.value(QStringLiteral("content")).toString();
      }
    }
    return QStringLiteral("<none>");
  }

  // The real host, speaking `wireFormat` ("deepseek": the messages format) to the test model.
  AgentController& connected(const std::optional<QString>& wireFormat = std::nullopt) {
    controller = makeController();
    await(controller->connect(provider(), wireFormat), 20000);
    EXPECT_TRUE(controller->connected()) << controller->errorCode().value_or(QString()).toStdString();
    return *controller;
  }

  // Sends a prompt and waits until the selected conversation's task has ended.
  QString run(const QString& prompt, int timeoutMs = 20000) {
    await(controller->send(prompt), timeoutMs);
    waitUntil([&] { return controller->selected() && !controller->selected()->busy(); }, timeoutMs);
    return controller->selected() ? controller->selected()->state : QString();
  }

  // The host's record of each model attempt of the selected conversation, oldest first.
  QJsonArray receipts() { return await(controller->diagnostics()).value(QStringLiteral("receipts")).toArray(); }

  bool waitForState(const QString& state, int timeoutMs = 15000) {
    return waitUntil([&] { return controller->selected() && controller->selected()->state == state; }, timeoutMs);
  }

  QList<AgentController::ActivityPtr> activities() const { return controller->activities(); }

  QTemporaryDir root;
  ManualClock clock;
  FakeChatCompletions model;
  std::shared_ptr<ToolLog> tools = std::make_shared<ToolLog>();
  bool realTools = false;
  QTemporaryDir standInRuntime;
  std::unique_ptr<AgentController> controller;
  QList<QPointer<LocalAgentTransport>> transports;
};

}  // namespace veko::test

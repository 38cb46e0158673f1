// The JSON-lines transport against a real child process that misbehaves on purpose.

#include "app/core/agent/agent_transport.h"
#include "tests/support/await.h"
#include "tests/support/manual_clock.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>
#include "tests/support/paths/build_paths.h"

using namespace veko;
using veko::test::await;
using veko::test::waitUntil;

namespace {

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(QFile::copy((veko::test::qBuildDir() + QStringLiteral("/tests/agent-fakes/fake_agent_host")),
                            runtime.path() + QStringLiteral("/veko-agent-host")));
  }

  std::unique_ptr<LocalAgentTransport> start(const QString& scenario) {
    QDir().mkpath(data());
    QFile file(data() + QStringLiteral("/scenario"));
    file.open(QIODevice::WriteOnly);
    file.write(scenario.toUtf8());
    file.close();
    auto transport = await(LocalAgentTransport::start({runtime.path(), data(), QStringLiteral("m"),
                                                       QStringLiteral("http://127.0.0.1:1/v1"),
                                                       QStringLiteral("openai"), QStringLiteral("scope"), &clock}));
    QObject::connect(transport.get(), &LocalAgentTransport::event,
                     [this](const QJsonObject& event) { events << event.value(QStringLiteral("type")).toString(); });
    return transport;
  }

  QString data() const { return home.path() + QStringLiteral("/data/agent"); }
  QStringList received() const {
    QFile file(data() + QStringLiteral("/received.log"));
    file.open(QIODevice::ReadOnly);
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  }

  static QString failureOf(QCoro::Task<QJsonObject>&& task) {
    try {
      await(task);
    } catch (const AgentFailure& failure) {
      return failure.code();
    }
    return QStringLiteral("(no failure)");
  }

  QTemporaryDir runtime;
  QTemporaryDir home;
  test::ManualClock clock;
  QStringList events;
};

TEST_F(TransportTest, MissingHostFailsWithoutCreatingTheDataFolder) {
  QFile::remove(runtime.path() + QStringLiteral("/veko-agent-host"));
  const QString fresh = home.path() + QStringLiteral("/never");
  try {
    await(
        LocalAgentTransport::start({runtime.path(), fresh, QStringLiteral("m"), QStringLiteral("http://127.0.0.1:1/v1"),
                                    QStringLiteral("openai"), QStringLiteral("scope"), &clock}));
    FAIL() << "started without a host";
  } catch (const AgentFailure& failure) {
    EXPECT_EQ(failure.code(), QStringLiteral("runtime_missing"));
  }
  EXPECT_FALSE(QFileInfo::exists(fresh));
}

TEST_F(TransportTest, RequestsCarryCountedIdsAndTheHostGetsArgumentsNotSecrets) {
  auto transport = start(QStringLiteral("echo"));
  const QJsonObject first = await(transport->request(QStringLiteral("initialize")));
  const QJsonObject second = await(transport->request(QStringLiteral("session.list")));
  EXPECT_EQ(first.value(QStringLiteral("id")).toString(), QStringLiteral("veko-1"));
  EXPECT_EQ(second.value(QStringLiteral("id")).toString(), QStringLiteral("veko-2"));
  EXPECT_EQ(second.value(QStringLiteral("method")).toString(), QStringLiteral("session.list"));
  // Each request is one line {"id","method","params"} with an empty object for no params.
  ASSERT_EQ(received().size(), 2);
  EXPECT_TRUE(received().at(1).contains(QStringLiteral("\"params\":{}")));

  await(transport->close());
  EXPECT_TRUE(transport->lost());
  EXPECT_EQ(failureOf(transport->request(QStringLiteral("later"))), QStringLiteral("runtime_disconnected"));
  EXPECT_EQ(received().size(), 3);  // the third line was "shutdown", the late request wrote nothing
  EXPECT_TRUE(received().at(2).contains(QStringLiteral("\"method\":\"shutdown\"")));
  ASSERT_TRUE(waitUntil([&] { return !events.isEmpty(); }));
  EXPECT_EQ(events.last(), QStringLiteral("transport.closed"));
}

TEST_F(TransportTest, ResponsesAreMatchedOnlyById) {
  {
    auto transport = start(QStringLiteral("emptyerror"));
    // An error without a code fails with the text of the missing code.
    EXPECT_EQ(failureOf(transport->request(QStringLiteral("x"))), QStringLiteral("null"));
  }
  {
    auto transport = start(QStringLiteral("eventnumber"));
    // "event" that is not an object does not make a line an event.
    const QJsonObject result = await(transport->request(QStringLiteral("y")));
    EXPECT_EQ(result.value(QStringLiteral("method")).toString(), QStringLiteral("y"));
  }
  {
    auto transport = start(QStringLiteral("late"));
    auto first = transport->request(QStringLiteral("slow"));
    ASSERT_TRUE(waitUntil([&] { return received().size() >= 1; }));
    clock.advance(std::chrono::milliseconds(LocalAgentTransport::kRequestTimeoutMs));
    EXPECT_EQ(failureOf(std::move(first)), QStringLiteral("runtime_timeout"));
    // The late answer to the first request is dropped; the second still gets its own.
    const QJsonObject second = await(transport->request(QStringLiteral("next")));
    EXPECT_EQ(second.value(QStringLiteral("method")).toString(), QStringLiteral("next"));
    EXPECT_FALSE(transport->lost());
  }
}

TEST_F(TransportTest, LineCapHoldsAtEightMebiCharacters) {
  struct Case {
    qint64 length;
    bool ends;
  };
  for (const Case c : {Case{LocalAgentTransport::kLineLimit, false}, Case{LocalAgentTransport::kLineLimit + 1, true}}) {
    SCOPED_TRACE(c.length);
    events.clear();
    auto transport = start(QStringLiteral("long %1").arg(c.length));
    auto request = transport->request(QStringLiteral("big"));
    if (c.ends) {
      EXPECT_EQ(failureOf(std::move(request)), QStringLiteral("runtime_disconnected"));
      // Killed at once, not after the 5 s grace: the manual clock has not moved.
      EXPECT_TRUE(waitUntil([&] { return transport->processId() == 0; }, 5000));
      ASSERT_TRUE(waitUntil([&] { return events.contains(QStringLiteral("transport.closed")); }));
    } else {
      const QJsonObject result = await(request, 20000);
      EXPECT_EQ(result.value(QStringLiteral("pad")).toString().size(),
                c.length - qsizetype(QByteArrayLiteral("{\"id\":\"veko-1\",\"result\":{\"pad\":\"\"}}").size()));
      EXPECT_FALSE(transport->lost());
    }
  }
}

TEST_F(TransportTest, MalformedUtf8EndsTheTransport) {
  auto transport = start(QStringLiteral("badutf8"));
  EXPECT_EQ(failureOf(transport->request(QStringLiteral("x"))), QStringLiteral("runtime_disconnected"));
  ASSERT_TRUE(waitUntil([&] { return events.contains(QStringLiteral("transport.closed")); }));
  // Nothing of the bad line, nor anything after it, reaches the listeners.
  EXPECT_FALSE(events.contains(QStringLiteral("bad")));
  EXPECT_EQ(events.last(), QStringLiteral("transport.closed"));
  // The host is still running after the loss; it is killed when the grace runs out.
  const qint64 pid = transport->processId();
  ASSERT_GT(pid, 0);
  clock.advance(std::chrono::milliseconds(LocalAgentTransport::kKillAfterLossMs));
  EXPECT_TRUE(waitUntil([&] { return transport->processId() == 0; }));
}

TEST_F(TransportTest, HostExitFailsPendingRequestsAndClosesLast) {
  auto transport = start(QStringLiteral("exit"));
  EXPECT_EQ(failureOf(transport->request(QStringLiteral("x"))), QStringLiteral("runtime_disconnected"));
  ASSERT_TRUE(waitUntil([&] { return events.contains(QStringLiteral("transport.closed")); }));
  EXPECT_EQ(events.last(), QStringLiteral("transport.closed"));
  // Closing a lost transport sends nothing more.
  await(transport->close());
  EXPECT_EQ(received().size(), 1);
}

TEST(AgentEnvironment, CopiesTheFixedListAndNeverPath) {
  qputenv("XDG_TEST_EXTRA", "x");
  qputenv("VEKO_SECRET_SOMETHING", "leak");
  const QProcessEnvironment env = LocalAgentTransport::environment();
  qunsetenv("XDG_TEST_EXTRA");
  qunsetenv("VEKO_SECRET_SOMETHING");
  EXPECT_FALSE(env.contains(QStringLiteral("PATH")));
  EXPECT_FALSE(env.contains(QStringLiteral("VEKO_SECRET_SOMETHING")));
  EXPECT_EQ(env.value(QStringLiteral("XDG_TEST_EXTRA")), QStringLiteral("x"));
  EXPECT_EQ(env.value(QStringLiteral("NO_COLOR")), QStringLiteral("1"));
  EXPECT_EQ(env.value(QStringLiteral("HOME")), qEnvironmentVariable("HOME"));
  for (const QString& key : env.keys()) {
    EXPECT_TRUE(key.startsWith(QStringLiteral("XDG_")) ||
                QStringList({"HOME", "USER", "LANG", "TMPDIR", "NO_COLOR"}).contains(key))
        << key.toStdString();
  }
}

}  // namespace

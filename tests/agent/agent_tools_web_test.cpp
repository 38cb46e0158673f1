// Web fetch and search through the real research worker, offline: an HTTPS fixture on 127.0.0.1 that
// only a test override of name resolution and trust can reach.

#include "app/core/agent/agent_tools.h"
#include "app/platform/preferences.h"
#include "tests/support/await.h"
#include "tests/support/test_server.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include "tests/support/paths/build_paths.h"

using namespace veko;
using namespace veko::test;

namespace {

class AgentToolsWebTest : public ::testing::Test {
 protected:
  AgentToolsWebTest() {
    QDir().mkpath(root.path() + QStringLiteral("/ws"));
    QFile ca(root.path() + QStringLiteral("/ca.pem"));
    if (ca.open(QIODevice::WriteOnly)) {
      for (const auto& certificate : QSslConfiguration::defaultConfiguration().caCertificates())
        ca.write(certificate.toPem());
    }
    server.route("GET", QStringLiteral("/page"),
                 TestResponse::raw(200,
                                   "<html><head><title>Fixture page</title><script>var x=1;</script></head>"
                                   "<body><p>Offline evidence text.</p></body></html>",
                                   "text/html; charset=utf-8"));
    const auto redirect = [](const QByteArray& location) {
      TestResponse response = TestResponse::raw(302, QByteArray(), "text/plain");
      response.headers.append({"Location", location});
      return response;
    };
    server.route("GET", QStringLiteral("/hop"), redirect("https://fixture.veko.test/page"));
    server.route("GET", QStringLiteral("/plain-hop"), redirect("http://fixture.veko.test/page"));
    server.route("GET", QStringLiteral("/private-hop"), redirect("https://10.1.2.3/page"));
    server.route(
        "GET", QStringLiteral("/search"),
        TestResponse::raw(200, R"({"results":[{"title":"One","url":"https://a.example/1","snippet":"first"}]})"));
  }

  std::unique_ptr<AgentTools> makeTools(bool override) {
    auto tools =
        std::make_unique<AgentTools>(veko::test::qAgentRuntimeDir(), root.path() + QStringLiteral("/app/agent/s"),
                                     nullptr, QStringList{root.path() + QStringLiteral("/app")}, QStringLiteral("s"));
    if (override)
      tools->setResearchOverrideForTest({QStringLiteral("fixture.veko.test"), QStringLiteral("127.0.0.1"),
                                         int(server.port()), root.path() + QStringLiteral("/ca.pem")});
    return tools;
  }

  static QJsonObject content(const QJsonObject& result) {
    return QJsonDocument::fromJson(result.value(QStringLiteral("content")).toString().toUtf8()).object();
  }

  static QString code(QCoro::Task<QJsonObject>&& task) {
    try {
      await(std::move(task), 60000);
      return QStringLiteral("ok");
    } catch (const AgentFailure& failure) {
      return failure.code();
    }
  }

  QTemporaryDir root;
  TestServer server;
};

QJsonObject url(const QString& value) { return {{QStringLiteral("url"), value}}; }

TEST_F(AgentToolsWebTest, FetchFollowsOnlyCheckedRedirectsToPublicHttpsAddresses) {
  auto tools = makeTools(true);
  const QJsonObject page =
      content(await(tools->execute(QStringLiteral("web_fetch"), url(QStringLiteral("https://fixture.veko.test/page")),
                                   QStringLiteral("t1")),
                    60000));
  EXPECT_EQ(page.value(QStringLiteral("title")).toString(), QStringLiteral("Fixture page"));
  EXPECT_TRUE(page.value(QStringLiteral("text")).toString().contains(QStringLiteral("Offline evidence text.")));
  EXPECT_FALSE(page.value(QStringLiteral("text")).toString().contains(QStringLiteral("var x")));
  EXPECT_TRUE(page.value(QStringLiteral("retrievedAt")).toString().endsWith(QLatin1Char('Z')));

  const QJsonObject hopped =
      content(await(tools->execute(QStringLiteral("web_fetch"), url(QStringLiteral("https://fixture.veko.test/hop")),
                                   QStringLiteral("t1")),
                    60000));
  EXPECT_EQ(hopped.value(QStringLiteral("url")).toString(), QStringLiteral("https://fixture.veko.test/page"));

  EXPECT_EQ(code(tools->execute(QStringLiteral("web_fetch"), url(QStringLiteral("https://fixture.veko.test/plain-hop")),
                                QStringLiteral("t1"))),
            QStringLiteral("url_denied"));
  EXPECT_EQ(code(tools->execute(QStringLiteral("web_fetch"),
                                url(QStringLiteral("https://fixture.veko.test/private-hop")), QStringLiteral("t1"))),
            QStringLiteral("url_denied"));

  // Without the override, a name that resolves to loopback is refused before anything connects.
  const int before = int(server.requests().size());
  auto plain = makeTools(false);
  EXPECT_EQ(code(plain->execute(QStringLiteral("web_fetch"), url(QStringLiteral("https://localhost/page")),
                                QStringLiteral("t1"))),
            QStringLiteral("url_denied"));
  EXPECT_EQ(code(plain->execute(QStringLiteral("web_fetch"), url(QStringLiteral("https://127.0.0.1/page")),
                                QStringLiteral("t1"))),
            QStringLiteral("url_denied"));
  EXPECT_EQ(int(server.requests().size()), before);
}

TEST_F(AgentToolsWebTest, SearchAsksTheConfiguredEndpoint) {
  auto tools = makeTools(true);
  Preferences::shared()->remove(QStringLiteral("veko_agent_search_endpoint"));
  EXPECT_EQ(code(tools->execute(QStringLiteral("web_search"), {{QStringLiteral("query"), QStringLiteral("veko")}},
                                QStringLiteral("t1"))),
            QStringLiteral("search_unavailable"));
  Preferences::shared()->setString(QStringLiteral("veko_agent_search_endpoint"),
                                   QStringLiteral("https://fixture.veko.test/search"));
  const QJsonObject found =
      content(await(tools->execute(QStringLiteral("web_search"), {{QStringLiteral("query"), QStringLiteral("a b&c")}},
                                   QStringLiteral("t1")),
                    60000));
  Preferences::shared()->remove(QStringLiteral("veko_agent_search_endpoint"));
  ASSERT_EQ(found.value(QStringLiteral("results")).toArray().size(), 1);
  EXPECT_EQ(found.value(QStringLiteral("results")).toArray()[0].toObject().value(QStringLiteral("title")).toString(),
            QStringLiteral("One"));
  ASSERT_FALSE(server.requests().isEmpty());
  EXPECT_EQ(server.requests().last().query(), QStringLiteral("q=a+b%26c"));
}

}  // namespace

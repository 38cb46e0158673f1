// The HTTPS backend client against the loopback server: status classes, time-outs on a manual clock,
// redirects, headers, the event stream and protected images.

#include "app/core/backend/api.h"
#include "app/core/base/network_clients.h"
#include "tests/support/await.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_server.h"

#include <gtest/gtest.h>
#include <QCoro/QCoroTask>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringDecoder>
#include <QThread>

using namespace veko;
using namespace veko::test;
using namespace std::chrono_literals;

namespace {

// Every check against this text, where a status is checked too, expects status 0: the caller
// learns that no usable answer came, whatever the server had sent.
const QString kConnection = kConnectionFailedText;

// Runs `task` and returns its ApiException, failing the test when it succeeds or throws something else.
template <typename T>
ApiException apiError(QCoro::Task<T>& task) {
  // The task is taken by reference, so a test can start it, look at isReady() while the server
  // holds the reply, and only then pass it here to collect the failure.
  try {
    await(task);
  } catch (const ApiException& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected exception: " << e.what();
    // No test here expects status -1, so a caller that goes on to compare the status fails as well
    // instead of passing by chance on a default value.
    return ApiException(QString(), -1);
  }
  ADD_FAILURE() << "the request succeeded";
  return ApiException(QString(), -1);
}

// Takes a task straight from a call expression. Inside, `task` is a named lvalue, so the inner
// call picks the overload above and doesn't recurse; the temporary lives until the caller's full
// expression ends, which covers the wait.
template <typename T>
ApiException apiError(QCoro::Task<T>&& task) {
  return apiError(task);
}

// The member order matters: `backend` is built from the server's address and keeps to the manual
// clock, so both must be declared before it. They are destroyed after it for the same reason.
class ApiTest : public ::testing::Test {
 protected:
  TestServer server;
  ManualClock clock;
  // Time-outs run on `clock`, so a test reaches them by advancing it and doesn't have to wait for
  // real seconds.
  RemoteBackend backend{server.url(), QStringLiteral("tok-1"), &clock};
};

}  // namespace

TEST(RemoteBackendConstruction, OnlyHttpsWithHostAndNoUserInfo) {
  struct Case {
    const char* url;
    bool accepted;
  } cases[] = {
      {"https://api.example.test", true},
      {"https://127.0.0.1:8443/", true},
      {"http://api.example.test", false},
      {"https://user:pw@api.example.test", false},
      {"https://", false},
      {"ftp://api.example.test", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    if (c.accepted) {
      EXPECT_NO_THROW(RemoteBackend(QString::fromUtf8(c.url)));
    } else {
      // The refusal comes from the constructor itself, before there is an object to send anything
      // with. The block form lets the test read the text and status of the exception, which
      // EXPECT_THROW would not.
      try {
        RemoteBackend backend{QString::fromUtf8(c.url)};
        ADD_FAILURE() << "accepted";
      } catch (const ApiException& e) {
        EXPECT_EQ(e.message(), QStringLiteral("正式安装包仅支持 HTTPS 服务地址"));
        EXPECT_EQ(e.status(), 0);
      }
    }
  }
  EXPECT_EQ(RemoteBackend(QStringLiteral("https://a.test//")).server(), QStringLiteral("https://a.test"));
}

TEST_F(ApiTest, OnlyTwoHundredsAreResults) {
  struct Case {
    const char* name;
    TestResponse reply;
    // An engaged but empty object differs from nullopt: the 204 and the empty 200 must succeed
    // with {}, while nullopt means the call must throw.
    std::optional<QJsonObject> result;  // else the failure below
    QString message;
    int status;
  };
  const QJsonObject ok{{"ok", true}};
  const Case cases[] = {
      {"200 object", TestResponse::json(ok), ok, {}, 0},
      {"201 object", TestResponse::json(ok, 201), ok, {}, 0},
      {"204 empty", TestResponse::raw(204, {}), QJsonObject(), {}, 0},
      {"200 empty", TestResponse::raw(200, {}), QJsonObject(), {}, 0},
      {"404 error text", TestResponse::json({{"error", "没有这个聊天"}}, 404), std::nullopt, "没有这个聊天", 404},
      {"423 error text", TestResponse::json({{"error", "已锁定"}}, 423), std::nullopt, "已锁定", 423},
      {"400 error null", TestResponse::json({{"error", QJsonValue::Null}}, 400), std::nullopt, "请求未完成", 400},
      {"409 no error", TestResponse::json({}, 409), std::nullopt, "请求未完成", 409},
      {"302 object", TestResponse::json(ok, 302), std::nullopt, "请求未完成", 302},
      {"304 object", TestResponse::json({{"error", "未修改"}}, 300), std::nullopt, "未修改", 300},
      {"500 html", TestResponse::raw(500, "<html>oops</html>", "text/html"), std::nullopt, kConnection, 0},
      {"200 list", TestResponse::raw(200, "[1,2]"), std::nullopt, kConnection, 0},
      {"200 bad utf8", TestResponse::raw(200, "{\"a\":\"\xff\"}"), std::nullopt, kConnection, 0},
      {"403 error number", TestResponse::json({{"error", 5}}, 403), std::nullopt, kConnection, 0},
  };
  // The rows show three kinds of failure. An error string is passed on with the HTTP status; a
  // missing or null error gives the general text, still with the HTTP status; a body that isn't a
  // JSON object, or an error that is a number, counts as a failed connection with status 0, even
  // under 403 or 500.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pass replaces the reply of the same path, so the cases differ only in what the server
    // answers.
    server.route("GET", "/thing", c.reply);
    if (c.result) {
      EXPECT_EQ(await(backend.call("/thing")), *c.result);
    } else {
      const ApiException e = apiError(backend.call("/thing"));
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.status(), c.status);
    }
  }
}

// A body is parsed as the bytes it came in once they prove to be UTF-8; the result must be what decoding
// them to text and parsing that text gives, byte order marks and edge cases of UTF-8 included.
TEST_F(ApiTest, ABodyReadsAsItsDecodedText) {
  // The last body needs its length given: built from the literal alone it would stop at the NUL.
  // {"a":1} is 7 bytes, and the NUL makes 8.
  const std::pair<const char*, QByteArray> cases[] = {
      {"plain", "{\"a\":\"b\"}"},
      {"Chinese", "{\"a\":\"\xe4\xbd\xa0\xe5\xa5\xbd\"}"},
      {"four-byte character", "{\"a\":\"\xf0\x9f\x98\x80\"}"},
      {"noncharacter", "{\"a\":\"\xef\xbf\xbf\"}"},
      {"byte order mark", "\xef\xbb\xbf{\"a\":1}"},
      {"two byte order marks", "\xef\xbb\xbf\xef\xbb\xbf{\"a\":1}"},
      {"byte order mark alone", "\xef\xbb\xbf"},
      {"byte order mark inside", "{\"a\":\"\xef\xbb\xbf\"}"},
      {"overlong slash", "{\"a\":\"\xc0\xaf\"}"},
      {"encoded surrogate", "{\"a\":\"\xed\xa0\x80\"}"},
      {"cut sequence", "{\"a\":\"\xe4\xbd\"}"},
      {"past the last character", "{\"a\":\"\xf4\x90\x80\x80\"}"},
      {"NUL after the object", QByteArray("{\"a\":1}\0", 8)},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    std::optional<QJsonObject> expected;
    // Stateless makes a sequence cut off at the end of the input an error at once. A decoder that
    // keeps state would hold the two bytes of "cut sequence" back and wait for the third.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() does its work only when its result is converted, so the QString must be made here,
    // before hasError() is asked. The decoder drops one leading byte order mark; of two, the
    // second stays in the text and reaches the parser.
    const QString text = decoder.decode(body);
    if (!decoder.hasError()) {
      QJsonParseError error;
      const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
      // `expected` stays empty on bad UTF-8, on a parse error and on a document that isn't an
      // object; the backend must answer all three with the same connection failure.
      if (error.error == QJsonParseError::NoError && document.isObject()) expected = document.object();
    }
    server.route("GET", "/thing", TestResponse::raw(200, body));
    if (expected) {
      EXPECT_EQ(await(backend.call("/thing")), *expected);
    } else {
      const ApiException e = apiError(backend.call("/thing"));
      EXPECT_EQ(e.message(), kConnection);
      EXPECT_EQ(e.status(), 0);
    }
  }
}

TEST_F(ApiTest, RedirectIsNotFollowed) {
  TestResponse redirect = TestResponse::json({{"error", "已迁移"}}, 302);
  // The target is on the same server and has routes for both methods, so following the redirect
  // would succeed and be counted. Both are needed because clients commonly turn a POST into a GET
  // on a 302.
  redirect.headers.append({"Location", (server.url() + "/elsewhere").toUtf8()});
  server.route("POST", "/chats", redirect);
  server.route("GET", "/elsewhere", TestResponse::json({{"ok", true}}));
  server.route("POST", "/elsewhere", TestResponse::json({{"ok", true}}));
  const ApiException e = apiError(backend.call("/chats", "POST", QJsonObject{{"name", "x"}}));
  EXPECT_EQ(e.message(), QStringLiteral("已迁移"));
  EXPECT_EQ(e.status(), 302);
  EXPECT_EQ(server.count("GET", "/elsewhere") + server.count("POST", "/elsewhere"), 0);
}

TEST_F(ApiTest, HeadersAndBody) {
  server.route("POST", "/e2ee/chats/c1/messages", TestResponse::json({}));
  server.route("POST", "/chats", TestResponse::json({}));
  server.route("GET", "/me", TestResponse::json({}));
  await(backend.call("/e2ee/chats/c1/messages", "POST", QJsonObject{{"text", "你好"}}));
  await(backend.call("/chats", "POST", QJsonObject{{"n", 1}}));
  await(backend.call("/me"));

  // The calls above were awaited to success, so the server has recorded each request before it is
  // dereferenced here.
  const TestRequest e2ee = *server.last("POST", "/e2ee/chats/c1/messages");
  EXPECT_EQ(e2ee.header("X-VEKO-Device-Trust"), "1");
  EXPECT_EQ(e2ee.header("Content-Type"), "application/json");
  EXPECT_EQ(e2ee.header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(e2ee.json().value("text").toString(), QStringLiteral("你好"));

  const TestRequest chats = *server.last("POST", "/chats");
  // The device header goes with the /e2ee/ path only; the same method on an ordinary path is sent
  // without it.
  EXPECT_FALSE(chats.hasHeader("X-VEKO-Device-Trust"));
  // Compared byte for byte: the body is compact JSON, with no spaces or line feeds.
  EXPECT_EQ(chats.body, "{\"n\":1}");

  const TestRequest me = *server.last("GET", "/me");
  // The content type is sent even on a GET that has no body.
  EXPECT_EQ(me.header("Content-Type"), "application/json");
  EXPECT_TRUE(me.body.isEmpty());

  RemoteBackend anonymous(server.url(), std::nullopt, &clock);
  await(anonymous.call("/me"));
  // The earlier GET of /me carried a token, so this holds only for the newer request, made by the
  // backend without one.
  EXPECT_FALSE(server.last("GET", "/me")->hasHeader("Authorization"));
}

// Three limits are pinned: 70 s for the /ai/ paths whatever the method, otherwise 12 s for GET and
// 25 s for POST and PATCH.
TEST_F(ApiTest, TimeOutsByPathAndMethod) {
  struct Case {
    const char* method;
    const char* path;
    int timeoutMs;
  } cases[] = {
      {"GET", "/chats", 12000},        {"PATCH", "/me", 25000},
      {"POST", "/chats", 25000},       {"GET", "/ai/conversations", 70000},
      {"POST", "/ai/messages", 70000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    server.route(c.method, c.path, TestResponse::held());
    auto task = backend.call(c.path, c.method);
    ASSERT_TRUE(server.waitForRequest(c.method, c.path, server.count(c.method, c.path) + 1));
    // The clock stops 1 ms short of the limit and then takes the last step, so a limit that is too
    // short fails the first check and one that is too long leaves the task waiting. For GET /chats
    // that is 11999 ms and then 12000 ms.
    clock.advance(std::chrono::milliseconds(c.timeoutMs - 1));
    EXPECT_FALSE(task.isReady());
    clock.advance(1ms);
    const ApiException e = apiError(task);
    EXPECT_EQ(e.message(), kConnection);
    EXPECT_EQ(e.status(), 0);
  }
}

TEST_F(ApiTest, TransportFailureClosesTheClientAndTheNextCallReconnects) {
  server.route("GET", "/me", TestResponse::json({{"id", "u1"}}));
  await(backend.call("/me"));
  // Read after a successful call, so the first connection is already counted and any rise comes
  // from what follows.
  const int before = server.connectionCount();

  server.route("GET", "/broken", TestResponse::dropped());
  const ApiException e = apiError(backend.call("/broken"));
  EXPECT_EQ(e.message(), kConnection);
  EXPECT_EQ(e.status(), 0);

  EXPECT_EQ(await(backend.call("/me")).value("id").toString(), QStringLiteral("u1"));
  // The failed request took its client and the connections it kept open along with it, so the next
  // call has to connect anew.
  EXPECT_GT(server.connectionCount(), before);
}

TEST_F(ApiTest, TimeOutClosesTheSharedClientUnderOtherRequests) {
  server.route("GET", "/slow", TestResponse::held());
  server.route("POST", "/slower", TestResponse::held());
  auto slow = backend.call("/slow");
  auto slower = backend.call("/slower", "POST");
  ASSERT_TRUE(server.waitForRequest("POST", "/slower"));
  // 12 s is the limit of the GET alone; the POST would have 13 s left of its 25. It fails now
  // because both share one client, which the GET's time-out closes.
  clock.advance(12000ms);
  EXPECT_EQ(apiError(slow).message(), kConnection);
  EXPECT_EQ(apiError(slower).message(), kConnection);  // failed with the client, not retried
}

TEST_F(ApiTest, RequestOutlivesItsBackend) {
  server.route("GET", "/me", TestResponse::held());
  auto owned = std::make_unique<RemoteBackend>(server.url(), QStringLiteral("t"), &clock);
  auto task = owned->call("/me");
  ASSERT_TRUE(server.waitForRequest("GET", "/me"));
  owned.reset();
  // The reply is released only after the backend is gone, so finishing the task can't depend on
  // the backend object; what the request needs must be kept alive by the request itself.
  ASSERT_TRUE(server.answerHeld("/me", TestResponse::json({{"id", "u1"}})));
  EXPECT_EQ(await(task).value("id").toString(), QStringLiteral("u1"));
}

namespace {

// The threads of the process that run a network client's connections (Qt names them so).
int networkThreads() {
  int count = 0;
  const QDir tasks(QStringLiteral("/proc/self/task"));
  for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile name(tasks.filePath(task + QStringLiteral("/comm")));
    // Linux cuts a thread's name to 15 characters, which is why the text ends in the middle of a
    // word. A thread that ends between the listing and the open can't be read and isn't counted.
    if (name.open(QIODevice::ReadOnly) && name.readAll().startsWith("QNetworkAccessM")) ++count;
  }
  return count;
}

// Polls without turning the event loop, which would carry out the deferred deletions by itself.
bool networkThreadsDropTo(int count) {
  // Real time, not the manual clock: threads end on their own schedule.
  QDeadlineTimer deadline(60000);
  while (networkThreads() > count) {
    if (deadline.hasExpired()) return false;
    QThread::msleep(20);
  }
  return true;
}

}  // namespace

// A client closed after the event loop's last turn (an account signed out while the program quits, a
// benchmark's fixture going after its run) is never deleted by the loop, and its thread would live on
// into the process's exit: every way a client is closed leaves it to be deleted with the application.
TEST_F(ApiTest, ClientsClosedAfterTheLastLoopEndWithTheApplication) {
  // Earlier tests in the same process may have left closed clients behind. They are cleared first,
  // so the counts below belong to this test's clients alone.
  deleteRetiredNetworkClients();
  ASSERT_TRUE(networkThreadsDropTo(0));
  server.route("GET", "/me", TestResponse::json({{"id", "u1"}}));

  auto dropped = std::make_unique<RemoteBackend>(server.url(), QStringLiteral("t"), &clock);
  await(dropped->call("/me"));
  await(backend.call("/me"));
  auto stream = backend.events();
  stream->start();
  ASSERT_TRUE(server.eventsStream()->waitForConnection());
  const int running = networkThreads();
  // At least one thread for each of the three clients: the dropped backend's, the shared one and
  // the stream's own.
  EXPECT_GE(running, 3);

  // No event loop turns from here on, as after the last one of a program.
  dropped.reset();   // its client goes with it
  backend.close();   // the shared client
  stream->cancel();  // the stream's own client
  // A real pause gives the threads time to end if anything had told them to; without it the
  // equality below would prove little.
  QThread::msleep(200);
  EXPECT_EQ(networkThreads(), running);  // still running: only the loop would have deleted them

  deleteRetiredNetworkClients();  // what the application object's destruction runs
  EXPECT_TRUE(networkThreadsDropTo(0)) << networkThreads() << " network threads still run";
}

TEST_F(ApiTest, CloseFailsRequestsInFlightAndStaysUsable) {
  server.route("GET", "/me", TestResponse::held());
  auto task = backend.call("/me");
  ASSERT_TRUE(server.waitForRequest("GET", "/me"));
  backend.close();
  EXPECT_EQ(apiError(task).message(), kConnection);
  // The route is replaced so that the second call gets an answer. It succeeds without any step to
  // reopen the backend, so close() ends the client and not the backend.
  server.route("GET", "/me", TestResponse::json({{"id", "u1"}}));
  EXPECT_EQ(await(backend.call("/me")).value("id").toString(), QStringLiteral("u1"));
}

TEST_F(ApiTest, Images) {
  // The image bytes hold a NUL, so the length, 6, is given on both sides. The id "a/b" must arrive
  // as the single segment a%2Fb and not as two path segments.
  server.route("GET", "/images/a%2Fb", TestResponse::raw(200, QByteArray("\x89PNG\0\1", 6), "image/png"));
  EXPECT_EQ(await(backend.readImage("a/b")), QByteArray("\x89PNG\0\1", 6));
  EXPECT_EQ(server.last("GET", "/images/a%2Fb")->header("Authorization"), "Bearer tok-1");

  server.route("GET", "/reports/r1/post-image", TestResponse::raw(200, "img", "image/png"));
  EXPECT_EQ(await(backend.readProtectedImage("/reports/r1/post-image")), QByteArray("img"));

  // The request count is taken before the refused paths and compared after them: an address that
  // doesn't fit must be turned down before anything is sent.
  const int before = server.requests().size();
  for (const char* path : {"/reports/r1/post-image/x", "/images/a/b", "/me", "/moderation/posts/p/image/2"}) {
    SCOPED_TRACE(path);
    const ApiException e = apiError(backend.readProtectedImage(path));
    EXPECT_EQ(e.message(), QStringLiteral("图片地址无效"));
    EXPECT_EQ(e.status(), 0);
  }
  EXPECT_EQ(server.requests().size(), before);

  server.route("GET", "/images/gone", TestResponse::json({{"error", "不存在"}}, 404));
  const ApiException gone = apiError(backend.readImage("gone"));
  // Unlike call(), an image read drops the server's own error text and the 404, and gives one
  // fixed text with status 0.
  EXPECT_EQ(gone.message(), QStringLiteral("图片暂时无法加载"));
  EXPECT_EQ(gone.status(), 0);

  server.route("GET", "/images/slow", TestResponse::held());
  auto slow = backend.readImage("slow");
  ASSERT_TRUE(server.waitForRequest("GET", "/images/slow"));
  // Images have a limit of their own, 30 s, tested to the millisecond like the others.
  clock.advance(29999ms);
  EXPECT_FALSE(slow.isReady());
  clock.advance(1ms);
  EXPECT_THROW(await(slow), TransportException);
}

// A reply past the ceiling is cut off as it arrives, whether its length was announced or it streams
// without end; one at the ceiling is read, images included, and the backend stays usable.
TEST_F(ApiTest, RepliesPastTheCeilingAreCutOff) {
  const qint64 cap = RemoteBackend::kMaxReplyBytes;
  // A JSON object of exactly `size` bytes.
  const auto object = [](qint64 size) { return "{\"x\":\"" + QByteArray(size - 8, 'a') + "\"}"; };
  // The wrapper takes 8 bytes, six before the letters and two after them, so object(cap) is
  // exactly cap bytes long and its value has cap - 8 letters. It must still be read whole.
  server.route("GET", "/at-cap", TestResponse::raw(200, object(cap)));
  EXPECT_EQ(await(backend.call("/at-cap"), 30000).value("x").toString().size(), cap - 8);

  struct Case {
    const char* name;
    // One signature for calls that return different types; nothing is sent until request() is
    // called. The lambdas are coroutines that reach their captures through the closure, so `cases`
    // has to outlive each task, as it does here.
    std::function<QCoro::Task<QByteArray>()> request;
  };
  server.route("GET", "/announced", TestResponse::raw(200, object(cap + 1)));
  server.route("GET", "/images/huge", TestResponse::raw(200, QByteArray(cap + 1, 'p'), "image/png"));
  // The reply opens an object and a string and never closes them, so no end of the body can finish
  // the request.
  server.route("GET", "/endless", TestResponse::streamed("application/json", "{\"x\":\""));
  const Case cases[] = {
      {"announced length",
       [&]() -> QCoro::Task<QByteArray> {
         const QJsonObject reply = co_await backend.call("/announced");
         co_return QJsonDocument(reply).toJson();
       }},
      {"image", [&]() -> QCoro::Task<QByteArray> { co_return co_await backend.readImage("huge"); }},
      {"endless body",
       [&]() -> QCoro::Task<QByteArray> {
         const QJsonObject reply = co_await backend.call("/endless");
         co_return QJsonDocument(reply).toJson();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = c.request();
    if (QByteArray(c.name) == "endless body") {
      // Chunks keep coming and the body never ends; the client stops once it holds more than the cap.
      ASSERT_TRUE(server.waitForRequest("GET", "/endless"));
      const QByteArray chunk(1048576, 'a');
      // The bound lets more than the cap be sent even if the client never gives up, so the loop
      // always ends. A client that stops earlier ends it at once through isReady().
      for (qint64 sent = 0; sent <= cap + qint64(chunk.size()) && !task.isReady(); sent += chunk.size()) {
        server.sendChunk("/endless", chunk);
        // Gives the client up to 5 ms to read the chunk before the next one; the result is not
        // needed, as the loop condition asks again.
        waitUntil([&] { return task.isReady(); }, 5);
      }
    }
    const ApiException e = apiError(task);
    EXPECT_EQ(e.message(), kReplyTooLargeText);
    EXPECT_EQ(e.status(), 0);
  }
  server.route("GET", "/me", TestResponse::json({{"id", "u1"}}));
  EXPECT_EQ(await(backend.call("/me")).value("id"), QJsonValue("u1"));
}

TEST(PercentEncoding, OneSegmentOrValue) {
  EXPECT_EQ(encodePathSegment("abc-123_x.y~z"), QStringLiteral("abc-123_x.y~z"));
  EXPECT_EQ(encodePathSegment("a/../b"), QStringLiteral("a%2F..%2Fb"));
  EXPECT_EQ(encodePathSegment("x?y#z"), QStringLiteral("x%3Fy%23z"));
  // A percent sign is encoded too, so text that looks encoded already comes back as it was written
  // when the server decodes it once.
  EXPECT_EQ(encodePathSegment("%2F"), QStringLiteral("%252F"));
  EXPECT_EQ(encodePathSegment("你"), QStringLiteral("%E4%BD%A0"));
  // A space becomes %20, not a plus sign.
  EXPECT_EQ(encodeQueryValue("a&b=c d"), QStringLiteral("a%26b%3Dc%20d"));
}

TEST(Rows, CopiesAndRefusals) {
  // Null and a missing field both read as no rows; any other value that isn't a list, or a list
  // holding something other than objects, is refused with an exception, as the last checks show.
  EXPECT_TRUE(rows(QJsonValue()).isEmpty());
  EXPECT_TRUE(rows(QJsonValue(QJsonValue::Undefined)).isEmpty());
  const QJsonObject reply{{"chats", QJsonArray{QJsonObject{{"id", "c1"}}}}};
  auto list = rows(reply.value("chats"));
  ASSERT_EQ(list.size(), 1);
  // Changing the returned row must not reach the reply it was read from.
  list[0].insert("id", "changed");
  EXPECT_EQ(reply.value("chats").toArray()[0].toObject().value("id").toString(), QStringLiteral("c1"));
  EXPECT_THROW(rows(QJsonValue("text")), std::invalid_argument);
  EXPECT_THROW(rows(QJsonArray{1}), std::invalid_argument);
}

// ---- event stream ----

namespace {

// Records what a stream emits. The lambdas hold a bare `this` with no context object, so a probe
// must stay where it was built, and the stream must emit nothing once the probe is gone.
struct StreamProbe {
  QStringList lines;
  bool finished = false;
  // Stays null when the stream ends normally; otherwise it holds the failure for the test to
  // rethrow.
  std::exception_ptr error;

  explicit StreamProbe(EventStream* stream) {
    QObject::connect(stream, &EventStream::lineReceived, [this](const QString& line) { lines.append(line); });
    QObject::connect(stream, &EventStream::finished, [this](std::exception_ptr e) {
      finished = true;
      error = e;
    });
  }
};

}  // namespace

TEST_F(ApiTest, EventStreamSplitsLinesAcrossChunks) {
  auto stream = backend.events();
  StreamProbe probe(stream.get());
  EXPECT_EQ(server.eventsStream()->connections(), 0);  // nothing is sent before start()
  stream->start();
  ASSERT_TRUE(server.eventsStream()->waitForConnection());

  const TestRequest request = *server.last("GET", "/events");
  EXPECT_EQ(request.header("Authorization"), "Bearer tok-1");
  EXPECT_FALSE(request.hasHeader("Content-Type"));
  EXPECT_FALSE(request.hasHeader("X-VEKO-Device-Trust"));

  // The character is three bytes long; one goes out with one chunk and two with the next, so bytes
  // must be kept across chunks before they are decoded.
  const QByteArray ni = QStringLiteral("你").toUtf8();
  auto* events = server.eventsStream();
  events->sendRaw("da");
  events->sendRaw("ta: {\"type\":\"ready\"}\r");
  events->sendRaw("\nsecond " + ni.left(1));
  // Line ends here are CR, LF or the pair, even when a chunk border splits the pair. The CR that
  // closed the second chunk and the LF that opened the third make one end, with no empty line
  // between; here the first CR ends "second 你" and the next one ends an empty line. With "third"
  // and the empty line after it, that makes five.
  events->sendRaw(ni.mid(1) + "\r\rthird\n\n");
  ASSERT_TRUE(waitUntil([&] { return probe.lines.size() >= 5; }));
  events->sendLine("last");
  events->end();
  ASSERT_TRUE(waitUntil([&] { return probe.finished; }));
  EXPECT_EQ(probe.lines, (QStringList{"data: {\"type\":\"ready\"}", "second 你", "", "third", "", "last"}));
  EXPECT_FALSE(probe.error);
}

TEST_F(ApiTest, EventStreamFailures) {
  {  // refused status
    // The server is shared by all the blocks below and counts connections through the whole test:
    // this refused one is the first, so the later blocks wait for 2, 3, 4 and 5. Settings changed
    // in a block are put back before the next.
    server.eventsStream()->setStatus(401, "{\"error\":\"unauthorized\"}");
    auto stream = backend.events();
    StreamProbe probe(stream.get());
    stream->start();
    ASSERT_TRUE(waitUntil([&] { return probe.finished; }));
    try {
      std::rethrow_exception(probe.error);
    } catch (const ApiException& e) {
      EXPECT_EQ(e.message(), QStringLiteral("实时更新连接失败"));
      EXPECT_EQ(e.status(), 401);
    } catch (...) {
      ADD_FAILURE() << "not an ApiException";
    }
    server.eventsStream()->setStatus(200);
  }
  {  // no head within 12 s
    server.eventsStream()->holdHead(true);
    auto stream = backend.events();
    StreamProbe probe(stream.get());
    stream->start();
    ASSERT_TRUE(waitUntil([&] { return server.eventsStream()->connections() == 2; }));
    clock.advance(11999ms);
    EXPECT_FALSE(probe.finished);
    clock.advance(1ms);
    // Checked without waiting: the time-out must be reported while the clock is being advanced.
    ASSERT_TRUE(probe.finished);
    EXPECT_THROW(std::rethrow_exception(probe.error), TransportException);
    server.eventsStream()->holdHead(false);  // the timed-out connection never gets its head
  }
  {  // connection lost; the stream has no time-out once the head is there
    auto stream = backend.events();
    StreamProbe probe(stream.get());
    stream->start();
    ASSERT_TRUE(server.eventsStream()->waitForConnection(3));
    // A first line proves the client holds the head before the clock jumps past the head time-out.
    server.eventsStream()->sendLine("head");
    ASSERT_TRUE(waitUntil([&] { return probe.lines.size() == 1; }, 15000));
    // Ten minutes, far past the 12 s allowed for the head.
    clock.advance(600000ms);
    server.eventsStream()->sendLine("alive");
    ASSERT_TRUE(waitUntil([&] { return probe.lines.size() == 2; }, 15000));
    EXPECT_FALSE(probe.finished);
    server.eventsStream()->drop();
    ASSERT_TRUE(waitUntil([&] { return probe.finished; }));
    // A dropped connection ends with an exception, whereas an orderly end leaves the error null.
    EXPECT_THROW(std::rethrow_exception(probe.error), TransportException);
  }
  {  // malformed UTF-8
    auto stream = backend.events();
    StreamProbe probe(stream.get());
    stream->start();
    ASSERT_TRUE(server.eventsStream()->waitForConnection(4));
    // 0xff can't occur anywhere in UTF-8, so the second line breaks the stream instead of being
    // delivered with replacement characters.
    server.eventsStream()->sendRaw("ok\n\xff\xfe\n");
    ASSERT_TRUE(waitUntil([&] { return probe.finished; }));
    EXPECT_THROW(std::rethrow_exception(probe.error), TransportException);
  }
  {  // a line as long as the cap is read; one character more breaks the stream instead of filling memory
    auto stream = backend.events();
    StreamProbe probe(stream.get());
    stream->start();
    ASSERT_TRUE(server.eventsStream()->waitForConnection(5));
    const QByteArray longest(RemoteBackend::kMaxEventLineChars, 'x');
    // The second line is cap + 1 characters and has no line end, so the stream must fail on the
    // unfinished line rather than wait for its end. The first, at exactly the cap, is delivered.
    server.eventsStream()->sendRaw(longest + "\n" + longest + "x");
    ASSERT_TRUE(waitUntil([&] { return probe.finished; }, 15000));
    EXPECT_EQ(probe.lines, QStringList{QString::fromLatin1(longest)});
    EXPECT_THROW(std::rethrow_exception(probe.error), TransportException);
  }
}

TEST_F(ApiTest, CancelledStreamStaysQuiet) {
  auto stream = backend.events();
  StreamProbe probe(stream.get());
  stream->start();
  ASSERT_TRUE(server.eventsStream()->waitForConnection());
  // After a cancel neither signal may come: not the late line, and not `finished` either, so
  // whoever cancels must not wait for it.
  stream->cancel();
  server.eventsStream()->sendLine("late");
  QCoreApplication::processEvents();
  // The condition never holds, so this is just a pause of 100 ms in which a late line could still
  // show up.
  waitUntil([] { return false; }, 100);
  EXPECT_TRUE(probe.lines.isEmpty());
  EXPECT_FALSE(probe.finished);
}

/*
 * Checks what spawn() logs when a task nobody awaits ends: nothing on success, one line on a
 * failure, under the passed category or the default one, naming the owner's class if there is an
 * owner. Each case parks gatedWork() on a gate, optionally destroys the owner, opens the gate, and
 * reads what LogCapture gathered through the global message handler. The gate must open last,
 * since it fixes whether the failure comes before or after the owner's destruction.
 */
#include "app/core/base/spawn.h"
#include "app/core/base/shared_completion.h"
#include "tests/support/manual_clock.h"

#include <gtest/gtest.h>
#include <QTimer>

#include <memory>
#include <stdexcept>

using namespace veko;
using namespace veko::test;

namespace {

Q_LOGGING_CATEGORY(lcWork, "veko.test.work")

struct Line {
  QtMsgType type;
  QString category;
  QString text;
};
// Qt's message handler is a plain function pointer with no user data, so the list is reached
// through this global. Only one LogCapture may live at a time: a second would redirect it, and its
// destructor would null it.
QList<Line>* captured = nullptr;
void capture(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (captured) captured->append({type, QString::fromLatin1(context.category), text});
}

// Every line logged while it lives, at every level.
struct LogCapture {
  QList<Line> lines;
  QtMessageHandler previous;
  LogCapture() {
    captured = &lines;
    // Most failing cases expect a debug line, which the category filter could otherwise drop
    // before the handler sees it.
    QLoggingCategory::setFilterRules(QStringLiteral("veko.*=true"));
    previous = qInstallMessageHandler(capture);
  }
  ~LogCapture() {
    qInstallMessageHandler(previous);
    QLoggingCategory::setFilterRules(QString());
    captured = nullptr;
  }
};

enum class Outcome { succeeds, throwsStd, throwsOther };

// Waits at the gate, then ends as told; touches nothing of any owner.
QCoro::Task<int> gatedWork(std::shared_ptr<SharedCompletion> gate, Outcome outcome) {
  auto opening = gate->wait();
  co_await opening;
  if (outcome == Outcome::throwsStd) throw std::runtime_error("the server refused");
  // An int is not a std::exception, so it has no what() to report; the expected line then says
  // only that the exception is unknown, at warning level.
  if (outcome == Outcome::throwsOther) throw 42;
  co_return 7;
}

}  // namespace

TEST(Spawn, AnEscapingFailureIsLoggedOnceUnderTheGivenCategoryAndNamesItsOwner) {
  enum class Owner { none, alive, destroyedFirst };
  struct Case {
    const char* name;
    Owner owner;
    bool ownCategory;
    Outcome outcome;
    int lines;
    QtMsgType type;
    const char* category;
    QStringList says;
    QStringList neverSays;
  };
  const QList<Case> cases = {
      {"success logs nothing", Owner::alive, true, Outcome::succeeds, 0, QtDebugMsg, "", {}, {}},
      {"no owner, default category",
       Owner::none,
       false,
       Outcome::throwsStd,
       1,
       QtDebugMsg,
       "veko.tasks",
       {"an unawaited task failed:", "the server refused"},
       {"after its owner"}},
      {"owner alive",
       Owner::alive,
       true,
       Outcome::throwsStd,
       1,
       QtDebugMsg,
       "veko.test.work",
       {"a task of QTimer failed:", "the server refused"},
       {"after its owner"}},
      {"owner destroyed before the failure",
       Owner::destroyedFirst,
       true,
       Outcome::throwsStd,
       1,
       QtDebugMsg,
       "veko.test.work",
       {"a task of QTimer failed after its owner was destroyed:", "the server refused"},
       {}},
      {"not a standard exception",
       Owner::alive,
       true,
       Outcome::throwsOther,
       1,
       QtWarningMsg,
       "veko.test.work",
       {"a task of QTimer failed with an unknown exception"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto gate = std::make_shared<SharedCompletion>();
    // A subclass, so that the line shows the owner's own class rather than QObject.
    auto owner = c.owner == Owner::none ? nullptr : std::make_unique<QTimer>();
    if (c.ownCategory) {
      spawn(gatedWork(gate, c.outcome), owner.get(), lcWork());
    } else {
      spawn(gatedWork(gate, c.outcome), owner.get());
    }
    if (c.owner == Owner::destroyedFirst) owner.reset();
    // The work is still parked, so neither spawning it nor destroying its owner may log by itself.
    EXPECT_TRUE(log.lines.isEmpty());
    gate->finish();
    waitUntil([&] { return log.lines.size() >= c.lines; }, 1000);
    ASSERT_EQ(log.lines.size(), c.lines);
    if (c.lines == 0) continue;
    const Line& line = log.lines.first();
    EXPECT_EQ(line.type, c.type);
    EXPECT_EQ(line.category, QLatin1String(c.category));
    for (const QString& part : c.says) EXPECT_TRUE(line.text.contains(part)) << line.text.toStdString();
    for (const QString& part : c.neverSays) EXPECT_FALSE(line.text.contains(part)) << line.text.toStdString();
  }
}

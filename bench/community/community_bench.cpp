// Community figures: checking a page of 1,000 index rows against the 1,000 decrypted messages they name
// (the whole page should take well under 20 ms), one scrolled frame of a list of 1,000 record cards
// (frames should stay under 16 ms), with the slowest frame of the run as a counter, and the management
// log read as 10,000 rows in pages of 100 (each page only appends; the slowest page is a counter) then
// scrolled. The member list of 10,000 members: read in pages of 100 (the time of the whole read, the slowest
// page a counter), a search reloading the first page, selecting and unselecting one member with 100
// selected, and a scrolled frame in selection mode with 100 selected. Measured, not asserted.
#include <benchmark/benchmark.h>
#include <QApplication>
#include <QJsonArray>
#include <QScrollBar>

#include "bench/bench_main.h"
#include "bench/frame_bench.h"

#include <QElapsedTimer>
#include <QUrlQuery>
#include <algorithm>
#include <memory>

#include "app/core/backend/api.h"
#include "app/core/community/community_service.h"
#include "app/core/session/session.h"
#include "app/core/store/chat_store.h"
#include "app/platform/secure_storage.h"
#include "app/ui/community/community_audit_screen.h"
#include "app/ui/community/community_members_screen.h"
#include "app/ui/community/community_paged_list.h"
#include "app/ui/community/community_screen.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/theme.h"
#include "tests/support/session_probe.h"

#include <QLineEdit>

namespace {

// Times community screens against backends that answer from memory, so no network is in the
// figures. Each backend builds JSON pages for one kind of screen: records, management log or
// members. A fixture puts its backend into a session, shows the screen and runs the event loop
// until loading ends. The records fixture and the members fixture are kept between benchmarks, and
// the members one is rebuilt where a benchmark has changed its rows; the log benchmark makes its
// own session and screen on each call. Screens are released before their session is disposed of.
constexpr int kRows = 1000;

// Builds the index rows and the messages they name as one reply. Row r0 names message mr0, and the
// content in that message carries the id r0 again, so the two can be matched both ways. Because
// messages are prepended, the message of r0 ends up last of the 1,000.
QJsonObject page() {
  QJsonArray items, messages;
  for (int i = 0; i < kRows; ++i) {
    const QString id = QStringLiteral("r%1").arg(i);
    const QJsonObject metadata{
        {"departmentId", QJsonValue()}, {"deadline", "2027-01-01T08:00:00Z"}, {"optionCount", 3}};
    // The row gives the deadline as 09:00 at +01:00 and the content's metadata gives 08:00Z: the
    // same instant in different text, so comparing the strings would tell them apart.
    items.append(QJsonObject{{"id", id},
                             {"kind", "poll"},
                             {"messageId", "m" + id},
                             {"createdBy", "owner"},
                             {"createdAt", "2026-12-01T08:00:00Z"},
                             {"state", i % 3 == 0 ? "closed" : "open"},
                             {"departmentId", QJsonValue()},
                             {"deadline", "2027-01-01T09:00:00+01:00"},
                             {"optionCount", 3}});
    // The three options agree with the optionCount of 3 in both the row and the metadata; change
    // them together.
    const QJsonObject community{{"id", id},
                                {"kind", "poll"},
                                {"title", QStringLiteral("周末活动投票 %1").arg(i)},
                                {"body", QStringLiteral("请在截止前选择一个时间段，结果会在群里公布。第 %1 项").arg(i)},
                                {"options", QJsonArray{"周六上午", "周六下午", "周日全天"}},
                                {"metadata", metadata},
                                {"protocol", veko::kCommunityProtocol}};
    // The messages come in another order than the rows.
    messages.prepend(QJsonObject{{"id", "m" + id},
                                 {"chatId", "g1"},
                                 {"senderId", "owner"},
                                 {"senderRole", "owner"},
                                 {"decrypted", true},
                                 {"community", community},
                                 {"encryption", QJsonObject{{"ciphertext", "x"}}}});
  }
  return QJsonObject{{"items", items}, {"messages", messages}, {"hasMore", false}};
}

// A server that answers every record list with the same page.
class PageBackend final : public veko::Backend {
 public:
  // Made once with the backend, so a call costs a copy of the reply and not the building of 1,000
  // rows.
  QJsonObject reply = page();
  QCoro::Task<QJsonObject> call(QString, QString, QJsonValue) override { co_return reply; }
  std::unique_ptr<veko::EventStream> events() override { return nullptr; }
  QCoro::Task<QByteArray> readImage(QString) override { co_return QByteArray(); }
};

// A management log of 10,000 rows, newest first, in pages of 100 named by the sequence to read before.
class AuditBackend final : public veko::Backend {
 public:
  static constexpr int kEntries = 10000;
  QCoro::Task<QJsonObject> call(QString path, QString, QJsonValue) override {
    const int at = path.indexOf(QLatin1Char('?'));
    const QString before = QUrlQuery(at < 0 ? QString() : path.mid(at + 1)).queryItemValue("before");
    // Without a `before` the log is read from its top: rows 9999 down to 9900, with nextBefore
    // 9900. Asking before 9900 then gives 9899 down to 9800. `before` itself is left out, so pages
    // do not overlap.
    const int top = before.isEmpty() ? kEntries : before.toInt();
    QJsonArray items;
    for (int i = top - 1; i >= std::max(0, top - 100); --i) {
      items.append(QJsonObject{{"action", i % 2 ? "group-silence" : "invite-create"},
                               {"createdAt", "2026-12-01T08:00:00Z"},
                               {"actor", QJsonObject{{"id", "o"}, {"name", QStringLiteral("管理员 %1").arg(i % 7)}}},
                               {"targetUser", QJsonObject{{"id", "m"}, {"name", QStringLiteral("成员 %1").arg(i)}}}});
    }
    // The last page is the one asked for before 100: it holds rows 99 to 0, next becomes 0, and
    // the reply says hasMore false with a null nextBefore.
    const int next = std::max(0, top - 100);
    co_return QJsonObject{
        {"items", items}, {"hasMore", next > 0}, {"nextBefore", next > 0 ? QJsonValue(next) : QJsonValue()}};
  }
  std::unique_ptr<veko::EventStream> events() override { return nullptr; }
  QCoro::Task<QByteArray> readImage(QString) override { co_return QByteArray(); }
};

// A group of 10,000 members in pages of 100 after the last id, filtered by the search as a server would.
class MembersBackend final : public veko::Backend {
 public:
  static constexpr int kMembers = 10000;
  MembersBackend() {
    for (int i = 0; i < kMembers; ++i) {
      // Padded to five digits, as u00042 for 42, so that the ids sort as text in the order of the
      // rows.
      const QString id = QStringLiteral("u%1").arg(i, 5, 10, QLatin1Char('0'));
      // The remainders mix the rows. Member 21 has a nickname (21 % 3 is 0), the role member and
      // department d1; member 7 has no nickname, is an admin and sits in d3; member 10 has no
      // department.
      rows.append(QJsonObject{{"id", id},
                              {"name", QStringLiteral("成员 %1").arg(i)},
                              {"nickname", i % 3 ? QString() : QStringLiteral("群昵称 %1").arg(i)},
                              {"role", i == 0   ? "owner"
                                       : i < 20 ? "admin"
                                                : "member"},
                              {"departmentId", i % 5 ? QJsonValue(QStringLiteral("d%1").arg(i % 4)) : QJsonValue()},
                              {"departmentRole", i % 50 ? "member" : "leader"}});
    }
  }
  QCoro::Task<QJsonObject> call(QString path, QString, QJsonValue) override {
    const int at = path.indexOf(QLatin1Char('?'));
    const QUrlQuery query(at < 0 ? QString() : path.mid(at + 1));
    const QString search = query.queryItemValue("search", QUrl::FullyDecoded);
    const QString after = query.queryItemValue("after", QUrl::FullyDecoded);
    // The whole group's pages are made once, so the figures are the client's own.
    if (search.isEmpty()) {
      // Built on the first request without a search and then looked up by the `after` id. Searches
      // are not kept: each such request walks all 10,000 rows again, and that walk is part of the
      // time the request takes.
      if (pages.isEmpty()) pages = pagesFor(QString());
      co_return pages.value(after);
    }
    co_return pagesFor(search).value(after);
  }
  // Cuts the matching rows into pages, each stored under the id its reader passes as `after`. For
  // the whole group the first page holds u00000 to u00099 and names u00099, the key of the second
  // page; the hundredth lies under u09899.
  QMap<QString, QJsonObject> pagesFor(const QString& search) const {
    QMap<QString, QJsonObject> out;
    QString after;
    QJsonArray items;
    for (const QJsonObject& row : rows) {
      const QString id = row.value("id").toString();
      // A row matches by part of its name or nickname, or by its exact id. Searching 成员 12 finds
      // 12, 120 to 129 and 1200 to 1299: 111 rows, so a page of 100 and one of 11.
      if (!search.isEmpty() && !row.value("name").toString().contains(search) &&
          !row.value("nickname").toString().contains(search) && id != search)
        continue;
      // A page is closed when one more match turns up, not when it fills. Exactly 100 matches thus
      // make a single page with hasMore false, and no reader is sent on to an empty one.
      if (items.size() == 100) {
        const QString last = items.last().toObject().value("id").toString();
        out.insert(after, QJsonObject{{"items", items}, {"hasMore", true}, {"nextAfter", last}});
        after = last;
        items = QJsonArray();
      }
      items.append(row);
    }
    // Stores what is left as the last page. With no match at all this is an empty page under the
    // first key, so a search without results still gets a complete reply.
    out.insert(after, QJsonObject{{"items", items}, {"hasMore", false}, {"nextAfter", QJsonValue()}});
    return out;
  }
  mutable QMap<QString, QJsonObject> pages;
  std::unique_ptr<veko::EventStream> events() override { return nullptr; }
  QCoro::Task<QByteArray> readImage(QString) override { co_return QByteArray(); }
  QList<QJsonObject> rows;
};

class PassSealer final : public veko::PayloadSealer {
 public:
  QCoro::Task<QString> seal(QString, QString, QString value) override { co_return value; }
  QCoro::Task<QString> unseal(QString, QString, QString sealed) override { co_return sealed; }
};

struct Fixture {
  std::shared_ptr<veko::Session> session;
  std::shared_ptr<veko::CommunityService> service;
  std::unique_ptr<veko::CommunityRecordsList> list;

  Fixture() {
    veko::SessionEnvironment environment;
    environment.secureStore = std::make_shared<veko::MemorySecureStore>();
    session = std::make_shared<veko::Session>(
        std::make_shared<veko::ChatStore>(":memory:", std::make_shared<PassSealer>()), environment);
    veko::SessionProbe::user(*session) = QJsonObject{{"id", "owner"}, {"name", "owner"}};
    // The backend has to be in place before the list is made, since the constructor calls no load
    // itself and just waits for the list's own to end.
    veko::SessionProbe::backend(*session) = std::make_shared<PageBackend>();
    service = std::make_shared<veko::CommunityService>(session, "g1");
    list = std::make_unique<veko::CommunityRecordsList>(service, "poll", true, [] {});
    veko::ui::applyTheme(list.get(), veko::ui::buildVekoTheme(false, true));
    list->resize(760, 860);
    list->show();
    while (list->loading()) QCoreApplication::processEvents();
    QCoreApplication::processEvents();
  }
  // The list is released first, while the service and session it works with still stand.
  ~Fixture() {
    list.reset();
    session->dispose();
  }
};

std::unique_ptr<Fixture> shared;
Fixture& fixture() {
  if (!shared) shared = std::make_unique<Fixture>();
  return *shared;
}

void BM_Decoded1000Rows(benchmark::State& state) {
  const QJsonObject reply = page();
  // No session is needed here: the reply is handed over directly, and it was built outside the
  // loop so that making it is not timed.
  veko::CommunityService service(nullptr, "g1");
  int readable = 0;
  for (auto _ : state) {
    // Starts again at 0 on each pass, so the counter shows the rows of one pass and not a sum over
    // the iterations. A row adds 1 when its content is an object.
    readable = 0;
    for (const QJsonObject& row : service.withContent(reply, "items")) readable += row.value("content").isObject();
  }
  state.counters["readable_rows"] = readable;
}

void BM_ScrollFrame1000Cards(benchmark::State& state) {
  Fixture& f = fixture();
  veko::ui::LazyList* list = f.list->list();
  veko::bench::scrollFrames(state, f.list.get(), list->verticalScrollBar(), 120);
  state.counters["cards"] = f.list->items().size();
  state.counters["rows_made_now"] = list->builtCount();
}

// The log is read before the timed frames, so the benchmark's own time is that of scrolling and
// the page times appear as counters. The library may call this function several times while it
// looks for an iteration count, and each call reads the whole log anew.
void BM_Audit10000RowsInPagesOf100(benchmark::State& state) {
  veko::SessionEnvironment environment;
  environment.secureStore = std::make_shared<veko::MemorySecureStore>();
  auto session = std::make_shared<veko::Session>(
      std::make_shared<veko::ChatStore>(":memory:", std::make_shared<PassSealer>()), environment);
  veko::SessionProbe::user(*session) = QJsonObject{{"id", "owner"}, {"name", "owner"}};
  veko::SessionProbe::backend(*session) = std::make_shared<AuditBackend>();
  auto service = std::make_shared<veko::CommunityService>(session, "g1");
  auto screen = std::make_unique<veko::CommunityAuditScreen>(service);
  veko::ui::applyTheme(screen.get(), veko::ui::buildVekoTheme(false, true));
  screen->resize(1280, 860);
  screen->show();
  veko::bench::FrameTimes pages;
  while (screen->hasMore() || screen->loading()) {
    while (screen->loading()) QCoreApplication::processEvents();
    // The loop may have been entered because a load was still running; whether more pages follow
    // is known once it has ended. That wait stays outside the page times.
    if (!screen->hasMore()) break;
    pages.time([&] {
      // This function is no coroutine and cannot await the load, so it runs the event loop until
      // the screen reports the end, and that wait is the page's time.
      auto loading = screen->load();
      Q_UNUSED(loading);
      while (screen->loading()) QCoreApplication::processEvents();
    });
  }
  veko::ui::LazyList* list = screen->list()->list();
  veko::bench::scrollFrames(state, screen.get(), list->verticalScrollBar(), 120);
  state.counters["entries"] = screen->entries().size();
  pages.report(state, "page_");
  state.counters["rows_made_now"] = list->builtCount();
  // The counters are read before this point because `list` points into the screen.
  screen.reset();
  session->dispose();
}

// The members page of an owner, every page of the group read.
struct MembersFixture {
  std::shared_ptr<veko::Session> session;
  std::unique_ptr<veko::CommunityMembersScreen> screen;
  veko::bench::FrameTimes pageTimes;
  int pages = 0;

  MembersFixture() {
    veko::SessionEnvironment environment;
    environment.secureStore = std::make_shared<veko::MemorySecureStore>();
    session = std::make_shared<veko::Session>(
        std::make_shared<veko::ChatStore>(":memory:", std::make_shared<PassSealer>()), environment);
    // The same id as the backend's row 0, whose role is owner, so the signed-in user is found
    // among the members.
    veko::SessionProbe::user(*session) = QJsonObject{{"id", "u00000"}, {"name", "owner"}};
    veko::SessionProbe::backend(*session) = std::make_shared<MembersBackend>();
    QList<QJsonObject> departments;
    // d0 to d3 are the departments the backend deals out with i % 4.
    for (int i = 0; i < 4; ++i) {
      departments << QJsonObject{{"id", QStringLiteral("d%1").arg(i)},
                                 {"content", QJsonObject{{"title", QStringLiteral("部门 %1").arg(i)}}}};
    }
    screen = std::make_unique<veko::CommunityMembersScreen>(std::make_shared<veko::CommunityService>(session, "g1"),
                                                            QVariantMap{{"canManage", true}, {"role", "owner"}},
                                                            departments);
    veko::ui::applyTheme(screen.get(), veko::ui::buildVekoTheme(false, true));
    screen->resize(1280, 860);
    screen->show();
    while (screen->loading()) QCoreApplication::processEvents();
    // The first page is counted but not timed. With 10,000 members at 100 a page, `pages` ends at
    // 100 while `pageTimes` holds 99 times.
    ++pages;
    while (screen->hasMore()) {
      pageTimes.time([&] {
        auto loading = screen->load(true);
        Q_UNUSED(loading);
        while (screen->loading()) QCoreApplication::processEvents();
      });
      ++pages;
    }
    QCoreApplication::processEvents();
  }
  ~MembersFixture() {
    screen.reset();
    session->dispose();
  }
};

std::unique_ptr<MembersFixture> sharedMembers;

void BM_Members10000ReadInPagesOf100(benchmark::State& state) {
  for (auto _ : state) {
    // The old fixture goes before the new one is built; assigning alone would keep two screens of
    // 10,000 members alive at once. The last one built stays for the counters and the benchmarks
    // after this.
    sharedMembers.reset();
    sharedMembers = std::make_unique<MembersFixture>();
  }
  state.counters["members"] = sharedMembers->screen->rows().size();
  state.counters["pages"] = sharedMembers->pages;
  sharedMembers->pageTimes.report(state, "page_");
  state.counters["rows_made_now"] = sharedMembers->screen->list()->list()->builtCount();
}

// Builds the fixture when the read benchmark was not among those chosen, or when the search
// benchmark has dropped it.
MembersFixture& members() {
  if (!sharedMembers) sharedMembers = std::make_unique<MembersFixture>();
  return *sharedMembers;
}

void BM_MembersSearchReloadsTheFirstPage(benchmark::State& state) {
  veko::CommunityMembersScreen* screen = members().screen.get();
  int i = 0;
  for (auto _ : state) {
    // The number runs 1 to 96, then 0, then 1 again, so the text differs from that of the pass
    // before.
    screen->searchField()->setText(QStringLiteral("成员 %1").arg(++i % 97));
    auto loading = screen->load();
    Q_UNUSED(loading);
    while (screen->loading()) QCoreApplication::processEvents();
  }
  state.counters["found"] = screen->rows().size();
  // Back to the whole group for what follows.
  screen->searchField()->clear();
  // The rows still come from the last search. Dropping the fixture makes the next members() read
  // the whole group, which the selecting loops need for their high row indexes.
  sharedMembers.reset();
}

void BM_MembersToggleWith100Selected(benchmark::State& state) {
  veko::CommunityMembersScreen* screen = members().screen.get();
  screen->setSelecting(true);
  // Starts behind the owner's row and spreads the selection over the group. For 100 members the
  // last index is 1 + 99 * 97 = 9604, which needs nearly all of the 10,000 rows to be loaded.
  for (int i = 1; screen->selected().size() < veko::CommunityMembersScreen::kBatchLimit; i += 97)
    screen->toggle(screen->rows().at(i).value("id").toString());
  const QString first = screen->selected().first();
  for (auto _ : state) {
    // The member is selected at first, so the pair takes it out and puts it back. Each pass begins
    // with a full selection, and its time covers two toggles.
    screen->toggle(first);
    screen->toggle(first);
  }
  state.counters["selected"] = screen->selected().size();
}

void BM_MembersScrollFrameWith100Selected(benchmark::State& state) {
  veko::CommunityMembersScreen* screen = members().screen.get();
  // A selection left by the toggle benchmark is used as it stands; the loop below adds nothing
  // once the limit is reached.
  if (!screen->selecting()) screen->setSelecting(true);
  for (int i = 1; screen->selected().size() < veko::CommunityMembersScreen::kBatchLimit; i += 97)
    screen->toggle(screen->rows().at(i).value("id").toString());
  veko::ui::LazyList* list = screen->list()->list();
  veko::bench::scrollFrames(state, screen, list->verticalScrollBar(), 120);
  state.counters["members"] = screen->rows().size();
  state.counters["selected"] = screen->selected().size();
  state.counters["rows_made_now"] = list->builtCount();
}

BENCHMARK(BM_Decoded1000Rows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrollFrame1000Cards)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Audit10000RowsInPagesOf100)->Unit(benchmark::kMillisecond);
// One pass already reads the whole group, so it is not repeated. Benchmarks run in the order
// registered here: this one leaves its fixture to the search, which drops it, and the toggle
// benchmark builds the one that scrolling then uses.
BENCHMARK(BM_Members10000ReadInPagesOf100)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_MembersSearchReloadsTheFirstPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MembersToggleWith100Selected)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MembersScrollFrameWith100Selected)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Either fixture may be missing when the command line names just some benchmarks; resetting an
  // empty pointer does nothing.
  return veko::bench::runBenchmarks(argc, argv, {}, [] {
    shared.reset();
    sharedMembers.reset();
  });
}

/*
 * Builds the replies and lookups that the module page tests share. A test fills `catalogue`,
 * routes the listing with `serveCatalogue`, opens the page and then the market tab; the handler
 * filters and pages whatever `catalogue` holds when a request comes in. The page's outward actions
 * write into a shared record instead of opening anything, so a test can check what was asked for.
 * Card lookups settle the page first and go by what is visible in the host, because rows are made
 * and remade while the page runs.
 */
#pragma once
// The module page under test: the page pushed over a real library, the market API answered by the
// loopback server from a scripted catalogue, and the Agent tab's actions recorded.

#include "app/core/services/image_actions.h"
#include "app/ui/agent/agent_module_details.h"
#include "app/ui/agent/agent_modules.h"
#include "app/ui/agent/module_catalog_widgets.h"
#include "app/ui/kit/lazy_list.h"
#include "tests/agent_ui/modules_fixture.h"

#include <QComboBox>
#include <QJsonArray>
#include <QScrollBar>
#include <QUrlQuery>

namespace veko::test {

// Carries the facts a card shows but not the module's text or hash, which come from
// `versionReply`.
inline QJsonObject marketEntry(const AgentModule& module, bool official = false, const QString& author = "林工") {
  return {{"id", module.id()},
          {"name", module.name()},
          {"summary", module.summary()},
          {"category", module.category()},
          {"author", author},
          {"version", module.version()},
          {"avatar", QJsonValue::Null},
          {"official", official}};
}

inline QJsonObject listing(const QList<QJsonObject>& entries, bool hasMore = false) {
  QJsonArray list;
  for (const auto& e : entries) list.append(e);
  return {{"modules", list}, {"hasMore", hasMore}};
}

// The server's reply for one version: its exact text and that text's hash.
inline QJsonObject versionReply(const AgentModule& module, const QJsonObject& facts, const QList<int>& versions = {}) {
  QJsonObject reply{{"content", module.text()}, {"sha256", module.hash()}, {"module", facts}};
  // Without versions the key is left out altogether instead of being sent as an empty list.
  if (!versions.isEmpty()) {
    QJsonArray list;
    for (int v : versions) list.append(QJsonObject{{"version", v}});
    reply.insert("versions", list);
  }
  return reply;
}

class ModulesPageTest : public ModulesScreenTest {
 protected:
  struct Recorded {
    int skills = 0;
    QList<AgentModule> tried;
    QList<std::pair<QString, QString>> reports;
    struct EditorCall {
      // Empty when the editor was opened without a source module.
      std::optional<QString> sourceKey;
      std::optional<QString> id;
      int version = 0;
    };
    QList<EditorCall> editor;
    // What the recorded editor hands back; while it is empty the editor ends without a module.
    std::optional<AgentModule> editorResult;
  };

  AgentModulePageActions actions() {
    AgentModulePageActions a;
    // The callbacks share ownership of the record and do not capture the fixture, so a late call
    // still has somewhere to write.
    auto rec = recorded;
    a.openSkills = [rec] { ++rec->skills; };
    a.tryModule = [rec](AgentModule m) -> QCoro::Task<void> {
      rec->tried.append(m);
      co_return;
    };
    a.openReport = [rec](QWidget*, QString type, QString target) -> QCoro::Task<void> {
      rec->reports.append({type, target});
      co_return;
    };
    a.openEditor = [rec](QWidget*, std::optional<AgentModule> source, std::optional<QString> id,
                         int version) -> QCoro::Task<std::optional<AgentModule>> {
      rec->editor.append({source ? std::optional<QString>(source->key()) : std::nullopt, id, version});
      const std::optional<AgentModule> result = rec->editorResult;  // co_return would move from the member
      co_return result;
    };
    a.pickImage = [d = dialogs]() { return pickPhotoBytes(d); };
    return a;
  }

  AgentModuleScreen* openPage(std::optional<QString> sessionId = std::nullopt,
                              std::optional<QString> model = std::nullopt, bool dark = false,
                              const QString& language = "zh") {
    page = show(new AgentModuleScreen(session.get(), modules.get(), sessionId, model, actions()), dark, language);
    // A library that fails to load ends the wait too, so tests of the error state can open the
    // page this way.
    waitUntil([&] { return page->loaded() || page->libraryError(); });
    settle();
    return page;
  }

  // Answers the market listing from `catalogue`, newest first, `pageSize` a page, after "before".
  void serveCatalogue(int pageSize = 20) {
    server.route("GET", "/agent-modules", [this, pageSize](const TestRequest& request) {
      const QUrlQuery query(request.query());
      QList<QJsonObject> matching;
      for (const auto& e : catalogue) {
        const QString q = query.queryItemValue("q", QUrl::FullyDecoded);
        const QString c = query.queryItemValue("category", QUrl::FullyDecoded);
        // Search looks at the name alone and needs the whole query as one substring.
        if (!q.isEmpty() && !e.value("name").toString().contains(q)) continue;
        if (!c.isEmpty() && e.value("category").toString() != c) continue;
        matching << e;
      }
      // The cursor is the last id already received. With five matches and pages of 2, no cursor
      // gives items 0 and 1 and more to come (0 + 2 < 5); the second item's id then gives start 2.
      // An unknown id leaves start at 0, which repeats the first page.
      qsizetype start = 0;
      const QString before = query.queryItemValue("before", QUrl::FullyDecoded);
      if (!before.isEmpty())
        for (qsizetype i = 0; i < matching.size(); ++i)
          if (matching[i].value("id").toString() == before) start = i + 1;
      const QList<QJsonObject> slice = matching.mid(start, pageSize);
      return TestResponse::json(listing(slice, start + pageSize < matching.size()));
    });
  }

  // Matches by prefix, so requests for a single module's path are counted along with the listing.
  QList<TestRequest> requestsTo(const QString& prefix) const {
    QList<TestRequest> out;
    for (const auto& r : server.requests())
      if (r.path().startsWith(prefix)) out << r;
    return out;
  }

  QStringList cardTitles(QWidget* in) const {
    settle();
    QStringList out;
    // Cards on the hidden tab exist but are skipped by the visibility check; featured cards are
    // included.
    for (auto* card : in->findChildren<ModuleCatalogCard*>())
      if (card->isVisibleTo(host.get())) out << card->title();
    return out;
  }
  QList<ModuleCatalogCard*> cards(QWidget* in, bool featured) const {
    settle();
    QList<ModuleCatalogCard*> out;
    for (auto* card : in->findChildren<ModuleCatalogCard*>())
      if (card->isVisibleTo(host.get()) && card->featured() == featured) out << card;
    return out;
  }
  // An official module can have a featured card and an ordinary one with the same title, so the
  // caller picks the kind. Null when no such card is shown.
  ModuleCatalogCard* cardTitled(QWidget* in, const QString& title, bool featured = false) const {
    for (auto* card : cards(in, featured))
      if (card->title() == title) return card;
    return nullptr;
  }

  void openMarket() {
    page->setTab(1);
    // Ends when loading ends, whether entries or an error came back.
    waitUntil([&] { return !page->loadingMarket(); });
    settle();
  }

  ModuleDetailsDialog* waitForDialog() {
    waitUntil([&] { return page->detailsDialog() != nullptr; });
    settle();
    return page->detailsDialog();
  }

  std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();
  QList<QJsonObject> catalogue;
  // Set by `openPage` and replaced each time it is called; not to be used once the page has been
  // popped.
  AgentModuleScreen* page = nullptr;
};

}  // namespace veko::test

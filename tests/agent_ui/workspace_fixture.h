#pragma once
// The Agent tab under test: a real signed-in session, the tab as the home of a real navigator with a
// message host, the real agent host started from the build, and a scripted model on 127.0.0.1.
// Pictures for a person to look at are written when VEKO_GRAB_DIR is set.

#include "app/core/agent/agent_transport.h"
#include "app/core/ai/ai_provider_store.h"
#include "app/core/services/translation.h"
#include "app/platform/file_dialogs.h"
#include "app/ui/agent/agent_composer.h"
#include "app/ui/agent/agent_workspace.h"
#include "app/ui/appearance_scope.h"
#include "app/ui/kit/kit.h"
#include "tests/support/fake_chat_completions.h"
#include "tests/support/screen_window.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/session_fixture.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include "tests/support/paths/build_paths.h"

namespace veko::test {

class WorkspaceTest : public SessionTest {
 protected:
  WorkspaceTest() {
    ui::Motion::setReduced(true);
    signIn("owner");
    QDir().mkpath(documents());
  }
  ~WorkspaceTest() override {
    host.reset();
    settle();
    ui::Motion::setReduced(false);
  }

  QString documents() const { return root.path() + "/docs"; }

  AiProvider provider(const QString& id = "p1") const {
    AiProvider p;
    p.id = id;
    p.vendor = "custom";
    p.label = "Test AI";
    p.baseUrl = model.baseUrl();
    p.model = "test-model";
    p.apiKey = "sk-test-" + id + "-never-shown";
    return p;
  }

  void addProvider(const AiProvider& p) { await(session->aiProviders()->add(p)); }

  AgentWorkspace* open(bool dark = false, const QString& language = "zh", QSize size = {1280, 860}) {
    const auto makeTab = [this] {
      AgentWorkspace::Options options;
      options.controller.appSupportFolder = root.path() + "/app";
      options.controller.documentsFolder = documents();
      options.controller.runtimeFolder = runtime;
      options.controller.officialApiHost = "official.invalid";
      options.openAiProviders = [this] { ++providerPages; };
      options.dialogs = dialogs;
      return tab = new AgentWorkspace(session.get(), nullptr, std::move(options));
    };
    showScreenWindow(host, nav, makeTab, size, dark, language);
    settle();
    tab->redrawNow();
    return tab;
  }

  static void settle(int rounds = 4) { settleEvents(rounds); }

  // Lets the tab's frame timer and the transcript's layout run.
  void frame() {
    QTest::qWait(40);
    tab->redrawNow();
    settle();
  }

  void connectTab() {
    tab->redrawNow();
    auto* box = find<QWidget>("agent-setup-provider");
    ASSERT_TRUE(box);
    auto* combo = qobject_cast<QComboBox*>(box);
    combo->setCurrentIndex(0);
    emit combo->activated(0);
    frame();
    click("agent-setup-connect");
    ASSERT_TRUE(waitUntil([&] { return tab->controller()->connected(); }, 20000))
        << tab->controller()->errorCode().value_or(QString()).toStdString();
    frame();
  }

  // Connects the tab and runs a task that needs two tool steps under a limit of one: it stops with
  // "task_step_limit" and the tab is idle again.
  void runIntoTheStepLimit() {
    addProvider(provider());
    open();
    ASSERT_NO_FATAL_FAILURE(connectTab());
    tab->controller()->stepLimit = 1;
    model.script(FakeChatCompletions::Reply().toolCall("s1", "workspace_list", "{\"path\":\".\"}"));
    model.script(FakeChatCompletions::Reply().toolCall("s2", "workspace_list", "{\"path\":\".\"}"));
    tab->input()->setPlainText("列出两次");
    sendNow();
    ASSERT_TRUE(
        waitUntil([&] { return tab->controller()->errorCode() == std::optional<QString>("task_step_limit"); }, 30000))
        << tab->controller()->errorCode().value_or("").toStdString();
    ASSERT_TRUE(waitUntil([&] { return !tab->controller()->busy(); }, 30000));
    frame();
  }

  template <typename T = QAbstractButton>
  T* find(const QString& name) const {
    settle();
    return shownChild<T>(host.get(), host.get(), name);
  }

  void click(const QString& name) {
    auto* button = find<QAbstractButton>(name);
    ASSERT_TRUE(button) << name.toStdString();
    ASSERT_TRUE(button->isEnabled()) << name.toStdString();
    button->click();
    settle();
  }

  QAbstractButton* buttonWithText(const QString& text) const {
    settle();
    return shownButtonWithText(host.get(), host.get(), text);
  }

  QStringList labelTexts() const {
    QStringList out;
    for (QLabel* l : host->findChildren<QLabel*>()) {
      if (l->isVisibleTo(host.get())) out << l->text();
    }
    return out;
  }
  bool shows(const QString& text) const {
    for (const QString& t : labelTexts()) {
      if (t.contains(text)) return true;
    }
    return false;
  }

  void sendNow() {
    auto* send = tab->composer()->sendButton();
    // The composer learns the controller's state on a later turn of the event loop (after a change of
    // permission mode, once the host has taken it), later still on a loaded machine.
    ASSERT_TRUE(waitUntil([&] { return send->isEnabled(); }, 15000));
    send->click();
    settle();
  }
  void addFiles(const QStringList& paths) {
    dialogs->picks << paths;
    await(tab->addFiles(), 10000);
    frame();
  }

  void grab(const QString& name) {
    if (qEnvironmentVariable("VEKO_GRAB_DIR").isEmpty()) return;
    frame();
    keepPicture(host->grab().toImage(), "agent-" + name);
  }

  QTemporaryDir root;
  QString runtime = veko::test::qAgentRuntimeDir();
  FakeChatCompletions model;
  std::unique_ptr<QWidget> host;
  ui::Navigator* nav = nullptr;
  AgentWorkspace* tab = nullptr;
  int providerPages = 0;
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
};

}  // namespace veko::test

#pragma once
// The module screens under test: a real session signed in against the loopback server, a real module
// library on the session's store, a themed 1280x860 window with a navigator and a message host, and
// pictures for a person to look at (written when VEKO_GRAB_DIR is set).

#include "app/core/agent/agent_controller.h"
#include "app/core/agent/agent_modules.h"
#include "app/core/services/translation.h"
#include "app/platform/file_dialogs.h"
#include "app/ui/kit/kit.h"
#include "tests/support/screen_window.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/session_fixture.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

namespace veko::test {

inline QByteArray encodeImage(const QImage& image, const char* format = "PNG") {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return bytes;
}

// A module made the way the editor makes one.
inline AgentModule makeModule(const QString& id, int version, const QString& name, const QString& category = "general",
                              const QStringList& models = {}, const QStringList& tools = {}) {
  AgentModuleDraft draft;
  draft.id = id;
  draft.version = version;
  draft.name = name;
  draft.summary = name + "：用于测试的说明";
  draft.category = category;
  draft.models = models;
  draft.rules = "先阅读，再修改。";
  draft.checks = "运行测试。";
  draft.tools = tools;
  return AgentModule::create(draft);
}

inline QString moduleId(int n) {
  return QStringLiteral("%1-0000-4000-8000-000000000000").arg(n, 8, 10, QLatin1Char('0'));
}

class ModulesScreenTest : public SessionTest {
 protected:
  ModulesScreenTest() {
    ui::Motion::setReduced(true);
    signIn("owner");
    scope = AgentController::accountScope(server.url(), "owner");
    modules = std::make_unique<AgentModules>(chatStore, scope);
  }
  ~ModulesScreenTest() override {
    host.reset();
    modules.reset();
    ui::Motion::setReduced(false);
  }

  void install(const AgentModule& module, bool mine = false, std::optional<QString> avatar = std::nullopt) {
    await(modules->install(module, mine, avatar));
  }

  // An empty themed window with a navigator; `page`, when given, is pushed above the home.
  void showHost(bool dark = false, const QString& language = "zh") {
    home = new QWidget();
    showScreenWindow(host, nav, home, {1280, 860}, dark, language);
    settle();
  }

  template <typename Page>
  Page* show(Page* page, bool dark = false, const QString& language = "zh") {
    showHost(dark, language);
    auto pushed = nav->push(page);
    Q_UNUSED(pushed);
    settle();
    return page;
  }

  static void settle() { settleEvents(4); }

  QString toastText() const { return ui::SnackBarHost::of(nav)->currentText(); }
  // Every toast shown since the last call, in order (the host shows one at a time).
  QStringList toasts() {
    QStringList out;
    auto* snack = ui::SnackBarHost::of(nav);
    while (!snack->currentText().isEmpty()) {
      out << snack->currentText();
      snack->dismissCurrent();
    }
    return out;
  }

  template <typename T = QAbstractButton>
  T* find(const QString& name, QWidget* in = nullptr) const {
    settle();
    return shownChild<T>(host.get(), in ? in : host.get(), name);
  }
  QAbstractButton* buttonWithText(const QString& text, QWidget* in = nullptr) const {
    settle();
    return shownButtonWithText(host.get(), in ? in : host.get(), text);
  }
  QStringList visibleButtonTexts(QWidget* in) const {
    settle();
    QStringList out;
    for (QAbstractButton* b : in->findChildren<QAbstractButton*>())
      if (b->isVisibleTo(host.get()) && !b->text().isEmpty()) out << b->text();
    return out;
  }
  bool showsText(const QString& text, QWidget* in = nullptr) const {
    settle();
    for (QLabel* l : (in ? in : host.get())->findChildren<QLabel*>())
      if (l->isVisibleTo(host.get()) && l->text() == text) return true;
    return false;
  }
  void click(QAbstractButton* button) const {
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isEnabled()) << button->text().toStdString();
    button->click();
    settle();
  }

  void expectNamedIconButtons() const { expectNamedIconButtonsIn(host.get()); }

  void grab(const QString& name) const {
    settle();
    const QImage picture = host->grab().toImage();
    EXPECT_EQ(picture.size(), QSize(1280, 860));
    keepPicture(picture, name);
  }

  // Writes `bytes` to a file the scripted picker hands out next.
  void offerPicture(const QByteArray& bytes, const QString& name = "picked.png") {
    const QString path = dir.filePath(name);
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    file.close();
    dialogs->opens.append(platform::PickedFile{path, name, {}});
  }

  QString scope;
  std::unique_ptr<AgentModules> modules;
  std::unique_ptr<QWidget> host;
  ui::Navigator* nav = nullptr;
  QWidget* home = nullptr;
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
};

}  // namespace veko::test

#pragma once
// The Agent family's editors under test: a real ChatStore in a throwaway folder sealed by the test
// sealer, the account scope the Agent tab passes, and a themed 1280x860 window with a real navigator
// and message host. Pictures for a person to look at are written when VEKO_GRAB_DIR is set.

#include "app/core/agent/agent_controller.h"
#include "app/core/services/translation.h"
#include "app/core/store/chat_store.h"
#include "app/ui/kit/kit.h"
#include "tests/support/await.h"
#include "tests/support/memory_sealer.h"
#include "tests/support/screen_window.h"

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QDir>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <memory>

namespace veko::test {

class AgentEditorsTest : public ::testing::Test {
 protected:
  AgentEditorsTest() { ui::Motion::setReduced(true); }
  ~AgentEditorsTest() override {
    host.reset();
    settle();
    ui::Motion::setReduced(false);
  }

  // An empty home in a themed window; pages go on top with `push`.
  void open(bool dark = false, const QString& language = "zh") {
    showScreenWindow(host, nav, new QWidget(), {1280, 860}, dark, language);
    settle();
  }

  static void settle() { settleEvents(3); }

  QString toastText() const { return ui::SnackBarHost::of(nav)->currentText(); }

  QAbstractButton* buttonWithText(const QString& text) const {
    settle();
    return shownButtonWithText(host.get(), host.get(), text);
  }

  QStringList visibleLabels() const {
    QStringList out;
    for (QLabel* label : host->findChildren<QLabel*>()) {
      if (label->isVisibleTo(host.get())) out << label->text();
    }
    return out;
  }

  void expectNamedIconButtons() const { expectNamedIconButtonsIn(host.get()); }

  // `settled`: let posted work run first (false keeps a state that the next event turn would end).
  void grab(const QString& name, bool settled = true) const {
    // Layout requests travel up one widget per event turn: let them all arrive before the picture.
    if (settled) {
      for (int i = 0; i < 3; ++i) settle();
    }
    const QImage picture = host->grab().toImage();
    EXPECT_EQ(picture.size(), QSize(1280, 860));
    keepPicture(picture, name);
  }

  QTemporaryDir dir;
  std::shared_ptr<MemorySealer> sealer = std::make_shared<MemorySealer>();
  std::shared_ptr<ChatStore> store = std::make_shared<ChatStore>(dir.filePath("veko_messages.db"), sealer);
  QString scope = AgentController::accountScope(QStringLiteral("https://veko.test"), QStringLiteral("u1"));
  std::unique_ptr<QWidget> host;
  ui::Navigator* nav = nullptr;
};

}  // namespace veko::test

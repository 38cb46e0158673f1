#pragma once
// The details pages under test: a real session on the loopback server with the fixture's recorded
// encryption, the page pushed on a navigator in a themed window.
#include "tests/conversation/conversation_support.h"

#include <QCheckBox>
#include <QPushButton>

#include "app/ui/chats/details_parts.h"
#include "tests/support/wait_until.h"

namespace veko::test {

class DetailsTest : public ConversationTest {
 protected:
  // Shows an empty home and pushes `page` over it.
  template <typename Page>
  Page* push(Page* page, QSize size = {1280, 860}, bool dark = false) {
    show(new QWidget(), size, dark);
    auto pushing = nav->push(page);
    Q_UNUSED(pushing);
    settle();
    return page;
  }
  template <typename W = QWidget>
  W* find(const QString& name) const {
    return window ? window->findChild<W*>(name) : nullptr;
  }
  // Settles the page once `done` holds.
  static bool waitUntil(const std::function<bool()>& done, int ms = 5000) {
    if (!test::waitUntil(done, Waiting{ms, true})) return false;
    settle();
    return true;
  }
  void tapRow(const QString& name) {
    auto* row = find<OptionRow>(name);
    ASSERT_NE(row, nullptr) << name.toStdString();
    row->tap();
    settle();
  }
  // The dialog card on top of the navigator.
  ui::DialogCard* dialog() const { return nav ? qobject_cast<ui::DialogCard*>(nav->top()) : nullptr; }
  QPushButton* dialogButton(const QString& text) const {
    auto* card = dialog();
    if (!card) return nullptr;
    for (auto* b : card->findChildren<QPushButton*>())
      if (b->text() == text) return b;
    return nullptr;
  }
};

}  // namespace veko::test

#pragma once
// The Agent tab's views under test: a themed window with a navigator and a message host, in either
// theme and language, and pictures for a person to look at (written when VEKO_GRAB_DIR is set).

#include "app/core/agent/agent_records.h"
#include "app/core/services/translation.h"
#include "app/platform/file_dialogs.h"
#include "app/ui/kit/kit.h"
#include "tests/support/await.h"
#include "tests/support/manual_clock.h"
#include "tests/support/screen_window.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/shown_text.h"

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QCoro/QCoroTimer>
#include <QDir>
#include <QMenu>
#include <QTest>
#include <QTextDocument>
#include <QVBoxLayout>
#include <QWidgetAction>
#include <memory>

namespace veko::test {

// `Base` is the test's own fixture (a plain test, or one with a signed-in session).
template <typename Base>
class ViewsTestOf : public Base {
 protected:
  ViewsTestOf() { ui::Motion::setReduced(true); }
  ~ViewsTestOf() override {
    closeMenus();
    host.reset();
    ui::Motion::setReduced(false);
  }

  // A themed window of `size` whose home page is `page` (taken over); dialogs show over it.
  QWidget* showHost(QWidget* page, bool dark = false, const QString& language = "zh", QSize size = {1280, 860}) {
    showScreenWindow(host, nav, page, size, dark, language);
    settle();
    return page;
  }

  static void settle() { settleEvents(3); }

  QString toastText() const { return ui::SnackBarHost::of(nav)->currentText(); }

  static void closeMenus() {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* menu = qobject_cast<QMenu*>(w); menu && menu->isVisible()) menu->close();
    settle();
  }

  // The values of a menu's rows, separators as "-".
  static QStringList menuValues(QMenu* menu) {
    QStringList out;
    for (QAction* action : menu->actions())
      out << (action->isSeparator() ? QStringLiteral("-") : action->data().toString());
    return out;
  }
  static QAction* menuAction(QMenu* menu, const QString& value) {
    for (QAction* action : menu->actions())
      if (!action->isSeparator() && action->data().toString() == value) return action;
    return nullptr;
  }
  // Clicks the row's widget the way a person does (a disabled row ignores it).
  static void clickRow(QMenu* menu, const QString& value) {
    auto* action = qobject_cast<QWidgetAction*>(menuAction(menu, value));
    ASSERT_NE(action, nullptr) << value.toStdString();
    QWidget* row = action->defaultWidget();
    ASSERT_NE(row, nullptr);
    QTest::mouseClick(row, Qt::LeftButton, {}, row->rect().center());
    settle();
  }

  // Icon-only buttons must carry a name for screen readers.
  void expectNamedIconButtons(QWidget* in) const { expectNamedIconButtonsIn(in); }

  // What a tooltip shows a person (tests/support/shown_text.h).
  static QString shownToolTip(const QWidget* widget) { return veko::test::shownToolTip(widget); }

  void grab(const QString& name) const {
    settle();
    const QImage picture = host->grab().toImage();
    EXPECT_FALSE(picture.isNull());
    keepPicture(picture, name);
  }

  std::unique_ptr<QWidget> host;
  ui::Navigator* nav = nullptr;
};

using ViewsTest = ViewsTestOf<::testing::Test>;

// A file dialog whose answers the test sets; a held answer waits until the test releases it.

}  // namespace veko::test

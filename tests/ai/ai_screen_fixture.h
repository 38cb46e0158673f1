#pragma once
// AI screens under test: a real session signed in against the loopback server, the screen pushed on a
// real navigator with a message host, a scripted file dialog, and pictures for a person to look at
// (written when VEKO_GRAB_DIR is set).

#include "app/core/ai/ai_account_runner.h"
#include "app/core/ai/ai_provider_store.h"
#include "app/core/services/translation.h"
#include "app/platform/file_dialogs.h"
#include "app/ui/kit/kit.h"
#include "tests/support/screen_window.h"
#include "tests/support/session_fixture.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QBuffer>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "app/ui/display_elements.h"
#include "tests/support/scripted_dialogs.h"

namespace veko::test {

class AiScreenTest : public SessionTest {
 protected:
  AiScreenTest() {
    ui::Motion::setReduced(true);
    signIn("owner");
  }
  ~AiScreenTest() override {
    host.reset();
    ui::Motion::setReduced(false);
  }

  AiProvider provider(const QString& id, const QString& label, const QString& vendor = "deepseek") {
    AiProvider p;
    p.id = id;
    p.vendor = vendor;
    p.label = label;
    p.shortName = label.left(2);
    p.baseUrl = "https://api." + vendor + ".example/v1";
    p.model = vendor + "-chat";
    p.apiKey = "sk-" + id + "-secret-value-0123";
    return p;
  }

  // Shows `page` above an empty home in a themed 1280x860 window.
  template <typename Page>
  Page* show(Page* page, bool dark = false, const QString& language = "zh") {
    // As the application root does: the theme is the application palette too.
    showScreenWindow(host, nav, new QWidget(), {1280, 860}, dark, language);
    auto pushed = nav->push(page);
    Q_UNUSED(pushed);
    settle();
    return page;
  }

  static void settle() { settleEvents(3); }

  QString toastText() const { return ui::SnackBarHost::of(nav)->currentText(); }

  template <typename T = QAbstractButton>
  T* find(const QString& name, QWidget* in = nullptr) const {
    // Widgets added to a shown layout become visible one event later.
    if (!in) settle();
    return shownChild<T>(host.get(), in ? in : host.get(), name);
  }
  QAbstractButton* buttonWithText(const QString& text) const {
    settle();
    return shownButtonWithText(host.get(), host.get(), text);
  }

  // Every text a person or a screen reader can get from the window, hidden fields' content excluded.
  QStringList readableTexts() const {
    QStringList out;
    for (QWidget* w : host->findChildren<QWidget*>()) {
      out << w->toolTip() << w->accessibleName() << w->accessibleDescription();
      if (auto* label = qobject_cast<QLabel*>(w)) out << label->text();
      if (auto* button = qobject_cast<QAbstractButton*>(w)) out << button->text();
      if (QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w)) {
        out << a->text(QAccessible::Name) << a->text(QAccessible::Value) << a->text(QAccessible::Description);
      }
    }
    return out;
  }

  // Every shown label holding `marker` shows it as written: outside text is never read as markup.
  int expectShownLiterally(const QString& marker) const {
    settle();
    int seen = 0;
    for (QLabel* label : host->findChildren<QLabel*>()) {
      if (!label->isVisibleTo(host.get()) || !label->text().contains(marker)) continue;
      ++seen;
      EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    }
    return seen;
  }

  // Icon-only buttons must carry a name for screen readers.
  void expectNamedIconButtons() const { expectNamedIconButtonsIn(host.get()); }

  void grab(const QString& name) const {
    settle();
    const QImage picture = host->grab().toImage();
    EXPECT_EQ(picture.size(), QSize(1280, 860));
    keepPicture(picture, name);
  }

  std::unique_ptr<QWidget> host;
  ui::Navigator* nav = nullptr;
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
};

}  // namespace veko::test

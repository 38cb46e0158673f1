#pragma once
// The window a screen test shows its pages in, and what the fixtures read from it: one making for the
// session screens' fixture (screen_fixture.h) and the Agent and AI fixtures, which keep their own
// members and round counts and forward here.
#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QImage>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/core/services/translation.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/snack_bar.h"
#include "app/ui/kit/theme.h"

namespace veko::test {

// Lets queued work and deferred deletions run, `rounds` times.
inline void settleEvents(int rounds = 3) {
  for (int i = 0; i < rounds; ++i) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// Puts a new window of `size` in the light or dark theme into `window`, whose navigator (`nav`) holds the
// page `home` makes as its first route, with a message host, and shows it; the caller lets it settle.
// `home` is asked for its page once the navigator exists, as the application's root makes its pages.
// With a `language` the window is themed and worded as the application's root is: the theme is the
// application palette too.
template <typename MakeHome>
void showScreenWindow(std::unique_ptr<QWidget>& window, ui::Navigator*& nav, MakeHome&& home, QSize size, bool dark,
                      const std::optional<QString>& language = std::nullopt) {
  window = std::make_unique<QWidget>();
  if (language) {
    ui::applyTheme(window.get(), ui::buildVekoTheme(dark, true), ui::PreferenceTextScaler(), true);
    VekoStrings::install(window.get(), *language);
  } else {
    ui::applyTheme(window.get(), ui::buildVekoTheme(dark, true));
  }
  auto* layout = new QVBoxLayout(window.get());
  layout->setContentsMargins(0, 0, 0, 0);
  nav = new ui::Navigator(window.get());
  layout->addWidget(nav);
  nav->setHome(home());
  ui::SnackBarHost::install(window.get());
  window->resize(size);
  window->show();
}

inline void showScreenWindow(std::unique_ptr<QWidget>& window, ui::Navigator*& nav, QWidget* home, QSize size,
                             bool dark, const std::optional<QString>& language = std::nullopt) {
  showScreenWindow(
      window, nav, [home] { return home; }, size, dark, language);
}

// Saves `picture` as <name>.png in the folder VEKO_GRAB_DIR names, when it names one, for looking at.
inline void keepPicture(const QImage& picture, const QString& name) {
  const QString dir = qEnvironmentVariable("VEKO_GRAB_DIR");
  if (dir.isEmpty()) return;
  QDir().mkpath(dir);
  picture.save(QStringLiteral("%1/%2.png").arg(dir, name));
}

// The first child of `in` named `name` that is shown in `window`.
template <typename T>
T* shownChild(QWidget* window, QWidget* in, const QString& name) {
  for (T* w : in->findChildren<T*>(name)) {
    if (w->isVisibleTo(window)) return w;
  }
  return nullptr;
}

// The first button below `in` reading `text` that is shown in `window`.
inline QAbstractButton* shownButtonWithText(QWidget* window, QWidget* in, const QString& text) {
  for (QAbstractButton* b : in->findChildren<QAbstractButton*>()) {
    if (b->text() == text && b->isVisibleTo(window)) return b;
  }
  return nullptr;
}

// Icon-only buttons shown in `in` must carry a name for screen readers.
inline void expectNamedIconButtonsIn(QWidget* in) {
  for (QAbstractButton* b : in->findChildren<QAbstractButton*>()) {
    if (b->isVisibleTo(in) && b->text().trimmed().isEmpty()) {
      EXPECT_FALSE(b->accessibleName().isEmpty()) << b->objectName().toStdString();
    }
  }
}

}  // namespace veko::test

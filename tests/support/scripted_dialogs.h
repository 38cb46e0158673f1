#pragma once
// File dialogs that answer from a script instead of asking a person. Each kind of question takes the
// next answer of its own queue; with its queue empty it gives the standing answer (none: the user
// cancelled). `hold` keeps every dialog open until the test lets it go, and `whileOpen` runs once while
// the next dialog is up, so a test can change the world behind an open dialog.

#include "app/platform/file_dialogs.h"

#include <QCoroTimer>
#include <QDir>
#include <QList>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>

namespace veko::test {

class ScriptedDialogs : public platform::FileDialogs {
 public:
  // pickOpen and pickOpenOf.
  QList<std::optional<platform::PickedFile>> opens;
  std::optional<platform::PickedFile> open;
  // pickOpenMany: the paths of one answer each.
  QList<QStringList> picks;
  // pickFolder.
  QList<std::optional<QString>> folders;
  // pickSave and pickSaveOf.
  QList<std::optional<QString>> saves;
  std::optional<QString> save;

  bool hold = false;
  std::function<void()> whileOpen;

  int asked = 0;   // questions of every kind
  int opened = 0;  // pickOpen and pickOpenOf
  QStringList suggested;
  platform::FileTypeGroup lastTypes;
  QString lastConfirm;

  // A picked file as the desktop's dialog names it: by its path's last part.
  static platform::PickedFile file(const QString& path, const QString& mime = {}) {
    return platform::PickedFile{path, QDir(path).dirName(), mime};
  }

  QCoro::Task<std::optional<platform::PickedFile>> pickOpen() override {
    ++opened;
    co_await asking();
    co_return opens.isEmpty() ? open : opens.takeFirst();
  }
  QCoro::Task<std::optional<platform::PickedFile>> pickOpenOf(platform::FileTypeGroup types) override {
    lastTypes = types;
    return pickOpen();
  }
  QCoro::Task<QList<platform::PickedFile>> pickOpenMany(platform::FileTypeGroup types) override {
    lastTypes = types;
    co_await asking();
    QList<platform::PickedFile> out;
    if (!picks.isEmpty()) {
      for (const QString& path : picks.takeFirst()) out.append(file(path));
    }
    co_return out;
  }
  QCoro::Task<std::optional<QString>> pickFolder(QString confirmText) override {
    lastConfirm = confirmText;
    co_await asking();
    co_return folders.isEmpty() ? std::nullopt : folders.takeFirst();
  }
  QCoro::Task<std::optional<QString>> pickSave(QString suggestedName) override {
    suggested.append(suggestedName);
    co_await asking();
    co_return saves.isEmpty() ? save : saves.takeFirst();
  }
  QCoro::Task<std::optional<QString>> pickSaveOf(QString suggestedName, platform::FileTypeGroup types) override {
    lastTypes = types;
    return pickSave(std::move(suggestedName));
  }

 private:
  QCoro::Task<void> asking() {
    ++asked;
    if (whileOpen) std::exchange(whileOpen, nullptr)();
    while (hold) co_await QCoro::sleepFor(std::chrono::milliseconds(5));
  }
};

}  // namespace veko::test

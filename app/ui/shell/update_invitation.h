#pragma once
// The root's invitation to a newer version: once per account, version and package digest, a dialog
// offers the update screen. "稍后" is remembered for the rest of the process, so the same offer is not
// announced again; a new digest is.

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

namespace veko {
namespace ui {
class Navigator;
}

// What the invitation reads of the root, the session and the update check, each time it runs.
struct UpdateFacts {
  bool rootShown = false;  // filled in from the navigator
  bool foreground = false;
  bool demo = false;
  QString userId;  // "" while no one is signed in
  bool available = false;
  QString versionName;
  QString versionCode;
  QString sha256;
};

class UpdateInvitation {
 public:
  // `updateScreen` makes the update screen pushed after "查看更新"; none = the dialog only closes.
  UpdateInvitation(std::function<UpdateFacts()> facts, std::function<QWidget*()> updateScreen = {});

  // Runs on every change of the session or the update check, and once after the first frame.
  void run(ui::Navigator* navigator);

 private:
  struct State {
    std::optional<QString> announced;
  };
  std::function<UpdateFacts()> _facts;
  std::function<QWidget*()> _updateScreen;
  std::shared_ptr<State> _state = std::make_shared<State>();
};

}  // namespace veko

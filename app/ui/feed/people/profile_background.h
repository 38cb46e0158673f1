#pragma once
// The two pictures of the account's profile: the page background behind the profile pages and the
// card background under the personal information card. Each is picked from the user's files or reset
// to the default, previewed at once, and saved on its own (an upload, then the account's field); the
// page closes after a save and refuses to be left while one runs.
//
//   pushOverShell(wiring, new ProfileBackgroundScreen(session, facts));   // the system's file dialogs
#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/ui/kit/navigator.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace veko {

class Backend;
class ProfileSettingRow;
class Session;
class ShellFacts;

namespace platform {
class FileDialogs;
}

// The preview's height: 320 plus 16 for every point a 14-point font grows under the text scaling, at
// most 70 of them.
int profileBackgroundPreviewHeight(double textScale);

class ProfileBackgroundScreen : public QWidget, public ui::BackHandler {
  Q_OBJECT
 public:
  ProfileBackgroundScreen(Session* session, ShellFacts* facts, std::shared_ptr<platform::FileDialogs> dialogs = nullptr,
                          QWidget* parent = nullptr);

  QCoro::Task<void> choose(bool card = false);
  void restore(bool card = false);
  QCoro::Task<void> save(bool card = false);

  bool picking() const { return _picking; }
  bool saving() const { return _saving; }
  bool changed(bool card) const { return card ? _cardChanged : _pageChanged; }
  std::optional<QString> imageId(bool card) const { return card ? _cardImageId : _imageId; }
  const std::optional<QByteArray>& photo(bool card) const { return card ? _cardPhoto : _pagePhoto; }

  bool handleBack() override { return _saving; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  bool current();
  void refreshView();
  void rebuildPreviews();
  QWidget* pagePreview();
  QWidget* cardPreview();

  Session* _session;
  ShellFacts* _facts;
  std::shared_ptr<platform::FileDialogs> _dialogs;
  bool _captured = false;
  std::shared_ptr<Backend> _backend;
  QString _account;
  std::optional<QString> _imageId, _cardImageId;
  std::optional<QByteArray> _pagePhoto, _cardPhoto;
  bool _pageChanged = false;
  bool _cardChanged = false;
  bool _picking = false;
  bool _saving = false;

  QVBoxLayout* _column = nullptr;
  QWidget* _pagePreview = nullptr;
  QWidget* _cardPreview = nullptr;
  ProfileSettingRow* _pickPage = nullptr;
  ProfileSettingRow* _resetPage = nullptr;
  ProfileSettingRow* _pickCard = nullptr;
  ProfileSettingRow* _resetCard = nullptr;
  QPushButton* _savePage = nullptr;
  QPushButton* _saveCard = nullptr;
};

}  // namespace veko

#pragma once
// The page where the user manages the AI providers of this computer: the list with the one in use
// marked, switching, editing, a per-account picture, deleting, and the way to the add-provider page.
// Brought up to date in place whenever the session (and with it the provider store) notifies.
//
//   Navigator::of(this)->push(new AiProviderScreen(session, filePhotoPicker()));

#include "app/ui/photo_pick.h"

#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>

class QLineEdit;
class QVBoxLayout;

namespace veko {

namespace ui {
class KeyedColumn;
class StripColumn;
}  // namespace ui

class Session;
struct AiProvider;

class AiProviderScreen : public QWidget {
  Q_OBJECT
 public:
  AiProviderScreen(Session* session, PhotoPicker pickPhoto = filePhotoPicker(), QWidget* parent = nullptr);
  ~AiProviderScreen() override;

  // The avatar change running on this page, if any.
  const std::optional<QString>& avatarChanging() const { return _avatarChanging; }
  bool avatarBusy() const { return _avatarBusy; }

  // Actions of one entry, as its buttons run them.
  QCoro::Task<void> editProvider(QString providerId);
  QCoro::Task<void> deleteProvider(QString providerId);
  QCoro::Task<void> changeAvatar(QString providerId);

 protected:
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void rebuild();
  QWidget* entry(const AiProvider& provider, bool inUse);

  QPointer<Session> _session;
  PhotoPicker _pickPhoto;
  QVBoxLayout* _list = nullptr;
  // The bar and notices; the entries by provider; the empty note and the add button.
  std::unique_ptr<ui::StripColumn> _head;
  std::unique_ptr<ui::KeyedColumn> _entries;
  std::unique_ptr<ui::StripColumn> _tail;
  std::optional<QString> _avatarChanging;
  bool _avatarBusy = false;
  bool _shownDemo = false;
  QString _shownScope;
};

// A single-line field for an API key: hidden with "•", no suggestions, never a tooltip or an
// accessible text of its own content.
QLineEdit* makeKeyField(QWidget* parent = nullptr);

}  // namespace veko

#pragma once
// The two editors of the agent's profile: its avatar and display name, and the persona sent with new
// tasks while enabled. Both sit in one frame (title bar, scrolling form, error line, save button) that
// refuses every way back while a save or a picture choice runs. An editor closes itself with the
// answer true after a completed save; any other way out answers nothing. An editor's own texts are in
// the language of its parent (the navigator it is made in); what the user types is saved and sent as typed.

#include "app/core/agent/agent_profile.h"
#include "app/ui/agent/agent_module_avatar.h"
#include "app/ui/kit/keyed_column.h"
#include "app/ui/kit/navigator.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QPointer>
#include <QWidget>
#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace veko {

class AgentFormField;
class AgentPageBar;

class AgentProfileEditorFrame : public QWidget, public ui::BackHandler {
  Q_OBJECT
 public:
  bool busy() const { return _busy; }
  QString error() const;
  QPushButton* saveButton() const { return _save; }
  QString title() const;
  // While busy the page stays: the back button, Alt+Left and every other back action are refused.
  bool handleBack() override { return _busy; }

 protected:
  AgentProfileEditorFrame(const QString& title, QPointer<AgentProfile> profile, QWidget* parent);
  // The column the editor fills, at most 720 wide, inside the scrolling area.
  QVBoxLayout* form() const { return _form; }
  void setBusy(bool busy);
  void setError(const QString& error);
  // Closes the page with the answer true.
  void finish();
  virtual void onSave() = 0;
  // Enables or disables the editor's own controls.
  virtual void syncEnabled() = 0;
  // Colours that follow the theme, after a palette change.
  virtual void restyleEditor() {}
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

  QPointer<AgentProfile> _profile;

 private:
  void restyle();
  bool _busy = false;
  // Save keeps the keyboard through the save it runs (greyed, it would hand it on down the page).
  ui::HeldFocus _held{this};
  AgentPageBar* _bar;
  QVBoxLayout* _form;
  QLabel* _error;
  QPushButton* _save;
};

class AgentAppearanceScreen : public AgentProfileEditorFrame {
  Q_OBJECT
 public:
  static constexpr int kNameBound = 80;

  // `picker` supplies the picture bytes (the desktop's photo picker when empty).
  AgentAppearanceScreen(AgentProfile* profile, ModuleImagePicker picker = {}, QWidget* parent = nullptr);

  QCoro::Task<void> chooseAvatar();
  QCoro::Task<void> save();

  const std::optional<QString>& avatar() const { return _avatar; }
  QLineEdit* nameField() const { return _name; }
  QString nameError() const;
  AgentModuleAvatar* preview() const { return _preview; }
  QPushButton* chooseButton() const { return _choose; }
  QPushButton* removeButton() const { return _remove; }
  QPushButton* restoreButton() const { return _restore; }

 protected:
  void onSave() override;
  void syncEnabled() override;
  void restyleEditor() override { restyleAppearance(); }

 private:
  void restyleAppearance();
  void refreshPreview();
  ModuleImagePicker _picker;
  std::optional<QString> _avatar;
  AgentModuleAvatar* _preview;
  QPushButton* _choose;
  QPushButton* _remove;
  QLineEdit* _name;
  QLabel* _nameCounter;
  QLabel* _nameError;
  QPushButton* _restore;
};

class AgentPersonaScreen : public AgentProfileEditorFrame {
  Q_OBJECT
 public:
  // The five text fields in display order.
  static const QStringList& fieldKeys();

  explicit AgentPersonaScreen(AgentProfile* profile, QWidget* parent = nullptr);

  QCoro::Task<void> save();
  // The persona object the form holds now, before any check.
  QJsonObject formObject() const;

  QCheckBox* enabledSwitch() const { return _enabled; }
  QComboBox* kindMenu() const { return _kindMenu; }
  AgentFormField* field(const QString& key) const { return _fields.value(key); }
  QString kind() const { return _kind; }
  void setKind(const QString& kind);

 protected:
  void onSave() override;
  void syncEnabled() override;

 private:
  bool validate();
  void followKind();
  QString _kind;
  QCheckBox* _enabled;
  QComboBox* _kindMenu;
  QMap<QString, AgentFormField*> _fields;
  QLabel* _note;
};

}  // namespace veko

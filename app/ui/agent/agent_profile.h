#pragma once
// The agent settings page of the signed-in account: the agent's picture and name, and the ways into
// the appearance and persona editors. It follows the profile while shown, so a completed save shows at
// once. A profile that cannot be read shows its reason and "重试"; nothing is offered that could
// write over it. The page's own texts are in the window's language; the name and the persona are the
// user's words, shown as written.
//
//   co_await openAgentProfile(this, tab->profile());          // completes when the page is left

#include "app/core/agent/agent_profile.h"
#include "app/ui/agent/agent_module_avatar.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

class QLabel;
class QPushButton;
class QStackedLayout;

namespace veko {

class AgentModuleAvatar;

class AgentProfileScreen : public QWidget {
  Q_OBJECT
 public:
  // `picker` supplies the appearance editor's pictures (the desktop's photo picker when empty).
  // Made without a parent it reads in the process's language: give the navigator to take the window's.
  explicit AgentProfileScreen(AgentProfile* profile, ModuleImagePicker picker = {}, QWidget* parent = nullptr);

  QCoro::Task<void> load();
  // Each opens its editor over this page; a completed save sets the notice.
  QCoro::Task<void> openAppearance();
  QCoro::Task<void> openPersona();

  bool loaded() const { return _loaded; }
  QString loadError() const { return _loadError; }
  QString notice() const { return _notice; }
  QString personaSubtitle() const;
  QString shownName() const;
  AgentModuleAvatar* avatar() const { return _avatar; }
  QPushButton* appearanceEntry() const { return _appearanceEntry; }
  QPushButton* personaEntry() const { return _personaEntry; }
  QPushButton* retryButton() const { return _retry; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void restyle();
  void refresh();
  void setNotice(const QString& notice);

  QPointer<AgentProfile> _profile;
  ModuleImagePicker _picker;
  bool _loaded = false;
  bool _loading = false;
  QString _loadError;
  QString _notice;

  QStackedLayout* _states;
  QWidget* _spinnerState;
  QWidget* _errorState;
  QWidget* _content;
  QLabel* _errorText;
  QPushButton* _retry;
  AgentModuleAvatar* _avatar;
  QLabel* _name;
  QLabel* _noticeLabel;
  QPushButton* _appearanceEntry;
  QPushButton* _personaEntry;
  QLabel* _personaSubtitle;
};

// Pushes the settings page over `context`'s navigator for the tab's profile; completes when the page
// is left. Nothing happens without a navigator.
QCoro::Task<void> openAgentProfile(QWidget* context, AgentProfile* profile, ModuleImagePicker picker = {});

}  // namespace veko

#pragma once
// The task input at the foot of the Agent tab: attached files, the text, the optional folder button,
// the add / permission / model / effort menus and the send-or-stop button. A pure view: the tab hands
// it fresh values at every redraw (setState updates the widgets in place) and hears every user action
// through the callbacks. Only the input's text and focus outlive a redraw, and they live in input().
//
//   auto* composer = new AgentComposer(actions, parent);
//   composer->setState(state);            // at every redraw of the tab
//   QString text = composer->input()->toPlainText();
//
// Texts are source texts translated here; model names, provider labels and file names are shown as
// plain text, never as markup.

#include "app/core/agent/agent_attachment.h"
#include "app/core/agent/agent_records.h"
#include "app/core/ai/ai_provider_store.h"
#include "app/platform/file_dialogs.h"

#include <QFrame>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <functional>
#include <optional>

class QLabel;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QToolButton;
class QGridLayout;
class QVBoxLayout;

namespace veko {

// What the tab passes in at each redraw.
struct AgentComposerState {
  QList<AiProvider> providers;
  std::optional<QString> selectedProviderId;
  std::optional<QString> modelLabel;
  std::optional<QString> effort;  // none: the model's default
  std::optional<QString> defaultEffort;
  QSet<QString> offeredEfforts;
  AgentPermissionMode permissionMode = AgentPermissionMode::workspaceWrite;
  bool busy = false;
  bool locked = false;
  bool folderChosen = false;
  bool addingFiles = false;
  bool askEveryAction = false;
  bool webSearchOff = false;  // no search service is set
  QList<AgentAttachment> attachments;
  std::optional<QString> pendingModel;
};

// What the composer reports. An empty callback does nothing.
struct AgentComposerActions {
  std::function<void()> onSend;
  std::function<void()> onStop;
  std::function<void()> onAddFiles;
  std::function<void()> onChooseFolder;
  std::function<void()> onUseDefaultWorkspace;
  std::function<void()> onModules;
  std::function<void()> onManageModels;
  std::function<void()> onToggleApproval;
  std::function<void(const AgentAttachment&)> onRemoveAttachment;
  std::function<void(const AiProvider&)> onChooseModel;
  std::function<void(AgentPermissionMode)> onPermission;
  std::function<void(std::optional<QString>)> onEffort;  // none: the model's default
  // The small avatar before a provider in the model menu; none draws no avatar.
  std::function<QWidget*(const AiProvider&)> providerAvatar;
};

// The one type group the file picker offers for attachments ("文档与代码", translated for `context`):
// exactly the types the attachment inspection accepts.
platform::FileTypeGroup agentAttachmentFileTypes(const QObject* context);

class AgentComposer : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMaxWidth = 1060;
  static constexpr int kWideToolbarWidth = 680;
  static constexpr int kChipAreaMax = 96;
  static constexpr int kChipNameMax = 220;

  enum class Menu { add, permission, model, effort };

  explicit AgentComposer(AgentComposerActions actions, QWidget* parent = nullptr);
  ~AgentComposer() override;

  void setState(const AgentComposerState& state);
  const AgentComposerState& state() const { return _state; }

  // The input holds the tab's text and keyboard focus across redraws.
  QPlainTextEdit* input() const { return _input; }
  void focusInput();

  // Send is possible: not busy, locked or adding files, and some text or an attachment.
  bool canSend() const;
  // The toolbar fits on one row: at least 680 wide and text not scaled past 19 points for 14.
  bool wideToolbar() const;
  // How many lines the input may grow to at the window's current height (2, 4 or 6).
  int maxInputLines() const;

  // Opens one menu the way a click on its button does; null when it may not open now. The entries'
  // data() hold their values ("files", "model:" + id, "manage", "default", an effort, ...).
  QMenu* openMenu(Menu which);

  // The pieces, for the tab's tests and for accessibility checks.
  QFrame* card() const { return _card; }
  QToolButton* sendButton() const { return _send; }
  QToolButton* addButton() const { return _add; }
  QToolButton* permissionButton() const { return _permission; }
  QToolButton* modelButton() const { return _model; }
  QToolButton* effortButton() const { return _effort; }
  QPushButton* folderButton() const { return _folder; }
  QScrollArea* chipArea() const { return _chipArea; }
  QList<QWidget*> chips() const;
  QLabel* pendingNote() const { return _pending; }
  bool focusedOutline() const { return _focused; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  class Chip;
  void buildChips();
  void refresh();
  void retranslate();
  void restyle();
  void placeToolbar();
  void fitInput();
  bool triggerSend();
  QMenu* addMenu();
  QMenu* permissionMenu();
  QMenu* modelMenu();
  QMenu* effortMenu();

  AgentComposerActions _actions;
  AgentComposerState _state;
  QFrame* _card;
  QVBoxLayout* _cardLayout;
  QScrollArea* _chipArea;
  QWidget* _chipHolder;
  QPlainTextEdit* _input;
  QPushButton* _folder;
  QWidget* _toolbar;
  QGridLayout* _toolbarLayout;
  QToolButton* _add;
  QToolButton* _permission;
  QToolButton* _model;
  QToolButton* _effort;
  QToolButton* _send;
  QLabel* _pending;
  QPointer<QMenu> _openMenu;
  QPointer<QWidget> _watchedWindow;
  bool _focused = false;
  int _placedWide = -1;
};

}  // namespace veko

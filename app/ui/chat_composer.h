#pragma once
// The input bar at the foot of a conversation (and of the AI chat): a rounded pill with the emoji
// button, the text field and a trailing button that is the more button while nothing waits to be
// sent, else the send button; below it an emoji grid or the chat actions slide open. It keeps no
// message state: the owner's text model is edited in place, and the owner passes its busy flags and
// actions in again whenever they change.
//
//   auto* composer = new ChatComposer(document, actions);
//   composer->setFlags(sending, uploading, hasAttachment);
#include <QPlainTextEdit>
#include <QPointer>
#include <QStringList>
#include <QTextDocument>
#include <QWidget>
#include <functional>
#include <memory>

#include "app/ui/chat_panels.h"
#include "app/ui/kit/keyed_column.h"

class QScrollArea;
class QToolButton;

namespace veko {

// The text field: refuses typing, pasting and input-method text beyond the limit, and sends on
// Enter while it is a single line.
class ComposerEdit : public QPlainTextEdit {
  Q_OBJECT
 public:
  static constexpr int kLimit = 4000;
  explicit ComposerEdit(QWidget* parent = nullptr);
  void setSingleLine(bool single);
  bool singleLine() const { return _single; }
  // Whether the user has placed the caret (a selection counts); otherwise insertions go to the end.
  bool caretPlaced() const { return _placed || textCursor().hasSelection(); }
  std::function<void()> onSubmit;
  std::function<void()> onTap;
  int visualLines() const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void insertFromMimeData(const QMimeData* source) override;
  void inputMethodEvent(QInputMethodEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // Tells assistive tools which keys send in the current mode.
  void describeKeys();
  // How much of `text` fits in place of the current selection, never splitting a surrogate pair.
  QString fitting(const QString& text) const;
  bool _single = false;
  bool _placed = false;
};

struct ComposerActions {
  std::function<void()> onSend;
  ChatActions chat;  // onAttach, the optional calls, onUploadFile
};

class ChatComposer : public QWidget {
  Q_OBJECT
 public:
  enum class Panel { none, emoji, more };
  static const QStringList& emojis();
  // Columns of the emoji grid for an available width: floor((w + 4) / 52), within 1..8.
  static int emojiColumns(int width);
  // The sliding panel's height for a window height (system paddings already taken off).
  static int panelHeight(int windowHeight);

  ChatComposer(QTextDocument* input, ComposerActions actions, QWidget* parent = nullptr);
  void setFlags(bool sending, bool uploading, bool hasAttachment);
  void setActions(ComposerActions actions);
  // Gives the keyboard to the text field, the caret moved to the end of the text when asked.
  void focusField(bool toEnd);

  void toggle(Panel kind);
  void addEmoji(const QString& emoji);
  Panel panel() const { return _panel; }
  ComposerEdit* field() const { return _field; }
  QToolButton* emojiButton() const { return _emoji; }
  QToolButton* moreButton() const { return _more; }
  QToolButton* sendButton() const { return _send; }
  QWidget* panelSlot() const { return _slot; }
  bool sendShown() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;

 private:
  void followInput();
  void followWindow();
  void fitField();
  void updatePanel();
  QScrollArea* emojiPanel();
  void fitEmojiPanel(QScrollArea* panel);
  QScrollArea* actionsPanel();
  void restyle();

  QPointer<QTextDocument> _input;
  ComposerActions _actions;
  bool _sending = false;
  bool _uploading = false;
  bool _attachment = false;
  Panel _panel = Panel::none;
  QWidget* _pill;
  QToolButton* _emoji;
  ComposerEdit* _field;
  QToolButton* _more;
  QToolButton* _send;
  QWidget* _slot;
  QWidget* _panelContent = nullptr;
  // The open panel stays while it shows the same thing: a change of flags or of the window's size
  // changes its controls in place, and the control that has the keyboard keeps it.
  std::unique_ptr<ui::KeyedColumn> _panelPieces;
  std::unique_ptr<ui::HeldFocus> _held;
  // Counts changes of theme and language: the actions panel is made again for each.
  int _look = 0;
  int _emojiColumns = 0;
  // The entries of the actions panel that have something to run.
  QList<QPointer<QToolButton>> _runnable;
  QPointer<QWidget> _watchedWindow;
};

}  // namespace veko

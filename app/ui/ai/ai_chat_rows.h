#pragma once
// The rows of the AI chat: one message with its avatar, bubble, attachments, reasoning section and
// copy button. The live answer is one such row whose texts grow in place: each repaint appends only
// the new characters, so a delta costs the same however long the answer already is.
//
//   auto* row = new AiMessageRow(parts, viewport);
//   row->updateLive(status, body, reasoning);   // false: the texts shrank, make the row anew
#include <QJsonObject>
#include <QLabel>
#include <QTextEdit>
#include <QWidget>
#include <functional>

class QToolButton;

namespace veko {

class TailedBubble;

// Selectable plain text that is as high as its text at a given width. Model and server text is never
// read as markup.
class AiSelectableText : public QTextEdit {
  Q_OBJECT
 public:
  explicit AiSelectableText(const QString& text, QWidget* parent = nullptr);
  void appendText(const QString& more);
  // Colour and pixel size; the text keeps no padding of the application's field style.
  void setTextStyle(const QColor& colour, int pixelSize);
  int length() const { return _length; }
  // The live answer asks for all the room instead of its one-line width.
  void setNaturalWidth(int width) { _fixedNatural = width; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return {0, 0}; }

 private:
  int _fixedNatural = 0;
  mutable int _natural = 0;
  mutable QString _measuredFont;
  int _length = 0;
};

// "思考过程" and the reasoning beneath it, opened and closed by its title.
class AiReasoningSection : public QWidget {
  Q_OBJECT
 public:
  // `title` is shown as given (translate it before).
  AiReasoningSection(const QString& title, const QString& reasoning, bool open, std::function<void(bool)> onToggled,
                     QWidget* parent = nullptr);
  bool isOpen() const { return _open; }
  void setOpen(bool open);
  AiSelectableText* text() const { return _text; }
  QToolButton* toggle() const { return _toggle; }

 private:
  bool _open;
  std::function<void(bool)> _onToggled;
  QToolButton* _toggle;
  AiSelectableText* _text;
};

struct AiRowParts {
  QJsonObject message;  // "id", "role", "body", "reasoning", "attachments", "isSharedPost", "sharedPost"
  bool mine = false;
  bool live = false;
  QString status;          // the live row's status line (already translated)
  QString reasoningTitle;  // "思考过程", translated
  QString copyLabel;       // "复制回答", translated
  bool reasoningOpen = false;
  QWidget* avatar = nullptr;  // the row takes it over
  QList<QWidget*> tiles;      // the attachments' tiles; the row takes them over
  std::function<void(bool)> onReasoningToggled;
  std::function<void()> onCopy;      // answers only
  std::function<void()> onOpenPost;  // shared posts only
};

class AiMessageRow : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kBubbleMax = 560;
  static constexpr int kTileMax = 320;
  static constexpr int kAvatarSide = 40;

  AiMessageRow(AiRowParts parts, QWidget* parent = nullptr);

  // Appends what is new of the live texts; false when a text is shorter than what is shown (another
  // send began) or a section has to appear, so the row must be made anew.
  bool updateLive(const QString& status, const QString& body, const QString& reasoning);

  TailedBubble* bubble() const { return _bubble; }
  QLabel* statusLine() const { return _status; }
  AiReasoningSection* reasoning() const { return _reasoning; }
  AiSelectableText* body() const { return _body; }
  QToolButton* copyButton() const { return _copy; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override { return {400, heightForWidth(400)}; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  int bubbleWidth(int width) const;
  bool _mine;
  QWidget* _avatar;
  QWidget* _content;
  TailedBubble* _bubble;
  QLabel* _status = nullptr;
  AiReasoningSection* _reasoning = nullptr;
  AiSelectableText* _body = nullptr;
  QToolButton* _copy = nullptr;
};

}  // namespace veko

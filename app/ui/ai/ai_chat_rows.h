#pragma once
// The rows of the AI chat: one message with its avatar, bubble, attachments, reasoning section and
// copy button. The live answer is one such row whose texts grow in place: each delta appends only the
// new characters, and while the answer streams its texts show only their last kLiveTail characters, so
// a delta and a repaint cost the same however long the answer already is. The whole text is shown once
// it is stored (or stopped), laid out once per width, up to its head and tail when it is long (the whole a
// click away).
//
//   auto* row = new AiMessageRow(parts, viewport);
//   row->updateLive(status, body, reasoning);   // false: the texts shrank, make the row anew
#include <QJsonObject>
#include <QLabel>
#include <QTextEdit>
#include <QWidget>
#include <functional>

#include "app/ui/document_heights.h"
#include "app/ui/layout_cost.h"

class QToolButton;

namespace veko {

class TailedBubble;

// Selectable plain text that is as high as its text at a given width. Model and server text is never
// read as markup.
class AiSelectableText : public QTextEdit {
  Q_OBJECT
 public:
  // `taken`: the characters of the text that `text` stands for (its excerpt's whole); -1: text's own.
  explicit AiSelectableText(const QString& text, QWidget* parent = nullptr, qsizetype taken = -1);
  // The cost (aiTextCost) of what a streaming text keeps on screen (it holds up
  // to twice as much before it drops the older half); what came before is marked by a leading "…" line.
  static constexpr int kLiveTail = 8000;
  // The widest one-line width a text reports (wider than any row shows it).
  static constexpr int kWidestNatural = 2000;
  void appendText(const QString& more);
  // From now on only the text's last kLiveTail characters are shown.
  void showTailOnly();
  // Colour and pixel size (of the normal text size: it follows the setting); the text keeps no padding of the
  // application's field style.
  void setTextStyle(const QColor& colour, int pixelSize);
  // Characters taken in (shown or dropped from the front).
  int length() const { return _length; }
  bool tailOnly() const { return _tailOnly; }
  // The live answer asks for all the room instead of its one-line width.
  void setNaturalWidth(int width) { _fixedNatural = width; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return {0, 0}; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void dropOlderHalf();
  DocumentHeights _heights;
  bool _tailOnly = false;
  bool _marked = false;  // the "…" line leads the document
  int _fixedNatural = 0;
  mutable int _natural = 0;
  mutable QString _measuredFont;
  int _length = 0;
  qsizetype _shownCost = 0;  // what the shown text costs to lay out (aiTextCost)
  LayoutCost _meter;         // the text as it arrives: a delta goes on the runs before it
};

// "思考过程" and the reasoning beneath it, opened and closed by its title.
class AiReasoningSection : public QWidget {
  Q_OBJECT
 public:
  // `title` is shown as given (translate it before); `taken` as AiSelectableText takes it.
  AiReasoningSection(const QString& title, const QString& reasoning, bool open, std::function<void(bool)> onToggled,
                     QWidget* parent = nullptr, qsizetype taken = -1);
  bool isOpen() const { return _open; }
  void setOpen(bool open);
  AiSelectableText* text() const { return _text; }
  QToolButton* toggle() const { return _toggle; }
  // Under a cut text: the offer of its whole, shown while the section is open.
  void setWholeLink(QWidget* link);
  QWidget* wholeLink() const { return _wholeLink; }

 private:
  bool _open;
  std::function<void(bool)> _onToggled;
  QToolButton* _toggle;
  AiSelectableText* _text;
  QWidget* _wholeLink = nullptr;
};

struct AiRowParts {
  QJsonObject message;  // "id", "role", "body", "reasoning", "attachments", "isSharedPost", "sharedPost"
  bool mine = false;
  bool live = false;
  bool tailOnly = false;   // the live answer still streams: its texts show their ends only
  QString status;          // the live row's status line (already translated)
  QString reasoningTitle;  // "思考过程", translated
  QString copyLabel;       // "复制回答", translated
  QString wholeTitle;      // the title of a long text's whole ("完整回答" or "完整消息"), translated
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
  // From now on the live texts show their ends only (the answer streams).
  void showTailOnly();

  TailedBubble* bubble() const { return _bubble; }
  QLabel* statusLine() const { return _status; }
  AiReasoningSection* reasoning() const { return _reasoning; }
  AiSelectableText* body() const { return _body; }
  // Under a body too long to lay out whole: the offer of the whole text; none when shown whole.
  QWidget* bodyWholeLink() const { return _bodyWhole; }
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
  QWidget* _bodyWhole = nullptr;
  QToolButton* _copy = nullptr;
};

}  // namespace veko

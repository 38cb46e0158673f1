#pragma once
// One row of the conversation's message list: the time separator, the avatar and the bubble with its
// parts (mention mark, quote button, shared post, photo, file card, text). Rows lay themselves out by
// width so the lazy list can measure them; a bubble takes at most 70 % of the row.
#include <QJsonObject>
#include <QVariantMap>
#include <QWidget>
#include <functional>

class QLabel;

namespace veko {

class ShellFacts;
class TailedBubble;

struct MessageRowParts {
  QJsonObject message;
  bool mine = false;
  bool group = false;
  bool time = false;
  QString timeText;
  bool mentionsMe = false;
  QString quote;  // the quote button's preview; empty without replyTo
  QVariantMap user;
  QString chatName;
  QString chatId;  // the chat whose screen shows the row; its photos open only as that chat's
  std::function<void()> onMenu;
  std::function<void()> onQuote;
  std::function<void()> onSender;
  std::function<void(const QJsonObject& file)> onDownload;
  std::function<void()> onOpenPost;
  std::function<void(const QByteArray& bytes)> onOpenImage;
};

class MessageRow : public QWidget {
  Q_OBJECT
 public:
  static constexpr double kBubbleShare = 0.7;
  MessageRow(MessageRowParts parts, ShellFacts* facts, QWidget* parent = nullptr);
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override { return {400, heightForWidth(400)}; }
  TailedBubble* bubble() const { return _bubble; }
  QLabel* timeLabel() const { return _time; }
  // The text's label and the offer of the rest of a long text (hidden when all of it shows).
  QLabel* bodyLabel() const { return _body; }
  QLabel* moreLabel() const { return _more; }
  QString text() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  // A new font (the row's, or a part's that asks to be laid out again) makes the measured places stale.
  bool event(QEvent* event) override;

 private:
  struct Geometry {
    QRect time, avatar, name, bubble;
    int height = 0;
  };
  Geometry layoutFor(int width) const;
  // Shows the first `blocks` blocks of the text, and the offer of more while some is left.
  void showBlocks(int blocks);
  void place();
  // Measuring wraps the text; the list asks for the same width several times.
  mutable int _laidOutWidth = -1;
  mutable Geometry _laidOut;
  MessageRowParts _parts;
  QLabel* _time = nullptr;
  QLabel* _placeholder = nullptr;
  QWidget* _avatarBox = nullptr;
  QLabel* _name = nullptr;
  TailedBubble* _bubble = nullptr;
  QLabel* _body = nullptr;
  QLabel* _more = nullptr;
  int _blocks = 0;
};

}  // namespace veko

#pragma once
// One row of the chat list: avatar, name (with the peer's online dot for a direct chat), the kind
// line, the last message, the time and the unread badge. A tap runs `onTap`.
//
//   auto* row = new ChatTile(chat, session, links, [=] { openChat(row, session, chat, links); });
#include <QFont>
#include <QList>
#include <QStaticText>
#include <QVariantMap>
#include <QWidget>
#include <functional>

#include "app/ui/chat_links.h"

class QLabel;

namespace veko {

class Session;

// A one-line label that cuts its text with an ellipsis instead of growing.
class ElideLabel : public QWidget {
  Q_OBJECT
 public:
  explicit ElideLabel(const QString& text = QString(), QWidget* parent = nullptr);
  void setText(const QString& text);
  QString text() const { return _text; }
  void setColour(const QColor& colour);
  // Up to `lines` lines before the cut (the last line takes the ellipsis).
  void setMaxLines(int lines);
  void setAlignment(Qt::Alignment alignment) {
    _alignment = alignment;
    update();
  }
  // As wide as its text (plus a margin), between 2 and 8 of its font's heights; otherwise it takes the
  // width its layout gives. The width follows the font it ends up with.
  void setFitsText(bool fits);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  int fittedWidth() const;
  int advance() const;
  void layOut();
  bool _fits = false;
  QString _text;
  QColor _colour;
  int _lines = 1;
  Qt::Alignment _alignment = Qt::AlignLeft;
  // The text as last cut for its width and font, and its width as last measured.
  QString _laidText;
  QFont _laidFont;
  mutable QString _measuredText;
  mutable QFont _measuredFont;
  int _laidWidth = -1, _laidLines = 0;
  mutable int _advance = 0;
  QList<QStaticText> _shown;
};

class ChatTile : public QWidget {
  Q_OBJECT
 public:
  ChatTile(const QVariantMap& chat, Session* session, const ChatLinks& links, std::function<void()> onTap,
           bool showKind = false, QWidget* parent = nullptr);

  const QVariantMap& chat() const { return _chat; }
  // The texts a reader of the row hears and tests read: name, kind line, message, time, badge.
  QString kindText() const;
  QString badgeText() const;
  QString timeText() const;
  // What a screen reader hears for the row.
  QString spokenText() const;
  // Opens the chat, as a tap does.
  void open();
  // The group size line: "{0} · {1} 人" with the translated type and the member count.
  static QString groupKindLine(const QWidget* context, const QVariantMap& chat);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void restyle();
  void flash();
  QVariantMap _chat;
  std::function<void()> _onTap;
  bool _pressed = false;
  bool _ink = false;
  ElideLabel* _name;
  ElideLabel* _kind = nullptr;
  ElideLabel* _message;
  ElideLabel* _time;
  QLabel* _badge = nullptr;
  qint64 _unread = 0;
};

}  // namespace veko

#pragma once
// The small elements many screens share: avatars, the online dot, the empty-state block, the inline
// notice, a photo read by image id, the card of a post shared into a chat, and the brand mark.
//
//   auto* avatar = new PersonAvatar(user, /*radius=*/20, facts);   // initials until the photo arrives
//   layout->addWidget(new QuietEmpty(Glyph::forum, veko::tr(this, "选择一个会话"), text));
//   layout->addWidget(new Notice("网络不可用", /*warning=*/true));   // translated by the notice
#include <QImage>
#include <QPointer>
#include <QVariantMap>
#include <QWidget>
#include <functional>

#include "app/ui/kit/glyphs.h"

class QLabel;
class QFrame;
class QPainter;

namespace veko {

class ShellFacts;
class ImageRead;

class PersonAvatar : public QWidget {
  Q_OBJECT
 public:
  // `size` is the circle's radius. Without facts (or without a backend) only initials are drawn.
  PersonAvatar(const QVariantMap& person, qreal size, ShellFacts* facts = nullptr, QWidget* parent = nullptr);

  static QString nameOf(const QVariantMap& person);
  // The first two code points of the name, unchanged.
  static QString initials(const QString& name);
  // One of six soft colours, from the sum of the name's UTF-16 code units.
  static QColor colourFor(const QString& name);

  void setPerson(const QVariantMap& person);
  bool showsPhoto() const { return !_photo.isNull(); }
  ImageRead* read() const { return _read; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void bind();
  void takePhoto();
  QVariantMap _person;
  qreal _size;
  ShellFacts* _facts;
  ImageRead* _read = nullptr;
  QString _imageId;
  QImage _photo;
  // Counts the decodes asked for; a finished decode that is not the latest is dropped.
  int _asked = 0;
};

class GroupAvatar : public QWidget {
  Q_OBJECT
 public:
  GroupAvatar(const QVariantMap& chat, ShellFacts* facts, qreal size, QWidget* parent = nullptr);
  // True when the group icon is drawn (the record has no avatarImageId at all).
  bool showsGroupIcon() const { return _icon; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  qreal _size;
  bool _icon;
};

class OnlineIndicator : public QWidget {
  Q_OBJECT
 public:
  explicit OnlineIndicator(bool online, QWidget* parent = nullptr);
  void setOnline(bool online);
  bool online() const { return _online; }
  QSize sizeHint() const override { return QSize(15, 8); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool _online;
};

// The online dot of one peer, following the session's presence; nothing while unknown or disabled.
class PeerOnlineIndicator : public QWidget {
  Q_OBJECT
 public:
  PeerOnlineIndicator(ShellFacts* facts, const QString& userId, QWidget* parent = nullptr);
  OnlineIndicator* indicator() const { return _dot; }

 private:
  void follow();
  ShellFacts* _facts;
  QString _userId;
  OnlineIndicator* _dot;
};

class QuietEmpty : public QWidget {
  Q_OBJECT
 public:
  // `title` and `text` are shown as given (translate them before).
  QuietEmpty(ui::Glyph icon, const QString& title, const QString& text, QWidget* parent = nullptr);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void restyle();
  void setText(const QString& text);
  QLabel* _title;
  QLabel* _text;
  QString _plainText;
};

class Notice : public QWidget {
  Q_OBJECT
 public:
  // `text` is a source text; the notice translates it.
  Notice(const QString& text, bool warning, QWidget* parent = nullptr);
  void setText(const QString& text);
  // The words as shown (translated, plain).
  QString shownText() const;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void restyle();
  QLabel* _label;
  QFrame* _box;
  QString _source;
  bool _warning;
};

// A picture of the server in a fixed height, decoded at the size it is shown at (by PictureDecoder, off
// the UI thread: it shows as pending until the pixels arrive).
class RemotePhoto : public QWidget {
  Q_OBJECT
 public:
  enum class Fit { cover, contain };
  // `chatId`: the chat whose message or composer shows the photo; empty for a photo of no chat.
  RemotePhoto(ShellFacts* facts, const QString& imageId, const QString& chatId, int height, Fit fit = Fit::cover,
              std::function<void(const QByteArray&)> onOpen = {}, QWidget* parent = nullptr);
  enum class Shown { nothing, pending, failed, image, undecodable };
  Shown shown() const { return _shown; }
  // The pixels held for drawing (no more than the shown size needs).
  QSize decodedSize() const { return _image.size(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void follow();
  void open();
  void decode();
  bool sameAccount() const;
  // Draws the picture scaled into the rounded box, as it shows.
  void paintPicture(QPainter& p) const;
  // Frames the picture at this size off the UI thread while the photo is out of view, for its first paint.
  void frameAhead();
  // Keeps `framed` (the picture `image` framed at `at` and `ratio`) when the photo still shows that.
  void takeFramed(const QImage& framed, const QImage& image, QSize at, qreal ratio);
  ShellFacts* _facts;
  QString _backend;
  QString _userId;
  QPointer<ImageRead> _read;
  // The device size the picture was decoded for.
  QSize _decodedFor;
  int _height;
  Fit _fit;
  std::function<void(const QByteArray&)> _onOpen;
  Shown _shown = Shown::nothing;
  QImage _image;
  // The picture as last painted, at the widget's size, and the pixels it was made from.
  QImage _framed;
  qint64 _framedFrom = 0;
  int _asked = 0;
  bool _decoding = false;
  // The bytes that gave no picture.
  QByteArray _refused;
};

class SharedPostCard : public QWidget {
  Q_OBJECT
 public:
  SharedPostCard(const QVariantMap& message, bool mine, std::function<void()> onOpen, QWidget* parent = nullptr);
  QString title() const;

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  bool _hasPost;
  QLabel* _title;
  std::function<void()> _onOpen;
};

class VekoMark : public QWidget {
  Q_OBJECT
 public:
  explicit VekoMark(int size = 48, QWidget* parent = nullptr);
  // Draws the brand icon into `box`.
  static void paint(QPainter& painter, const QRectF& box);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace veko

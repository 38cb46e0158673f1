#pragma once
// The common look of the me tab and the profile pages: the rounded card every profile block sits on,
// a titled card of settings rows, one settings row, the card that shows a person's chosen card photo
// behind its content, and the page background behind the me tab. They keep no state of their own:
// a parent that wants other inputs builds them again.
//
//   auto* group = new ProfileSettingGroup(tr(this, "外观与体验"), {
//       new ProfileSettingRow(ProfileIcon::tune, tr(this, "通用设置"), [=] { openGeneral(); }),
//       new ProfileSettingRow(ProfileIcon::bell, tr(this, "通知与声音"), plannedTap, {}, {}, /*planned=*/true)});
//   auto* card = new PersonalInfoCard(facts, content);             // the signed-in user's card photo
//   auto* page = new ProfileBackdrop(facts, column, /*painted=*/true);
//
// Photos come through ShellFacts::image; a load belongs to the backend, the signed-in user and the
// image id, so a change of any of them starts afresh and never shows the old picture. Preview bytes,
// when given, are drawn as they are and win over every image id.

#include <QAbstractButton>
#include <QByteArray>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QVariantMap>
#include <functional>

class QVBoxLayout;

namespace veko {

class ImageRead;
class ShellFacts;

// The icons of the settings rows and the me tab's controls, drawn with the painter.
enum class ProfileIcon {
  wallpaper,
  bell,
  tune,
  switchAccount,
  circle,
  lock,
  shield,
  block,
  article,
  bookmark,
  emoji,
  video,
  sparkle,
  storage,
  widgets,
  wallet,
  update,
  help,
  info,
  palette,
  pencil,
  accountCircle,
  photoLibrary,
  person,
};
QIcon profileIcon(ProfileIcon icon, int size, const QColor& colour);

// A label that shows plain text in at most `maxLines` lines and cuts the rest with an ellipsis,
// again at every width; the whole text stays its accessible name.
class ElidedLabel : public QLabel {
  Q_OBJECT
 public:
  ElidedLabel(const QString& text, int maxLines, QWidget* parent = nullptr);
  void setFullText(const QString& text);
  const QString& fullText() const { return _full; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QString elided(int width, int* lines = nullptr) const;
  void relayout();
  QString _full;
  int _maxLines;
};

// The rounded surface with a thin border and a slightly translucent fill, so that a backdrop shows
// faintly through. Children go into layout().
class ProfileCard : public QFrame {
  Q_OBJECT
 public:
  static constexpr int kRadius = 20;
  explicit ProfileCard(QWidget* child = nullptr, QWidget* parent = nullptr);
  QVBoxLayout* column() const { return _column; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  // What lies between the fill and the children (the card photo); nothing here.
  virtual void paintLayer(QPainter&, const QPainterPath&) {}

 private:
  QVBoxLayout* _column;
};

// A thin line between two settings rows; `indent` leaves the row icon's column free.
class ProfileDivider : public QWidget {
  Q_OBJECT
 public:
  explicit ProfileDivider(int indent = 0, QWidget* parent = nullptr);
  int indent() const { return _indent; }
  QSize sizeHint() const override { return {0, 1}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int _indent;
};

// One settings entry: the icon on a small rounded square, the title, the second lines (description,
// then the value, or "筹备中" for a planned row without a value) and a chevron. A row without an
// action does not react to taps.
class ProfileSettingRow : public QAbstractButton {
  Q_OBJECT
 public:
  // Left edge of the texts: where a divider between rows starts.
  static constexpr int kTextIndent = 16 + 36 + 14;
  ProfileSettingRow(ProfileIcon icon, const QString& title, std::function<void()> action = {},
                    const QString& value = {}, const QString& description = {}, bool planned = false,
                    QWidget* parent = nullptr);

  bool hasAction() const { return static_cast<bool>(_action); }
  bool planned() const { return _planned; }
  // The value line as shown (value text, "筹备中" when planned, else empty).
  QString valueLine() const;
  QString description() const { return _descriptionText; }
  QString title() const { return _titleText; }
  // The second lines change in place, so a page whose facts change keeps the row (and the keyboard).
  void setValue(const QString& value);
  void setDescription(const QString& description);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void restyle();
  // Makes or drops the second lines for the texts now held, and reads them out to screen readers.
  void relabel();
  ProfileIcon _icon;
  QString _titleText, _valueText, _descriptionText;
  bool _planned;
  bool _hover = false;
  std::function<void()> _action;
  QLabel* _iconBox;
  QLabel* _title;
  QVBoxLayout* _texts;
  QLabel* _description = nullptr;
  QLabel* _value = nullptr;
  QLabel* _chevron;
};

// A titled card of rows (any widgets; normally ProfileSettingRow), with a divider between each two.
class ProfileSettingGroup : public QWidget {
  Q_OBJECT
 public:
  ProfileSettingGroup(const QString& title, const QList<QWidget*>& rows, QWidget* parent = nullptr);
  QList<QWidget*> rows() const { return _rows; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void restyle();
  QList<QWidget*> _rows;
  QLabel* _heading = nullptr;
};

// A picture being chosen, shown in place of the stored one: the chosen image id, or the picked bytes
// (which win over every id).
struct ProfilePhotoPreview {
  bool on = false;
  QString imageId;
  QByteArray bytes;
};

// The card photo of a person behind a card's content: the photo covers the card, under a veil (black
// 0.74 in a dark theme, white 0.82 otherwise). Without a photo source the card holds the child alone;
// while the photo loads, or when it fails or does not decode, nothing is drawn.
class PersonalInfoCard : public ProfileCard {
  Q_OBJECT
 public:
  using Preview = ProfilePhotoPreview;
  // `person` empty: the signed-in user, followed as it changes.
  PersonalInfoCard(ShellFacts* facts, QWidget* child, const QVariantMap& person = {}, Preview preview = {},
                   QWidget* parent = nullptr);
  // The picture drawn now (null while none).
  const QImage& photo() const { return _photo; }
  QString imageId() const;

 protected:
  void paintLayer(QPainter& painter, const QPainterPath& shape) override;

 private:
  void follow();
  QPointer<ShellFacts> _facts;
  QVariantMap _person;
  Preview _preview;
  QString _key;
  QPointer<ImageRead> _read;
  QImage _photo;
};

// The page background behind the me tab (and its preview in the background chooser): a quiet
// gradient and, over it, the user's background photo under a veil in the page colour, strongest at
// the top. Paints only while `painted`; in the desktop layout, unless it is a preview, it paints
// nothing at all (the desktop background lies behind).
class ProfileBackdrop : public QWidget {
  Q_OBJECT
 public:
  ProfileBackdrop(ShellFacts* facts, QWidget* child, bool painted, ProfilePhotoPreview preview = {},
                  QWidget* parent = nullptr);
  QWidget* child() const { return _child; }
  void setPainted(bool painted);
  bool painted() const { return _painted; }
  // Whether anything is drawn behind the child now.
  bool paints() const;
  const QImage& photo() const { return _photo; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void follow();
  QPointer<ShellFacts> _facts;
  QWidget* _child;
  bool _painted;
  ProfilePhotoPreview _preview;
  QString _key;
  QPointer<ImageRead> _read;
  QImage _photo;
};

// The photo source rule both surfaces share, for tests and the background chooser: the key of a load
// (backend, signed-in user, image id), empty when there is nothing to load.
QString profilePhotoKey(const ShellFacts* facts, const QString& imageId);

}  // namespace veko

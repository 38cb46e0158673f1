/*
 * Draws the surfaces of profile pages: cards, setting rows and groups, text cut to a number of
 * lines, and backgrounds with an optional photo. A photo's path is the same for the card and the
 * backdrop: the facts give an image id, followPhoto turns it into a key and an ImageRead,
 * decodeInto hands the loaded bytes to the shared PictureDecoder, and the answer lands in the
 * widget's own QImage, which its paint code draws under a veil. Answers can come late, so they are
 * checked against the current key and bytes before they are taken. Rows keep their texts apart
 * from their labels: relabel creates or deletes labels, and restyle must follow it to colour the
 * new ones.
 */
#include "app/ui/profile_surfaces.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QVBoxLayout>
#include <iterator>

#include "app/core/services/translation.h"
#include "app/ui/appearance_scope.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"
#include "app/ui/layout_cost.h"
#include "app/ui/picture_decoder.h"
#include "app/ui/shell_facts.h"

namespace veko {

namespace {

// Scales `image` to cover `area` (cropping what overflows) and draws it centred.
void drawCovering(QPainter& p, const QRectF& area, const QImage& image) {
  if (image.isNull() || area.isEmpty()) return;
  // The larger of the two scale factors wins, so no gap is left: a 400x200 image over a 100x100
  // area becomes 200x100 and starts 50 to the left of it. The overflow is not cut here; the
  // painter's clip or the widget's edge does that.
  const QSizeF scaled = QSizeF(image.size()).scaled(area.size(), Qt::KeepAspectRatioByExpanding);
  const QRectF target(area.center().x() - scaled.width() / 2, area.center().y() - scaled.height() / 2, scaled.width(),
                      scaled.height());
  p.drawImage(target, image);
}

// A background is never drawn larger than a large window: no more pixels are kept.
constexpr int kBackgroundSide = 2048;

// Decodes `bytes` off the UI thread into `photo` of `owner`, while `still()` holds when the pixels arrive.
// Bytes that do not decode give a null picture: nothing is drawn.
void decodeInto(QWidget* owner, const QByteArray& bytes, QImage& photo, std::function<bool()> still) {
  // Returns without touching `photo`, so a caller that wants an old picture gone has to clear it
  // first.
  if (bytes.isEmpty()) return;
  // `owner` is also the receiver, so the decoder drops the answer once it is destroyed. That is
  // what makes the captured reference valid: `photo` must be a member of `owner`. Fitting into the
  // square, an 8000x4000 picture arrives as 2048x1024. At four bytes a pixel a full square takes
  // 16 MB, a quarter of what the decoder keeps.
  PictureDecoder::shared()->decode(bytes, QSize(kBackgroundSide, kBackgroundSide), PictureFit::contain, owner,
                                   [owner, &photo, still = std::move(still)](const QImage& image) {
                                     // Asked when the pixels arrive, not when they were requested.
                                     // For a picture the decoder has kept, that is already inside
                                     // the decode call.
                                     if (!still()) return;
                                     photo = image;
                                     owner->update();
                                   });
}

}  // namespace

QIcon profileIcon(ProfileIcon icon, int size, const QColor& colour) {
  using ui::Glyph;
  // In the order of ProfileIcon.
  static constexpr Glyph kGlyphs[] = {
      Glyph::wallpaper, Glyph::bellRounded,   Glyph::sliders,      Glyph::switchAccount, Glyph::circle,
      Glyph::lock,      Glyph::shield,        Glyph::blocked,      Glyph::articleLines,  Glyph::bookmarkWide,
      Glyph::smile,     Glyph::videocam,      Glyph::sparkle,      Glyph::storage,       Glyph::blocks,
      Glyph::wallet,    Glyph::update,        Glyph::help,         Glyph::info,          Glyph::palette,
      Glyph::pencil,    Glyph::accountCircle, Glyph::photoLibrary, Glyph::account,
  };
  // Catches a table of the wrong length, not one in the wrong order. It relies on `person` staying
  // the last enumerator, so a new icon goes before it, with its glyph at the same position.
  static_assert(std::size(kGlyphs) == static_cast<int>(ProfileIcon::person) + 1);
  return ui::glyphIcon(kGlyphs[static_cast<int>(icon)], size, colour, 1.8, ui::GlyphDensity::doubleOnly);
}

// ---- ElidedLabel ----

ElidedLabel::ElidedLabel(const QString& text, int maxLines, QWidget* parent) : QLabel(parent), _maxLines(maxLines) {
  // Plain text keeps names or messages containing angle brackets from being read as markup.
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  // Ignored lets a layout make the label narrower than its text, which is what leads to eliding;
  // the height then has to be asked for by width.
  QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  setFullText(text);
}

void ElidedLabel::setFullText(const QString& text) {
  _full = text;
  // A screen reader gets the whole text, even while the label shows a shortened one.
  setAccessibleName(text);
  setToolTip(QString());
  relayout();
}

QString ElidedLabel::elided(int width, int* linesOut) const {
  // A label not yet laid out can have no width; one pixel keeps the line breaking below defined.
  if (width <= 0) width = 1;
  const QFontMetricsF metrics(font());
  QStringList out;
  // Every line break Unicode knows ends a line here, as in the layout: each is counted in the lines kept.
  const QString text = withLineBreaksAs(_full, QChar::LineSeparator);
  QTextLayout layout(text, font());
  layout.beginLayout();
  while (true) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    // This is the last line allowed: with _maxLines 2 it is reached when one line is already in
    // `out`. Everything from here on is squeezed into it and the loop ends.
    if (out.size() == _maxLines - 1) {
      // Takes the whole remainder, not just this line's share, so that elidedText sees too much
      // text and puts the ellipsis where the width runs out.
      const QString rest = text.mid(line.textStart());
      const QString last =
          metrics.elidedText(QString(rest).replace(QChar::LineSeparator, QLatin1Char(' ')), Qt::ElideRight, width);
      // Once its breaks are spaces, the remainder may fit the width and get no ellipsis although
      // more lines followed. One is then added: "a", a break and "b" with one line allowed give "a
      // b…".
      const bool more = line.textStart() + line.textLength() < text.size();
      out << (more && !last.endsWith(QChar(0x2026)) ? metrics.elidedText(last + QChar(0x2026), Qt::ElideRight, width)
                                                    : last);
      break;
    }
    // The separator belongs to the line's text and has to go, as the join below adds its own
    // newline; both together would show an empty line.
    out << text.mid(line.textStart(), line.textLength()).remove(QChar::LineSeparator);
  }
  layout.endLayout();
  // An empty text still counts as one line, so the label does not collapse to no height.
  if (linesOut) *linesOut = static_cast<int>(qMax<qsizetype>(1, out.size()));
  return out.join(QLatin1Char('\n'));
}

void ElidedLabel::relayout() {
  // Calls the base setText, as `_full` must keep the uncut text: a later, wider label is elided
  // from it again.
  QLabel::setText(elided(width()));
  updateGeometry();
}

QSize ElidedLabel::sizeHint() const {
  const QFontMetrics metrics(font());
  return {qMin(metrics.horizontalAdvance(_full), 600), heightForWidth(width() > 0 ? width() : 600)};
}

QSize ElidedLabel::minimumSizeHint() const { return {0, QFontMetrics(font()).height()}; }

int ElidedLabel::heightForWidth(int width) const {
  int lines = 1;
  // Runs the same line breaking as the display, so height and shown lines agree. Two lines at a
  // spacing of 18 with no margins give 36.
  elided(width, &lines);
  return QFontMetrics(font()).lineSpacing() * lines + contentsMargins().top() + contentsMargins().bottom();
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  // The text is cut again for the new width, always from `_full`, so growing the label brings back
  // words that shrinking it took away.
  QLabel::setText(elided(width()));
}

void ElidedLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) relayout();
}

// ---- ProfileCard ----

ProfileCard::ProfileCard(QWidget* child, QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("profile-card"));
  setAttribute(Qt::WA_StyledBackground, false);
  _column = new QVBoxLayout(this);
  _column->setContentsMargins(0, 0, 0, 0);
  _column->setSpacing(0);
  if (child) _column->addWidget(child);
}

void ProfileCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const ui::VekoPalette palette = ui::VekoPalette::of(this);
  QPainterPath shape;
  // The half-pixel inset puts the middle of the one-pixel border on pixel centres, so the stroke
  // is sharp and lies wholly inside the widget.
  shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);
  p.fillPath(shape, palette.dark() ? QColor(23, 26, 31, 224) : QColor(255, 255, 255, 224));
  p.save();
  // Keeps what a subclass paints in paintLayer inside the rounded corners. The clip is lifted
  // before the border is drawn, so the border lies over that layer and is not trimmed by it.
  p.setClipPath(shape);
  paintLayer(p, shape);
  p.restore();
  p.setPen(QPen(palette.line(), 1));
  p.drawPath(shape);
}

// ---- ProfileDivider ----

ProfileDivider::ProfileDivider(int indent, QWidget* parent) : QWidget(parent), _indent(indent) {
  setObjectName(QStringLiteral("profile-divider"));
  setFixedHeight(1);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ProfileDivider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(QRect(_indent, 0, width() - _indent, 1), ui::VekoPalette::of(this).line());
}

// ---- ProfileSettingRow ----

ProfileSettingRow::ProfileSettingRow(ProfileIcon icon, const QString& title, std::function<void()> action,
                                     const QString& value, const QString& description, bool planned, QWidget* parent)
    : QAbstractButton(parent),
      _icon(icon),
      _titleText(title),
      _valueText(value),
      _descriptionText(description),
      _planned(planned),
      _action(std::move(action)) {
  setObjectName(QStringLiteral("profile-row"));
  setText(title);
  setAccessibleName(title);
  // Every way of pressing the row ends in clicked: the mouse, the keyboard and a screen reader's press.
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (!_action || !isEnabled()) return;
    // Runs a copy, since the action may delete this row, and `_action` with it, while it is still
    // executing.
    auto action = _action;
    action();
  });
  setCursor(_action ? Qt::PointingHandCursor : Qt::ArrowCursor);
  setFocusPolicy(_action ? Qt::StrongFocus : Qt::NoFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 12, 12, 12);
  row->setSpacing(14);
  _iconBox = new QLabel(this);
  _iconBox->setFixedSize(36, 36);
  _iconBox->setAlignment(Qt::AlignCenter);
  row->addWidget(_iconBox, 0, Qt::AlignVCenter);
  _texts = new QVBoxLayout();
  _texts->setSpacing(2);
  _title = new QLabel(title, this);
  _title->setObjectName(QStringLiteral("profile-row-title"));
  _title->setTextFormat(Qt::PlainText);
  _title->setWordWrap(true);
  _texts->addWidget(_title);
  // Has to come after the title is in the column, as relabel inserts at positions counted from it,
  // and before restyle, which colours the labels made here.
  relabel();
  row->addLayout(_texts, 1);
  _chevron = new QLabel(this);
  _chevron->setFixedSize(20, 20);
  row->addWidget(_chevron, 0, Qt::AlignVCenter);
  // Mouse events go past the labels to the row, which is the button. Labels that relabel creates
  // later set this themselves.
  for (QLabel* label : findChildren<QLabel*>()) label->setAttribute(Qt::WA_TransparentForMouseEvents);
  restyle();
}

void ProfileSettingRow::setValue(const QString& value) {
  if (value == _valueText) return;
  _valueText = value;
  relabel();
  // Needed even when only a text changed: relabel may just have created the label, and that one
  // has no style yet.
  restyle();
}

void ProfileSettingRow::setDescription(const QString& description) {
  if (description == _descriptionText) return;
  _descriptionText = description;
  relabel();
  restyle();
}

void ProfileSettingRow::relabel() {
  auto line = [this](QLabel*& label, const QString& text, const QString& key, int index) {
    if (text.isEmpty()) {
      // The pointer is a reference to the member and is cleared with the label: restyle and the
      // position of the value line both test it for null.
      delete label;
      label = nullptr;
      return;
    }
    if (!label) {
      label = new QLabel(this);
      label->setObjectName(key);
      label->setTextFormat(Qt::PlainText);
      label->setWordWrap(true);
      label->setAttribute(Qt::WA_TransparentForMouseEvents);
      _texts->insertWidget(index, label);
    }
    label->setText(text);
  };
  line(_description, _descriptionText, QStringLiteral("profile-row-description"), 1);
  const QString value = valueLine();
  // The title is at 0, so the value goes to 2 below a description and to 1 without one. The
  // description is settled first for this reason.
  line(_value, value, QStringLiteral("profile-row-value"), _description ? 2 : 1);
  QStringList parts;
  if (_description) parts << _descriptionText;
  if (_value) parts << value;
  setAccessibleDescription(parts.join(QLatin1Char('\n')));
}

QString ProfileSettingRow::valueLine() const {
  // A real value takes precedence; the note for a planned row fills the line only while there is
  // none.
  if (!_valueText.isEmpty()) return _valueText;
  return _planned ? veko::tr(this, QStringLiteral("筹备中")) : QString();
}

QSize ProfileSettingRow::sizeHint() const {
  const QSize hint = layout() ? layout()->sizeHint() : QSize(200, 60);
  return {hint.width(), qMax(60, hint.height())};
}

void ProfileSettingRow::restyle() {
  const ui::VekoPalette palette = ui::VekoPalette::of(this);
  // A row that cannot open (the demo's account pages) must look it: the same colours as an open row
  // promise a page that a click never brings.
  const bool opens = isEnabled();
  const QColor accent = opens ? palette.accent() : palette.mutedText();
  _iconBox->setPixmap(profileIcon(_icon, 20, accent).pixmap(20, 20));
  QColor box = accent;
  box.setAlphaF(palette.dark() ? 0.18 : 0.10);
  _iconBox->setStyleSheet(QStringLiteral("QLabel{background:%1;border-radius:10px;}").arg(css(box)));
  ui::setScaledStyleSheet(_title, QStringLiteral("QLabel{color:%1;font-size:15px;background:transparent;}")
                                      .arg(css(opens ? palette.text() : palette.mutedText())));
  for (QLabel* second : {_description, _value}) {
    if (second)
      ui::setScaledStyleSheet(
          second,
          QStringLiteral("QLabel{color:%1;font-size:12px;background:transparent;}").arg(css(palette.mutedText())));
  }
  _chevron->setPixmap(ui::glyphIcon(ui::Glyph::chevronRight, 20, palette.mutedText()).pixmap(20, 20));
  _chevron->setVisible(opens);
}

void ProfileSettingRow::paintEvent(QPaintEvent*) {
  // A row without an action gets no wash, so it does not look pressable under the mouse.
  if (!_action || !(_hover || hasFocus())) return;
  QPainter p(this);
  QColor wash = ui::VekoPalette::of(this).text();
  wash.setAlphaF(0.05);
  p.fillRect(rect(), wash);
}

void ProfileSettingRow::mouseReleaseEvent(QMouseEvent* event) {
  // The base class would emit clicked here. Instead the release is left to the parent, and the
  // pressed state set by the earlier press is undone by hand.
  if (!_action) {
    event->ignore();
    setDown(false);
    return;
  }
  QAbstractButton::mouseReleaseEvent(event);
}

void ProfileSettingRow::keyPressEvent(QKeyEvent* event) {
  if (_action && isEnabled() &&
      (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space)) {
    // Goes through clicked like the mouse does, so the check and the copy of the action in the
    // constructor apply here too.
    click();
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

void ProfileSettingRow::enterEvent(QEnterEvent* event) {
  _hover = true;
  update();
  QAbstractButton::enterEvent(event);
}

void ProfileSettingRow::leaveEvent(QEvent* event) {
  _hover = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void ProfileSettingRow::changeEvent(QEvent* event) {
  QAbstractButton::changeEvent(event);
  // The palette is looked up from the widget, so a new parent can change it as well; enabling or
  // disabling swaps the accent colour and the chevron.
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange ||
      event->type() == QEvent::EnabledChange)
    restyle();
}

// ---- ProfileSettingGroup ----

ProfileSettingGroup::ProfileSettingGroup(const QString& title, const QList<QWidget*>& rows, QWidget* parent)
    : QWidget(parent), _rows(rows) {
  setObjectName(QStringLiteral("profile-group"));
  setAccessibleName(title);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  auto* heading = new QLabel(title, this);
  heading->setObjectName(QStringLiteral("profile-group-title"));
  heading->setTextFormat(Qt::PlainText);
  heading->setContentsMargins(8, 0, 8, 0);
  _heading = heading;
  restyle();
  column->addWidget(heading);
  auto* card = new ProfileCard(nullptr, this);
  for (int i = 0; i < rows.size(); ++i) {
    // Dividers go between rows only: three rows get two, and a single row none.
    if (i > 0) card->column()->addWidget(new ProfileDivider(ProfileSettingRow::kTextIndent, card));
    card->column()->addWidget(rows[i]);
  }
  column->addWidget(card);
}

void ProfileSettingGroup::restyle() {
  ui::setScaledStyleSheet(_heading,
                          QStringLiteral("QLabel{color:%1;font-size:13px;font-weight:600;background:transparent;}")
                              .arg(css(ui::VekoPalette::of(this).mutedText())));
}

void ProfileSettingGroup::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) restyle();
}

// ---- photo sources ----

QString profilePhotoKey(const ShellFacts* facts, const QString& imageId) {
  // An empty key means there is no photo to show: no facts, no image id or no backend identity.
  if (!facts || imageId.isEmpty() || facts->backendIdentity().isEmpty()) return {};
  // The backend and the user are part of the key, so the same image id under another account
  // counts as a different photo.
  return facts->backendIdentity() + QLatin1Char('\n') + facts->userId() + QLatin1Char('\n') + imageId;
}

namespace {

// Follows one load of the photo of `key`: a new key drops the old picture at once and reads again.
template <typename Owner>
void followPhoto(Owner* owner, ShellFacts* facts, const QString& imageId, QString& key, QPointer<ImageRead>& read,
                 QImage& photo) {
  const QString next = profilePhotoKey(facts, imageId);
  // The facts' changed signal may have nothing to do with the photo, so an unchanged key with a
  // live read keeps everything. If the read object has gone, the same key is read again.
  if (next == key && (read || next.isEmpty())) return;
  // Without this the old read could still report a change and write its picture over the new one.
  if (read) QObject::disconnect(read, nullptr, owner, nullptr);
  key = next;
  read = nullptr;
  photo = QImage();
  if (!next.isEmpty()) {
    read = facts->image(imageId);
    if (read) {
      // The lambda holds references to the owner's members; the connection below has `owner` as
      // its context, so it ends before they do.
      auto take = [owner, r = read, &photo, &key, next] {
        if (!r) return;
        if (r->state() != ImageRead::State::loaded) {
          photo = QImage();
          owner->update();
          return;
        }
        const QByteArray bytes = r->bytes();
        // Three things must still hold when the pixels come: the read exists, the key is
        // unchanged, and the read holds the very same buffer. If it loaded new bytes meanwhile,
        // the older decode is dropped. Capturing `bytes` keeps that buffer alive, so the
        // comparison cannot match a reused address.
        decodeInto(owner, bytes, photo,
                   [r, &key, next, bytes] { return r && key == next && r->bytes().isSharedWith(bytes); });
      };
      QObject::connect(read, &ImageRead::changed, owner, take);
      // A read may already be loaded when it is handed out, and then no further change would bring
      // the picture.
      take();
    }
  }
  owner->update();
}

}  // namespace

// ---- PersonalInfoCard ----

PersonalInfoCard::PersonalInfoCard(ShellFacts* facts, QWidget* child, const QVariantMap& person, Preview preview,
                                   QWidget* parent)
    : ProfileCard(child, parent), _facts(facts), _person(person), _preview(std::move(preview)) {
  if (!_preview.bytes.isEmpty()) {
    // Preview bytes are fixed for the life of the card and the facts are not followed, so no newer
    // photo can compete with this one.
    decodeInto(this, _preview.bytes, _photo, [] { return true; });
  } else {
    if (facts) connect(facts, &ShellFacts::changed, this, &PersonalInfoCard::follow);
    follow();
  }
}

QString PersonalInfoCard::imageId() const {
  // An active preview decides alone: with an empty id it shows no photo rather than the saved one.
  if (_preview.on) return _preview.imageId;
  const QVariantMap person = _person.isEmpty() && _facts ? _facts->user() : _person;
  const QVariant id = person.value(QStringLiteral("profileCardBackgroundImageId"));
  // A missing value or one of another type counts as no photo instead of being converted into an
  // id.
  return id.typeId() == QMetaType::QString ? id.toString() : QString();
}

void PersonalInfoCard::follow() {
  if (!_preview.bytes.isEmpty()) return;
  // The card's photo belongs to the signed-in account too: another account's facts never show it.
  followPhoto(this, _facts.data(), imageId(), _key, _read, _photo);
}

void PersonalInfoCard::paintLayer(QPainter& p, const QPainterPath& shape) {
  if (_photo.isNull()) return;
  drawCovering(p, shape.boundingRect(), _photo);
  const bool dark = ui::VekoPalette::of(this).dark();
  // The veil keeps the card's text readable: 26% of the photo comes through in the dark theme and
  // 18% in the light one. Without a photo it is left out and the card's plain fill stays.
  p.fillPath(shape, dark ? QColor::fromRgbF(0, 0, 0, 0.74f) : QColor::fromRgbF(1, 1, 1, 0.82f));
}

// ---- ProfileBackdrop ----

ProfileBackdrop::ProfileBackdrop(ShellFacts* facts, QWidget* child, bool painted, ProfilePhotoPreview preview,
                                 QWidget* parent)
    : QWidget(parent), _facts(facts), _child(child), _painted(painted), _preview(std::move(preview)) {
  setObjectName(QStringLiteral("profile-backdrop"));
  if (_child) _child->setParent(this);
  if (!_preview.bytes.isEmpty()) {
    decodeInto(this, _preview.bytes, _photo, [] { return true; });
  } else {
    if (facts) connect(facts, &ShellFacts::changed, this, &ProfileBackdrop::follow);
    follow();
  }
}

void ProfileBackdrop::setPainted(bool painted) {
  if (painted == _painted) return;
  _painted = painted;
  update();
}

// Outside a preview the backdrop leaves the background alone where AppearanceScope reports the
// desktop. Only painting depends on this: the photo is followed regardless, so setPainted needs
// just a repaint.
bool ProfileBackdrop::paints() const { return _painted && (_preview.on || !AppearanceScope::isDesktop(this)); }

void ProfileBackdrop::follow() {
  if (!_preview.bytes.isEmpty()) return;
  QString id;
  if (_preview.on) {
    id = _preview.imageId;
  } else if (_facts) {
    const QVariant value = _facts->user().value(QStringLiteral("profileBackgroundImageId"));
    if (value.typeId() == QMetaType::QString) id = value.toString();
  }
  followPhoto(this, _facts.data(), id, _key, _read, _photo);
}

void ProfileBackdrop::paintEvent(QPaintEvent*) {
  if (!paints()) return;
  QPainter p(this);
  const bool dark = ui::VekoPalette::of(this).dark();
  QLinearGradient quiet(0, 0, 0, height());
  quiet.setColorAt(0, dark ? QColor(0x0F1216) : QColor(0xF5F8FB));
  quiet.setColorAt(1, dark ? QColor(0x171B21) : QColor(0xE9EFF5));
  // Painted before the photo is checked, so the page has a background while a photo loads or when
  // it cannot be decoded.
  p.fillRect(rect(), quiet);
  if (_photo.isNull()) return;
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  drawCovering(p, rect(), _photo);
  // Strongest at the top where the title sits, lightest in the middle, firmer again at the bottom.
  const QColor page = dark ? QColor(0x0F1216) : QColor(0xF5F8FB);
  auto at = [page](double alpha) {
    QColor c = page;
    c.setAlphaF(alpha);
    return c;
  };
  QLinearGradient veil(0, 0, 0, height());
  // The photo shows through at 10% here, 45% halfway down and 20% at the bottom, with the gradient
  // blending between them.
  veil.setColorAt(0, at(0.90));
  veil.setColorAt(0.5, at(0.55));
  veil.setColorAt(1, at(0.80));
  p.fillRect(rect(), veil);
}

void ProfileBackdrop::resizeEvent(QResizeEvent*) {
  // The child is placed by hand, as the backdrop has no layout of its own.
  if (_child) _child->setGeometry(rect());
}

bool ProfileBackdrop::event(QEvent* event) {
  // With no layout to answer it, a child's request for a new layout is met here by stretching the
  // child over the whole backdrop again.
  if (event->type() == QEvent::LayoutRequest && _child) _child->setGeometry(rect());
  return QWidget::event(event);
}

}  // namespace veko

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

#include "app/core/services/translation.h"
#include "app/ui/appearance_scope.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/theme.h"
#include "app/ui/shell_facts.h"

namespace veko {

namespace {

QString css(const QColor& c) { return c.name(QColor::HexArgb); }

// Scales `image` to cover `area` (cropping what overflows) and draws it centred.
void drawCovering(QPainter& p, const QRectF& area, const QImage& image) {
  if (image.isNull() || area.isEmpty()) return;
  const QSizeF scaled = QSizeF(image.size()).scaled(area.size(), Qt::KeepAspectRatioByExpanding);
  const QRectF target(area.center().x() - scaled.width() / 2, area.center().y() - scaled.height() / 2, scaled.width(),
                      scaled.height());
  p.drawImage(target, image);
}

// Bytes that do not decode give a null picture: nothing is drawn.
QImage decoded(const QByteArray& bytes) { return bytes.isEmpty() ? QImage() : QImage::fromData(bytes); }

}  // namespace

QIcon profileIcon(ProfileIcon icon, int size, const QColor& colour) {
  QPixmap pixmap(size * 2, size * 2);
  pixmap.setDevicePixelRatio(2);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const double u = size / 24.0;
  QPen pen(colour, 1.8 * u, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  auto R = [u](double x, double y, double w, double h) { return QRectF(x * u, y * u, w * u, h * u); };
  auto P = [u](double x, double y) { return QPointF(x * u, y * u); };
  switch (icon) {
    case ProfileIcon::wallpaper:
      p.drawRoundedRect(R(3, 4, 18, 16), 2 * u, 2 * u);
      p.drawPolyline(QPolygonF{P(5, 18), P(10, 12), P(14, 16), P(16, 14), P(19, 18)});
      p.drawEllipse(R(14, 7, 3, 3));
      break;
    case ProfileIcon::bell: {
      QPainterPath bell;
      bell.moveTo(P(5, 17));
      bell.lineTo(P(19, 17));
      bell.lineTo(P(17, 14));
      bell.lineTo(P(17, 10));
      bell.cubicTo(P(17, 4.5), P(7, 4.5), P(7, 10));
      bell.lineTo(P(7, 14));
      bell.closeSubpath();
      p.drawPath(bell);
      p.drawLine(P(10, 20), P(14, 20));
      break;
    }
    case ProfileIcon::tune:
      for (double y : {6.0, 12.0, 18.0}) p.drawLine(P(4, y), P(20, y));
      p.setBrush(colour);
      p.drawEllipse(P(9, 6), 1.8 * u, 1.8 * u);
      p.drawEllipse(P(15, 12), 1.8 * u, 1.8 * u);
      p.drawEllipse(P(8, 18), 1.8 * u, 1.8 * u);
      break;
    case ProfileIcon::switchAccount:
      p.drawEllipse(R(6, 3, 8, 8));
      p.drawArc(R(2, 13, 16, 12), 0, 180 * 16);
      p.drawPolyline(QPolygonF{P(17, 6), P(21, 9), P(17, 12)});
      break;
    case ProfileIcon::circle:
      p.drawEllipse(R(4, 4, 16, 16));
      break;
    case ProfileIcon::lock:
      p.drawRoundedRect(R(5, 10, 14, 11), 2 * u, 2 * u);
      p.drawArc(R(8, 4, 8, 10), 0, 180 * 16);
      p.drawLine(P(8, 9), P(8, 10));
      p.drawLine(P(16, 9), P(16, 10));
      break;
    case ProfileIcon::shield: {
      QPainterPath shield;
      shield.moveTo(P(12, 3));
      shield.lineTo(P(20, 6));
      shield.cubicTo(P(20, 13), P(17, 18), P(12, 21));
      shield.cubicTo(P(7, 18), P(4, 13), P(4, 6));
      shield.closeSubpath();
      p.drawPath(shield);
      break;
    }
    case ProfileIcon::block:
      p.drawEllipse(R(4, 4, 16, 16));
      p.drawLine(P(6.5, 17.5), P(17.5, 6.5));
      break;
    case ProfileIcon::article:
      p.drawRoundedRect(R(5, 3, 14, 18), 2 * u, 2 * u);
      for (double y : {8.0, 12.0, 16.0}) p.drawLine(P(8, y), P(16, y));
      break;
    case ProfileIcon::bookmark:
      p.drawPolygon(QPolygonF{P(6, 3), P(18, 3), P(18, 21), P(12, 16), P(6, 21)});
      break;
    case ProfileIcon::emoji:
      p.drawEllipse(R(3, 3, 18, 18));
      p.drawArc(R(8, 9, 8, 7), 200 * 16, 140 * 16);
      p.setBrush(colour);
      p.drawEllipse(P(9, 10), 0.9 * u, 0.9 * u);
      p.drawEllipse(P(15, 10), 0.9 * u, 0.9 * u);
      break;
    case ProfileIcon::video:
      p.drawRoundedRect(R(3, 6, 13, 12), 2 * u, 2 * u);
      p.drawPolygon(QPolygonF{P(16, 10), P(21, 7), P(21, 17), P(16, 14)});
      break;
    case ProfileIcon::sparkle: {
      QPainterPath star;
      star.moveTo(P(12, 3));
      star.quadTo(P(13, 11), P(21, 12));
      star.quadTo(P(13, 13), P(12, 21));
      star.quadTo(P(11, 13), P(3, 12));
      star.quadTo(P(11, 11), P(12, 3));
      p.drawPath(star);
      break;
    }
    case ProfileIcon::storage:
      for (double y : {4.0, 10.0, 16.0}) p.drawRoundedRect(R(4, y, 16, 4.5), 1.5 * u, 1.5 * u);
      break;
    case ProfileIcon::widgets:
      p.drawRoundedRect(R(4, 4, 7, 7), 1.5 * u, 1.5 * u);
      p.drawRoundedRect(R(13, 4, 7, 7), 1.5 * u, 1.5 * u);
      p.drawRoundedRect(R(4, 13, 7, 7), 1.5 * u, 1.5 * u);
      p.drawRoundedRect(R(13, 13, 7, 7), 1.5 * u, 1.5 * u);
      break;
    case ProfileIcon::wallet:
      p.drawRoundedRect(R(3, 6, 18, 14), 2.5 * u, 2.5 * u);
      p.drawLine(P(5, 6), P(16, 3));
      p.drawRoundedRect(R(14, 11, 7, 5), 1.5 * u, 1.5 * u);
      break;
    case ProfileIcon::update:
      p.drawArc(R(4, 4, 16, 16), 60 * 16, 300 * 16);
      p.drawLine(P(12, 8), P(12, 15));
      p.drawPolyline(QPolygonF{P(9, 12), P(12, 15), P(15, 12)});
      break;
    case ProfileIcon::help:
      p.drawEllipse(R(3, 3, 18, 18));
      p.drawArc(R(9, 7, 6, 6), 0, 200 * 16);
      p.drawLine(P(15, 10), P(12, 13.5));
      p.setBrush(colour);
      p.drawEllipse(P(12, 17), 0.9 * u, 0.9 * u);
      break;
    case ProfileIcon::info:
      p.drawEllipse(R(3, 3, 18, 18));
      p.drawLine(P(12, 11), P(12, 17));
      p.setBrush(colour);
      p.drawEllipse(P(12, 7.5), 0.9 * u, 0.9 * u);
      break;
    case ProfileIcon::palette:
      p.drawEllipse(R(3, 3, 18, 18));
      p.setBrush(colour);
      p.drawEllipse(P(8, 10), 1.3 * u, 1.3 * u);
      p.drawEllipse(P(12, 7), 1.3 * u, 1.3 * u);
      p.drawEllipse(P(16, 10), 1.3 * u, 1.3 * u);
      p.drawEllipse(P(14, 16), 1.6 * u, 1.6 * u);
      break;
    case ProfileIcon::pencil:
      p.drawPolygon(QPolygonF{P(4, 20), P(5, 15), P(16, 4), P(20, 8), P(9, 19)});
      p.drawLine(P(13.5, 6.5), P(17.5, 10.5));
      break;
    case ProfileIcon::accountCircle:
      p.drawEllipse(R(3, 3, 18, 18));
      p.drawEllipse(R(9, 7, 6, 6));
      p.drawArc(R(6.5, 14, 11, 8), 20 * 16, 140 * 16);
      break;
    case ProfileIcon::photoLibrary:
      p.drawRoundedRect(R(7, 3, 14, 14), 2 * u, 2 * u);
      p.drawPolyline(QPolygonF{P(3, 7), P(3, 21), P(17, 21)});
      p.drawPolyline(QPolygonF{P(9, 15), P(12.5, 11), P(15, 13.5), P(16.5, 12), P(19, 15)});
      break;
    case ProfileIcon::person:
      p.drawEllipse(R(8, 3, 8, 8));
      p.drawArc(R(4, 13, 16, 14), 0, 180 * 16);
      break;
  }
  return QIcon(pixmap);
}

// ---- ElidedLabel ----

ElidedLabel::ElidedLabel(const QString& text, int maxLines, QWidget* parent) : QLabel(parent), _maxLines(maxLines) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  setFullText(text);
}

void ElidedLabel::setFullText(const QString& text) {
  _full = text;
  setAccessibleName(text);
  setToolTip(QString());
  relayout();
}

QString ElidedLabel::elided(int width, int* linesOut) const {
  if (width <= 0) width = 1;
  const QFontMetricsF metrics(font());
  QStringList out;
  const QString text = QString(_full).replace(QLatin1Char('\n'), QChar::LineSeparator);
  QTextLayout layout(text, font());
  layout.beginLayout();
  int start = 0;
  while (true) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    if (out.size() == _maxLines - 1) {
      const QString rest = text.mid(line.textStart());
      const QString last =
          metrics.elidedText(QString(rest).replace(QChar::LineSeparator, QLatin1Char(' ')), Qt::ElideRight, width);
      const bool more = line.textStart() + line.textLength() < text.size();
      out << (more && !last.endsWith(QChar(0x2026)) ? metrics.elidedText(last + QChar(0x2026), Qt::ElideRight, width)
                                                    : last);
      start = text.size();
      break;
    }
    out << text.mid(line.textStart(), line.textLength()).remove(QChar::LineSeparator);
    start = line.textStart() + line.textLength();
  }
  layout.endLayout();
  Q_UNUSED(start);
  if (linesOut) *linesOut = static_cast<int>(qMax<qsizetype>(1, out.size()));
  return out.join(QLatin1Char('\n'));
}

void ElidedLabel::relayout() {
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
  elided(width, &lines);
  return QFontMetrics(font()).lineSpacing() * lines + contentsMargins().top() + contentsMargins().bottom();
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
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
  shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);
  p.fillPath(shape, palette.dark() ? QColor(23, 26, 31, 224) : QColor(255, 255, 255, 224));
  p.save();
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
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  _title = new QLabel(title, this);
  _title->setObjectName(QStringLiteral("profile-row-title"));
  _title->setTextFormat(Qt::PlainText);
  _title->setWordWrap(true);
  texts->addWidget(_title);
  if (!description.isEmpty()) {
    _description = new QLabel(description, this);
    _description->setObjectName(QStringLiteral("profile-row-description"));
    _description->setTextFormat(Qt::PlainText);
    _description->setWordWrap(true);
    texts->addWidget(_description);
  }
  const QString line = valueLine();
  if (!line.isEmpty()) {
    _value = new QLabel(line, this);
    _value->setObjectName(QStringLiteral("profile-row-value"));
    _value->setTextFormat(Qt::PlainText);
    _value->setWordWrap(true);
    texts->addWidget(_value);
  }
  row->addLayout(texts, 1);
  _chevron = new QLabel(this);
  _chevron->setFixedSize(20, 20);
  row->addWidget(_chevron, 0, Qt::AlignVCenter);
  for (QLabel* label : findChildren<QLabel*>()) label->setAttribute(Qt::WA_TransparentForMouseEvents);
  QStringList description_parts;
  if (_description) description_parts << description;
  if (!line.isEmpty()) description_parts << line;
  setAccessibleDescription(description_parts.join(QLatin1Char('\n')));
  restyle();
}

QString ProfileSettingRow::valueLine() const {
  if (!_valueText.isEmpty()) return _valueText;
  return _planned ? veko::tr(this, QStringLiteral("筹备中")) : QString();
}

QSize ProfileSettingRow::sizeHint() const {
  const QSize hint = layout() ? layout()->sizeHint() : QSize(200, 60);
  return {hint.width(), qMax(60, hint.height())};
}

void ProfileSettingRow::restyle() {
  const ui::VekoPalette palette = ui::VekoPalette::of(this);
  const QColor accent = palette.accent();
  _iconBox->setPixmap(profileIcon(_icon, 20, accent).pixmap(20, 20));
  QColor box = accent;
  box.setAlphaF(palette.dark() ? 0.18 : 0.10);
  _iconBox->setStyleSheet(QStringLiteral("QLabel{background:%1;border-radius:10px;}").arg(css(box)));
  _title->setStyleSheet(
      QStringLiteral("QLabel{color:%1;font-size:15px;background:transparent;}").arg(css(palette.text())));
  for (QLabel* second : {_description, _value}) {
    if (second)
      second->setStyleSheet(
          QStringLiteral("QLabel{color:%1;font-size:12px;background:transparent;}").arg(css(palette.mutedText())));
  }
  _chevron->setPixmap(ui::glyphIcon(ui::Glyph::chevronRight, 20, palette.mutedText()).pixmap(20, 20));
}

void ProfileSettingRow::paintEvent(QPaintEvent*) {
  if (!_action || !(_hover || hasFocus())) return;
  QPainter p(this);
  QColor wash = ui::VekoPalette::of(this).text();
  wash.setAlphaF(0.05);
  p.fillRect(rect(), wash);
}

void ProfileSettingRow::mouseReleaseEvent(QMouseEvent* event) {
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
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) restyle();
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
    if (i > 0) card->column()->addWidget(new ProfileDivider(ProfileSettingRow::kTextIndent, card));
    card->column()->addWidget(rows[i]);
  }
  column->addWidget(card);
}

void ProfileSettingGroup::restyle() {
  _heading->setStyleSheet(QStringLiteral("QLabel{color:%1;font-size:13px;font-weight:600;background:transparent;}")
                              .arg(css(ui::VekoPalette::of(this).mutedText())));
}

void ProfileSettingGroup::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) restyle();
}

// ---- photo sources ----

QString profilePhotoKey(const ShellFacts* facts, const QString& imageId) {
  if (!facts || imageId.isEmpty() || facts->backendIdentity().isEmpty()) return {};
  return facts->backendIdentity() + QLatin1Char('\n') + facts->userId() + QLatin1Char('\n') + imageId;
}

namespace {

// Follows one load of the photo of `key`: a new key drops the old picture at once and reads again.
template <typename Owner>
void followPhoto(Owner* owner, ShellFacts* facts, const QString& imageId, QString& key, QPointer<ImageRead>& read,
                 QImage& photo) {
  const QString next = profilePhotoKey(facts, imageId);
  if (next == key && (read || next.isEmpty())) return;
  if (read) QObject::disconnect(read, nullptr, owner, nullptr);
  key = next;
  read = nullptr;
  photo = QImage();
  if (!next.isEmpty()) {
    read = facts->image(imageId);
    if (read) {
      auto take = [owner, r = read, &photo] {
        if (!r) return;
        photo = r->state() == ImageRead::State::loaded ? decoded(r->bytes()) : QImage();
        owner->update();
      };
      QObject::connect(read, &ImageRead::changed, owner, take);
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
    _photo = decoded(_preview.bytes);
  } else {
    if (facts) connect(facts, &ShellFacts::changed, this, &PersonalInfoCard::follow);
    follow();
  }
}

QString PersonalInfoCard::imageId() const {
  if (_preview.on) return _preview.imageId;
  const QVariantMap person = _person.isEmpty() && _facts ? _facts->user() : _person;
  const QVariant id = person.value(QStringLiteral("profileCardBackgroundImageId"));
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
  p.fillPath(shape, dark ? QColor::fromRgbF(0, 0, 0, 0.74f) : QColor::fromRgbF(1, 1, 1, 0.82f));
}

// ---- ProfileBackdrop ----

ProfileBackdrop::ProfileBackdrop(ShellFacts* facts, QWidget* child, bool painted, ProfilePhotoPreview preview,
                                 QWidget* parent)
    : QWidget(parent), _facts(facts), _child(child), _painted(painted), _preview(std::move(preview)) {
  setObjectName(QStringLiteral("profile-backdrop"));
  if (_child) _child->setParent(this);
  if (!_preview.bytes.isEmpty()) {
    _photo = decoded(_preview.bytes);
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
  veil.setColorAt(0, at(0.90));
  veil.setColorAt(0.5, at(0.55));
  veil.setColorAt(1, at(0.80));
  p.fillRect(rect(), veil);
}

void ProfileBackdrop::resizeEvent(QResizeEvent*) {
  if (_child) _child->setGeometry(rect());
}

bool ProfileBackdrop::event(QEvent* event) {
  if (event->type() == QEvent::LayoutRequest && _child) _child->setGeometry(rect());
  return QWidget::event(event);
}

}  // namespace veko

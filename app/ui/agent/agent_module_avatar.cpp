/*
 * Draws a module's round avatar, converts a picked image into Base64 PNG text and runs the dialog
 * that changes a module's local name and avatar. A picked image passes from the picker through the
 * converter into the dialog's draft and preview, and reaches AgentModules only on save. The widget
 * checks avatar text before handing its bytes to the shared decoder, and paints initials until a
 * picture arrives. Decoding, picking and saving finish later, so their continuations check that
 * the result is still wanted or the dialog still exists.
 */
#include "app/ui/agent/agent_module_avatar.h"

#include "app/core/agent/agent_modules.h"
#include "app/core/backend/api.h"
#include "app/core/base/spawn.h"
#include "app/core/services/image_actions.h"
#include "app/core/services/translation.h"
#include "app/ui/agent/agent_form_fields.h"
#include "app/ui/agent/module_catalog_widgets.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/theme.h"
#include "app/ui/picture_decoder.h"

#include <QAccessibleWidget>
#include <QBuffer>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace veko {

namespace {

constexpr int kAvatarSide = 96;
// The decode target's longer side: twice the avatar, enough for a clean downscale.
constexpr int kDecodeSide = 192;
// Both limits are needed: 8192 x 8192 meets the side limit but has 67,108,864 pixels, while 10000
// x 10 has few pixels and fails on its side. 4000 x 4000 is exactly 16,000,000 and is accepted.
constexpr int kMaxSide = 8192;
constexpr qint64 kMaxPixels = 16000000;

// The picture of a valid avatar text; empty otherwise. It is decoded as every picture from elsewhere is
// (a module's avatar comes from the market): by the one decoder, on its worker.
QByteArray avatarBytes(const std::optional<QString>& avatar) {
  if (!avatar) return {};
  try {
    // Text that fails the check counts as having no picture, so the widget falls back to initials
    // instead of passing the exception to its caller.
    validateModuleAvatar(avatar);
  } catch (const ApiException&) {
    return {};
  }
  // Base64 uses ASCII characters only, so the Latin-1 conversion loses nothing.
  return QByteArray::fromBase64(avatar->toLatin1());
}

// The name always stands beside the picture: assistive technology passes over it.
class HiddenAvatarAccessible : public QAccessibleWidget {
 public:
  explicit HiddenAvatarAccessible(QWidget* avatar) : QAccessibleWidget(avatar, QAccessible::Graphic) {}
  // Besides the empty name below, the state is marked invisible and not focusable, so that screen
  // readers have no reason to stop here.
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.invisible = true;
    s.focusable = false;
    return s;
  }
  QString text(QAccessible::Text) const override { return QString(); }
};

// Qt calls an installed factory with class names of the object in question. Returning null for
// other names leaves those objects to the remaining factories and to Qt's own defaults.
QAccessibleInterface* avatarAccessible(const QString& className, QObject* object) {
  if (className != QLatin1String(AgentModuleAvatar::staticMetaObject.className())) return nullptr;
  auto* avatar = qobject_cast<AgentModuleAvatar*>(object);
  return avatar ? new HiddenAvatarAccessible(avatar) : nullptr;
}

}  // namespace

// Counts grapheme clusters rather than QChars, so an emoji or a letter with combining marks is
// never split: "Agent" gives "Ag". A name with one cluster is returned whole, because
// toNextBoundary() then gives -1 and the loop stops.
QString moduleInitials(const QString& name) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, name);
  int clusters = 0;
  qsizetype end = 0;
  while (clusters < 2) {
    const qsizetype next = finder.toNextBoundary();
    if (next < 0) break;
    end = next;
    ++clusters;
  }
  return name.left(end);
}

// ---- avatar ------------------------------------------------------------------------------------------

AgentModuleAvatar::AgentModuleAvatar(const QString& name, const std::optional<QString>& avatar, qreal size,
                                     QWidget* parent)
    : QWidget(parent), _name(name), _size(size) {
  setObjectName(QStringLiteral("agent-module-avatar"));
  // The static initialiser installs the factory once per process, when the first avatar is made,
  // however many follow.
  [[maybe_unused]] static const bool accessible = [] {
    QAccessible::installFactory(avatarAccessible);
    return true;
  }();
  // Rounded up so that a fractional size still fits: 51.5 gets a widget of 52 pixels, while the
  // circle is painted at 51.5.
  const int side = int(std::ceil(size));
  setFixedSize(side, side);
  setAvatar(avatar);
}

void AgentModuleAvatar::setName(const QString& name) {
  _name = name;
  update();
}

void AgentModuleAvatar::setAvatar(const std::optional<QString>& avatar) {
  // The old picture goes at once, so initials show during decoding and stay if the new text is
  // absent or invalid.
  _picture = QImage();
  // Each call takes a new number, even one that clears the avatar, so a decode still running for
  // an earlier avatar cannot bring its picture back.
  const int asked = ++_asked;
  const QByteArray bytes = avatarBytes(avatar);
  if (!bytes.isEmpty()) {
    // Asks for physical pixels: a size of 52 on a screen with ratio 1.5 needs 78.
    const int side = std::max(1, int(std::ceil(_size * devicePixelRatioF())));
    PictureDecoder::shared()->decode(bytes, QSize(side, side), PictureFit::cover, this,
                                     [this, asked](const QImage& image) {
                                       if (asked != _asked) return;  // a later avatar was set meanwhile
                                       _picture = image;
                                       update();
                                     });
  }
  update();
}

QSize AgentModuleAvatar::sizeHint() const {
  const int side = int(std::ceil(_size));
  return {side, side};
}

void AgentModuleAvatar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF circle(0, 0, _size, _size);
  // The theme is derived from the palette at each paint, so no colour stored here can go stale
  // after a theme change.
  const ui::VekoTheme theme = ui::buildVekoTheme(ui::VekoPalette::of(this).dark());
  p.setPen(Qt::NoPen);
  p.setBrush(theme.primaryContainer);
  // Painted before the picture, so transparent parts of an avatar show the container colour rather
  // than the page behind it.
  p.drawEllipse(circle);
  if (!_picture.isNull()) {
    QPainterPath clip;
    clip.addEllipse(circle);
    p.setClipPath(clip);
    // Cover: the shorter side fills the circle, the longer one is cut evenly.
    const qreal scale = std::max(_size / _picture.width(), _size / _picture.height());
    const QSizeF drawn(_picture.width() * scale, _picture.height() * scale);
    // The offset goes negative along the longer side: a 128 x 64 picture at size 64 has scale 1
    // and is drawn from x = -32, and the clip removes 32 on either side.
    p.drawImage(QRectF(QPointF((_size - drawn.width()) / 2, (_size - drawn.height()) / 2), drawn), _picture);
    return;
  }
  const QString text = moduleInitials(_name);
  // An empty name leaves the plain coloured circle.
  if (text.isEmpty()) return;
  QFont font = this->font();
  // The text height follows the avatar: size 52 gives 16.64, rounded to 17 pixels. The lower bound
  // of 1 matters because setPixelSize() needs a positive value.
  font.setPixelSize(std::max(1, int(std::lround(_size * 0.32))));
  font.setWeight(QFont::DemiBold);
  p.setFont(font);
  p.setPen(theme.onPrimaryContainer);
  p.drawText(circle, Qt::AlignCenter, text);
}

// ---- picking -----------------------------------------------------------------------------------------

ModuleImagePicker systemModuleImagePicker() {
  return []() { return pickPhotoBytes(); };
}

// Reads the size, decodes at a reduced size, cuts out the centred square and draws it at 96 x 96.
// For 4000 x 3000 the scale is 0.048, the decoded image is 192 x 144, and the 144-wide square
// starts at x = 24. Each refusal is thrown as an ApiException, which the dialog shows as its error
// line.
QString moduleAvatarFromImage(const QByteArray& bytes) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // The header alone decides: a picture too large to decode safely is refused before any pixel is read.
  const QSize size = reader.size();
  // A format whose size cannot be told before decoding is refused too, since the limits below
  // could not be checked.
  if (!size.isValid() || size.isEmpty()) {
    const QString reason = reader.errorString();
    throw ApiException(reason.isEmpty() ? QStringLiteral("头像无效，请重新选择图片") : reason, 0);
  }
  const qint64 width = size.width();
  const qint64 height = size.height();
  if (width > kMaxSide || height > kMaxSide || width * height > kMaxPixels)
    throw ApiException(QStringLiteral("请使用尺寸较小的头像图片"), 0);
  // The cap of 1.0 avoids enlarging at this stage: 50 x 40 is decoded as it is, and its 40-wide
  // square is enlarged only when drawn on the canvas.
  const double scale = std::min(1.0, double(kDecodeSide) / double(std::max(width, height)));
  // A very long picture could round to nothing: 8192 x 10 scales its short side to 0.23, which is
  // raised to 1.
  const QSize target(std::max<long>(1, std::lround(double(width) * scale)),
                     std::max<long>(1, std::lround(double(height) * scale)));
  // Must be set before read(), so that a format able to scale while decoding never builds the full
  // picture in memory.
  reader.setScaledSize(target);
  QImage decoded = reader.read();
  if (decoded.isNull()) throw ApiException(reader.errorString(), 0);
  // Covers a decoded result of another size, because the square below is cut from the real
  // dimensions.
  if (decoded.size() != target) decoded = decoded.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  const int side = std::min(decoded.width(), decoded.height());
  const QImage square = decoded.copy((decoded.width() - side) / 2, (decoded.height() - side) / 2, side, side);
  decoded = QImage();
  QImage canvas(kAvatarSide, kAvatarSide, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds undefined pixels; clearing it also lets transparent areas of the source
  // stay transparent in the PNG.
  canvas.fill(Qt::transparent);
  {
    // The inner block ends the painter before the canvas is converted and saved.
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRect(0, 0, kAvatarSide, kAvatarSide), square);
  }
  QByteArray png;
  QBuffer out(&png);
  out.open(QIODevice::WriteOnly);
  canvas.convertToFormat(QImage::Format_ARGB32).save(&out, "PNG");
  const QString text = QString::fromLatin1(png.toBase64());
  // This is the check avatarBytes() makes before display, so text that would later be ignored is
  // refused here instead of being returned.
  validateModuleAvatar(text);
  return text;
}

QCoro::Task<std::optional<QString>> pickModuleAvatar(ModuleImagePicker picker) {
  // An empty std::function would throw when called, so the default argument is replaced first.
  if (!picker) picker = systemModuleImagePicker();
  auto picking = picker();
  const std::optional<QByteArray> bytes = co_await picking;
  // Cancelling is a normal result without a value; failures of the picker or the conversion reach
  // the caller as exceptions.
  if (!bytes) co_return std::nullopt;
  co_return moduleAvatarFromImage(*bytes);
}

// ---- customisation dialog ----------------------------------------------------------------------------

namespace {

// Holds a draft of the name and avatar: typing and picking change only the fields and the preview,
// and save() hands them to AgentModules. _busy allows one pick or save at a time. Both are
// coroutines that can outlast the dialog, so members may be touched after a suspension only once
// the QPointer has been checked.
class CustomizeDialog final : public ModulePreviewDialog {
 public:
  // `opener` gives the language: the dialog is made before it has a parent.
  CustomizeDialog(const QObject* opener, AgentModules* modules, AgentModule module, ModuleImagePicker picker)
      : ModulePreviewDialog(nullptr, nullptr, {}),
        _modules(modules),
        _module(std::move(module)),
        _picker(std::move(picker)) {
    setObjectName(QStringLiteral("module-customize-dialog"));
    setProperty("vekoDialogMaxWidth", 360 + 48);
    // The draft starts from the avatar now in use, so saving only a new name passes the same
    // avatar on again.
    _avatar = modules->avatar(_module);
    const QString title = veko::tr(opener, QStringLiteral("模块头像与名称"));
    auto* heading = new QLabel(title);
    heading->setProperty("role", "headline-small");
    setTitleRow(heading, title);

    auto* body = new QWidget();
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    const QString name = modules->displayName(_module);
    _preview = new AgentModuleAvatar(name, _avatar, 64, body);
    _preview->setObjectName(QStringLiteral("module-customize-preview"));
    column->addWidget(_preview, 0, Qt::AlignHCenter);
    _pick = new QPushButton(veko::tr(opener, QStringLiteral("选择头像")), body);
    _pick->setObjectName(QStringLiteral("module-customize-pick"));
    _pick->setProperty("variant", "text");
    _pick->setIcon(moduleIcon(ModuleIcon::photo, 18, ui::VekoPalette::of(body).accent()));
    column->addWidget(_pick, 0, Qt::AlignHCenter);
    auto* label = new QLabel(veko::tr(opener, QStringLiteral("显示名称")), body);
    label->setProperty("role", "label");
    column->addWidget(label);
    _name = new QLineEdit(name, body);
    _name->setObjectName(QStringLiteral("module-customize-name"));
    _name->setMaxLength(80);
    // setMaxLength() counts UTF-16 units and can halve an emoji at unit 80; this filter removes
    // the leftover half.
    keepWholeCharacters(_name);
    _name->setAccessibleName(veko::tr(opener, QStringLiteral("显示名称")));
    label->setBuddy(_name);
    column->addWidget(_name);
    auto* note =
        new QLabel(veko::tr(opener, QStringLiteral("只调整本机显示，不改变模块规则、原作者或已发布版本。")), body);
    note->setProperty("role", "muted");
    note->setWordWrap(true);
    column->addWidget(note);
    _error = new ui::InlineError(body);
    _error->setObjectName(QStringLiteral("module-customize-error"));
    column->addWidget(_error);
    setBody(body);

    _restore = new QPushButton(veko::tr(opener, QStringLiteral("恢复原样")));
    _restore->setObjectName(QStringLiteral("module-customize-restore"));
    _restore->setProperty("variant", "text");
    _cancel = new QPushButton(veko::tr(opener, QStringLiteral("取消")));
    _cancel->setObjectName(QStringLiteral("module-customize-cancel"));
    _cancel->setProperty("variant", "text");
    _save = new QPushButton(veko::tr(opener, QStringLiteral("保存")));
    _save->setObjectName(QStringLiteral("module-customize-save"));
    _save->setProperty("variant", "filled");
    _error->belongsTo(_save);
    setActions({_restore, _cancel, _save});

    // Keeps the preview's initials in step with typing; they are visible only while no picture is
    // shown.
    connect(_name, &QLineEdit::textChanged, this, [this](const QString& text) { _preview->setName(text); });
    connect(_pick, &QPushButton::clicked, this, [this] { spawn(pickAvatar()); });
    connect(_save, &QPushButton::clicked, this, [this] { spawn(save(false)); });
    connect(_restore, &QPushButton::clicked, this, [this] { spawn(save(true)); });
    connect(_cancel, &QPushButton::clicked, this, [this] { close(); });
  }

 private:
  // Stands in for QWidget::close() within this class and leaves through the navigator, removing
  // the route as well as the widget. Without a navigator it does nothing.
  void close() {
    if (auto* nav = ui::Navigator::of(this)) nav->popRoute(this);
  }

  void setBusy(bool busy) {
    _busy = busy;
    // Cancel is disabled too, so none of the dialog's own buttons can close it while an operation
    // runs. The name field stays editable.
    for (QPushButton* button : {_pick, _restore, _cancel, _save}) button->setEnabled(!busy);
  }

  void setError(const std::optional<QString>& error) {
    // No value becomes an empty text, which is how both operations clear the previous error when
    // they start.
    _error->setError(error.value_or(QString()));
    // The body's layout settles first; then the dialog is placed again at its new height.
    QPointer<CustomizeDialog> alive(this);
    QTimer::singleShot(0, this, [alive] {
      if (alive) alive->refit();
    });
  }

  QCoro::Task<void> pickAvatar() {
    if (_busy) co_return;
    // The dialog may be destroyed while the picker is open. The guard is a local of the coroutine,
    // so it can still be read after the members are gone.
    QPointer<CustomizeDialog> alive(this);
    setBusy(true);
    setError(std::nullopt);
    try {
      auto picking = pickModuleAvatar(_picker);
      const std::optional<QString> picked = co_await picking;
      // A cancelled pick has no value and keeps the present draft avatar.
      if (alive && picked) {
        _avatar = picked;
        _preview->setAvatar(_avatar);
      }
    } catch (...) {
      if (alive) setError(veko::tr(this, errorText(std::current_exception())));
    }
    // Reached after a pick, a cancel and a failure alike, so the buttons cannot stay disabled.
    if (alive) setBusy(false);
  }

  // Serves both buttons: reset true restores the module's original look, false stores the draft.
  // Success closes the dialog, while failure keeps it open with the input intact for another try.
  QCoro::Task<void> save(bool reset) {
    if (_busy) co_return;
    QPointer<CustomizeDialog> alive(this);
    QPointer<AgentModules> modules(_modules);
    // Checked before setBusy(), so leaving here does not lock the buttons.
    if (!modules) co_return;
    setBusy(true);
    setError(std::nullopt);
    try {
      // Restoring drops the local name and avatar; the module's own name passes the name check.
      auto saving = reset ? modules->customize(_module, _module.name(), std::nullopt, true)
                          : modules->customize(_module, _name->text(), _avatar);
      co_await saving;
      // The busy state is not lifted on success, so a second save cannot start while the dialog is
      // going away.
      if (alive) close();
    } catch (...) {
      if (alive) {
        setError(veko::tr(this, errorText(std::current_exception())));
        setBusy(false);
      }
    }
  }

  // Not owned: the pointer turns null if the modules object is destroyed while the dialog is open,
  // and save() then does nothing.
  QPointer<AgentModules> _modules;
  AgentModule _module;
  ModuleImagePicker _picker;
  std::optional<QString> _avatar;
  bool _busy = false;
  AgentModuleAvatar* _preview;
  QPushButton* _pick;
  QLineEdit* _name;
  ui::InlineError* _error;
  QPushButton* _restore;
  QPushButton* _cancel;
  QPushButton* _save;
};

}  // namespace

QCoro::Task<void> customizeAgentModule(QWidget* context, AgentModules* modules, AgentModule module,
                                       ModuleImagePicker picker) {
  ui::Navigator* nav = ui::Navigator::of(context);
  // Checked before the dialog is created: it has no parent at first, so nothing would delete it if
  // there were no navigator to take it.
  if (!nav || !modules) co_return;
  auto* dialog = new CustomizeDialog(context, modules, std::move(module), std::move(picker));
  auto showing = nav->showDialog(dialog);
  // The caller resumes when the dialog's task completes and gets no result, so a saved change and
  // a cancel look the same to it.
  co_await showing;
}

}  // namespace veko

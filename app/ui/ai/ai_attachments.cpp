/*
 * Picks attachment files, loads what can be shown of an attachment, presents it in a dialog, and
 * draws the tile that opens that dialog. A press on the tile runs activate(), which spawns
 * previewAiAttachment(); this waits for loadAiAttachmentPreview() and then gives the widget from
 * previewCard() to the navigator. A preview carries either picture bytes or text, and isImage()
 * decides which. Pictures in the card and on the tile go through the shared decoder, and a
 * callback fills the widget later, so both start with a substitute or empty.
 */
#include "app/ui/ai/ai_attachments.h"

#include <QAccessibleWidget>
#include <QFrame>
#include <QGraphicsPixmapItem>
#include <QGraphicsView>
#include <QHBoxLayout>
#include <QImage>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScreen>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QtMath>

#include "app/core/backend/api.h"
#include "app/core/base/spawn.h"
#include "app/core/services/file_choosers.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/ai/ai_whole_text.h"
#include "app/ui/chat_icons.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/layout_parts.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"
#include "app/ui/picture_decoder.h"

namespace veko {

using ui::VekoPalette;

// The list is created on the first call and shared afterwards, so the returned reference stays
// valid. It is the filter for documents in the file dialog.
const QStringList& aiDocumentExtensions() {
  static const QStringList extensions{QStringLiteral("pdf"), QStringLiteral("docx"), QStringLiteral("txt"),
                                      QStringLiteral("md"),  QStringLiteral("csv"),  QStringLiteral("json"),
                                      QStringLiteral("log")};
  return extensions;
}

QCoro::Task<std::optional<platform::PickedFile>> selectAiAttachment(bool image, ImageSource source,
                                                                    std::shared_ptr<platform::FileDialogs> dialogs) {
  Q_UNUSED(source);
  // A null argument means the system's dialogs; a caller can pass its own. The shared pointer is a
  // by-value parameter, so the coroutine keeps the dialogs alive until the pick has finished.
  if (!dialogs) dialogs = platform::FileDialogs::system();
  auto picking = dialogs->pickOpenOf(
      image ? fileChoosers::pictures()
            : fileChoosers::filesOf(veko::tr(nullptr, QStringLiteral("文档")), aiDocumentExtensions()));
  co_return co_await picking;
}

// Failures of the request leave as exceptions for the caller to handle. The attachment is taken by
// value because the coroutine reads it again after its wait, when a caller's object might be gone.
QCoro::Task<AiAttachmentPreview> loadAiAttachmentPreview(Session* session, AiAttachment attachment) {
  AiAttachmentPreview preview;
  preview.image = attachment.isImage();
  // A picture whose bytes are at hand needs no request. One without bytes, and any document, is
  // asked for by its id.
  if (preview.image && !attachment.bytes.isEmpty()) {
    preview.bytes = attachment.bytes;
    co_return preview;
  }
  auto asking = session->api(QStringLiteral("/ai/attachments/") + encodePathSegment(attachment.id));
  const QJsonObject reply = co_await asking;
  if (preview.image) {
    preview.bytes = QByteArray::fromBase64(reply.value(QLatin1String("base64")).toString().toLatin1());
    co_return preview;
  }
  // The reply's own notes win over the record's; empty parts are left out.
  const QJsonObject record = reply.value(QLatin1String("attachment")).toObject();
  // A key that is present and not null wins even when its value is empty: an empty analysisError
  // in the reply overrides an error in the record passed in, and that part then drops out of the
  // text.
  const auto note = [&](const char* key, const QString& fallback) {
    const QJsonValue value = record.value(QLatin1String(key));
    return record.contains(QLatin1String(key)) && !value.isNull() ? value.toString() : fallback;
  };
  QStringList parts{note("analysisError", attachment.analysisError), note("analysisNotice", attachment.analysisNotice),
                    reply.value(QLatin1String("text")).toString()};
  // An empty string compares equal to a null one in Qt, so both kinds are removed. An empty error,
  // the notice "Excerpt" and the text "Body" become "Excerpt", a blank line and "Body".
  parts.removeAll(QString());
  preview.text = parts.join(QStringLiteral("\n\n"));
  co_return preview;
}

namespace {

// A picture shown whole at first; the wheel zooms, dragging pans. Empty until its pixels arrive.
class PreviewPicture : public QGraphicsView {
 public:
  explicit PreviewPicture(QWidget* parent = nullptr) : QGraphicsView(parent) {
    setObjectName(QStringLiteral("ai-preview-image"));
    // A view does not take ownership of its scene, so the scene is made a child of the view to be
    // freed with it.
    setScene(new QGraphicsScene(this));
    setDragMode(QGraphicsView::ScrollHandDrag);
    setFrameShape(QFrame::NoFrame);
    // Zooming keeps the point under the cursor in place, so the user can aim the wheel at a
    // detail.
    setTransformationAnchor(QGraphicsView::AnchorUnderMouse);
    setRenderHint(QPainter::SmoothPixmapTransform);
  }
  // Replaces whatever was shown. The picture is fitted to the view unless the user has already
  // turned the wheel, in which case the chosen scale is kept.
  void setImage(const QImage& image) {
    scene()->clear();
    auto* item = scene()->addPixmap(QPixmap::fromImage(image));
    item->setTransformationMode(Qt::SmoothTransformation);
    scene()->setSceneRect(item->boundingRect());
    if (!_zoomed) fitInView(scene()->itemsBoundingRect(), Qt::KeepAspectRatio);
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QGraphicsView::resizeEvent(event);
    // Until the first wheel turn the picture follows the size of the card. Before it has arrived
    // the scene's bounds are null, and fitInView() does nothing with those.
    if (!_zoomed) fitInView(scene()->itemsBoundingRect(), Qt::KeepAspectRatio);
  }
  void wheelEvent(QWheelEvent* event) override {
    _zoomed = true;
    // Each step multiplies the current scale, so three steps up give 1.2 × 1.2 × 1.2 = 1.728, and
    // one up followed by one down returns to the start. The base class is not called, so the wheel
    // does not scroll as well.
    const double factor = event->angleDelta().y() > 0 ? 1.2 : 1 / 1.2;
    scale(factor, factor);
  }

 private:
  bool _zoomed = false;
};

// Builds the dialog's content without a parent; the caller has to pass it on, as
// previewAiAttachment() does to the navigator. The context supplies palette, language, screen and
// window width.
QWidget* previewCard(QWidget* context, const AiAttachment& attachment, const AiAttachmentPreview& preview) {
  const VekoPalette palette = VekoPalette::of(context);
  auto* card = new QFrame();
  card->setObjectName(QStringLiteral("ai-attachment-preview"));
  card->setFrameShape(QFrame::NoFrame);
  card->setAutoFillBackground(true);
  const QScreen* screen = context->screen();
  // Three quarters of the usable screen height: 1080 gives 810. The fixed 600 serves a context
  // that has no screen.
  const int high = screen ? screen->availableGeometry().height() * 3 / 4 : 600;
  card->setMaximumSize(600, high);
  // The window's width less 48, kept between 280 and 600: a 500 wide window gives 452, a 300 wide
  // one 280, a 1200 wide one 600.
  card->setMinimumWidth(std::min(600, std::max(280, context->window()->width() - 48)));
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(16, 12, 12, 16);
  auto* header = new QHBoxLayout();
  auto* name = new QLabel(aiLineText(attachment.name), card);
  name->setObjectName(QStringLiteral("ai-preview-name"));
  name->setTextFormat(Qt::PlainText);
  name->setWordWrap(true);
  ui::capLines(name, 2);
  ui::setScaledStyleSheet(name, QStringLiteral("font-size:15px;font-weight:600;"));
  header->addWidget(name, 1);
  auto* close = new QToolButton(card);
  close->setObjectName(QStringLiteral("ai-preview-close"));
  close->setToolTip(veko::tr(context, QStringLiteral("关闭附件预览")));
  close->setAccessibleName(close->toolTip());
  close->setIcon(ui::glyphIcon(ui::Glyph::close, 20, palette.text()));
  close->setAutoRaise(true);
  QObject::connect(close, &QToolButton::clicked, card, [card] {
    // The navigator is looked up at the click, because the card has no parent yet while it is
    // being built.
    if (auto* nav = ui::Navigator::of(card)) nav->popRoute(card);
  });
  header->addWidget(close, 0, Qt::AlignTop);
  column->addLayout(header);
  if (preview.image) {
    // Decoded on a worker by the shared decoder, no larger than the card can show it: a small file may
    // declare a huge picture, and decoding it here would stall the window.
    auto* picture = new PreviewPicture(card);
    picture->setMinimumHeight(std::min(high - 80, 420));
    column->addWidget(picture, 1);
    // The message waits hidden under the picture; the decoder's callback swaps the two when it
    // gets a null image.
    auto* none = new QLabel(veko::tr(context, QStringLiteral("照片无法预览")), card);
    none->setObjectName(QStringLiteral("ai-preview-undecodable"));
    none->setAlignment(Qt::AlignCenter);
    none->setMinimumHeight(120);
    none->hide();
    column->addWidget(none);
    // The size asked for is in device pixels. On an 810 high card at a ratio of 2 that is 1200 by
    // 1460, enough for the picture to stay sharp when fitted.
    const qreal ratio = context->devicePixelRatioF();
    const QSize shown(qCeil(card->maximumWidth() * ratio), qCeil(std::max(420, high - 80) * ratio));
    PictureDecoder::shared()->decode(preview.bytes, shown, PictureFit::contain, picture,
                                     [picture, none](const QImage& image) {
                                       if (image.isNull()) {
                                         picture->hide();
                                         none->show();
                                       } else {
                                         picture->setImage(image);
                                       }
                                     });
  } else {
    auto* text = new QTextEdit(card);
    text->setObjectName(QStringLiteral("ai-preview-text"));
    text->setReadOnly(true);
    text->setAcceptRichText(false);
    text->setFrameShape(QFrame::NoFrame);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // The server's reading of a document may be as long as the document: its head and tail are shown.
    const AiTextExcerpt shown = aiTextExcerpt(preview.text, context);
    // Set as plain text, so markup inside a document appears as its literal characters.
    text->setPlainText(shown.shown);
    // The line spacing belongs to the text blocks, so it is applied to the whole document after
    // the text has been set.
    QTextCursor all(text->document());
    all.select(QTextCursor::Document);
    QTextBlockFormat spacing;
    spacing.setLineHeight(160, QTextBlockFormat::ProportionalHeight);
    all.mergeBlockFormat(spacing);
    text->setMinimumHeight(std::min(high - 80, 360));
    column->addWidget(text, 1);
    // The link to the whole text appears only when the excerpt left something out. It is clicked
    // after this function has returned, so title and text are captured as copies instead of
    // through the preview reference.
    if (shown.cut()) {
      const QString title = aiLineText(attachment.name);
      const QString whole = preview.text;
      column->addWidget(aiWholeTextLink(card, shown.whole,
                                        [card, title, whole] { spawn(showAiWholeText(card, title, whole), card); }));
    }
  }
  return card;
}

}  // namespace

// Completes when the dialog's task does. Loading and showing run inside guarded(), so an exception
// from the request is met there.
QCoro::Task<void> previewAiAttachment(QWidget* context, Session* session, AiAttachment attachment) {
  QPointer<QWidget> alive(context);
  // A coroutine lambda keeps its captures in the lambda object, not in its own frame. This one is
  // a named local that lives until the last wait below, so the captures stay valid throughout.
  auto body = [alive, session, attachment]() -> QCoro::Task<void> {
    auto loading = loadAiAttachmentPreview(session, attachment);
    const AiAttachmentPreview preview = co_await loading;
    // The widget that asked may have been closed while the attachment loaded; nothing is shown
    // then.
    if (!alive) co_return;
    auto* nav = ui::Navigator::of(alive);
    if (!nav) co_return;
    auto showing = nav->showDialog(previewCard(alive, attachment, preview));
    co_await showing;
  };
  auto running = guarded(context, body);
  co_await running;
}

// ---- tile ----

namespace {

// Assistive technology meets the tile as the button it is: pressable while enabled, as a tap is.
class TileAccessible : public QAccessibleWidget {
 public:
  explicit TileAccessible(AiAttachmentTile* tile) : QAccessibleWidget(tile, QAccessible::Button) {}
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    // The tile's widget is always enabled, so its availability has to be read from the property.
    if (!widget()->property("tileEnabled").toBool()) s.disabled = true;
    return s;
  }
  QStringList actionNames() const override { return QStringList{pressAction()} + QAccessibleWidget::actionNames(); }
  void doAction(const QString& name) override {
    if (name == pressAction()) {
      // Takes the same path as a click or a key, including the check whether the tile is offered.
      static_cast<AiAttachmentTile*>(widget())->activate();
      return;
    }
    QAccessibleWidget::doAction(name);
  }
};

// Qt asks the installed factories about all kinds of objects. A null answer for another class lets
// Qt go on to its other factories.
QAccessibleInterface* tileAccessible(const QString& className, QObject* object) {
  if (className != QLatin1String(AiAttachmentTile::staticMetaObject.className())) return nullptr;
  auto* tile = qobject_cast<AiAttachmentTile*>(object);
  return tile ? new TileAccessible(tile) : nullptr;
}

}  // namespace

// An error outranks a notice, so an attachment with both shows only the error. The text returned
// is the untranslated one; retranslate() passes it through tr. Empty means no third line.
QString AiAttachmentTile::noteOf(const AiAttachment& a) {
  if (!a.analysisError.isEmpty()) return QStringLiteral("已上传 · 暂不能分析");
  if (!a.analysisNotice.isEmpty()) return QStringLiteral("已上传 · 仅分析节选");
  return QString();
}

// The spoken name for the whole tile. For report.pdf with an analysis error the untranslated form
// is "预览report.pdf，暂不能分析"; without a note the suffix is empty.
QString AiAttachmentTile::labelOf(const QObject* context, const AiAttachment& a) {
  QString suffix;
  if (!a.analysisError.isEmpty()) {
    suffix = veko::tr(context, QStringLiteral("，暂不能分析"));
  } else if (!a.analysisNotice.isEmpty()) {
    suffix = veko::tr(context, QStringLiteral("，仅分析节选"));
  }
  return veko::tr(context, QStringLiteral("预览{0}{1}"), {aiLineText(a.name), suffix});
}

AiAttachmentTile::AiAttachmentTile(Session* session, AiAttachment attachment, std::function<void()> onRemove,
                                   bool enabled, QWidget* parent)
    : QWidget(parent), _session(session), _attachment(std::move(attachment)) {
  setObjectName(QStringLiteral("ai-attachment-tile"));
  // The widget itself stays enabled whatever the argument says. Whether the tile can be used lives
  // in the tileEnabled property, which painting, activation and accessibility read.
  setEnabled(true);
  setProperty("tileEnabled", enabled);
  setFocusPolicy(enabled ? Qt::StrongFocus : Qt::NoFocus);
  setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
  // A local static is initialised once, so the factory is installed with the first tile and not
  // again for later ones.
  [[maybe_unused]] static const bool accessible = [] {
    QAccessible::installFactory(tileAccessible);
    return true;
  }();
  const VekoPalette palette = VekoPalette::of(parent ? parent : this);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(6, 6, 4, 6);
  row->setSpacing(8);
  auto* thumb = new QLabel(this);
  thumb->setObjectName(QStringLiteral("ai-attachment-thumb"));
  thumb->setFixedSize(kThumb, kThumb);
  thumb->setAlignment(Qt::AlignCenter);
  const ChatIcon icon = _attachment.isImage() ? ChatIcon::photo : ChatIcon::file;
  thumb->setPixmap(chatIcon(icon, 24, palette.accent()).pixmap(24, 24));
  thumb->setStyleSheet(QStringLiteral("background:%1;border-radius:8px;").arg(palette.softSurface().name()));
  // Only bytes already held are decoded; the tile makes no request, and a picture without them
  // keeps its icon.
  if (_attachment.isImage() && !_attachment.bytes.isEmpty()) {
    // The picked picture replaces the icon once a worker decoded it at the thumbnail's size.
    const qreal ratio = (parent ? parent : this)->devicePixelRatioF();
    const QSize box(qCeil(kThumb * ratio), qCeil(kThumb * ratio));
    PictureDecoder::shared()->decode(
        _attachment.bytes, box, PictureFit::cover, thumb, [thumb, box](const QImage& image) {
          if (image.isNull()) return;
          // The decoded picture may be larger than the box on one side, so its centre is cut out.
          // For a box of 80 by 80, a 120 by 80 image loses 20 on the left and 20 on the right. A
          // side smaller than the box is kept whole.
          const int w = std::min(image.width(), box.width());
          const int h = std::min(image.height(), box.height());
          QImage cropped = image.copy((image.width() - w) / 2, (image.height() - h) / 2, w, h);
          // The crop is in device pixels; with this ratio a full box is drawn at exactly kThumb
          // logical pixels.
          cropped.setDevicePixelRatio(box.width() / qreal(kThumb));
          thumb->setPixmap(QPixmap::fromImage(cropped));
          thumb->setStyleSheet(QString());
          thumb->setProperty("decoded", true);
        });
  }
  row->addWidget(thumb);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(0);
  auto* name = new QLabel(this);
  name->setObjectName(QStringLiteral("ai-attachment-name"));
  name->setTextFormat(Qt::PlainText);
  // Cut in the middle at 200 pixels, so that a long name keeps its beginning and its extension.
  name->setText(name->fontMetrics().elidedText(aiLineText(_attachment.name), Qt::ElideMiddle, 200));
  ui::setScaledStyleSheet(name, QStringLiteral("font-size:13px;color:%1;").arg(palette.text().name()));
  texts->addWidget(name);
  auto* size = new QLabel(_attachment.sizeLabel(), this);
  size->setObjectName(QStringLiteral("ai-attachment-size"));
  ui::setScaledStyleSheet(size, QStringLiteral("font-size:11px;color:%1;").arg(palette.mutedText().name()));
  texts->addWidget(size);
  const QString note = noteOf(_attachment);
  if (!note.isEmpty()) {
    // The label exists only when there is something to say, and other methods test the pointer.
    // Its text comes from retranslate() at the end of the constructor.
    _note = new QLabel(this);
    _note->setObjectName(QStringLiteral("ai-attachment-note"));
    ui::setScaledStyleSheet(
        _note, QStringLiteral("font-size:11px;color:%1;")
                   .arg(_attachment.analysisError.isEmpty() ? palette.mutedText().name() : QStringLiteral("#d14343")));
    texts->addWidget(_note);
  }
  row->addLayout(texts, 1);
  // Room for the third line even before the labels take their style's sizes.
  setMinimumHeight(_note ? 68 : kThumb + 12);
  // Without a callback there is no remove button and the pointer stays null.
  if (onRemove) {
    _remove = new QToolButton(this);
    _remove->setObjectName(QStringLiteral("ai-attachment-remove"));
    _remove->setIcon(ui::glyphIcon(ui::Glyph::close, 18, palette.mutedText()));
    _remove->setAutoRaise(true);
    _remove->setEnabled(enabled);
    connect(_remove, &QToolButton::clicked, this, std::move(onRemove));
    row->addWidget(_remove, 0, Qt::AlignVCenter);
  }
  // Has to come last, since it fills the note and the remove button only if they have been
  // created.
  retranslate();
}

void AiAttachmentTile::retranslate() {
  setAccessibleName(labelOf(this, _attachment));
  if (_note) _note->setText(veko::tr(this, noteOf(_attachment)));
  if (_remove) {
    _remove->setToolTip(veko::tr(this, QStringLiteral("移除{0}"), {aiLineText(_attachment.name)}));
    _remove->setAccessibleName(_remove->toolTip());
  }
}

void AiAttachmentTile::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Texts are fetched again each time the tile is shown, so a language changed while it was hidden
  // is picked up.
  retranslate();
}

// Switches the tile between usable and not after construction, changing all that the constructor
// derived from the same flag: focus, cursor and remove button. A call with the current value
// returns early and sends no accessibility event.
void AiAttachmentTile::setOffered(bool enabled) {
  if (property("tileEnabled").toBool() == enabled) return;
  setProperty("tileEnabled", enabled);
  setFocusPolicy(enabled ? Qt::StrongFocus : Qt::NoFocus);
  setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
  if (_remove) _remove->setEnabled(enabled);
  update();
  QAccessible::State changed;
  // The bit marks which state has changed, not its new value, so it is set for both directions.
  // Assistive technology then reads the current value through TileAccessible::state().
  changed.disabled = true;
  QAccessibleStateChangeEvent event(this, changed);
  QAccessible::updateAccessibility(&event);
}

// Mouse, keyboard and assistive technology all end here, so this one test keeps a tile that is not
// offered from opening its preview. The task gets its own copy of the attachment.
void AiAttachmentTile::activate() {
  if (!property("tileEnabled").toBool()) return;
  spawn(previewAiAttachment(this, _session, _attachment));
}

void AiAttachmentTile::mouseReleaseEvent(QMouseEvent* event) {
  QWidget::mouseReleaseEvent(event);
  // Acting on release inside the tile lets the user call off a press by moving away before letting
  // go.
  if (rect().contains(event->position().toPoint())) activate();
}

void AiAttachmentTile::keyPressEvent(QKeyEvent* event) {
  // These are the keys that press a button. Others go to the base class, which lets the parent
  // widgets see them.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
    activate();
    return;
  }
  QWidget::keyPressEvent(event);
}

void AiAttachmentTile::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const VekoPalette palette = VekoPalette::of(this);
  QColor fill = palette.fieldFill();
  // A tile that is not offered is drawn with 60 % of the fill's opacity: an alpha of 1.0 becomes
  // 0.6.
  if (!property("tileEnabled").toBool()) fill.setAlphaF(fill.alphaF() * 0.6);
  QPainterPath path;
  // Moved in by half a pixel on each side so that the smoothed edge stays inside the widget and is
  // not clipped.
  path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
  p.fillPath(path, fill);
}

}  // namespace veko

#pragma once
// Files of the AI chat: choosing one, the tile that shows an uploaded file (above the composer and
// inside sent bubbles) and the preview that opens from any tile.
//
//   auto picked = co_await selectAiAttachment(/*image=*/false, ImageSource::gallery, dialogs);
//   auto* tile = new AiAttachmentTile(session, attachment, onRemove, /*enabled=*/true);
//   co_await previewAiAttachment(this, session, attachment);   // failures become toasts
#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/ai/ai_attachment.h"
#include "app/platform/file_dialogs.h"
#include "app/ui/chat_panels.h"

class QLabel;
class QToolButton;

namespace veko {

class Session;

// The documents the open dialog offers.
const QStringList& aiDocumentExtensions();

// The chosen file, or none when the user cancelled. Pictures come from the image picker; there is no
// camera capture on this desktop, so the camera source opens the same picture chooser.
QCoro::Task<std::optional<platform::PickedFile>> selectAiAttachment(
    bool image, ImageSource source, std::shared_ptr<platform::FileDialogs> dialogs = nullptr);

// What a preview shows: the picture's bytes, else the text.
struct AiAttachmentPreview {
  bool image = false;
  QByteArray bytes;
  QString text;
};

// The local bytes of an uploaded picture, else the server's preview data (GET /ai/attachments/<id>).
QCoro::Task<AiAttachmentPreview> loadAiAttachmentPreview(Session* session, AiAttachment attachment);
// Loads and shows the preview dialog over `context`; failures become toasts.
QCoro::Task<void> previewAiAttachment(QWidget* context, Session* session, AiAttachment attachment);

class AiAttachmentTile : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kThumb = 44;
  AiAttachmentTile(Session* session, AiAttachment attachment, std::function<void()> onRemove, bool enabled,
                   QWidget* parent = nullptr);

  // "已上传 · 暂不能分析", "已上传 · 仅分析节选" or "" (source texts).
  static QString noteOf(const AiAttachment& attachment);
  // "预览{0}{1}" with the name and the analysis suffix, translated for `context`.
  static QString labelOf(const QObject* context, const AiAttachment& attachment);

  const AiAttachment& attachment() const { return _attachment; }
  QToolButton* removeButton() const { return _remove; }
  QLabel* noteLine() const { return _note; }
  // Runs the preview, as a tap does (only while enabled).
  void activate();
  // Offers the preview and the removal, or holds them back (while a message is on its way), in place.
  void setOffered(bool enabled);

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  // Tiles are made before they join the window's language scope; their texts follow it once shown.
  void showEvent(QShowEvent* event) override;

 private:
  void retranslate();
  Session* _session;
  AiAttachment _attachment;
  QToolButton* _remove = nullptr;
  QLabel* _note = nullptr;
};

}  // namespace veko

#include "app/ui/kit/clipboard_trace.h"

#include <QCryptographicHash>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>

namespace veko::ui {

namespace {

// The desktop tells whether this program holds the clipboard; a platform that keeps the clipboard
// inside this process (the offscreen one) never says so, and there every change is this program's.
bool ownedBy(const QClipboard* clipboard, QClipboard::Mode mode) {
  if (QGuiApplication::platformName() == QLatin1String("offscreen")) return true;
  return mode == QClipboard::Selection ? clipboard->ownsSelection() : clipboard->ownsClipboard();
}

QByteArray digestOf(const QMimeData* data) {
  QCryptographicHash hash(QCryptographicHash::Sha256);
  if (!data) return hash.result();
  for (const QString& format : data->formats()) {
    hash.addData(format.toUtf8());
    hash.addData(QByteArrayView("\0", 1));
    hash.addData(data->data(format));
  }
  // A picture is held as an image, not as bytes of a format.
  if (data->hasImage()) {
    const QImage image = qvariant_cast<QImage>(data->imageData());
    hash.addData(QByteArray::number(image.width()) + 'x' + QByteArray::number(image.height()));
    hash.addData(QByteArrayView(reinterpret_cast<const char*>(image.constBits()), image.sizeInBytes()));
  }
  return hash.result();
}

}  // namespace

ClipboardTrace::ClipboardTrace(QObject* parent) : QObject(parent) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard) return;
  connect(clipboard, &QClipboard::changed, this, &ClipboardTrace::noteChange);
}

std::optional<QByteArray>& ClipboardTrace::mark(QClipboard::Mode mode) {
  return mode == QClipboard::Selection ? _selection : _clipboard;
}

void ClipboardTrace::noteChange(QClipboard::Mode mode) {
  if (mode != QClipboard::Clipboard && mode != QClipboard::Selection) return;
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (ownedBy(clipboard, mode))
    mark(mode) = digestOf(clipboard->mimeData(mode));
  else
    mark(mode).reset();
}

void ClipboardTrace::clearOwn() {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard) return;
  for (const QClipboard::Mode mode : {QClipboard::Clipboard, QClipboard::Selection}) {
    if (mode == QClipboard::Selection && !clipboard->supportsSelection()) continue;
    const std::optional<QByteArray> put = mark(mode);
    mark(mode).reset();
    // Taken by another program since, or changed without a word: not this program's to empty.
    if (!put || !ownedBy(clipboard, mode) || digestOf(clipboard->mimeData(mode)) != *put) continue;
    clipboard->clear(mode);
  }
}

}  // namespace veko::ui

// app.veko/chat_files: picked files read in chunks, save targets committed only when complete, and
// the encrypted transfer caches under the data directory, sealed and opened by the privacy helper.
#include <QFileInfo>
#include <QHash>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "app/core/backend/api.h"
#include "app/core/services/file_choosers.h"
#include "app/desktop/services.h"
#include "app/desktop/services_args.h"
#include "app/platform/common/private_files.h"
#include "app/platform/file_dialogs.h"
#include "app/platform/method_channel.h"

namespace veko {

using namespace services_args;

namespace {

// Limits in bytes: 1 GiB for a picked file, 1 MiB for one chunk in a single call, and for a sealed
// file 2 MiB more than the largest picked file, which leaves room for what sealing adds.
constexpr qint64 kMaxPickedFile = 1'073'741'824;
constexpr qint64 kMaxChunk = 1'048'576;
constexpr qint64 kMaxCipherFile = 1'075'838'976;

ApiException badHandle() { return ApiException(QStringLiteral("文件句柄无效"), 0); }
ApiException sourceClosed() { return ApiException(QStringLiteral("源文件已关闭"), 0); }
ApiException badCipherChunk() { return ApiException(QStringLiteral("附件分块无效"), 0); }

// Throws before any path or map is touched with the text. It checks the form only: a well-formed
// handle may still be unknown, which each caller deals with in its own way.
QString checkedHandle(const QVariantMap& args, const QString& key = QStringLiteral("handle")) {
  const QVariant value = args.value(key);
  if (!isHandle(value)) throw badHandle();
  return value.toString();
}

// A file name as the save dialog is offered it: at most the bytes a name may hold on this computer
// (NAME_MAX), its extension kept when it is short. The name usually comes from whoever sent the file; a
// longer one could not be saved as it is, and a megabyte of it held the dialog that lays it out.
QString suggestedFileName(const QString& name) {
  constexpr qsizetype kNameBytes = 255;
  // The first test spares the conversion for short names: a UTF-16 unit takes at most 3 bytes in
  // UTF-8, so 63 units make at most 189 bytes.
  if (name.size() <= kNameBytes / 4 || name.toUtf8().size() <= kNameBytes) return name;
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  // The 16 units include the dot. A dot in first place, as in ".profile", starts no extension, and
  // a longer tail is cut like the rest of the name.
  const QString extension = dot > 0 && name.size() - dot <= 16 ? name.mid(dot) : QString();
  QString kept;
  // The extension's bytes are counted first, so the result fits once it is put back. For 300
  // letters "a" and ".pdf" the count starts at 4, 251 letters are kept, and the name comes to 255
  // bytes.
  qsizetype bytes = extension.toUtf8().size();
  for (qsizetype i = 0; i < name.size() - extension.size();) {
    // Whole code points only: a surrogate pair stays together.
    const qsizetype units = name.at(i).isHighSurrogate() && i + 1 < name.size() ? 2 : 1;
    const qsizetype more = name.mid(i, units).toUtf8().size();
    if (bytes + more > kNameBytes) break;
    kept += name.mid(i, units);
    bytes += more;
    i += units;
  }
  return kept + extension;
}

[[noreturn]] void fileFailure(const QString& what, const QString& path, const QString& reason) {
  throw FileSystemError(QStringLiteral("%1 %2: %3").arg(what, path, reason).toStdString());
}

void renameInto(const QString& from, const QString& to) {
  // rename(2) replaces `to` in one step, so a reader never sees a half-written file there.
  if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
    fileFailure(QStringLiteral("cannot rename onto"), to, QString::fromLocal8Bit(std::strerror(errno)));
  }
}

}  // namespace

// The part file must be closed, or written by the helper, before this runs. A file already at the
// chosen path is replaced.
void DesktopServices::Target::commit() { renameInto(partPath, path); }

// Builds the path from the handle alone and does not look whether the file exists. No table of
// sealed files is kept in memory: the file on disk is the whole state, so callers check it
// themselves.
QString DesktopServices::cipherPath(const QVariantMap& args) const {
  return _dataDirectory + QStringLiteral("/transfers/") + checkedHandle(args) + QStringLiteral(".enc");
}

QCoro::Task<QVariant> DesktopServices::files(QString method, QVariant argument) {
  const QVariantMap args = argumentMap(argument);
  using Handler = std::function<QCoro::Task<QVariant>(DesktopServices*, QVariantMap)>;
  // Built once, on the first call, and shared by later ones; the service is therefore passed in as
  // an argument instead of being captured. retainCipher and openCipher share one handler, since
  // both only ask whether the sealed file is there.
  static const QHash<QString, Handler> handlers = {
      {QStringLiteral("pickRead"), &DesktopServices::_pickRead},
      {QStringLiteral("pickWrite"), &DesktopServices::_pickWrite},
      {QStringLiteral("read"), &DesktopServices::_read},
      {QStringLiteral("closeRead"), &DesktopServices::_closeRead},
      {QStringLiteral("write"), &DesktopServices::_write},
      {QStringLiteral("closeWrite"), &DesktopServices::_closeWrite},
      {QStringLiteral("sealReader"),
       [](DesktopServices* self, QVariantMap a) { return self->_seal(std::move(a), true); }},
      {QStringLiteral("sealBytes"),
       [](DesktopServices* self, QVariantMap a) { return self->_seal(std::move(a), false); }},
      {QStringLiteral("createCipherWriter"), &DesktopServices::_createCipherWriter},
      {QStringLiteral("appendCipher"), &DesktopServices::_appendCipher},
      {QStringLiteral("retainCipher"), &DesktopServices::_openCipher},
      {QStringLiteral("openCipher"), &DesktopServices::_openCipher},
      {QStringLiteral("readCipher"), &DesktopServices::_readCipher},
      {QStringLiteral("closeCipher"), &DesktopServices::_closeCipher},
      {QStringLiteral("decryptImage"),
       [](DesktopServices* self, QVariantMap a) { return self->_decrypt(std::move(a), true); }},
      {QStringLiteral("decryptToWriter"),
       [](DesktopServices* self, QVariantMap a) { return self->_decrypt(std::move(a), false); }},
  };
  const auto handler = handlers.constFind(method);
  if (handler == handlers.constEnd()) {
    throw platform::MissingHandlerError(QStringLiteral("Unsupported desktop file operation"));
  }
  auto handling = (*handler)(this, args);
  // Awaiting the handler here lets its exceptions reach the caller of the channel as if they were
  // thrown by this method.
  co_return co_await handling;
}

QCoro::Task<QVariant> DesktopServices::_pickRead(QVariantMap) {
  // A cancelled dialog gives a null reply, not an error; _pickWrite does the same.
  const auto picked = co_await _dialogs->pickOpenOf(fileChoosers::anyFile());
  if (!picked) co_return QVariant();
  const QFileInfo info(picked->path);
  if (!info.exists()) fileFailure(QStringLiteral("cannot find"), picked->path, QStringLiteral("no such file"));
  const qint64 length = info.size();
  // An empty file is refused with the same message as one that is too large.
  if (length < 1 || length > kMaxPickedFile) throw ApiException(QStringLiteral("文件最大 1GB"), 0);
  auto file = std::make_shared<QFile>(picked->path);
  if (!file->open(QIODevice::ReadOnly)) fileFailure(QStringLiteral("cannot open"), picked->path, file->errorString());
  const QString handle = newHandle();
  // One handle keys two maps: the open file serves _read, the path serves _seal, which lets the
  // helper open the file by itself. Both entries must be removed together, as _closeRead and _seal
  // do.
  _readPaths.insert(handle, picked->path);
  _readFiles.insert(handle, file);
  co_return QVariantMap{
      {QStringLiteral("handle"), handle},
      {QStringLiteral("name"), picked->name},
      {QStringLiteral("size"), length},
      {QStringLiteral("mime"), picked->mime.isEmpty() ? QStringLiteral("application/octet-stream") : picked->mime},
  };
}

QCoro::Task<QVariant> DesktopServices::_pickWrite(QVariantMap args) {
  QString name = QStringLiteral("VEKO-file");
  const QVariant given = args.value(QStringLiteral("name"));
  if (!given.isNull()) {
    if (!isText(given)) typeError(QStringLiteral("name is not text"));
    name = given.toString();
  }
  // Only a file name is suggested; folders in it are not the caller's to choose.
  name = name.mid(std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\'))) + 1);
  // Shortened after the folders are cut off, so that the byte limit and the search for the
  // extension apply to the bare file name.
  name = suggestedFileName(name);
  const auto chosen = co_await _dialogs->pickSaveOf(name, fileChoosers::saveFile());
  if (!chosen) co_return QVariant();
  const QString handle = newHandle();
  auto target = std::make_shared<Target>();
  target->path = *chosen;
  // The part file lies beside the chosen path, so the final rename stays within one folder, and
  // the handle in its name keeps two saves to the same path apart. Nothing is created on disk
  // until the first write or decryption.
  target->partPath = *chosen + QStringLiteral(".veko-part-") + handle;
  _targets.insert(handle, target);
  co_return QVariantMap{{QStringLiteral("handle"), handle}};
}

// Reads on from where the last call stopped, as the QFile keeps its position between calls. Chunks
// therefore come in order, and there is no way to go back except by picking the file again.
QCoro::Task<QVariant> DesktopServices::_read(QVariantMap args) {
  const QString handle = checkedHandle(args);
  const QVariant countValue = args.value(QStringLiteral("count"));
  if (!isInteger(countValue)) typeError(QStringLiteral("count is not an integer"));
  const qint64 count = countValue.toLongLong();
  if (count < 1 || count > kMaxChunk) throw ApiException(QStringLiteral("分块大小无效"), 0);
  const auto file = _readFiles.value(handle);
  if (!file) throw sourceClosed();
  const QByteArray chunk = file->read(count);
  if (chunk.isNull() && file->error() != QFileDevice::NoError) {
    fileFailure(QStringLiteral("cannot read"), file->fileName(), file->errorString());
  }
  // At the end of the file the reply is an empty byte array, never a null one, so the caller can
  // tell the end by its length.
  co_return chunk.isNull() ? QByteArray("") : chunk;
}

QCoro::Task<QVariant> DesktopServices::_closeRead(QVariantMap args) {
  const QString handle = checkedHandle(args);
  _readPaths.remove(handle);
  // An unknown or already closed handle is no error, so closing twice does no harm.
  if (const auto file = _readFiles.take(handle)) file->close();
  co_return QVariant();
}

QCoro::Task<QVariant> DesktopServices::_write(QVariantMap args) {
  const QString handle = checkedHandle(args);
  const auto target = _targets.value(handle);
  const QByteArray chunk = bytes(args, QStringLiteral("bytes"));
  if (!target || chunk.size() > kMaxChunk) {
    throw ApiException(QStringLiteral("目标文件已关闭或分块大小无效"), 0);
  }
  // The part file is made on the first write, and an empty chunk is enough for that. The file is
  // stored in the target only once it is open, so after a failed open the next write tries again.
  if (!target->file) {
    auto file = std::make_unique<QFile>(target->partPath);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
      fileFailure(QStringLiteral("cannot create"), target->partPath, file->errorString());
    }
    target->file = std::move(file);
  }
  // Flushed after each chunk, so that a failure to hand the data to the system, such as a full
  // disk, is reported by the call that wrote it.
  if (target->file->write(chunk) != chunk.size() || !target->file->flush()) {
    fileFailure(QStringLiteral("cannot write"), target->partPath, target->file->errorString());
  }
  co_return QVariant();
}

QCoro::Task<QVariant> DesktopServices::_closeWrite(QVariantMap args) {
  const QString handle = checkedHandle(args);
  // Taken out of the map at once: the handle is used up even if the rename below fails, and a
  // second close finds nothing and returns null.
  const auto target = _targets.take(handle);
  if (!target) co_return QVariant();
  if (target->file) target->file->close();
  const QVariant discard = args.value(QStringLiteral("discard"));
  // Only a real boolean true discards. A missing value or one of another type, such as the number
  // 1, commits the file.
  if (discard.typeId() == QMetaType::Bool && discard.toBool()) {
    if (QFileInfo::exists(target->partPath) && !QFile::remove(target->partPath)) {
      fileFailure(QStringLiteral("cannot delete"), target->partPath, QStringLiteral("remove failed"));
    }
  } else {
    try {
      target->commit();
    } catch (...) {
      // The download is reported failed: like any failed one it leaves no part file behind.
      QFile::remove(target->partPath);
      throw;
    }
  }
  co_return QVariant();
}

// Has the helper encrypt either a picked file (fromReader) or bytes sent with the call into a new
// file under "transfers". The reply is the helper's own, with the handle added by which
// _readCipher, _decrypt and _closeCipher find that file.
QCoro::Task<QVariant> DesktopServices::_seal(QVariantMap args, bool fromReader) {
  const QString cacheHandle = newHandle();
  QVariantMap request;
  request.insert(QStringLiteral("op"), QStringLiteral("seal"));
  request.insert(QStringLiteral("image"), !fromReader);
  if (fromReader) {
    const QString handle = checkedHandle(args);
    // The read handle is used up whether or not it was still open.
    const QString path = _readPaths.take(handle);
    if (const auto file = _readFiles.take(handle)) file->close();
    if (path.isEmpty()) throw sourceClosed();
    // Only the path goes to the helper, so a large file does not pass through this process or the
    // JSON request. The helper reads it from the start, whatever _read has already consumed.
    request.insert(QStringLiteral("source"), path);
  } else {
    // JSON has no byte type, so the bytes travel as Base64 text.
    request.insert(QStringLiteral("bytes"), QString::fromLatin1(bytes(args, QStringLiteral("bytes")).toBase64()));
  }
  request.insert(QStringLiteral("target"),
                 _dataDirectory + QStringLiteral("/transfers/") + cacheHandle + QStringLiteral(".enc"));
  request.insert(QStringLiteral("size"), args.value(QStringLiteral("size")));
  request.insert(QStringLiteral("aad"), args.value(QStringLiteral("aad")));
  QVariantMap reply = co_await helper(std::move(request));
  reply.insert(QStringLiteral("handle"), cacheHandle);
  co_return reply;
}

// Makes an empty sealed file for _appendCipher to fill; its first chunk must then come with offset
// 0.
QCoro::Task<QVariant> DesktopServices::_createCipherWriter(QVariantMap) {
  const QString handle = newHandle();
  const QString path = cipherPath({{QStringLiteral("handle"), handle}});
  QFile file(path);
  // NewOnly fails if the file exists, so an existing cache is not overwritten. The mode is given
  // at creation, which leaves no moment when the file has wider permissions.
  if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, platform::kPrivateFileMode)) {
    fileFailure(QStringLiteral("cannot create"), path, file.errorString());
  }
  co_return QVariantMap{{QStringLiteral("handle"), handle}};
}

QCoro::Task<QVariant> DesktopServices::_appendCipher(QVariantMap args) {
  const QString path = cipherPath(args);
  const QByteArray chunk = bytes(args, QStringLiteral("bytes"));
  const QFileInfo info(path);
  if (!info.exists()) fileFailure(QStringLiteral("cannot find"), path, QStringLiteral("no such file"));
  const qint64 length = info.size();
  // The offset must continue the file exactly, so a repeated or skipped chunk is refused.
  const QVariant offset = args.value(QStringLiteral("offset"));
  // With 1,048,576 bytes on disk only offset 1,048,576 is accepted; sending the first chunk again
  // with offset 0 fails and leaves the file as it was. The length is read from disk on each call,
  // so it also holds after an earlier write that was cut short.
  if (!isInteger(offset) || offset.toLongLong() != length || chunk.size() > kMaxChunk ||
      length + chunk.size() > kMaxCipherFile) {
    throw badCipherChunk();
  }
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
    fileFailure(QStringLiteral("cannot open"), path, file.errorString());
  }
  if (file.write(chunk) != chunk.size() || !file.flush()) {
    fileFailure(QStringLiteral("cannot write"), path, file.errorString());
  }
  co_return QVariant();
}

// A check only: it opens nothing and counts no users, so a single _closeCipher removes the file
// whoever else asked to keep it.
QCoro::Task<QVariant> DesktopServices::_openCipher(QVariantMap args) {
  if (!QFileInfo(cipherPath(args)).isFile()) throw ApiException(QStringLiteral("附件缓存已关闭"), 0);
  co_return QVariant();
}

QCoro::Task<QVariant> DesktopServices::_readCipher(QVariantMap args) {
  const QString path = cipherPath(args);
  const qint64 offset = integer(args, QStringLiteral("offset"));
  const qint64 count = optionalInteger(args, QStringLiteral("count")).value_or(kMaxChunk);
  const QFileInfo info(path);
  if (!info.exists()) fileFailure(QStringLiteral("cannot find"), path, QStringLiteral("no such file"));
  // An offset equal to the size is allowed and gives an empty reply, which is how a reader meets
  // the end: for 10 bytes, offset 10 is valid and 11 is refused. Without a count, up to 1 MiB is
  // read.
  if (offset < 0 || offset > info.size() || count < 1 || count > kMaxChunk) throw badCipherChunk();
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly) || !file.seek(offset)) {
    fileFailure(QStringLiteral("cannot read"), path, file.errorString());
  }
  const QByteArray chunk = file.read(count);
  if (chunk.isNull() && file.error() != QFileDevice::NoError) {
    fileFailure(QStringLiteral("cannot read"), path, file.errorString());
  }
  co_return chunk.isNull() ? QByteArray("") : chunk;
}

// Closing deletes the sealed file from disk. A file already gone counts as closed.
QCoro::Task<QVariant> DesktopServices::_closeCipher(QVariantMap args) {
  const QString path = cipherPath(args);
  if (QFileInfo::exists(path) && !QFile::remove(path)) {
    fileFailure(QStringLiteral("cannot delete"), path, QStringLiteral("remove failed"));
  }
  co_return QVariant();
}

// Has the helper open a sealed file. For an image the plaintext comes back in the reply as bytes;
// otherwise the helper writes it to the part file of a target from _pickWrite, which is then
// renamed into place, so no _closeWrite is needed after success.
QCoro::Task<QVariant> DesktopServices::_decrypt(QVariantMap args, bool image) {
  QString targetHandle;
  std::shared_ptr<Target> target;
  if (!image) {
    const QVariant named = args.value(QStringLiteral("target"));
    if (isText(named)) {
      targetHandle = named.toString();
      target = _targets.value(targetHandle);
    }
    if (!target) throw ApiException(QStringLiteral("目标文件已关闭"), 0);
    // The helper writes the whole plaintext itself; an earlier chunk file of ours is replaced.
    if (target->file) target->file->close();
    // Dropping the file object also means that a _write after a failed decryption starts a fresh
    // part file.
    target->file.reset();
  }
  try {
    QVariantMap request;
    // Passed on unchanged for the helper to judge; a value the caller left out goes as null.
    for (const char* key : {"size", "aad", "keyset", "cipherHash", "plainHash", "cipherSize"}) {
      request.insert(QLatin1String(key), args.value(QLatin1String(key)));
    }
    request.insert(QStringLiteral("op"), QStringLiteral("open"));
    request.insert(QStringLiteral("image"), image);
    request.insert(QStringLiteral("source"), cipherPath(args));
    if (!image) request.insert(QStringLiteral("target"), target->partPath);
    const QVariantMap reply = co_await helper(std::move(request));
    if (image) {
      const QVariant encoded = reply.value(QStringLiteral("bytes"));
      if (!isText(encoded)) typeError(QStringLiteral("the helper's bytes are not text"));
      // Strict decoding: by default Qt skips characters that are not Base64, which would turn a
      // damaged reply into wrong bytes without an error.
      const auto decoded =
          QByteArray::fromBase64Encoding(encoded.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
      if (!decoded) throw std::invalid_argument("the helper's bytes are not Base64");
      co_return *decoded;
    }
    target->commit();
    // While the helper ran, other calls could use the map, and _closeWrite may have taken this
    // handle out. The entry is removed only if it is still the same target.
    if (_targets.value(targetHandle) == target) _targets.remove(targetHandle);
    co_return QVariant();
  } catch (...) {
    // No partial plaintext is left beside the chosen path. The target stays registered, so the
    // caller can try again with the same handle or discard it with _closeWrite.
    if (target && QFileInfo::exists(target->partPath)) QFile::remove(target->partPath);
    throw;
  }
}

}  // namespace veko

#pragma once
// Saving or sharing a picture the user is viewing, and picking one photo from the user's files. Both
// check the picture themselves (kind by its first bytes, size) before anything leaves the process.
// Uploading a picked photo belongs to the session (app/core/session/photo_upload.h).
//
//   bool saved = co_await ImageActions::save(bytes);        // false: the user cancelled the dialog
//   std::optional<QByteArray> bytes = co_await pickPhotoBytes();  // none: the user cancelled

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <memory>
#include <optional>
#include <stdexcept>

namespace veko {

namespace platform {
class FileDialogs;
}

// A failed image action: a code of the table below and its Chinese user text.
class ImageActionsException : public std::runtime_error {
 public:
  ImageActionsException(QString code, QString message)
      : std::runtime_error(message.toStdString()), _code(std::move(code)), _message(std::move(message)) {}
  const QString& code() const noexcept { return _code; }
  const QString& message() const noexcept { return _message; }

 private:
  QString _code;
  QString _message;
};

namespace ImageActions {

inline const QString kChannel = QStringLiteral("app.veko/image_actions");
// Largest picture of image actions and picked photos, in bytes.
inline constexpr qsizetype kMaxBytes = 5'242'880;

// The user text of an error code; an unknown code gives the "unknown" text.
QString messageFor(const QString& code);
// Throws ImageActionsException "empty", "too_large" or "invalid_image"; PNG, JPEG and WebP pass.
void validate(const QByteArray& bytes);
// Writes the picture where the user chooses; false when the dialog was cancelled.
QCoro::Task<bool> save(QByteArray bytes);
// Puts the picture on the clipboard.
QCoro::Task<void> share(QByteArray bytes);

}  // namespace ImageActions

// One picture from the user's files; none when the dialog was cancelled. Fails with ApiException
// (status 0) when the file is empty or larger than 5 MiB. Null dialogs = the desktop's own.
QCoro::Task<std::optional<QByteArray>> pickPhotoBytes(std::shared_ptr<platform::FileDialogs> dialogs = nullptr);
// Throws the ApiException (status 0) that a refused pick reports, its text in the user's language.
[[noreturn]] void refusePhotoPick(const QString& text);

}  // namespace veko

#pragma once
// The only way the application reaches the encryption engine library: one request map in, one result map
// out. Each call runs in a fresh background worker that opens the library anew, so nothing of one call
// (library handle, buffers, engine state) survives into the next. The object holds no state of its own
// beyond where to find the library and can be shared freely.

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QString>
#include <optional>

namespace veko {

class NativeMlsEngine {
 public:
  static constexpr const char* kLibraryName = "libveko_e2ee.so";

  // The library is looked up in the folder of the running executable, or in `libraryFolder` when one is
  // given (tests point it at a library of their own).
  explicit NativeMlsEngine(QString libraryFolder = QString());

  // The entries of the reply's `output`. Every failure is an ApiException with status 0.
  QCoro::Task<QJsonObject> execute(QJsonObject request) const;

  // The engine's error code as the text the user sees.
  static QString errorText(const QJsonValue& code);
  // The engine keeps decoded states, private keys included, between calls: an account's encryption
  // client that goes drops them with this (the next call decodes its state text again).
  static void forgetKeptStates();
  // The same for the devices of one account (identities "<accountId>:…") only.
  static void forgetKeptStates(const QString& accountId);

  // The native call, run inside the worker: the reply text, or none when the library could not be
  // opened or bound, or answered nothing. `copyReply` (none: a plain copy) makes the result of the
  // reply text; whatever it does, the reply and the request buffer are released.
  static std::optional<QByteArray> _run(const QString& libraryFolder, const QByteArray& request,
                                        QByteArray (*copyReply)(const char*) = nullptr);

 private:
  QString _libraryFolder;
};

}  // namespace veko

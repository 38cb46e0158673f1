#pragma once
// What the home screens read of the signed-in session: the user, the counts of the personal drawer,
// the login status, presence and the image reads. The session keeps one of these current (setters
// emit changed()); screens hold a pointer and rebuild their small parts on changed().
//
//   auto* facts = new ShellFacts(this);
//   facts->setUser({{"id", "u1"}, {"name", "林小雨"}, {"email", "lin@example.com"}});
//   facts->setCounts({.following = 3, .followers = 5, .friends = 8, .chats = 2});
//   facts->setExpired(true);   // the banner asks to verify the login again
#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <functional>

namespace veko {

// One image read by id, shared by every element showing that image.
class ImageRead : public QObject {
  Q_OBJECT
 public:
  enum class State { pending, failed, loaded };
  using QObject::QObject;
  State state() const { return _state; }
  const QByteArray& bytes() const { return _bytes; }
  // The chat whose message shows the image; empty for an image of no chat (avatars, wallpapers).
  const QString& chatId() const { return _chatId; }
  void setChatId(const QString& chatId) { _chatId = chatId; }
  void finish(const QByteArray& bytes);  // empty bytes count as "no data"
  void fail();
  // Some element follows this read (is connected to changed()); an unwatched one may be let go.
  bool watched() const;

 signals:
  void changed();

 private:
  QString _chatId;
  State _state = State::pending;
  QByteArray _bytes;
};

class ShellFacts : public QObject {
  Q_OBJECT
 public:
  struct Counts {
    int following = 0;
    int followers = 0;
    int friends = 0;
    int chats = 0;
  };

  using QObject::QObject;

  // The signed-in user record (id, name, email, avatarImageId, ...); empty when signed out.
  const QVariantMap& user() const { return _user; }
  void setUser(const QVariantMap& user);
  bool signedIn() const { return !_user.isEmpty(); }
  QString userId() const { return _user.value(QStringLiteral("id")).toString(); }

  bool demo() const { return _demo; }
  void setDemo(bool demo);
  // The session's token was refused: the user must sign in again (local history is kept).
  bool expired() const { return _expired; }
  void setExpired(bool expired);
  // Another login session on a Windows computer exists besides this one.
  bool windowsLoggedIn() const { return _windowsLoggedIn; }
  void setWindowsLoggedIn(bool loggedIn);
  // A source text shown as a warning notice over the destinations; empty for none.
  const QString& statusNotice() const { return _statusNotice; }
  void setStatusNotice(const QString& notice);
  const Counts& counts() const { return _counts; }
  void setCounts(const Counts& counts);
  const QString& serverUrl() const { return _serverUrl; }
  void setServerUrl(const QString& url);
  // The user's text scale as the shell applies it (1.0: text at its normal size).
  double textScale() const { return _textScale; }
  void setTextScale(double scale);

  // Presence: nothing is shown while disabled or while a peer's state is not known.
  bool presenceEnabled() const { return _presenceEnabled; }
  void setPresenceEnabled(bool enabled);
  bool presenceAvailable(const QString& userId) const { return _presence.contains(userId); }
  bool online(const QString& userId) const { return _presence.value(userId); }
  void setPresence(const QString& userId, bool online);

  // The backend object's identity; empty without a backend (then no image is ever read).
  const QString& backendIdentity() const { return _backend; }
  void setBackendIdentity(const QString& identity);
  // Starts, or reuses, the read of one image; null without a backend. The default reader never
  // finishes on its own: the session answers through setImageReader(). An image shown in a chat's
  // message names that chat, and its read is shared only within that chat.
  // Loaded reads that no element follows any more are let go, least recently asked for first, once
  // the loaded bytes pass the budget; the session keeps its own copy, so a read asked for again is
  // quick.
  ImageRead* image(const QString& imageId, const QString& chatId = QString());
  static constexpr qint64 kImageBudget = 16 * 1024 * 1024;
  void setImageBudget(qint64 bytes);
  // The bytes of the loaded reads kept now.
  qint64 imageBytes() const;
  int imageReads() const { return static_cast<int>(_reads.size()); }
  using ImageReader = std::function<void(const QString& imageId, ImageRead* read)>;
  void setImageReader(ImageReader reader) { _reader = std::move(reader); }

 signals:
  void changed();

 private:
  QVariantMap _user;
  bool _demo = false;
  bool _expired = false;
  bool _windowsLoggedIn = false;
  QString _statusNotice;
  Counts _counts;
  QString _serverUrl;
  double _textScale = 1.0;
  bool _presenceEnabled = false;
  QHash<QString, bool> _presence;
  QString _backend;
  friend class ImageRead;
  void trimImages();
  QHash<QString, QPointer<ImageRead>> _reads;
  // When each read was last asked for (a running count), for letting the oldest go first.
  QHash<QString, quint64> _asked;
  quint64 _askCount = 0;
  qint64 _imageBudget = kImageBudget;
  // Reads of a backend left behind that an element still follows.
  QList<QPointer<ImageRead>> _retired;
  ImageReader _reader;
};

}  // namespace veko

namespace veko {

// Where the home screens lead that is not part of the home itself. The session's owner fills what
// exists; an empty entry does nothing.
struct ShellRoutes {
  std::function<void(bool postsOnly)> openOwnProfile;
  std::function<void(bool followers)> openFollowing;
  std::function<void()> openFriends;
  std::function<void()> openAccountSettings;
  std::function<void()> openReauthentication;  // sign-in in add-account mode, e-mail filled in
  std::function<void()> openLoginDevices;
  std::function<void()> openEncryptionDevices;
  std::function<void()> openChatRecovery;
  std::function<void()> compose;
  std::function<void()> createGroup;
  std::function<void()> openWorldSearch;
  std::function<void()> openAiProviders;  // the AI provider list, from the me tab and the Agent tab
  // The look settings pages of the me tab: light/dark and themes, and the desktop background.
  std::function<void()> openThemeSettings;
  std::function<void()> openDesktopWallpaper;
  // The settings pages of the me tab; an entry whose page is not built shows no row.
  std::function<void()> openProfileBackground;
  std::function<void()> openGeneralSettings;
  std::function<void()> openPresencePrivacy;
  std::function<void()> openAccountSecurity;
  std::function<void()> openBlacklist;
  std::function<void()> openBookmarks;
  std::function<void()> openPersonalStatus;
  std::function<void()> openStorage;
  std::function<void()> openAppUpdate;
};

inline void run(const std::function<void()>& f) {
  if (f) f();
}

}  // namespace veko

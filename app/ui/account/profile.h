#pragma once
// The me tab: the signed-in person's card, the four relationship counts, every settings entry of the
// application grouped into cards, sign-out and account deletion. The same list without the card and
// the counts, starting with "个人资料", is the body of the "设置与隐私" page.
//
//   auto* me = new ProfileScreen(session, facts, routes, [shell] { shell->selectDestination(2); });
//   navigator->push(new AccountSettingsScreen(session, facts, routes));
//
// Entries whose page is not part of this build (an empty route) are left out. The list is one section
// per card and a section is made again only when what it shows changed, so the session's frequent
// notifications (a streaming AI answer) cost nothing here and the scroll stays where it was.

#include <QCoro/QCoroTask>
#include <QHash>
#include <QPointer>
#include <QVariantMap>
#include <QWidget>
#include <functional>
#include <optional>

#include "app/ui/photo_pick.h"
#include "app/ui/shell_facts.h"

namespace veko {

class Session;
class ShellFacts;
namespace ui {
class LazyList;
}

class ProfileScreen : public QWidget {
  Q_OBJECT
 public:
  // The host's `appInfo` reply (a map, or none); fails when the host cannot answer.
  using AppInfo = std::function<QCoro::Task<std::optional<QVariantMap>>()>;
  static inline const QString kPlatformWord = QStringLiteral("Linux");

  ProfileScreen(Session* session, ShellFacts* facts, ShellRoutes routes, std::function<void()> showChats = {},
                bool settingsOnly = false, AppInfo appInfo = {}, QWidget* parent = nullptr);
  ~ProfileScreen() override;

  bool settingsOnly() const { return _settingsOnly; }
  void setPhotoPicker(PhotoPicker picker) { _pickPhoto = std::move(picker); }
  // Makes the chat list that "已建立会话" opens on a page of its own when no open-chats callback was
  // given (the list belongs to another family; the shell hands its factory over).
  using ChatListPage = std::function<QWidget*()>;
  void setChatListPage(ChatListPage make);
  const ChatListPage& chatListPage() const { return _chatListPage; }
  ui::LazyList* list() const { return _list; }
  // The label of the about row: the installed version, then " · " and the platform word.
  QString releaseLabel() const;
  // The identity of the version read from the host, when its reply came.
  std::optional<QString> versionName() const { return _versionName; }

  // What a tap runs; tests and the keyboard reach them through the rows too.
  QCoro::Task<void> rename();
  QCoro::Task<void> changeAvatar();
  QCoro::Task<void> deleteAccount();

 protected:
  void changeEvent(QEvent* event) override;
  bool event(QEvent* event) override;

 private:
  QCoro::Task<void> readVersion(AppInfo appInfo);
  void sync();
  QStringList keys() const;
  QString signature(const QString& key) const;
  QWidget* build(const QString& key);
  QWidget* identityCard();
  QWidget* relationshipCard();
  QWidget* themeCard();
  QWidget* groups();
  QWidget* accountActions();
  QWidget* settingsGroup(const QString& key);
  QWidget* centred(QWidget* content, int bottom = 16);
  void showInformation(const QString& title, const QString& text);
  void showPlanned(const QString& title, const QString& text);
  void openChatList();
  bool shown() const;

  QPointer<Session> _session;
  QPointer<ShellFacts> _facts;
  ShellRoutes _routes;
  std::function<void()> _showChats;
  ChatListPage _chatListPage;
  bool _settingsOnly;
  PhotoPicker _pickPhoto;
  std::optional<QString> _versionName;
  bool _choosing = false;
  bool _uploading = false;
  bool _disposed = false;
  ui::LazyList* _list = nullptr;
  QHash<QString, QString> _shown;  // section key -> signature of what it shows
  QMetaObject::Connection _appearance;
};

// The page "设置与隐私": the me tab's list in its settings-only form under an app bar.
class AccountSettingsScreen : public QWidget {
  Q_OBJECT
 public:
  AccountSettingsScreen(Session* session, ShellFacts* facts, ShellRoutes routes, ProfileScreen::AppInfo appInfo = {},
                        QWidget* parent = nullptr);
  ProfileScreen* profile() const { return _profile; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  ProfileScreen* _profile;
};

}  // namespace veko

#pragma once
// The page on which the signed-in user writes and publishes one post: under the own name (to friends
// or to the world, optionally hidden from chosen people) or under a group's publishing identity, which
// always publishes publicly. The page binds itself to the account signed in when it opened: the post
// goes to that account's backend only, and an account change wipes the draft and disables the page.
// Nothing of the draft is kept anywhere else.
//
//   auto* page = new ComposeScreen(session, facts, filePhotoPicker());
//   co_await Navigator::of(this)->push(page);   // closes itself after publishing
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/core/backend/api.h"
#include "app/ui/opened_account.h"
#include "app/ui/photo_pick.h"

class QCheckBox;
class QHBoxLayout;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace veko {

class OptionRow;
class Session;
class ShellFacts;
namespace ui {
class LazyList;
class SegmentTabs;
}  // namespace ui

class ComposeScreen : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMaxLength = 2000;
  // The identity picker's lines: a chip's height and the line's with the gap below it, and how many show
  // before the list scrolls.
  static constexpr int kIdentityChip = 48;
  static constexpr int kIdentityLine = 56;
  static constexpr int kIdentityLines = 4;

  ComposeScreen(Session* session, ShellFacts* facts, PhotoPicker pickPhoto, QWidget* parent = nullptr);
  ~ComposeScreen() override;

  bool current() const;
  QCoro::Task<void> publish();
  QCoro::Task<void> loadIdentities();
  // none: the own identity.
  void selectIdentity(std::optional<QString> id);
  void selectScope(const QString& scope);
  QCoro::Task<void> chooseAudience();
  QCoro::Task<void> attach();

  QPlainTextEdit* editor() const { return _editor; }
  QString scope() const { return _scope; }
  bool allowAiShare() const { return _allowAiShare; }
  const QList<QJsonObject>& excluded() const { return _excluded; }
  void setExcluded(QList<QJsonObject> people);
  std::optional<QString> photoId() const { return _photoId; }
  bool revoked() const { return _revoked; }
  bool publishing() const { return _publishing; }
  bool loadingIdentities() const { return _identitiesLoading; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QJsonObject selectedIdentity() const;
  QList<QJsonObject> postableIdentities() const;
  bool paused() const;
  bool groupSelected() const { return _identityId.has_value(); }
  void sessionChanged();
  void refresh();
  void rebuildPicker();
  // The line of one identity in the picker (LazyList::ownKey("self"): the own one).
  QWidget* identityLine(const QString& key);

  QPointer<Session> _session;
  ShellFacts* _facts;
  PhotoPicker _pickPhoto;
  const OpenedAccount _account;
  bool _disposed = false;
  bool _focused = false;

  QList<QJsonObject> _excluded;
  QString _scope = QStringLiteral("friends");
  bool _allowAiShare = false;
  bool _publishing = false;
  bool _uploading = false;
  QList<QJsonObject> _identities;
  bool _identitiesLoading = false;
  bool _identitiesFailed = false;
  bool _revoked = false;
  std::optional<QString> _identityId;
  QString _savedScope = QStringLiteral("friends");
  QList<QJsonObject> _savedExcluded;
  int _identityRequests = 0;
  std::optional<QString> _photoId;

  QPushButton* _publish;
  QWidget* _content;
  QLabel* _pausedNote;
  QWidget* _header;
  QHBoxLayout* _headerRow;
  QWidget* _picker;
  // The identities to choose from, a line each, while there are any; null otherwise.
  QPointer<ui::LazyList> _identityList;
  QPointer<QToolButton> _identitiesReload;
  // The postable identity of each line's key.
  QHash<QString, QJsonObject> _postable;
  QPlainTextEdit* _editor;
  QLabel* _counter;
  QWidget* _photoBox;
  QVBoxLayout* _photoColumn;
  QPushButton* _removePhoto;
  QPushButton* _addPhoto;
  QWidget* _ownOptions;
  ui::SegmentTabs* _scopeTabs;
  QCheckBox* _aiShare;
  QLabel* _scopeNote;
  OptionRow* _audience;
  QLabel* _groupNote;
  QLabel* _revokedNote;
  QLabel* _switchedNote;
  QString _shownHeader;
  // What the identity picker shows, to make it again only when that changes.
  QString _shownPicker;
  // How many identity lists were taken in: a new one is shown even when it reads as the last.
  int _identitiesTaken = 0;
  QString _shownPhoto;
};

}  // namespace veko

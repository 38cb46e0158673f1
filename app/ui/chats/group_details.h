#pragma once
// The details page of a group chat of a real account: avatar, safety code, type and role summary,
// the public account and its feed manager, community tools, mute, the member list with role actions,
// invitations, and leaving or deleting the group. Member, role, owner and settings changes go through
// the session's router, which hands them to the chat encryption's signed controls; refusals arrive
// as toasts. The page is bound to the backend and account it opened with: after a switch it shows
// only a notice and drops late answers.
//
//   co_await openChatDetails(conversation, session, chat, links);   // contact, group or demo sheet
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QPointer>
#include <QVariantMap>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/ui/answer_gate.h"
#include "app/ui/chats/details_parts.h"
#include "app/ui/kit/keyed_column.h"
#include "app/ui/kit/strip_column.h"

class QCheckBox;
class QToolButton;
class QVBoxLayout;

namespace veko {

class Backend;

// "群主", "管理员" or "成员" in the language of `context`.
QString roleLabel(const QObject* context, const QString& role);

class GroupScreen : public QWidget {
  Q_OBJECT
 public:
  // Member rows the page makes at most; the rest are reached through the group's full member list,
  // which makes its rows as they scroll into view.
  static constexpr int kShownMembers = 50;

  GroupScreen(Session* session, const QVariantMap& chat, DetailsLinks links, QWidget* parent = nullptr);
  ~GroupScreen() override;

  // ---- what the page reads ----
  const QVariantMap& record() const { return _chat; }
  bool loading() const { return _loading; }
  bool muting() const { return _muting; }
  bool current() const;
  const QString& chatId() const { return _chatId; }
  bool canManage() const;
  bool canInvite() const;
  bool isOwner() const;
  QString myRole() const;
  QVariantMap permissions() const;
  QVariantList members() const;
  std::optional<QVariantMap> publisher() const;
  QString managerLabel() const;
  // The member menu's entries for one row (source texts, in order); empty: no menu.
  QStringList menuFor(const QVariantMap& member) const;

  // ---- operations ----
  QCoro::Task<void> load();
  void apply(const QVariantMap& chat);
  // apply() with the reply's "chat" when it carries one.
  void applyReply(const QJsonObject& reply);
  QCoro::Task<void> removeGroup();
  QCoro::Task<void> leave();
  QCoro::Task<void> removeMember(QString userId, QString name);
  QCoro::Task<void> transferOwner(QString userId, QString name);
  QCoro::Task<void> setRole(QString userId, QString role);
  QCoro::Task<void> invite();
  QCoro::Task<void> setMuted(bool value);
  // Group settings, avatar and public account (group_settings.cpp).
  QCoro::Task<void> settings();
  QCoro::Task<void> changeAvatar();
  QCoro::Task<void> appointPublisher();
  QCoro::Task<void> revokePublisher();

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  struct Capture {
    std::weak_ptr<Backend> backend;
    std::optional<QString> user;
  };
  Capture capture() const;
  bool same(const Capture& captured) const;
  void sessionChanged();
  // Brings every section of the page up to date; a section is made again only when its facts changed.
  void rebuild();
  void showTitleBar(bool live);
  void showTop();
  void showSummary();
  void showPublisher();
  void showTools();
  void showMembers();
  void showLeaving();
  QWidget* makeTools();
  QWidget* memberRow(const QVariantMap& member);
  QString memberPath(const QString& userId) const;
  void run(QCoro::Task<void> (GroupScreen::*operation)());

  Session* _session;
  DetailsLinks _links;
  QString _chatId;
  QVariantMap _opened;
  QVariantMap _chat;
  bool _loading = true;
  bool _muting = false;
  bool _changingAvatar = false;
  bool _changingPublisher = false;
  std::weak_ptr<Backend> _initialBackend;
  std::optional<QString> _initialAccount;
  AnswerGate _loads;
  bool _started = false;
  QWidget* _body = nullptr;
  QVBoxLayout* _column = nullptr;
  QWidget* _bar = nullptr;
  // The page's sections, top to bottom.
  enum Section {
    switchedSection,
    topSection,
    summarySection,
    publisherSection,
    toolsSection,
    membersHeadSection,
    loadingSection,
    membersSection,
    ownerNoteSection,
    leavingSection,
    sectionCount
  };
  std::unique_ptr<ui::StripColumn> _titleBar;
  std::unique_ptr<ui::StripColumn> _sections;
  std::unique_ptr<ui::KeyedColumn> _memberRows;
  ui::HeldFocus _held{this};
  QPointer<QCheckBox> _muteSwitch;
};

// The demo's member sheet: the chat's name and one row per member.
QCoro::Task<void> showDemoMembers(QWidget* context, QVariantMap chat, ShellFacts* facts);

// The conversation's details action: the contact page for a direct chat, the group page for a group
// (the member sheet in the demo). Completes when the page or sheet has closed.
QCoro::Task<void> openChatDetails(QWidget* context, Session* session, QVariantMap chat, DetailsLinks links);

}  // namespace veko

#pragma once
// The pages and controls of the social families (profiles, posts, reports, communities, calls) that
// other screens reach. The shell fills one SocialLinks per account and hands the same copy to every
// screen family, so a family never includes another and a lane fills its link in one place.
//
// A link left empty means its family is not there: the control that would use it is not shown, so no
// button does nothing.
//
//   if (links.openReport) reportButton->show();
//   auto reporting = links.openReport(this, QStringLiteral("post"), postId);
#include <QCoro/QCoroTask>
#include <QString>
#include <QVariantMap>
#include <QWidget>
#include <functional>

namespace veko {

struct SocialLinks {
  // A person's profile page; `postsOnly` opens it on the person's posts.
  std::function<QCoro::Task<void>(QWidget* from, QVariantMap person, bool postsOnly)> openUserProfile;
  // The profile of a group's public account, showing `publisher` until it has loaded.
  std::function<QCoro::Task<void>(QWidget* from, QString publisherId, QVariantMap publisher)> openPublisherProfile;
  // A post with its replies; `focusReply` puts the keyboard in the reply field.
  std::function<QCoro::Task<void>(QWidget* from, QVariantMap post, bool focusReply)> openPostDetail;
  // Forwards a post into chats.
  std::function<QCoro::Task<void>(QWidget* from, QVariantMap post)> forwardPost;
  // The report form of one target ("user", "post", "message", "agent-module", ...).
  std::function<QCoro::Task<void>(QWidget* from, QString type, QString targetId)> openReport;
  // A moderator's warning on a post.
  std::function<QCoro::Task<void>(QWidget* from, QVariantMap post)> warnPost;
  // The group's community tools, and its full member list.
  std::function<void(QWidget* from, const QVariantMap& chat)> openCommunity;
  std::function<void(QWidget* from, const QVariantMap& chat)> openCommunityMembers;
  // The "apply to join a group" dialog.
  std::function<void(QWidget* from)> requestJoinCommunity;
  // The bell with the unread social notifications.
  std::function<QWidget*()> notificationButton;
  // The follow button of a person; `changed` runs after a successful change while it is shown.
  std::function<QWidget*(const QVariantMap& person, std::function<void()> changed)> followButton;
  // Starts a voice or video call in a chat.
  std::function<QCoro::Task<void>(QString chatId, bool video)> startCall;
};

}  // namespace veko

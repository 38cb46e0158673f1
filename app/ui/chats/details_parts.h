#pragma once
// What the contact and group details pages share: the links to other families' pages (the shell
// fills them; an empty one does nothing), the title bar, and the option rows of their cards.
//
//   auto* row = new OptionRow("details-remark", tr("备注"), subtitle, true, [this] { ... }, card);
#include <QJsonObject>
#include <QString>
#include <QVariantMap>
#include <QWidget>
#include <QCoro/QCoroTask>
#include <functional>
#include <optional>

class QLabel;
class QVBoxLayout;

namespace veko {

class Session;
class ShellFacts;

struct DetailsLinks {
  ShellFacts* facts = nullptr;
  // A person's profile page; `postsOnly` opens it on the person's posts.
  std::function<void(QWidget* context, const QVariantMap& person, bool postsOnly)> openUserProfile;
  // The safety code of one chat.
  std::function<void(QWidget* context, const QString& chatId)> showChatSafety;
  // The profile of a group's public account, showing `publisher` until it has loaded.
  std::function<void(QWidget* context, const QString& publisherId, const QVariantMap& publisher)> openPublisherProfile;
  // The group's community tools, and its full member list.
  std::function<void(QWidget* context, const QVariantMap& chat)> openCommunity;
  std::function<void(QWidget* context, const QVariantMap& chat)> openCommunityMembers;
  // The photo chooser and upload of the group avatar; none: cancelled. Default: the desktop chooser.
  std::function<QCoro::Task<std::optional<QString>>(Session* session)> pickPhoto;
};

// The link that opens this family's own safety-code dialog for `session`; the details pages use it
// when the caller left `showChatSafety` empty.
std::function<void(QWidget* context, const QString& chatId)> safetyDialogOf(Session* session);

// A row of a details card: a title, an optional subtitle, an optional trailing widget and chevron;
// a click anywhere on it (outside the trailing widget) runs `onTap` while the row is enabled.
class OptionRow : public QWidget {
  Q_OBJECT
 public:
  OptionRow(const QString& key, const QString& title, const QString& subtitle, bool chevron,
            std::function<void()> onTap, QWidget* parent = nullptr);
  void setTrailing(QWidget* widget);
  QLabel* titleLabel() const { return _title; }
  QLabel* subtitleLabel() const { return _subtitle; }
  void tap();

 protected:
  void mouseReleaseEvent(class QMouseEvent* event) override;
  void keyPressEvent(class QKeyEvent* event) override;
  void paintEvent(class QPaintEvent* event) override;

 private:
  std::function<void()> _onTap;
  QLabel* _title;
  QLabel* _subtitle;
  class QHBoxLayout* _row;
  QWidget* _chevron = nullptr;
};

// The page's title bar: a back button that pops the page, and the title.
QWidget* detailsTitleBar(QWidget* page, const QString& key, const QString& title, QLabel** titleLabel = nullptr);
// A rounded card with a column of rows.
QWidget* detailsCard(QWidget* parent, QVBoxLayout** column);
// A thin divider line for a card.
QWidget* detailsDivider(QWidget* parent);
QString detailsCss(const QColor& colour);
// The scrolling area of a details page: `body` centred, at most kDetailsWidth wide.
inline constexpr int kDetailsWidth = 760;
class QScrollArea* detailsScroll(QWidget* page, QWidget* body);
// A page of its own above the shell draws the theme's background itself.
void paintDetailsBackground(QWidget* page);

}  // namespace veko

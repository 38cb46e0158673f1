#pragma once
// The follow relation with one person, shown and changed: the follow button (follow, follow back,
// unfollow after a confirmation), the dialog it shows before following (an optional first private
// message), and the read-only badge beside a post's author. All three read the session's lists at
// every notification, so a change made anywhere shows at once.
//
//   row->addWidget(new FollowButton(session, person, [this] { reload(); }));
//   auto message = co_await askFollowMessage(this, name, /*messageAllowed=*/!session->demo());
#include <QCoro/QCoroTask>
#include <QLabel>
#include <QPushButton>
#include <QVariantMap>
#include <functional>
#include <optional>

namespace veko {

class Session;

class FollowButton : public QPushButton {
  Q_OBJECT
 public:
  FollowButton(Session* session, const QVariantMap& person, std::function<void()> changed = {},
               QWidget* parent = nullptr);
  bool busy() const { return _busy; }
  QCoro::Task<void> toggle();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void follow();
  Session* _session;
  QVariantMap _person;
  std::function<void()> _changed;
  bool _busy = false;
};

// The longest first message, typed or pasted.
constexpr int kFollowMessageLimit = 300;

// Shows the follow dialog for `name`: nothing when dismissed or cancelled, an empty text for "follow
// only", else the trimmed message.
QCoro::Task<std::optional<QString>> askFollowMessage(QWidget* context, QString name, bool messageAllowed);

class FollowBadge : public QLabel {
  Q_OBJECT
 public:
  FollowBadge(Session* session, const QVariantMap& author, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void follow();
  Session* _session;
  QString _id;
  QString _source;
};

}  // namespace veko

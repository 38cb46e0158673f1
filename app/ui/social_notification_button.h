#pragma once
// The bell of the unread social notifications, with a count badge while there are any. It follows
// the session's social inbox; pressing it runs `open` (the notification center).
//
//   auto* bell = new SocialNotificationButton(session, [this] { openCenter(); });
#include <QToolButton>
#include <functional>

namespace veko {

class Session;

class SocialNotificationButton : public QToolButton {
  Q_OBJECT
 public:
  SocialNotificationButton(Session* session, std::function<void()> open, QWidget* parent = nullptr);
  int total() const { return _total; }
  bool badgeShown() const { return _total > 0; }
  QSize sizeHint() const override { return {48, 48}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void follow();
  void restyle();
  Session* _session;
  int _total = 0;
};

}  // namespace veko

#pragma once
// The full-screen image viewer: one picture on black with zoom, a top bar (back, title, options) and a
// bottom panel (save and share, or the post's author, text and actions). A click hides or shows the
// bars. It is bound to the backend and account it opened with; after a switch, or when the shown post
// is no longer visible to the user (blocked author, lost friendship on a friends-only post), it shows
// "会话已变更" and closes itself.
//
//   ViewerOptions options;
//   options.post = post;                                    // optional
//   options.onChanged = [this]() -> QCoro::Task<void> { co_await load(); };
//   co_await openImageViewer(this, session, bytes, std::move(options));
#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QVariantMap>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "app/ui/social_links.h"

class QLabel;
class QProgressBar;
class QToolButton;

namespace veko {

class Backend;
class Session;
class ShellFacts;
class ZoomablePhoto;

// Pages of other families the viewer opens (the shell fills them); an empty one hides its control.
using ViewerLinks = SocialLinks;

struct ViewerOptions {
  QString chatTitle;
  std::optional<QVariantMap> post;
  std::function<QCoro::Task<void>()> onChanged;
  ViewerLinks links;
  ShellFacts* facts = nullptr;
};

class ImageViewerScreen : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kCompactBelow = 500;  // available heights below this get the compact footer
  static constexpr int kFooterMax = 360;

  ImageViewerScreen(Session* session, QByteArray bytes, ViewerOptions options, QWidget* parent = nullptr);
  ~ImageViewerScreen() override;

  bool current() const;
  bool closed() const { return _closed; }
  bool busy() const { return _busy; }
  bool chromeHidden() const { return _chromeHidden; }
  const std::optional<QVariantMap>& post() const { return _post; }
  QString title() const;
  // The share action's label on this desktop (the clipboard stands in for a share sheet).
  QString shareLabel() const;
  ZoomablePhoto* photo() const { return _photo; }
  QWidget* topBar() const { return _top; }
  QWidget* bottomPanel() const { return _bottom; }

  void toggleChrome();
  // Runs one task at a time, never after the viewer stopped being current; failures become toasts.
  QCoro::Task<void> action(std::function<QCoro::Task<void>()> task);
  QCoro::Task<void> mutate(QString kind);
  QCoro::Task<void> detail(bool reply = false);
  QCoro::Task<void> forward();
  QCoro::Task<void> save();
  QCoro::Task<void> share();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void sessionChanged();
  bool postHidden() const;
  void rebuild();
  QWidget* makeTop();
  QWidget* makeBottom();
  // Puts `made` in place of `bar`, the keyboard going to its control of the same name.
  void replaceBar(QWidget*& bar, QWidget* made);
  void place();
  QWidget* postFooter(int available);
  QWidget* control(QWidget* parent, const QString& key, const QString& label, int icon, std::function<void()> handler,
                   bool active = false, std::optional<QString> count = std::nullopt);
  // What a control shows: its icon, mark, label and count.
  void dress(QToolButton* button, const QString& label, int icon, bool active, std::optional<QString> count = {});
  // Whether a control leads anywhere; while an action runs every control is held back.
  void offer(QWidget* control, bool offered);
  void run(std::function<QCoro::Task<void>()> task);

  Session* _session;
  QByteArray _bytes;
  ViewerOptions _options;
  std::weak_ptr<Backend> _openedBackend;
  std::optional<QString> _openedAccount;
  std::optional<QVariantMap> _post;
  bool _chromeHidden = false;
  bool _busy = false;
  bool _closed = false;
  ZoomablePhoto* _photo = nullptr;
  QLabel* _switched = nullptr;
  QWidget* _top = nullptr;
  QWidget* _bottom = nullptr;
  QProgressBar* _progress = nullptr;
  QVariantList _topFacts, _bottomFacts;  // what the bars were made for
  QPointer<QWidget> _heldFocus;          // the control that had the keyboard when an action began
};

// Pushes the viewer as a full page over `context` and waits until it is gone; then, while `context`
// lives and the session still has the backend and account of the opening, runs `onChanged`.
QCoro::Task<void> openImageViewer(QWidget* context, Session* session, QByteArray bytes, ViewerOptions options = {});

}  // namespace veko

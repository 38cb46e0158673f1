#pragma once
// The switch of this computer's window capture protection. The setting and the protection belong to
// the application's ScreenPrivacy controller, which talks to the host; the page shows its state and
// asks it to change, apply again or read again. It reads the state once when it opens.
//
//   navigator->push(new ScreenPrivacyScreen(session->screenPrivacy()));

#include <QPointer>
#include <QWidget>

class QLabel;
class QPushButton;

namespace veko {

class ScreenPrivacy;
class SettingSwitch;

class ScreenPrivacyScreen : public QWidget {
  Q_OBJECT
 public:
  explicit ScreenPrivacyScreen(ScreenPrivacy* privacy, QWidget* parent = nullptr);
  ~ScreenPrivacyScreen() override;

  // The state line under the switch (a source text), by the first rule that matches.
  static QString stateLabel(const ScreenPrivacy& privacy);
  // The red line under the explanation (a source text), or "" without an error. The host program
  // explains its refusals in English for its log; the page says them in its own words.
  static QString shownError(const ScreenPrivacy& privacy);

 protected:
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void refresh();

  QPointer<ScreenPrivacy> _privacy;
  bool _disposed = false;
  SettingSwitch* _switch;
  QLabel* _title;
  QLabel* _state;
  QLabel* _intro;
  QLabel* _explanation;
  QLabel* _error;
  QPushButton* _retry;
  QPushButton* _reload;
};

}  // namespace veko

#pragma once
// The root's own screens: the loading page, the start-up failure page, and the placeholder pages
// that stand in for screens of other families until they exist.

#include <QWidget>

#include "app/ui/root_session.h"

class QLabel;
class QPushButton;

namespace veko {

class LoadingScreen : public QWidget {
  Q_OBJECT
 public:
  explicit LoadingScreen(QWidget* parent = nullptr);
};

// "暂时无法启动", the session's failure text and "重试", which starts a new restore.
class StartupFailureScreen : public QWidget {
  Q_OBJECT
 public:
  explicit StartupFailureScreen(RootSession* session, QWidget* parent = nullptr);
  QPushButton* retryButton() const { return _retry; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void retranslate();
  RootSession* _session;
  QLabel* _mark;
  QLabel* _title;
  QLabel* _message;
  QPushButton* _retry;
};

// A centred title (a Chinese source text, shown through tr) and an optional line under it.
class PlaceholderScreen : public QWidget {
  Q_OBJECT
 public:
  PlaceholderScreen(QString title, QString text = {}, QWidget* parent = nullptr);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void retranslate();
  QString _titleSource;
  QString _textSource;
  QLabel* _title;
  QLabel* _text;
};

}  // namespace veko

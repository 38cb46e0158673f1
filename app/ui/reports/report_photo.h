#pragma once
// A picture of a report or of a post under review. These are not public: the backend that was signed
// in when the picture was first shown reads them with its token, and nothing is shown once another
// account is signed in. Tapping the picture opens the full-screen viewer. A picture is read once it comes
// within a screen of the view of the page that scrolls it, and only a few are read at a time: a ticket
// may list thousands.
//
//   column->addWidget(new ProtectedReportPhoto(session, "/reports/images/" + encodePathSegment(id)));
#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/ui/opened_account.h"

class QLabel;
class QPushButton;
class QStackedLayout;

namespace veko {

class Backend;
class Session;

class ProtectedReportPhoto : public QWidget {
  Q_OBJECT
 public:
  enum class State { idle, loading, failed, undecodable, shown, hidden };

  ProtectedReportPhoto(Session* session, QString path, QWidget* parent = nullptr);

  State state() const { return _state; }
  const QString& path() const { return _path; }
  QPushButton* button() const { return _button; }
  QLabel* message() const { return _message; }
  const QByteArray& bytes() const { return _bytes; }
  // The pixels held for the button (no more than its box needs); empty until shown.
  QSize decodedSize() const { return _decoded; }
  // Whether the picture was asked of the server (or waits for a free read).
  bool started() const { return _started; }
  // Reads of protected pictures that run at once at most, across the program.
  static constexpr int kReadsAtOnce = 4;

 signals:
  // The picture arrived or failed: the widget's height changed.
  void settled();

 protected:
  void showEvent(QShowEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  bool nearView() const;
  void startWhenNear();
  QCoro::Task<void> read();
  void follow();
  void apply();
  void settle(State outcome, QSize decoded);

  Session* _session;
  QString _path;
  const OpenedAccount _opened;
  bool _started = false;
  bool _watching = false;
  State _state = State::idle;
  State _read = State::idle;
  QByteArray _bytes;
  QSize _decoded;
  QStackedLayout* _stack;
  QWidget* _loadingBox;
  QLabel* _message;
  QPushButton* _button;
};

}  // namespace veko

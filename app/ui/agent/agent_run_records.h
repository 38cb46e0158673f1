#pragma once
// The run records of one agent conversation: how each task ran (model and route, reasoning level and
// limits, modules, the usage the provider reported, the verification result) and the raw request
// receipts, as the agent host's "session.diagnostics" answer holds them. The user can copy or save one
// task's record as a JSON document. A fixed snapshot: it sends nothing and does not refresh.
//
//   co_await AgentRunRecords::show(this, records);            // modal, closes with "关闭"
//
// What the host recorded (models, routes, module names, receipts) is shown as it is; the headings, state
// words and actions around it are in the window's language.

#include <QCoro/QCoroTask>
#include <QFrame>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <memory>

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace veko {

namespace platform {
class FileDialogs;
}

// JSON text indented by two spaces, keys in the object's order; integers (also integral doubles) are
// written in full without an exponent.
QByteArray agentJsonText(const QJsonValue& value);

class AgentRunRecords : public QFrame {
  Q_OBJECT
 public:
  static constexpr int kContentWidth = 560;
  static inline const QString kSuggestedName = QStringLiteral("VEKO-task-run.json");

  // `dialogs` answers the save location; none uses the desktop's dialogs. The texts take the language of
  // `parent` (made without one, the process's).
  explicit AgentRunRecords(QJsonObject result, std::shared_ptr<platform::FileDialogs> dialogs = nullptr,
                           QWidget* parent = nullptr);

  // Shows the records as a modal dialog over `context` and completes when it closes.
  static QCoro::Task<void> show(QWidget* context, QJsonObject result,
                                std::shared_ptr<platform::FileDialogs> dialogs = nullptr);

  // The pieces of the summary, for the tab and the tests, in the language of `context` (the process's
  // language without one).
  static QString stateLabel(const QJsonValue& state, const QObject* context = nullptr);
  static QString valueText(const QJsonValue& value, const QObject* context = nullptr);
  static QString runEntry(const QJsonObject& run, const QObject* context = nullptr);  // the task menu's entry
  static QString summary(const QJsonObject& run, const QObject* context = nullptr);   // the twelve lines
  // {"schema": 1, "task": run} as exported (without the final line feed).
  static QByteArray document(const QJsonObject& run);

  const QList<QJsonObject>& runs() const { return _runs; }
  int selected() const { return _selected; }
  // Selects a run (ignored while busy) and clears the notice.
  void select(int index);
  const QString& notice() const { return _notice; }
  bool busy() const { return _busy; }
  // The receipts shown now: all of them without runs, else those of the selected run.
  QJsonArray shownReceipts() const;

  // The two actions; neither throws, each ends in a notice (a cancelled save shows none).
  QCoro::Task<void> copySummary();
  QCoro::Task<void> exportJson();

  QComboBox* runMenu() const { return _menu; }
  QLabel* summaryLabel() const { return _summary; }
  QLabel* emptyText() const { return _empty; }
  QLabel* noticeLabel() const { return _noticeLabel; }
  QToolButton* receiptsToggle() const { return _receiptsToggle; }
  QPlainTextEdit* receiptsText() const { return _receipts; }
  QPushButton* copyButton() const { return _copy; }
  QPushButton* exportButton() const { return _export; }
  QPushButton* closeButton() const { return _close; }

  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 private:
  void refresh();
  void setNotice(const QString& notice);
  void setBusy(bool busy);
  void refit();

  std::shared_ptr<platform::FileDialogs> _dialogs;
  QList<QJsonObject> _runs;
  QJsonArray _allReceipts;
  int _selected = 0;
  QString _notice;
  bool _busy = false;

  QLabel* _title;
  QWidget* _content;
  QComboBox* _menu = nullptr;
  QLabel* _summary = nullptr;
  QLabel* _empty = nullptr;
  QLabel* _noticeLabel;
  QWidget* _receiptsBox;
  QToolButton* _receiptsToggle;
  QPlainTextEdit* _receipts;
  QPushButton* _copy = nullptr;
  QPushButton* _export = nullptr;
  QPushButton* _close;
  QVBoxLayout* _layout;
};

}  // namespace veko

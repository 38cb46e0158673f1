#pragma once
// The form page on which the user writes a new agent module or the next version of one. It returns the
// module built and checked by AgentModule::create, or nothing when the user leaves; the page that
// opened it installs the result. Its texts are shown as they stand, in every language.
//
//   // "创建模块": no source, a new id, version 1
//   std::optional<AgentModule> made = co_await editAgentModule(this, std::nullopt, std::nullopt, 1);
//   // "编辑下一版" of an own module: same id, next version
//   made = co_await editAgentModule(this, shown, shown.id(), highestInstalled + 1);
//   if (made) co_await modules->install(*made, /*mine=*/true);

#include "app/core/agent/agent_modules.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace veko {

class AgentFormField;

struct AgentModuleTemplate {
  QString title;
  QString category;
  QString rules;
  QString checks;
};

class AgentModuleEditor : public QWidget {
  Q_OBJECT
 public:
  // The six text fields in screen order.
  static const QStringList& fieldKeys();
  // The four templates offered when creating, in order.
  static const QList<AgentModuleTemplate>& templates();
  // Model keywords of the "models" text: split at "," and "，", each trimmed, empty and repeated ones
  // dropped, first order kept.
  static QStringList splitModelKeywords(const QString& text);

  // `source` prefills the form (absent when creating); `moduleId` is the id the new module keeps (absent:
  // a new id); `version` is the new module's version, shown on the save button.
  AgentModuleEditor(std::optional<AgentModule> source, std::optional<QString> moduleId, int version,
                    QWidget* parent = nullptr);

  // Called with the saved module before the page closes itself through the navigator.
  void setOnSaved(std::function<void(const AgentModule&)> onSaved) { _onSaved = std::move(onSaved); }

  void applyTemplate(const AgentModuleTemplate& chosen);
  // Validates, builds and hands back the module; a refusal shows under the fields or as a toast and
  // keeps the form as it is. Returns the module when saved.
  std::optional<AgentModule> save();

  QString category() const { return _category; }
  void setCategory(const QString& key);
  QSet<QString> selectedTools() const { return _selectedTools; }
  AgentFormField* field(const QString& key) const { return _fields.value(key); }
  QString title() const;
  QPushButton* saveButton() const { return _save; }
  QComboBox* categoryMenu() const { return _categoryMenu; }
  QCheckBox* toolBox(const QString& tool) const { return _toolBoxes.value(tool); }
  QList<QPushButton*> templateChips() const { return _templateChips; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool validate();

  std::optional<AgentModule> _source;
  std::optional<QString> _moduleId;
  int _version;
  QString _category;
  QSet<QString> _selectedTools;
  QMap<QString, AgentFormField*> _fields;
  QMap<QString, QCheckBox*> _toolBoxes;
  QList<QPushButton*> _templateChips;
  QComboBox* _categoryMenu = nullptr;
  QPushButton* _save = nullptr;
  QLabel* _title = nullptr;
  std::function<void(const AgentModule&)> _onSaved;
};

// Pushes the editor as a page over `context`'s navigator and completes with the saved module, or
// nothing when the user left the page (or there is no navigator).
QCoro::Task<std::optional<AgentModule>> editAgentModule(QWidget* context, std::optional<AgentModule> source,
                                                        std::optional<QString> moduleId, int version);

}  // namespace veko

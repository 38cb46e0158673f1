#pragma once
// The details dialog of the module page: one version of one module, its other versions, and every
// action on it (enable, install, local look, edit, publish, withdraw, report, try). It works on the
// page's state and services; try, edit and publish are handed back to the page, which runs them under
// its busy guard once the dialog has closed.

#include "app/core/agent/agent_modules.h"
#include "app/ui/agent/module_catalog_widgets.h"

#include <QJsonObject>
#include <QPointer>
#include <optional>

class QComboBox;

namespace veko {

class AgentModuleScreen;

class ModuleDetailsDialog : public ModulePreviewDialog {
  Q_OBJECT
 public:
  ModuleDetailsDialog(AgentModuleScreen* page, AgentModule module, std::optional<QJsonObject> remote);

  const AgentModule& shown() const { return _shown; }
  const std::optional<QJsonObject>& remote() const { return _remote; }
  QList<int> versionList() const { return _versions; }
  bool working() const { return _working; }
  bool installed() const { return _installed; }
  bool chosen() const { return _chosen; }
  QComboBox* versionSelector() const { return _selector; }

  // The version selector chose version `version`.
  QCoro::Task<void> switchTo(int version);
  QCoro::Task<void> primary();
  QCoro::Task<void> withdraw();

 private:
  void refresh();
  void setWorking(bool working);
  void close();
  QWidget* makeBody();
  QList<QPushButton*> makeActions();
  QJsonObject marketModule() const;

  QPointer<AgentModuleScreen> _page;
  AgentModule _shown;
  std::optional<QJsonObject> _remote;
  QList<int> _versions;
  bool _working = false;
  int _switches = 0;
  bool _installed = false;
  bool _owned = false;
  bool _chosen = false;
  QComboBox* _selector = nullptr;
  // The control the keyboard was on when a rebuild replaced it; kept until its successor can take focus.
  QString _refocus;
  bool _refocusPending = false;
};

}  // namespace veko

#pragma once
// The module tools: the fixed catalog a module may name, the check of a module's tool list, and the three
// tools that work on text inside the application (evidence lines, a code outline, the test driver
// script). The text tools are pure: the dispatcher has already read and fingerprinted the file.

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

namespace veko {

struct ModuleToolInfo {
  QString id;
  QString name;
  QString description;
  // Allowed by module schema 2; schema 3 allows every tool.
  bool schema2 = false;
};

// In catalog order.
const QList<ModuleToolInfo>& moduleToolCatalog();
bool moduleToolKnown(const QString& id);
bool moduleToolInSchema2(const QString& id);

// A list of distinct catalog ids, at most the catalog's size; anything else fails with AgentFailure
// "module_tools_unsupported".
QStringList validateModuleTools(const QJsonValue& value);

// Lines of a text document holding any of the query's words; AgentFailure "invalid_evidence_query" or
// "format_not_supported".
QJsonObject moduleEvidenceExtract(const QString& path, const QString& text, const QString& sha256,
                                  const QString& query);

// Declarations of a source file, line by line; AgentFailure "format_not_supported".
QJsonObject moduleCodeMap(const QString& path, const QString& text, const QString& sha256);

// The node script that runs one test file ("node" or "python" runner) and reports its counts. The line
// kTestDriverLaunchLine stands alone, exactly once, so the dispatcher can place its own line before it.
inline constexpr const char* kTestDriverLaunchLine = "let executable=process.execPath,args;";
QString moduleTestCommand(const QString& runner, const QString& path, const QString& python, const QString& marker);

}  // namespace veko

#pragma once
// A local file attached to one agent prompt. The host never sees the real path: the prompt carries an
// authorisation block listing each file under a workspace-relative reference, which the tool
// dispatcher maps back to the file for that task only.

#include <QList>
#include <QString>
#include <QStringList>

namespace veko {

class AgentAttachment {
 public:
  static const QString kBlockHeader;

  AgentAttachment(QString path, qint64 size);

  // The file types a prompt may carry (lower-case extensions, in the file picker's order); the
  // inspection refuses every other type, so the picker offers exactly these.
  static const QStringList& fileTypes();

  const QString& path() const { return _path; }
  const QString& name() const { return _name; }
  qint64 size() const { return _size; }

  QString reference() const;
  QString sizeLabel() const;

  static QString prompt(const QString& text, const QList<AgentAttachment>& attachments);
  // The sent prompt as the transcript shows it: the block becomes the list of names.
  static QString displayText(const QString& text);

 private:
  QString _path;
  QString _name;
  qint64 _size;
};

}  // namespace veko

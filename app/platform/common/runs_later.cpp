#include "app/platform/common/runs_later.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QRegularExpression>
#include <QSet>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <climits>
#include <cstdlib>
#include <optional>

namespace veko::platform {

namespace {

// Settings files are small; a larger one, a longer chain of includes or a folder with more entries is read
// only so far, which bounds the time a hostile workspace can make each write take.
constexpr qint64 kRunsLaterReadLimit = 1 << 20;
constexpr int kRunsLaterConfigLimit = 64;
constexpr int kRunsLaterIncludeDepth = 10;
constexpr int kRunsLaterSiblingLimit = 4096;
constexpr int kRunsLaterLinkLimit = 40;  // as the kernel follows them

struct RunsLaterRepository {
  QString gitDir;
  QString commonDir;
  QString workTree;  // empty for a bare repository
};

QString runsLaterParent(const QString& path) {
  const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
  return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

QString runsLaterJoin(const QString& folder, const QString& name) {
  return folder == QLatin1String("/") ? QLatin1Char('/') + name : folder + QLatin1Char('/') + name;
}

bool runsLaterInside(const QString& path, const QString& folder) {
  if (folder.isEmpty()) return false;
  if (folder == QLatin1String("/")) return true;
  return path == folder || path.startsWith(folder + QLatin1Char('/'));
}

// An absolute path as the kernel would find it: each link on the way followed (".." after a link goes
// where the kernel goes), a link whose target does not exist yet too, since a file or folder made there is
// what the link then leads to; the part that does not exist is taken as written. `links`, when given, gets
// each link the path's last part passes through: a write to such a name changes what the path reads too.
QString runsLaterResolve(const QString& absolute, QStringList* links = nullptr) {
  QStringList pending = absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  QString path = QStringLiteral("/");
  int hops = 0;
  bool exists = true;
  while (!pending.isEmpty()) {
    const QString part = pending.takeFirst();
    if (part == QLatin1String(".")) continue;
    if (part == QLatin1String("..")) {
      path = runsLaterParent(path);
      continue;
    }
    const QString next = runsLaterJoin(path, part);
    struct stat info {};
    if (exists && ::lstat(QFile::encodeName(next).constData(), &info) != 0) exists = false;
    if (exists && S_ISLNK(info.st_mode) && hops < kRunsLaterLinkLimit) {
      char buffer[PATH_MAX];
      const ssize_t n = ::readlink(QFile::encodeName(next).constData(), buffer, sizeof buffer);
      if (n > 0) {
        ++hops;
        if (links && pending.isEmpty()) *links << next;
        const QString target = QFile::decodeName(QByteArray(buffer, int(n)));
        pending = target.split(QLatin1Char('/'), Qt::SkipEmptyParts) + pending;
        if (target.startsWith(QLatin1Char('/'))) path = QStringLiteral("/");
        continue;
      }
    }
    path = next;
  }
  return path;
}

QString runsLaterReal(const QString& absolute) { return runsLaterResolve(absolute); }

// Every name under which a write changes the file git reads at `named` (absolute, as git names it): the
// name itself in its real folder, each link it passes through, and the file it leads to.
QStringList runsLaterNames(const QString& named) {
  QStringList names;
  const QString last = named.section(QLatin1Char('/'), -1);
  if (!last.isEmpty() && last != QLatin1String(".") && last != QLatin1String(".."))
    names << runsLaterJoin(runsLaterReal(runsLaterParent(named)), last);
  const QString real = runsLaterResolve(named, &names);
  names << real;
  names.removeDuplicates();
  return names;
}

QString runsLaterHome() {
  const QString home = qEnvironmentVariable("HOME");
  if (home.startsWith(QLatin1Char('/'))) return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return QFile::decodeName(entry->pw_dir);
  return {};
}

// A path a setting names, made absolute against `base` as git names it (links not yet followed: git takes a
// relative include from the folder of the name it read, not of where a link led); empty when it cannot be
// placed.
QString runsLaterPlace(QString path, const QString& base) {
  if (path.isEmpty()) return {};
  if (path == QLatin1String("~") || path.startsWith(QLatin1String("~/"))) {
    const QString home = runsLaterHome();
    if (home.isEmpty()) return {};
    path = home + path.mid(1);
  }
  if (!path.startsWith(QLatin1Char('/'))) {
    if (base.isEmpty()) return {};
    path = runsLaterJoin(base, path);
  }
  return path;
}

std::optional<struct stat> runsLaterStat(const QString& path) {
  struct stat info {};
  if (::stat(QFile::encodeName(path).constData(), &info) != 0) return std::nullopt;
  return info;
}

bool runsLaterIsFolder(const QString& path) {
  const auto info = runsLaterStat(path);
  return info && S_ISDIR(info->st_mode);
}

bool runsLaterIsFile(const QString& path) {
  const auto info = runsLaterStat(path);
  return info && S_ISREG(info->st_mode);
}

// A regular file's first bytes; a pipe or device planted under a settings name is never opened for
// reading, so it cannot hold the writer up.
QByteArray runsLaterRead(const QString& path, qint64 limit = kRunsLaterReadLimit) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {};
  QByteArray bytes;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    char buffer[65536];
    while (bytes.size() < limit) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      bytes.append(buffer, int(n));
    }
  }
  ::close(fd);
  return bytes.left(limit);
}

// Whether git takes the folder for a repository's own folder: a HEAD, and objects and refs of its own or a
// common folder that has them.
bool runsLaterIsGitDir(const QString& folder) {
  if (!runsLaterIsFile(runsLaterJoin(folder, QStringLiteral("HEAD")))) return false;
  return (runsLaterIsFolder(runsLaterJoin(folder, QStringLiteral("objects"))) &&
          runsLaterIsFolder(runsLaterJoin(folder, QStringLiteral("refs")))) ||
         runsLaterIsFile(runsLaterJoin(folder, QStringLiteral("commondir")));
}

// Whether writing `target` helps build a repository's own folder by hand inside `within`: a file git reads
// as a repository's HEAD, settings or links, or one inside its objects or refs, in a folder that already
// holds another such part. No single write of such a build lands in an existing repository, yet once the
// parts are together git takes the folder for one and runs what its settings name; every part after the
// first waits, so a repository cannot be finished unasked, while one part alone (a project's own `config`)
// is still written.
bool runsLaterBuildsGitDir(const QString& target, const QString& within) {
  static const QSet<QString> named = {QStringLiteral("head"), QStringLiteral("config"), QStringLiteral("commondir"),
                                      QStringLiteral("gitdir"), QStringLiteral("packed-refs")};
  static const QSet<QString> stores = {QStringLiteral("objects"), QStringLiteral("refs")};
  const QStringList parts = target.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  QString at = QStringLiteral("/");
  for (qsizetype i = 0; i < parts.size(); ++i) {
    const QString lowered = parts[i].toLower();
    const bool last = i + 1 == parts.size();
    if (runsLaterInside(at, within) && (last ? named.contains(lowered) : stores.contains(lowered))) {
      for (const char* file : {"HEAD", "config", "commondir"}) {
        if (parts[i] != QLatin1String(file) && runsLaterIsFile(runsLaterJoin(at, QLatin1String(file)))) return true;
      }
      for (const char* store : {"objects", "refs"}) {
        if (parts[i] != QLatin1String(store) && runsLaterIsFolder(runsLaterJoin(at, QLatin1String(store)))) return true;
      }
    }
    at = runsLaterJoin(at, parts[i]);
  }
  return false;
}

// One setting of a git settings file, names lower-cased as git compares them.
struct RunsLaterSetting {
  QString section;
  QString subsection;
  QString key;
  QString value;
};

// Reads git's settings syntax: [section], [section "subsection"], [section.subsection], key = value with
// quotes, escapes, line continuations and # or ; comments, and a key alone (true).
QList<RunsLaterSetting> runsLaterSettings(const QString& text) {
  QList<RunsLaterSetting> settings;
  QString section;
  QString subsection;
  qsizetype at = 0;
  const qsizetype size = text.size();
  const auto skipLine = [&] {
    while (at < size && text[at] != QLatin1Char('\n')) ++at;
  };
  while (at < size) {
    const QChar c = text[at];
    if (c.isSpace()) {
      ++at;
    } else if (c == QLatin1Char('#') || c == QLatin1Char(';')) {
      skipLine();
    } else if (c == QLatin1Char('[')) {
      const qsizetype close = text.indexOf(QLatin1Char(']'), at);
      if (close < 0) return settings;
      const QString header = text.mid(at + 1, close - at - 1);
      at = close + 1;
      const qsizetype quote = header.indexOf(QLatin1Char('"'));
      subsection.clear();
      if (quote >= 0) {
        section = header.left(quote).trimmed().toLower();
        for (qsizetype i = quote + 1; i < header.size() && header[i] != QLatin1Char('"'); ++i) {
          if (header[i] == QLatin1Char('\\') && i + 1 < header.size()) ++i;
          subsection += header[i];
        }
      } else {
        const qsizetype dot = header.indexOf(QLatin1Char('.'));
        section = (dot < 0 ? header : header.left(dot)).trimmed().toLower();
        if (dot >= 0) subsection = header.mid(dot + 1).trimmed().toLower();
      }
    } else if (c.isLetterOrNumber()) {
      RunsLaterSetting setting{section, subsection, {}, {}};
      while (at < size && (text[at].isLetterOrNumber() || text[at] == QLatin1Char('-'))) setting.key += text[at++];
      setting.key = setting.key.toLower();
      while (at < size && (text[at] == QLatin1Char(' ') || text[at] == QLatin1Char('\t'))) ++at;
      if (at < size && text[at] == QLatin1Char('=')) {
        ++at;
        bool quoted = false;
        qsizetype kept = 0;  // the value's length up to its last character that is not trailing space
        QString value;
        while (at < size) {
          const QChar v = text[at];
          if (v == QLatin1Char('\n') && !quoted) break;
          if (!quoted && (v == QLatin1Char('#') || v == QLatin1Char(';'))) {
            skipLine();
            break;
          }
          ++at;
          if (v == QLatin1Char('"')) {
            quoted = !quoted;
            kept = value.size();
          } else if (v == QLatin1Char('\\') && at < size) {
            const QChar e = text[at++];
            if (e == QLatin1Char('\n')) continue;
            value += e == QLatin1Char('n')   ? QChar(QLatin1Char('\n'))
                     : e == QLatin1Char('t') ? QChar(QLatin1Char('\t'))
                                             : e;
            kept = value.size();
          } else if (v == QLatin1Char('\r')) {
            continue;
          } else {
            if (value.isEmpty() && !quoted && (v == QLatin1Char(' ') || v == QLatin1Char('\t'))) continue;
            value += v;
            if (quoted || !v.isSpace()) kept = value.size();
          }
        }
        setting.value = value.left(kept);
      }
      settings.append(setting);
    } else {
      skipLine();
    }
  }
  return settings;
}

// The words of a setting's value that may name a file: a command's program and its arguments alike (a
// filter run as "python3 tools/clean.py" runs tools/clean.py).
QStringList runsLaterWords(const QString& value) {
  static const QString separators = QStringLiteral(" \t\n\"'`;|&()<>=!$");
  QStringList words;
  QString word;
  for (const QChar c : value) {
    if (separators.contains(c)) {
      if (!word.isEmpty()) words << word;
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.isEmpty()) words << word;
  return words;
}

// What of a setting git, or a program git starts for it, runs as a command or program (editors, pagers,
// filters, diff and merge drivers, credential helpers and key commands, mail and tunnel commands, the
// large-file transfer agents and their arguments, aliases, ...), so that a file among its words runs too;
// empty when it runs nothing.
QString runsLaterCommand(const RunsLaterSetting& setting) {
  static const QSet<QString> keys = {QStringLiteral("editor"),
                                     QStringLiteral("pager"),
                                     QStringLiteral("askpass"),
                                     QStringLiteral("sshcommand"),
                                     QStringLiteral("fsmonitor"),
                                     QStringLiteral("gitproxy"),
                                     QStringLiteral("external"),
                                     QStringLiteral("command"),
                                     QStringLiteral("textconv"),
                                     QStringLiteral("cmd"),
                                     QStringLiteral("path"),
                                     QStringLiteral("driver"),
                                     QStringLiteral("clean"),
                                     QStringLiteral("smudge"),
                                     QStringLiteral("process"),
                                     QStringLiteral("helper"),
                                     QStringLiteral("program"),
                                     QStringLiteral("browser"),
                                     QStringLiteral("smtpserver"),
                                     QStringLiteral("sendmailcmd"),
                                     QStringLiteral("alternaterefscommand"),
                                     QStringLiteral("difffilter"),
                                     QStringLiteral("httpd"),
                                     QStringLiteral("receivepack"),
                                     QStringLiteral("uploadpack"),
                                     QStringLiteral("packobjectshook"),
                                     QStringLiteral("defaultkeycommand"),
                                     QStringLiteral("tunnel"),
                                     QStringLiteral("tocmd"),
                                     QStringLiteral("cccmd"),
                                     QStringLiteral("headercmd"),
                                     QStringLiteral("args"),
                                     QStringLiteral("authorsprog")};
  if (setting.section == QLatin1String("alias") || setting.section == QLatin1String("pager") ||
      keys.contains(setting.key))
    return setting.value;
  // A submodule's update method that starts with "!" is a command.
  if (setting.key == QLatin1String("update") && setting.value.startsWith(QLatin1Char('!'))) return setting.value.mid(1);
  // The ext transport runs its address as a command, in a remote's address or in an address rewrite; "% "
  // there is a space inside an argument.
  const QLatin1String ext("ext::");
  QString address;
  if ((setting.key == QLatin1String("url") || setting.key == QLatin1String("pushurl")) && setting.value.startsWith(ext))
    address = setting.value.mid(ext.size());
  else if (setting.section == QLatin1String("url") && setting.subsection.startsWith(ext))
    address = setting.subsection.mid(ext.size());
  return address.replace(QLatin1String("% "), QLatin1String(" "));
}

// What git's settings for one repository make it run or read: the hooks folder, the settings files
// (included ones too, as git follows them, whatever their condition: a branch or folder a condition names
// may come later), and every file a setting's value names.
struct RunsLaterGitReads {
  QStringList settings;  // the settings (and attributes) files read, under each of their names
  QStringList folders;   // everything inside runs
  QStringList files;     // named by a setting
  QSet<QString> read;    // the settings files read, resolved
};

// `file` as git names it: a relative include in it is taken from the folder of that name.
void runsLaterReadSettings(const QString& file, const RunsLaterRepository& repository, int depth,
                           RunsLaterGitReads& reads) {
  if (depth > kRunsLaterIncludeDepth || reads.read.size() > kRunsLaterConfigLimit) return;
  reads.settings << runsLaterNames(file);
  reads.read.insert(runsLaterReal(file));
  const QString base = repository.workTree.isEmpty() ? repository.gitDir : repository.workTree;
  const QString text = QString::fromUtf8(runsLaterRead(file));
  for (const RunsLaterSetting& setting : runsLaterSettings(text)) {
    if ((setting.section == QLatin1String("include") || setting.section == QLatin1String("includeif")) &&
        setting.key == QLatin1String("path")) {
      const QString included = runsLaterPlace(setting.value, runsLaterParent(file));
      if (!included.isEmpty() && !reads.read.contains(runsLaterReal(included)))
        runsLaterReadSettings(included, repository, depth + 1, reads);
      continue;
    }
    // A hooks folder, and the folder a web server git starts loads its modules from.
    if ((setting.section == QLatin1String("core") && setting.key == QLatin1String("hookspath")) ||
        setting.key == QLatin1String("modulepath")) {
      const QString hooks = runsLaterPlace(setting.value, base);
      if (!hooks.isEmpty()) reads.folders << runsLaterNames(hooks);
      continue;
    }
    // An attributes file picks the filters and drivers git runs, as the repository's own attributes do.
    if (setting.section == QLatin1String("core") && setting.key == QLatin1String("attributesfile")) {
      const QString attributes = runsLaterPlace(setting.value, base);
      if (!attributes.isEmpty()) reads.settings << runsLaterNames(attributes);
      continue;
    }
    for (const QString& word : runsLaterWords(runsLaterCommand(setting))) {
      const QString named = runsLaterPlace(word, base);
      if (!named.isEmpty()) reads.files << runsLaterNames(named);
    }
  }
}

// Whether a hook may run files of the working tree that it does not name as written: it builds a path at
// run time (an expansion or a command's output joined to a path, a change of folder, a path joined in a
// script language), runs what a folder or a pattern holds, or hands over to a hook manager or a task runner
// that reads what to run from the tree, or a test or build tool, which runs the project's own code. Comment
// lines do not count.
bool runsLaterHookOpenEnded(const QString& text) {
  static const QRegularExpression comment(QStringLiteral("^[ \\t]*#[^\\n]*"), QRegularExpression::MultilineOption);
  static const QRegularExpression open(QStringLiteral(
      "(\\$\\{[^}\\n]*\\}|\\$\\w+|\\)|`)[\"']*/|/[\"']*(\\$|`)|/\\*|"
      "\\b(cd|pushd|chdir|dirname|realpath|readlink|run-parts)\\b|"
      "os\\.path|pathlib|\\bPath\\(|\\bpath\\.(join|resolve)|__dirname|__file__|\\bFile\\.|"
      "husky|lefthook|pre_commit|pre-commit-config|"
      "\\b(npm|npx|yarn|pnpm|bun|deno|make|gmake|cmake|ctest|ninja|meson|rake|bundle|tox|nox|"
      "pytest|py\\.test|mvn|mvnw|gradle|gradlew|ant|cargo|jest|vitest|mocha|phpunit|composer|"
      "dotnet)\\b|\\bgo\\s+(test|run|build|generate|vet)\\b|-m\\s*(pytest|unittest|doctest|tox|nox)\\b"));
  QString code = text;
  code.remove(comment);
  return code.contains(open);
}

// Whether the file at `target` runs when a hook starts it by path or hands it to its interpreter: a script
// by its name, a task runner's file, or a file that already runs by itself (a rewrite keeps its mode, and
// its first line may name its interpreter).
bool runsLaterIsScript(const QString& target) {
  static const QSet<QString> extensions = {
      QStringLiteral("sh"),     QStringLiteral("bash"),   QStringLiteral("zsh"), QStringLiteral("ksh"),
      QStringLiteral("dash"),   QStringLiteral("fish"),   QStringLiteral("csh"), QStringLiteral("tcsh"),
      QStringLiteral("py"),     QStringLiteral("pyw"),    QStringLiteral("pyz"), QStringLiteral("js"),
      QStringLiteral("mjs"),    QStringLiteral("cjs"),    QStringLiteral("ts"),  QStringLiteral("mts"),
      QStringLiteral("cts"),    QStringLiteral("pl"),     QStringLiteral("pm"),  QStringLiteral("rb"),
      QStringLiteral("php"),    QStringLiteral("lua"),    QStringLiteral("tcl"), QStringLiteral("awk"),
      QStringLiteral("jar"),    QStringLiteral("mk"),     QStringLiteral("jsx"), QStringLiteral("tsx"),
      QStringLiteral("vue"),    QStringLiteral("svelte"), QStringLiteral("rs"),  QStringLiteral("go"),
      QStringLiteral("java"),   QStringLiteral("kt"),     QStringLiteral("kts"), QStringLiteral("scala"),
      QStringLiteral("groovy"), QStringLiteral("gradle"), QStringLiteral("cs"),  QStringLiteral("swift"),
      QStringLiteral("c"),      QStringLiteral("cc"),     QStringLiteral("cpp"), QStringLiteral("cxx"),
      QStringLiteral("h"),      QStringLiteral("hh"),     QStringLiteral("hpp"), QStringLiteral("cmake")};
  // What a task runner, test or build tool reads for what to run or build.
  static const QSet<QString> tasks = {
      QStringLiteral("package.json"),   QStringLiteral("makefile"),    QStringLiteral("gnumakefile"),
      QStringLiteral("cmakelists.txt"), QStringLiteral("meson.build"), QStringLiteral("build.ninja"),
      QStringLiteral("cargo.toml"),     QStringLiteral("pom.xml"),     QStringLiteral("pyproject.toml"),
      QStringLiteral("setup.cfg"),      QStringLiteral("tox.ini"),     QStringLiteral("pytest.ini"),
      QStringLiteral("gemfile"),        QStringLiteral("rakefile"),    QStringLiteral("go.mod"),
      QStringLiteral("composer.json"),  QStringLiteral("deno.json")};
  const QString name = target.section(QLatin1Char('/'), -1).toLower();
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  if ((dot > 0 && extensions.contains(name.mid(dot + 1))) || tasks.contains(name)) return true;
  struct stat info {};
  if (::lstat(QFile::encodeName(target).constData(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return (info.st_mode & 0111) != 0 || runsLaterRead(target, 2) == "#!";
}

// How a hook names the file `target` (`relative` from the top of the working tree) as a word of its own:
// by its whole path or from the top ("tools/lint.py", "./tools/lint.py", "--config=.lint.yaml"), not as part
// of another path; a Python module as the interpreter imports it ("-m tools.lint", which imports the
// packages above it first); a script module as the interpreter loads it, from the hook's folder or the top
// ("require('../../scripts/verify')"), where the extension and a folder's index file go unwritten.
QRegularExpression runsLaterNaming(const QString& target, const QString& relative) {
  const QString end = QStringLiteral("($|[\\s\"';)&|`,\\]<>])");
  QStringList names{QStringLiteral("(^|[\\s\"'=(`])(") + QRegularExpression::escape(target) +
                    QStringLiteral("|(\\./)?") + QRegularExpression::escape(relative) + QStringLiteral(")") + end};
  const qsizetype dot = relative.lastIndexOf(QLatin1Char('.'));
  const QString extension = dot > relative.lastIndexOf(QLatin1Char('/')) ? relative.mid(dot + 1) : QString();
  QString stem = dot > relative.lastIndexOf(QLatin1Char('/')) ? relative.left(dot) : relative;
  if (extension == QLatin1String("py")) {
    const bool package = stem == QLatin1String("__init__") || stem.endsWith(QLatin1String("/__init__"));
    if (package || stem == QLatin1String("__main__") || stem.endsWith(QLatin1String("/__main__")))
      stem = stem.section(QLatin1Char('/'), 0, -2);
    if (!stem.isEmpty() && !stem.startsWith(QLatin1String("../"))) {
      const QString module = QRegularExpression::escape(QString(stem).replace(QLatin1Char('/'), QLatin1Char('.')));
      names << QStringLiteral("(-m\\s*|\\bimport\\s+|\\bfrom\\s+|[\"'])") + module +
                   (package ? QStringLiteral("(\\.\\w+)*") : QString()) + end;
    }
  } else if (QStringList{QStringLiteral("js"), QStringLiteral("mjs"), QStringLiteral("cjs"), QStringLiteral("ts"),
                         QStringLiteral("mts"), QStringLiteral("cts")}
                 .contains(extension)) {
    if (stem == QLatin1String("index") || stem.endsWith(QLatin1String("/index")))
      stem = stem.section(QLatin1Char('/'), 0, -2);
    if (!stem.isEmpty())
      names << QStringLiteral("[\"'`](\\./|(\\.\\./)+)") + QRegularExpression::escape(stem) +
                   QStringLiteral("(/index)?(\\.") + QRegularExpression::escape(extension) + QStringLiteral(")?[\"'`]");
  }
  return QRegularExpression(names.join(QLatin1Char('|')));
}

// Whether a hook in the folder (a file git would run: not a sample) runs the file `target`: the hook is a
// link to it, or names it (runsLaterNaming, `relative` from the top of the working tree), or, for a script
// of the working tree, it may run files it does not name. Hooks are read only where the repository has a
// working tree to name the file from (`relative` not empty).
bool runsLaterHooksRun(const QString& folder, const QString& target, const QString& relative, bool script) {
  // What git runs by a hook's name is read whatever else the folder holds; the other files (what the hooks
  // may source) are read up to the bound, so a folder of many scripts cannot hide a hook behind them.
  static const QStringList hookNames = {QStringLiteral("applypatch-msg"),
                                        QStringLiteral("pre-applypatch"),
                                        QStringLiteral("post-applypatch"),
                                        QStringLiteral("pre-commit"),
                                        QStringLiteral("pre-merge-commit"),
                                        QStringLiteral("prepare-commit-msg"),
                                        QStringLiteral("commit-msg"),
                                        QStringLiteral("post-commit"),
                                        QStringLiteral("pre-rebase"),
                                        QStringLiteral("post-checkout"),
                                        QStringLiteral("post-merge"),
                                        QStringLiteral("pre-push"),
                                        QStringLiteral("pre-receive"),
                                        QStringLiteral("update"),
                                        QStringLiteral("proc-receive"),
                                        QStringLiteral("post-receive"),
                                        QStringLiteral("post-update"),
                                        QStringLiteral("reference-transaction"),
                                        QStringLiteral("push-to-checkout"),
                                        QStringLiteral("pre-auto-gc"),
                                        QStringLiteral("post-rewrite"),
                                        QStringLiteral("sendemail-validate"),
                                        QStringLiteral("fsmonitor-watchman"),
                                        QStringLiteral("p4-changelist"),
                                        QStringLiteral("p4-prepare-changelist"),
                                        QStringLiteral("p4-post-changelist"),
                                        QStringLiteral("p4-pre-submit"),
                                        QStringLiteral("post-index-change")};
  QStringList hooks;
  for (const QString& name : hookNames) {
    // A link counts before what it leads to exists: a file written there is what the hook then runs.
    struct stat info {};
    if (::lstat(QFile::encodeName(runsLaterJoin(folder, name)).constData(), &info) == 0) hooks << name;
  }
  DIR* stream = ::opendir(QFile::encodeName(folder).constData());
  int others = 0;
  while (const dirent* entry = stream ? ::readdir(stream) : nullptr) {
    const QString hook = QFile::decodeName(entry->d_name);
    if (hook.startsWith(QLatin1Char('.')) || hook.endsWith(QLatin1String(".sample")) || hookNames.contains(hook))
      continue;
    if (++others > kRunsLaterConfigLimit) break;
    hooks << hook;
  }
  if (stream) ::closedir(stream);
  const QRegularExpression word = runsLaterNaming(target, relative);
  for (const QString& hook : std::as_const(hooks)) {
    const QString path = runsLaterJoin(folder, hook);
    if (runsLaterNames(path).contains(target)) return true;
    if (relative.isEmpty()) continue;
    // "scripts//lint.sh" and "scripts/./lint.sh" name the same file.
    static const QRegularExpression same(QStringLiteral("/(\\./|/)+"));
    const QString text = QString::fromUtf8(runsLaterRead(path)).replace(same, QStringLiteral("/"));
    if (text.contains(word) || (script && runsLaterHookOpenEnded(text))) return true;
  }
  return false;
}

// The repository whose `.git` entry (a folder, or a file naming the folder) lies in `folder`.
std::optional<RunsLaterRepository> runsLaterRepositoryAt(const QString& folder) {
  const QString dotGit = runsLaterJoin(folder, QStringLiteral(".git"));
  const auto info = runsLaterStat(dotGit);
  if (!info) return std::nullopt;
  RunsLaterRepository repository;
  repository.workTree = folder;
  if (S_ISDIR(info->st_mode)) {
    repository.gitDir = runsLaterReal(dotGit);
  } else if (S_ISREG(info->st_mode)) {
    const QString text = QString::fromUtf8(runsLaterRead(dotGit)).trimmed();
    if (!text.startsWith(QLatin1String("gitdir:"))) return std::nullopt;
    repository.gitDir = runsLaterPlace(text.mid(7).trimmed(), folder);
    if (repository.gitDir.isEmpty()) return std::nullopt;
    repository.gitDir = runsLaterReal(repository.gitDir);
  } else {
    return std::nullopt;
  }
  return repository;
}

RunsLaterRepository runsLaterBare(const QString& gitDir) { return RunsLaterRepository{gitDir, {}, {}}; }

}  // namespace

bool writeRunsProgramsLater(const QString& folder, const QStringList& below, const QString& workspace) {
  if (below.isEmpty()) return false;
  const QString name = below.last();
  // The file's folder as the kernel finds it; the name itself is replaced by a write, never followed.
  QString parent = folder;
  for (const QString& segment : below.mid(0, below.size() - 1)) parent = runsLaterJoin(parent, segment);
  parent = runsLaterReal(parent);
  const QString target = runsLaterJoin(parent, name);
  if (runsProgramsLater(below) || runsProgramsLater(target.split(QLatin1Char('/'), Qt::SkipEmptyParts))) return true;
  const QString realWorkspace = workspace.isEmpty() ? QString() : runsLaterReal(workspace);
  if (runsLaterBuildsGitDir(target, realWorkspace.isEmpty() ? runsLaterReal(folder) : realWorkspace)) return true;

  // The folders that exist above the file, nearest first, up to the root: a repository or an environment
  // anywhere above it is the one git or the interpreter finds.
  QString real = parent;
  while (real != QLatin1String("/") && !runsLaterIsFolder(real)) real = runsLaterParent(real);
  QStringList above;
  for (QString at = real;; at = runsLaterParent(at)) {
    above << at;
    if (at == QLatin1String("/")) break;
  }

  QList<RunsLaterRepository> repositories;
  for (const QString& at : std::as_const(above)) {
    // Inside a repository's own folder, wherever it lies and whatever its name.
    if (runsLaterIsGitDir(at)) return true;
    // A virtual environment: its interpreter runs its bin folder's programs and, at every start, the
    // start-up files of its site folders and whatever modules those import from the environment's
    // libraries; so its programs and libraries all run later, and a .pth file anywhere in it.
    if (runsLaterIsFile(runsLaterJoin(at, QStringLiteral("pyvenv.cfg")))) {
      static const QSet<QString> installed = {QStringLiteral("bin"), QStringLiteral("lib"), QStringLiteral("lib64"),
                                              QStringLiteral("include")};
      const QString first = target.mid(at.size() + (at == QLatin1String("/") ? 0 : 1)).section(QLatin1Char('/'), 0, 0);
      if (installed.contains(first) || name.endsWith(QLatin1String(".pth"))) return true;
    }
    if (auto repository = runsLaterRepositoryAt(at)) repositories << *repository;
    // Repositories beside the path inside the workspace: their settings may name this file too.
    if (runsLaterInside(at, realWorkspace)) {
      DIR* stream = ::opendir(QFile::encodeName(at).constData());
      int seen = 0;
      while (stream && seen < kRunsLaterSiblingLimit) {
        const dirent* entry = ::readdir(stream);
        if (!entry) break;
        const QByteArray raw(entry->d_name);
        if (raw == "." || raw == ".." || raw == ".git") continue;
        ++seen;
        const QString child = runsLaterJoin(at, QFile::decodeName(raw));
        if (above.contains(child) || !runsLaterIsFolder(child)) continue;
        if (auto repository = runsLaterRepositoryAt(child)) {
          repositories << *repository;
        } else if (runsLaterIsGitDir(child)) {
          repositories << runsLaterBare(runsLaterReal(child));
        }
      }
      if (stream) ::closedir(stream);
    }
  }

  const QString home = runsLaterHome();
  QStringList global{QStringLiteral("/etc/gitconfig")};
  if (!home.isEmpty()) {
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    global << (xdg.startsWith(QLatin1Char('/')) ? xdg : home + QStringLiteral("/.config")) +
                  QStringLiteral("/git/config")
           << home + QStringLiteral("/.gitconfig");
  }
  if (repositories.isEmpty()) repositories << RunsLaterRepository{};
  for (qsizetype i = 0; i < repositories.size() && i < kRunsLaterConfigLimit; ++i) {
    RunsLaterRepository& repository = repositories[i];
    if (!repository.gitDir.isEmpty()) {
      const QString common =
          QString::fromUtf8(runsLaterRead(runsLaterJoin(repository.gitDir, QStringLiteral("commondir")))).trimmed();
      repository.commonDir =
          common.isEmpty() ? repository.gitDir : runsLaterReal(runsLaterPlace(common, repository.gitDir));
      if (runsLaterInside(target, repository.gitDir) || runsLaterInside(target, repository.commonDir)) return true;
      // A working tree the repository's settings name elsewhere is where git runs what they name from (a
      // worktree of another repository takes it from its own settings only).
      QStringList own{runsLaterJoin(repository.gitDir, QStringLiteral("config.worktree"))};
      if (repository.commonDir == repository.gitDir)
        own.prepend(runsLaterJoin(repository.gitDir, QStringLiteral("config")));
      for (const QString& file : std::as_const(own)) {
        for (const RunsLaterSetting& setting : runsLaterSettings(QString::fromUtf8(runsLaterRead(file)))) {
          if (setting.section != QLatin1String("core") || setting.key != QLatin1String("worktree")) continue;
          const QString named = runsLaterPlace(setting.value, repository.gitDir);
          if (!named.isEmpty()) repository.workTree = runsLaterReal(named);
        }
      }
    }
    RunsLaterGitReads reads;
    for (const QString& file : std::as_const(global)) runsLaterReadSettings(file, repository, 0, reads);
    if (!repository.gitDir.isEmpty()) {
      QStringList own{runsLaterJoin(repository.commonDir, QStringLiteral("config")),
                      runsLaterJoin(repository.gitDir, QStringLiteral("config.worktree"))};
      if (repository.commonDir != repository.gitDir) own << runsLaterJoin(repository.gitDir, QStringLiteral("config"));
      for (const QString& file : std::as_const(own)) runsLaterReadSettings(file, repository, 0, reads);
    }
    // The large-file settings kept in the working tree: the program git starts for them reads them too.
    if (!repository.workTree.isEmpty())
      runsLaterReadSettings(runsLaterJoin(repository.workTree, QStringLiteral(".lfsconfig")), repository, 0, reads);
    if (reads.settings.contains(target) || reads.files.contains(target)) return true;
    for (const QString& hooks : std::as_const(reads.folders)) {
      if (runsLaterInside(target, hooks)) return true;
    }
    // A hook that is the file, or names it, runs it or reads it for what to run (a hook manager's settings
    // file): such a file runs later as the hook does. A hook that builds the paths it runs, or hands over to
    // a program that reads them from the tree, may run any script of the working tree. A file beside the
    // working tree is named from its top too ("../tools/lint.sh": hooks run there), or by its whole path.
    QString relative;
    bool script = false;
    if (!repository.workTree.isEmpty() && runsLaterInside(target, repository.workTree) &&
        target != repository.workTree) {
      relative = target.mid(repository.workTree.size() + (repository.workTree == QLatin1String("/") ? 0 : 1));
      script = runsLaterIsScript(target);
    } else if (!repository.workTree.isEmpty() && !runsLaterInside(repository.workTree, target)) {
      relative = QDir(repository.workTree).relativeFilePath(target);
    }
    QStringList hookFolders;
    for (const QString& folder : std::as_const(reads.folders)) hookFolders << runsLaterReal(folder);
    if (!repository.commonDir.isEmpty()) hookFolders << runsLaterJoin(repository.commonDir, QStringLiteral("hooks"));
    hookFolders.removeDuplicates();
    for (const QString& folder : std::as_const(hookFolders)) {
      if (runsLaterHooksRun(folder, target, relative, script)) return true;
    }
  }
  return false;
}

}  // namespace veko::platform

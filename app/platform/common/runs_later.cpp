#include "app/platform/common/runs_later.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QList>
#include <QScopeGuard>
#include <QSet>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <optional>
#include <utility>

namespace veko::platform {

namespace {

// What one write may cost: the settings and ignore files it reads, their bytes, and the folder entries it
// looks at for repositories beside the path. Settings and ignore files are small; a workspace that needs
// more (huge or looping includes, a nested repository per folder, folders of many thousand entries) makes
// the write wait for the user instead of holding anyone up.
constexpr int kFileBudget = 128;
constexpr qint64 kByteBudget = 512 * 1024;
constexpr int kEntryBudget = 20000;
// Of looking at the parts of paths to find where they lead: a link's target adds its parts to the walk,
// so a few short settings naming paths through links of long targets would cost without end.
constexpr qint64 kWalkBudget = 20000;
// Of the folders the kernel passes through for each look at the file system: a look deep in a tree costs
// its depth, and the check looks at every folder above the file and what lies beside it.
constexpr qint64 kLookBudget = 1'000'000;
constexpr qint64 kStepBudget = 20'000'000;  // of matching ignore rules: elements times characters
constexpr int kRepositoryLimit = 32;
constexpr int kIncludeDepth = 10;
constexpr int kLinkLimit = 40;  // as the kernel follows them
constexpr qsizetype kPathLimit = kWriteCheckPathLimit;
static_assert(kPathLimit <= PATH_MAX);

// The settings by which the user's programs run commands on their own, by name. The one table of the
// rule; agent-runtime/README.md lists it as it stands here.
enum class Match { folder, file, prefix, suffix };
struct UserSetting {
  Match match;
  const char* name;
};
constexpr UserSetting userSettingsTable[] = {
    // git, and the hook managers whose settings and hooks it runs
    {Match::folder, ".git"},
    {Match::file, ".gitattributes"},
    {Match::file, ".gitmodules"},
    {Match::file, ".lfsconfig"},
    {Match::folder, ".husky"},
    {Match::folder, ".lefthook"},
    {Match::folder, ".lefthook-local"},
    {Match::prefix, "lefthook."},
    {Match::prefix, ".lefthook."},
    {Match::prefix, "lefthook-local."},
    {Match::prefix, ".lefthook-local."},
    {Match::file, ".pre-commit-config.yaml"},
    // editors and their workspace files, and direnv
    {Match::folder, ".vscode"},
    {Match::folder, ".idea"},
    {Match::folder, ".fleet"},
    {Match::folder, ".devcontainer"},
    {Match::folder, ".zed"},
    {Match::folder, ".helix"},
    {Match::file, ".devcontainer.json"},
    {Match::suffix, ".code-workspace"},
    {Match::suffix, ".sublime-project"},
    {Match::file, ".exrc"},
    {Match::file, ".nvimrc"},
    {Match::file, ".nvim.lua"},
    {Match::file, ".vimrc"},
    {Match::file, ".dir-locals.el"},
    {Match::file, ".dir-locals-2.el"},
    {Match::file, ".envrc"},
    {Match::file, ".lazy.lua"},
    // Eclipse builds on its own (its project file names external builders, kept in their own folder)
    {Match::file, ".project"},
    {Match::folder, ".externaltoolbuilders"},
    // what a shell or an editor starts for the folder it enters (mise's hooks and tasks), and the start files
    // interpreters run from the folder they start in: R (and so RStudio opening the project), Octave, irb, pry
    {Match::folder, ".mise"},
    {Match::prefix, "mise."},
    {Match::prefix, ".mise."},
    {Match::file, ".rprofile"},
    {Match::file, ".renviron"},
    {Match::file, ".octaverc"},
    {Match::file, ".irbrc"},
    {Match::file, ".pryrc"},
    // a Python environment's start files, wherever one may load them (a .pth adds any folder to its path)
    {Match::file, "pyvenv.cfg"},
    {Match::suffix, ".pth"},
    // (as a module in any form the interpreter imports: source, compiled, extension, or a package)
    {Match::prefix, "sitecustomize."},
    {Match::prefix, "usercustomize."},
    {Match::folder, "sitecustomize"},
    {Match::folder, "usercustomize"},
    // package and build tools
    {Match::file, ".npmrc"},
    {Match::file, ".yarnrc"},
    {Match::file, ".yarnrc.yml"},
    {Match::file, ".pnpmfile.cjs"},
    {Match::folder, ".cargo"},
    {Match::file, "gradle-wrapper.properties"},
    {Match::file, "gradle-wrapper.jar"},
    {Match::folder, ".mvn"},
    {Match::file, "pip.conf"},
    {Match::file, "rust-toolchain"},
    {Match::file, "rust-toolchain.toml"},
    {Match::file, "rust-analyzer.toml"},  // its override commands run as an editor opens the folder
};

QString tableSpelling(const QString& segment) {
  QString name = segment.toLower();
  while (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' '))) name.chop(1);
  return name;
}

// What one write has spent of its budget; `exceeded` once it wanted more.
struct Budget {
  int files = kFileBudget;
  qint64 bytes = kByteBudget;
  int entries = kEntryBudget;
  qint64 steps = kStepBudget;
  qint64 walks = kWalkBudget;
  qint64 looks = kLookBudget;
  bool exceeded = false;
  QHash<QString, QByteArray> cache;  // a file read twice (the user's own settings, per repository) costs once
};

// The budget of the check running on this thread, charged by every walk of a path (which many helpers do
// without a budget of their own to pass on).
thread_local Budget* walkBudget = nullptr;
// Every check's work, bounded or not: what tests count.
std::atomic<qint64> foldersPassed{0};
std::atomic<qint64> partsWalked{0};
// The same, of the checks on this thread (the window's must make none).
thread_local WriteCheckWork workHere;

// Charges a look at `path` to the check running on this thread; false once past its bound (the look is then
// not made, and the check ends as unchecked).
bool runsLaterLook(const QString& path) {
  if (!walkBudget) return true;
  const qsizetype folders = path.count(QLatin1Char('/'));
  walkBudget->looks -= folders;
  if (walkBudget->looks >= 0) {
    foldersPassed.fetch_add(folders, std::memory_order_relaxed);
    workHere.foldersPassed += folders;
    return true;
  }
  walkBudget->exceeded = true;
  return false;
}

struct RunsLaterRepository {
  QString gitDir;
  QString commonDir;
  QString workTree;       // empty for a bare repository
  bool encloses = false;  // its working tree holds the file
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
    if (walkBudget) {
      partsWalked.fetch_add(1, std::memory_order_relaxed);
      ++workHere.partsWalked;
    }
    if (part == QLatin1String(".")) continue;
    if (part == QLatin1String("..")) {
      path = runsLaterParent(path);
      continue;
    }
    const QString next = runsLaterJoin(path, part);
    if (walkBudget && --walkBudget->walks < 0) {
      // Past the bound the rest is taken as written: the check that asked ends as unchecked, so what it
      // finds from here can only make the write wait.
      walkBudget->exceeded = true;
      exists = false;
    }
    struct stat info {};
    if (exists && (!runsLaterLook(next) || ::lstat(QFile::encodeName(next).constData(), &info) != 0)) exists = false;
    if (exists && S_ISLNK(info.st_mode) && hops < kLinkLimit) {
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
  if (!runsLaterLook(path) || ::stat(QFile::encodeName(path).constData(), &info) != 0) return std::nullopt;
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

// A regular file as far as the budget goes: a pipe or device planted under a settings name is never opened
// for reading, so it cannot hold the check up. A file that does not exist costs nothing; one that would
// pass the budget marks it exceeded and reads as empty.
QByteArray runsLaterRead(const QString& path, Budget& budget) {
  if (const auto cached = budget.cache.constFind(path); cached != budget.cache.constEnd()) return *cached;
  if (!runsLaterLook(path)) return {};
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {};
  QByteArray bytes;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    if (--budget.files < 0 || info.st_size > budget.bytes) {
      budget.exceeded = true;
    } else {
      char buffer[65536];
      while (bytes.size() <= budget.bytes) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        bytes.append(buffer, int(n));
      }
      if (bytes.size() > budget.bytes) {
        budget.exceeded = true;
        bytes.clear();
      }
      budget.bytes -= bytes.size();
    }
  }
  ::close(fd);
  budget.cache.insert(path, bytes);
  return bytes;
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

// What git's settings for one repository name as git's own: the hooks folder (and the folder a web server
// git starts loads its modules from), and every settings or attributes file they read, included ones too,
// as git follows them, whatever their condition (a branch or folder a condition names may come later); and
// the ignore file they name.
struct RunsLaterGitReads {
  QStringList settings;     // the settings (and attributes) files read, under each of their names
  QStringList folders;      // hooks folders: everything inside runs
  QString excludes;         // core.excludesFile, as placed
  bool ignoreCase = false;  // core.ignoreCase: git matches its ignore rules in any case
  QSet<QString> read;       // the settings files read, resolved
};

// Whether git reads the value as a boolean rather than as a path.
bool runsLaterBoolean(const QString& value) {
  static const QSet<QString> words = {QStringLiteral("true"), QStringLiteral("false"), QStringLiteral("yes"),
                                      QStringLiteral("no"),   QStringLiteral("on"),    QStringLiteral("off"),
                                      QStringLiteral("1"),    QStringLiteral("0"),     QString()};
  return words.contains(value.toLower());
}

// `file` as git names it: a relative include in it is taken from the folder of that name.
void runsLaterReadSettings(const QString& file, const RunsLaterRepository& repository, int depth,
                           RunsLaterGitReads& reads, Budget& budget) {
  if (depth > kIncludeDepth) {
    budget.exceeded = true;
    return;
  }
  if (budget.exceeded) return;
  reads.settings << runsLaterNames(file);
  reads.read.insert(runsLaterReal(file));
  const QString base = repository.workTree.isEmpty() ? repository.gitDir : repository.workTree;
  const QString text = QString::fromUtf8(runsLaterRead(file, budget));
  for (const RunsLaterSetting& setting : runsLaterSettings(text)) {
    if ((setting.section == QLatin1String("include") || setting.section == QLatin1String("includeif")) &&
        setting.key == QLatin1String("path")) {
      const QString included = runsLaterPlace(setting.value, runsLaterParent(file));
      if (!included.isEmpty() && !reads.read.contains(runsLaterReal(included)))
        runsLaterReadSettings(included, repository, depth + 1, reads, budget);
      continue;
    }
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
    // A program git runs on its own for every status (which editors ask for as a folder opens), named by
    // path like a hook; "true" and "false" pick git's own monitor or none.
    if (setting.section == QLatin1String("core") && setting.key == QLatin1String("fsmonitor")) {
      if (!runsLaterBoolean(setting.value)) {
        const QString program = runsLaterPlace(setting.value, base);
        if (!program.isEmpty()) reads.settings << runsLaterNames(program);
      }
      continue;
    }
    if (setting.section == QLatin1String("core") && setting.key == QLatin1String("ignorecase")) {
      // A key alone reads as true; anything git would not take as false counts as true, which only holds more.
      const QString value = setting.value.toLower();
      reads.ignoreCase = !(value == QLatin1String("false") || value == QLatin1String("no") ||
                           value == QLatin1String("off") || value == QLatin1String("0"));
      continue;
    }
    if (setting.section == QLatin1String("core") && setting.key == QLatin1String("excludesfile"))
      reads.excludes = runsLaterPlace(setting.value, base);
  }
}

// The repository whose `.git` entry (a folder, or a file naming the folder) lies in `folder`.
std::optional<RunsLaterRepository> runsLaterRepositoryAt(const QString& folder, Budget& budget) {
  const QString dotGit = runsLaterJoin(folder, QStringLiteral(".git"));
  const auto info = runsLaterStat(dotGit);
  if (!info) return std::nullopt;
  RunsLaterRepository repository;
  repository.workTree = folder;
  if (S_ISDIR(info->st_mode)) {
    repository.gitDir = runsLaterReal(dotGit);
  } else if (S_ISREG(info->st_mode)) {
    const QString text = QString::fromUtf8(runsLaterRead(dotGit, budget)).trimmed();
    if (!text.startsWith(QLatin1String("gitdir:"))) return std::nullopt;
    repository.gitDir = runsLaterPlace(text.mid(7).trimmed(), folder);
    if (repository.gitDir.isEmpty()) return std::nullopt;
    repository.gitDir = runsLaterReal(repository.gitDir);
  } else {
    return std::nullopt;
  }
  return repository;
}

// One element of a glob of git's ignore files: "*" and "?" stop at "/", "[...]" is a class ("!" or "^"
// negates, "a-z" a range, "[:digit:]" and its kind a named class), "\\" takes the next character as it is,
// "**/" (at the start or after a slash) spans whole folders, and a final "/**" everything below.
struct GlobToken {
  enum Kind { literal, one, star, everything, folders, set } kind = literal;
  QChar c;
  QString chars;  // a class's members, ranges as "a-z"
  bool negated = false;
  QStringList named;      // the named classes among its members
  bool caseless = false;  // matched without case, so "[:upper:]" and "[:lower:]" take either
};

QList<GlobToken> globTokens(const QString& glob) {
  QList<GlobToken> tokens;
  const qsizetype n = glob.size();
  for (qsizetype i = 0; i < n; ++i) {
    const QChar c = glob[i];
    if (c == QLatin1Char('*')) {
      qsizetype j = i;
      while (j < n && glob[j] == QLatin1Char('*')) ++j;
      const bool spans =
          j - i >= 2 && (i == 0 || glob[i - 1] == QLatin1Char('/')) && (j == n || glob[j] == QLatin1Char('/'));
      if (spans && j == n) {
        tokens << GlobToken{GlobToken::everything, {}, {}, false, {}, false};
      } else if (spans) {
        tokens << GlobToken{GlobToken::folders, {}, {}, false, {}, false};
        ++j;  // the slash after "**" belongs to it
      } else {
        tokens << GlobToken{GlobToken::star, {}, {}, false, {}, false};
      }
      i = j - 1;
    } else if (c == QLatin1Char('?')) {
      tokens << GlobToken{GlobToken::one, {}, {}, false, {}, false};
    } else if (c == QLatin1Char('[')) {
      qsizetype j = i + 1;
      GlobToken token{GlobToken::set, {}, {}, false, {}, false};
      if (j < n && (glob[j] == QLatin1Char('!') || glob[j] == QLatin1Char('^'))) {
        token.negated = true;
        ++j;
      }
      const qsizetype first = j;
      while (j < n && (glob[j] != QLatin1Char(']') || j == first)) {
        if (glob[j] == QLatin1Char('[') && j + 1 < n && glob[j + 1] == QLatin1Char(':')) {
          const qsizetype close = glob.indexOf(QLatin1String(":]"), j + 2);
          if (close >= 0) {
            token.named << glob.mid(j + 2, close - j - 2);
            j = close + 2;
            continue;
          }
        }
        if (glob[j] == QLatin1Char('\\') && j + 1 < n) ++j;
        token.chars += glob[j++];
      }
      if (j >= n) {
        tokens << GlobToken{GlobToken::literal, c, {}, false, {}, false};
        continue;
      }
      tokens << token;
      i = j;
    } else if (c == QLatin1Char('\\') && i + 1 < n) {
      tokens << GlobToken{GlobToken::literal, glob[++i], {}, false, {}, false};
    } else {
      tokens << GlobToken{GlobToken::literal, c, {}, false, {}, false};
    }
  }
  return tokens;
}

// A named class as git's matcher has it: ASCII only, and a name it does not know matches nothing.
bool globClassHas(const QString& name, QChar c, bool caseless) {
  if (c.unicode() >= 128) return false;
  const char a = char(c.unicode());
  if (name == QLatin1String("alnum")) return std::isalnum(static_cast<unsigned char>(a)) != 0;
  if (name == QLatin1String("alpha")) return std::isalpha(static_cast<unsigned char>(a)) != 0;
  if (name == QLatin1String("blank")) return a == ' ' || a == '\t';
  if (name == QLatin1String("cntrl")) return std::iscntrl(static_cast<unsigned char>(a)) != 0;
  if (name == QLatin1String("digit")) return a >= '0' && a <= '9';
  if (name == QLatin1String("graph")) return std::isgraph(static_cast<unsigned char>(a)) != 0;
  if (name == QLatin1String("print")) return std::isprint(static_cast<unsigned char>(a)) != 0;
  if (name == QLatin1String("punct")) return std::ispunct(static_cast<unsigned char>(a)) != 0;
  if (name == QLatin1String("space")) return std::isspace(static_cast<unsigned char>(a)) != 0;
  if (name == QLatin1String("xdigit")) return std::isxdigit(static_cast<unsigned char>(a)) != 0;
  if (name == QLatin1String("upper") || name == QLatin1String("lower")) {
    if (caseless) return std::isalpha(static_cast<unsigned char>(a)) != 0;
    return name == QLatin1String("upper") ? (a >= 'A' && a <= 'Z') : (a >= 'a' && a <= 'z');
  }
  return false;
}

bool globSetHas(const GlobToken& token, QChar c) {
  bool found = false;
  for (const QString& name : token.named) found = found || globClassHas(name, c, token.caseless);
  for (qsizetype k = 0; k < token.chars.size() && !found; ++k) {
    if (k + 2 < token.chars.size() && token.chars[k + 1] == QLatin1Char('-')) {
      found = c >= token.chars[k] && c <= token.chars[k + 2];
      k += 2;
    } else {
      found = c == token.chars[k];
    }
  }
  return found != token.negated;
}

// Whether the glob matches the whole text, by a table of (element, position) rather than by backtracking,
// so its cost is the product of the two lengths whatever the glob holds; that product is charged to the
// budget.
bool globMatches(const QList<GlobToken>& tokens, QStringView text, Budget& budget) {
  const qsizetype n = text.size();
  budget.steps -= qint64(tokens.size() + 1) * (n + 1);
  if (budget.steps < 0) {
    budget.exceeded = true;
    return false;
  }
  // next[j]: the elements after the current one match text from j.
  QList<bool> next(n + 1, false);
  next[n] = true;
  QList<bool> current(n + 1, false);
  for (qsizetype i = tokens.size() - 1; i >= 0; --i) {
    const GlobToken& token = tokens[i];
    bool later = false;  // for "**/": the elements after it match just after some "/" at or beyond j
    for (qsizetype j = n; j >= 0; --j) {
      const bool more = j < n;
      switch (token.kind) {
        case GlobToken::literal:
          current[j] = more && text[j] == token.c && next[j + 1];
          break;
        case GlobToken::one:
          current[j] = more && text[j] != QLatin1Char('/') && next[j + 1];
          break;
        case GlobToken::set:
          current[j] = more && text[j] != QLatin1Char('/') && globSetHas(token, text[j]) && next[j + 1];
          break;
        case GlobToken::star:
          current[j] = next[j] || (more && text[j] != QLatin1Char('/') && current[j + 1]);
          break;
        case GlobToken::everything:
          current[j] = next[j] || (more && current[j + 1]);
          break;
        case GlobToken::folders:
          if (more && text[j] == QLatin1Char('/') && next[j + 1]) later = true;
          current[j] = next[j] || later;
          break;
      }
    }
    std::swap(current, next);
  }
  return next[0];
}

// One line of an ignore file, as git reads it: a glob matched against the path below the folder of its
// file when it holds a slash, else against the last name at any depth below that folder.
struct IgnoreRule {
  QList<GlobToken> glob;
  QString base;  // the folder of its file, from the top of the working tree ("" at the top)
  bool negated = false;
  bool folderOnly = false;
  bool anyDepth = false;
};

// `caseless` when the repository compares names without case: the rules and the paths they meet are then
// both taken lower-cased.
void runsLaterIgnoreRules(const QByteArray& bytes, const QString& base, QList<IgnoreRule>& rules, bool caseless) {
  for (QString line : QString::fromUtf8(bytes).split(QLatin1Char('\n'))) {
    if (caseless) line = line.toLower();
    if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
    if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
    // Trailing spaces go unless a backslash keeps one.
    while (line.endsWith(QLatin1Char(' ')) && !line.endsWith(QLatin1String("\\ "))) line.chop(1);
    IgnoreRule rule;
    rule.base = base;
    if (line.startsWith(QLatin1Char('!'))) {
      rule.negated = true;
      line.remove(0, 1);
    }
    if (line.endsWith(QLatin1Char('/'))) {
      rule.folderOnly = true;
      line.chop(1);
    }
    if (line.isEmpty()) continue;
    rule.anyDepth = !line.contains(QLatin1Char('/'));
    if (line.startsWith(QLatin1Char('/'))) line.remove(0, 1);
    rule.glob = globTokens(line);
    for (GlobToken& token : rule.glob) token.caseless = caseless;
    rules << rule;
  }
}

// Whether the last matching rule ignores `path` (from the top of the working tree).
bool runsLaterIgnores(const QList<IgnoreRule>& rules, const QString& path, bool folder, Budget& budget) {
  bool ignored = false;
  for (const IgnoreRule& rule : rules) {
    if (rule.folderOnly && !folder) continue;
    QStringView below = path;
    if (!rule.base.isEmpty()) {
      if (!path.startsWith(rule.base + QLatin1Char('/'))) continue;
      below = below.mid(rule.base.size() + 1);
    }
    const QStringView subject = rule.anyDepth ? below.mid(below.lastIndexOf(QLatin1Char('/')) + 1) : below;
    if (globMatches(rule.glob, subject, budget)) ignored = !rule.negated;
    if (budget.exceeded) return false;
  }
  return ignored;
}

// Whether git ignores `target` in the repository: the user's excludes file, the repository's own
// exclude file, then each folder's .gitignore from the top down, the nearer one deciding. A folder it
// ignores hides everything below it. (A file git tracks although a rule names it is held all the same.)
// `asFolder` when `target` is a folder (a nested repository's, which a repository further out may ignore).
bool runsLaterIgnored(const RunsLaterRepository& repository, const QString& excludes, bool caseless,
                      const QString& target, bool asFolder, Budget& budget) {
  if (repository.workTree.isEmpty() || !runsLaterInside(target, repository.workTree) || target == repository.workTree)
    return false;
  const QStringList parts = target.mid(repository.workTree.size() + (repository.workTree == QLatin1String("/") ? 0 : 1))
                                .split(QLatin1Char('/'), Qt::SkipEmptyParts);
  QList<IgnoreRule> rules;
  QString userExcludes = excludes;
  if (userExcludes.isEmpty()) {
    const QString home = runsLaterHome();
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (xdg.startsWith(QLatin1Char('/')))
      userExcludes = xdg + QStringLiteral("/git/ignore");
    else if (!home.isEmpty())
      userExcludes = home + QStringLiteral("/.config/git/ignore");
  }
  if (!userExcludes.isEmpty()) runsLaterIgnoreRules(runsLaterRead(userExcludes, budget), {}, rules, caseless);
  if (!repository.commonDir.isEmpty())
    runsLaterIgnoreRules(runsLaterRead(runsLaterJoin(repository.commonDir, QStringLiteral("info/exclude")), budget), {},
                         rules, caseless);
  QString folder = repository.workTree;
  QString relative;
  for (qsizetype i = 0; i < parts.size(); ++i) {
    if (runsLaterIsFolder(folder))
      runsLaterIgnoreRules(runsLaterRead(runsLaterJoin(folder, QStringLiteral(".gitignore")), budget), relative, rules,
                           caseless);
    const QString part = caseless ? parts[i].toLower() : parts[i];
    relative = relative.isEmpty() ? part : relative + QLatin1Char('/') + part;
    if (runsLaterIgnores(rules, relative, asFolder || i + 1 < parts.size(), budget)) return true;
    if (budget.exceeded) return false;
    folder = runsLaterJoin(folder, parts[i]);
  }
  return false;
}

// The rule's checks that read the file system, for the file `target` (its folder resolved) in the
// resolved workspace.
WriteWait runsLaterCheck(const QString& target, const QString& workspace, Budget& budget) {
  const QString name = target.section(QLatin1Char('/'), -1);
  if (runsLaterBuildsGitDir(target, workspace)) return WriteWait::repository;

  // The folders that exist above the file, nearest first, up to the root: a repository or an environment
  // anywhere above it is the one git or the interpreter finds.
  QString real = runsLaterParent(target);
  while (real != QLatin1String("/") && !runsLaterIsFolder(real)) real = runsLaterParent(real);
  QStringList above;
  for (QString at = real;; at = runsLaterParent(at)) {
    above << at;
    if (at == QLatin1String("/")) break;
  }

  QList<RunsLaterRepository> repositories;
  for (const QString& at : std::as_const(above)) {
    // Inside a repository's own folder, wherever it lies and whatever its name.
    if (runsLaterIsGitDir(at)) return WriteWait::repository;
    // A Python environment (a virtual one, or conda's): what it holds is installed, not the project's, and
    // its interpreter runs its programs and start files.
    if (runsLaterIsFile(runsLaterJoin(at, QStringLiteral("pyvenv.cfg"))) ||
        runsLaterIsFolder(runsLaterJoin(at, QStringLiteral("conda-meta"))))
      return WriteWait::settings;
    if (auto repository = runsLaterRepositoryAt(at, budget)) {
      repository->encloses = true;
      repositories << *repository;
    }
    // Repositories beside the path inside the workspace: their settings may name this file too.
    if (runsLaterInside(at, workspace)) {
      DIR* stream = runsLaterLook(at) ? ::opendir(QFile::encodeName(at).constData()) : nullptr;
      while (const dirent* entry = stream ? ::readdir(stream) : nullptr) {
        const QByteArray raw(entry->d_name);
        if (raw == "." || raw == ".." || raw == ".git") continue;
        if (--budget.entries < 0) {
          budget.exceeded = true;
          break;
        }
        if (entry->d_type != DT_DIR && entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) continue;
        const QString child = runsLaterJoin(at, QFile::decodeName(raw));
        if (above.contains(child) || !runsLaterIsFolder(child)) continue;
        if (auto repository = runsLaterRepositoryAt(child, budget)) {
          repositories << *repository;
        } else if (runsLaterIsGitDir(child)) {
          repositories << RunsLaterRepository{runsLaterReal(child), {}, {}, false};
        }
      }
      if (stream) ::closedir(stream);
    }
    if (budget.exceeded) return WriteWait::unchecked;
  }
  if (repositories.size() > kRepositoryLimit) return WriteWait::unchecked;

  const QString home = runsLaterHome();
  QStringList global{QStringLiteral("/etc/gitconfig")};
  if (!home.isEmpty()) {
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    global << (xdg.startsWith(QLatin1Char('/')) ? xdg : home + QStringLiteral("/.config")) +
                  QStringLiteral("/git/config")
           << home + QStringLiteral("/.gitconfig");
  }
  if (repositories.isEmpty()) repositories << RunsLaterRepository{};
  QString inner;  // the working tree of the last repository that holds the file, nearest first
  for (RunsLaterRepository& repository : repositories) {
    if (!repository.gitDir.isEmpty()) {
      const QString common =
          QString::fromUtf8(runsLaterRead(runsLaterJoin(repository.gitDir, QStringLiteral("commondir")), budget))
              .trimmed();
      repository.commonDir =
          common.isEmpty() ? repository.gitDir : runsLaterReal(runsLaterPlace(common, repository.gitDir));
      if (runsLaterInside(target, repository.gitDir) || runsLaterInside(target, repository.commonDir))
        return WriteWait::repository;
      // A working tree the repository's settings name elsewhere is where git takes its relative names from.
      QStringList worktreeSettings{runsLaterJoin(repository.gitDir, QStringLiteral("config.worktree"))};
      if (repository.commonDir == repository.gitDir)
        worktreeSettings.prepend(runsLaterJoin(repository.gitDir, QStringLiteral("config")));
      for (const QString& file : std::as_const(worktreeSettings)) {
        for (const RunsLaterSetting& setting : runsLaterSettings(QString::fromUtf8(runsLaterRead(file, budget)))) {
          if (setting.section != QLatin1String("core") || setting.key != QLatin1String("worktree")) continue;
          const QString named = runsLaterPlace(setting.value, repository.gitDir);
          if (!named.isEmpty()) repository.workTree = runsLaterReal(named);
        }
      }
    }
    RunsLaterGitReads reads;
    for (const QString& file : std::as_const(global)) runsLaterReadSettings(file, repository, 0, reads, budget);
    if (!repository.gitDir.isEmpty()) {
      QStringList settings{runsLaterJoin(repository.commonDir, QStringLiteral("config")),
                           runsLaterJoin(repository.gitDir, QStringLiteral("config.worktree"))};
      if (repository.commonDir != repository.gitDir)
        settings << runsLaterJoin(repository.gitDir, QStringLiteral("config"));
      for (const QString& file : std::as_const(settings)) runsLaterReadSettings(file, repository, 0, reads, budget);
    }
    if (budget.exceeded) return WriteWait::unchecked;
    if (reads.settings.contains(target)) return WriteWait::settings;
    for (const QString& hooks : std::as_const(reads.folders)) {
      if (runsLaterInside(target, hooks) || runsLaterInside(target, runsLaterReal(hooks))) return WriteWait::settings;
    }
    // The nearest repository above the file decides for it, as git does; each one further out for the folder
    // of the repository inside it, which it may ignore whole (a dependency cloned with its history into an
    // ignored folder).
    if (repository.encloses) {
      if (inner.isEmpty() ? runsLaterIgnored(repository, reads.excludes, reads.ignoreCase, target, false, budget)
                          : runsLaterIgnored(repository, reads.excludes, reads.ignoreCase, inner, true, budget))
        return WriteWait::ignored;
      inner = repository.workTree;
    }
    if (budget.exceeded) return WriteWait::unchecked;
  }
  return WriteWait::none;
}

}  // namespace

bool inUserSettingsTable(const QString& segment, bool last) {
  const QString name = tableSpelling(segment);
  for (const UserSetting& entry : userSettingsTable) {
    const QLatin1String text(entry.name);
    switch (entry.match) {
      case Match::folder:
        if (name == text) return true;
        break;
      case Match::file:
        if (last && name == text) return true;
        break;
      case Match::prefix:
        if (last && name.startsWith(text)) return true;
        break;
      case Match::suffix:
        if (last && name.endsWith(text)) return true;
        break;
    }
  }
  return false;
}

WriteCheckWork writeCheckWork() { return {foldersPassed.load(), partsWalked.load()}; }

WriteCheckWork writeCheckWorkHere() { return workHere; }

WriteWait writeWaitsForUser(const QString& folder, const QStringList& below, const QString& workspace) {
  if (below.isEmpty()) return WriteWait::none;
  Budget budget;
  walkBudget = &budget;
  const auto done = qScopeGuard([] { walkBudget = nullptr; });
  // Bounded before anything is built from it: every step below costs with the path's length.
  qsizetype length = folder.size();
  for (const QString& segment : below) {
    length += segment.size() + 1;
    if (length > kPathLimit) return WriteWait::unchecked;
  }
  // The file's folder as the kernel finds it; the name itself is replaced by a write, never followed.
  QString parent = folder;
  for (const QString& segment : below.mid(0, below.size() - 1)) parent = runsLaterJoin(parent, segment);
  parent = runsLaterReal(parent);
  const QString target = runsLaterJoin(parent, below.last());
  const QString realWorkspace = workspace.isEmpty() ? QString() : runsLaterReal(workspace);
  if (realWorkspace.isEmpty() || !runsLaterInside(target, realWorkspace) || target == realWorkspace)
    return WriteWait::outside;
  // By name: as written, and as the folder really is (a link's own name does not hide ".git").
  const QStringList segments = target.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  for (qsizetype i = 0; i < below.size(); ++i) {
    if (inUserSettingsTable(below[i], i + 1 == below.size())) return WriteWait::settings;
  }
  for (qsizetype i = 0; i < segments.size(); ++i) {
    if (inUserSettingsTable(segments[i], i + 1 == segments.size())) return WriteWait::settings;
  }
  const WriteWait found = runsLaterCheck(target, realWorkspace, budget);
  return found == WriteWait::none && budget.exceeded ? WriteWait::unchecked : found;
}

}  // namespace veko::platform

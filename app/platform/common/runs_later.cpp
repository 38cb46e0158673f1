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
#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <functional>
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
// Of reading git's settings and ignore rules and matching the rules: what a parser looks at, and for a match
// its elements times the characters it meets.
constexpr qint64 kStepBudget = kWriteCheckStepBudget;
// A check asked to stop ends within so many steps (or at its next look at the file system).
constexpr qint64 kStopAskSteps = 4096;
constexpr int kRepositoryLimit = 32;
constexpr int kIncludeDepth = 10;
constexpr int kLinkLimit = 40;  // as the kernel follows them
constexpr qsizetype kPathLimit = kWriteCheckPathLimit;
static_assert(kPathLimit <= PATH_MAX);

// The settings by which the user's programs run commands on their own, by name. The one table of the
// rule; agent-runtime/README.md lists it as it stands here. Drawn from what each family of tools documents it
// reads and obeys from a project folder (interpreters and debuggers, package managers, build tools, version
// managers, hook managers, editors): a file that names a program, a script, a plugin or a download to run, or
// is itself run, as the tool starts there.
// `pair` names a folder and what lies in it ("parent/child"): a name that counts only in that folder.
enum class Match { folder, file, prefix, suffix, pair };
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
    {Match::prefix, ".huskyrc"},  // husky 4: .huskyrc, .huskyrc.json, .js, .yaml
    {Match::prefix, "husky.config."},
    {Match::file, ".rusty-hook.toml"},
    {Match::file, "rusty-hook.toml"},
    {Match::folder, ".cargo-husky"},
    {Match::file, ".overcommit.yml"},
    {Match::prefix, ".simple-git-hooks."},
    {Match::prefix, "simple-git-hooks."},
    {Match::prefix, ".lintstagedrc"},
    {Match::prefix, "lint-staged.config."},
    {Match::file, "captainhook.json"},
    {Match::prefix, "grumphp."},
    // other version control systems' own folders: their settings name hooks and extensions every command runs
    {Match::folder, ".hg"},
    {Match::folder, ".jj"},
    {Match::folder, ".sl"},
    // the CI runners' workflows, which run with the repository's secrets once pushed, and the local runner's
    // options
    {Match::pair, ".github/workflows"},
    {Match::pair, ".gitea/workflows"},
    {Match::pair, ".forgejo/workflows"},
    {Match::file, ".gitlab-ci.yml"},
    {Match::folder, ".circleci"},
    {Match::file, ".actrc"},
    // editors and their workspace files, and direnv
    {Match::folder, ".vscode"},
    {Match::folder, ".idea"},
    {Match::folder, ".fleet"},
    {Match::folder, ".devcontainer"},
    {Match::folder, ".zed"},
    {Match::folder, ".helix"},
    {Match::folder, ".theia"},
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
    {Match::file, ".gvimrc"},
    {Match::folder, ".vim"},  // a plugin's workspace settings there name the language servers it starts
    // the language servers' and build servers' settings an editor obeys as it opens the folder: the program
    // each names is started then
    {Match::folder, ".bsp"},
    {Match::file, "hie.yaml"},
    {Match::file, ".luarc.json"},
    {Match::file, ".luarc.jsonc"},
    {Match::file, ".mcp.json"},
    {Match::folder, ".cursor"},
    {Match::folder, ".gemini"},
    {Match::folder, ".continue"},
    // environment loaders: what they read goes into the environment of every program run from the folder (a
    // preload, a start file, an interpreter's options), and some source it as a script
    {Match::file, ".env"},
    {Match::prefix, ".env."},
    {Match::file, ".flaskenv"},
    {Match::prefix, ".autoenv"},
    // Eclipse builds on its own (its project file names external builders, kept in their own folder)
    {Match::file, ".project"},
    {Match::folder, ".externaltoolbuilders"},
    // what a shell or an editor starts for the folder it enters: the version managers' settings, which name
    // hooks, tasks and tools to fetch and run (mise in each of its spellings, among them mise/config.toml and
    // .config/mise/, and its former name; asdf's and mise's .tool-versions, whose tools may be any package;
    // proto's plugins)
    {Match::folder, ".mise"},
    {Match::folder, "mise"},
    {Match::prefix, "mise."},
    {Match::prefix, ".mise."},
    {Match::prefix, ".rtx."},
    {Match::file, ".tool-versions"},
    {Match::file, ".rvmrc"},  // sourced as the shell enters the folder
    {Match::file, ".prototools"},
    // and the start files interpreters and debuggers run from the folder they start in: R (and so RStudio
    // opening the project), Octave, irb, pry, IPython, Python's and Perl's debuggers, gdb and lldb
    {Match::file, ".rprofile"},
    {Match::file, ".renviron"},
    {Match::file, ".octaverc"},
    {Match::file, ".irbrc"},
    {Match::file, ".pryrc"},
    {Match::file, "ipython_config.py"},
    {Match::file, ".pdbrc"},
    {Match::file, ".perldb"},
    {Match::file, ".gdbinit"},
    {Match::file, ".lldbinit"},
    {Match::file, ".ghci"},
    {Match::file, ".iex.exs"},
    {Match::file, ".ocamlinit"},
    {Match::file, ".byebugrc"},
    {Match::file, ".proverc"},
    {Match::file, ".valgrindrc"},
    {Match::file, "ipython_kernel_config.py"},
    {Match::file, "jupyter_config.py"},
    {Match::file, "jupyter_config.json"},
    {Match::file, "jupyter_server_config.py"},
    {Match::file, "jupyter_server_config.json"},
    {Match::file, "jupyter_notebook_config.py"},
    {Match::file, "jupyter_notebook_config.json"},
    {Match::file, "jupyter_lab_config.py"},
    {Match::file, "jupyter_lab_config.json"},
    // a Python environment's start files, wherever one may load them (a .pth adds any folder to its path)
    {Match::file, "pyvenv.cfg"},
    {Match::suffix, ".pth"},
    // (as a module in any form the interpreter imports: source, compiled, extension, or a package)
    {Match::prefix, "sitecustomize."},
    {Match::prefix, "usercustomize."},
    {Match::folder, "sitecustomize"},
    {Match::folder, "usercustomize"},
    // package managers: their settings (which name the package index, a program or a release of the manager
    // to run), the manager a project pins (yarn's releases and plugins) and what loads before every script
    // (yarn's .pnp files, bun's preload)
    {Match::file, ".npmrc"},
    {Match::file, ".yarnrc"},
    {Match::file, ".yarnrc.yml"},
    {Match::folder, ".yarn"},
    {Match::prefix, ".pnp."},
    {Match::file, ".pnpmfile.cjs"},
    {Match::file, ".pnpmfile.mjs"},
    {Match::file, "bunfig.toml"},
    {Match::file, ".bunfig.toml"},
    {Match::folder, ".bundle"},
    {Match::file, "pip.conf"},
    {Match::file, "uv.toml"},
    {Match::file, "nuget.config"},
    {Match::file, ".pdm-python"},  // the interpreter it runs
    // build tools: the options and launcher versions they start with (a Java agent, a program run under the
    // build, a release fetched from where the file says)
    {Match::folder, ".cargo"},
    {Match::file, "gradle-wrapper.properties"},
    {Match::file, "gradle-wrapper.jar"},
    {Match::file, "gradle.properties"},
    {Match::file, "gradle-daemon-jvm.properties"},  // where to fetch the Java it runs the build with
    {Match::pair, "tools/bazel"},                   // run in place of the build tool itself
    {Match::folder, ".mvn"},
    {Match::file, ".jvmopts"},
    {Match::file, ".sbtopts"},
    {Match::file, ".sbtrc"},
    {Match::file, ".bazelrc"},
    {Match::file, ".bazeliskrc"},
    {Match::file, ".bazelversion"},
    {Match::file, "rust-toolchain"},
    {Match::file, "rust-toolchain.toml"},
    {Match::file, "rust-analyzer.toml"},  // its override commands run as an editor opens the folder
};

QString tableSpelling(const QString& segment) {
  QString name = segment.toLower();
  while (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' '))) name.chop(1);
  return name;
}

// What one write has spent of its budget; `exceeded` once it wanted more, or once the one who asked stopped
// the check.
struct Budget {
  int files = kFileBudget;
  qint64 bytes = kByteBudget;
  int entries = kEntryBudget;
  qint64 steps = kStepBudget;
  qint64 walks = kWalkBudget;
  qint64 looks = kLookBudget;
  bool exceeded = false;
  QHash<QString, QByteArray> cache;  // a file read twice (the user's own settings, per repository) costs once
  const std::function<bool()>* stop = nullptr;
  qint64 nextAsk = 0;  // the steps taken at which `stop` is asked again

  // Takes `n` steps of reading or matching what git reads (every character a parser looks at, every cell of
  // a match and every member of a class it may test), or none and marks the check exceeded when they would
  // pass the bound or the check was stopped: the caller then leaves the work undone.
  bool take(qint64 n) {
    if (exceeded) return false;
    if (n > steps) {
      exceeded = true;
      return false;
    }
    steps -= n;
    if (kStepBudget - steps >= nextAsk) {
      nextAsk = kStepBudget - steps + kStopAskSteps;
      if (stopped()) return false;
    }
    return true;
  }
  bool stopped() {
    if (stop && *stop && (*stop)()) exceeded = true;
    return exceeded;
  }
};

// The budget of the check running on this thread, charged by every walk of a path (which many helpers do
// without a budget of their own to pass on).
thread_local Budget* walkBudget = nullptr;
// Every check's work, bounded or not: what tests count.
std::atomic<qint64> foldersPassed{0};
std::atomic<qint64> partsWalked{0};
std::atomic<qint64> stepsTaken{0};
// The same, of the checks on this thread (the window's must make none).
thread_local WriteCheckWork workHere;

// Charges a look at `path` to the check running on this thread; false once past its bound (the look is then
// not made, and the check ends as unchecked).
bool runsLaterLook(const QString& path) {
  if (!walkBudget) return true;
  if (walkBudget->stopped()) return false;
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
    if (walkBudget && (walkBudget->exceeded || --walkBudget->walks < 0)) {
      // Past the bound (or once the check is over it for anything else) the rest is taken as written, in one
      // piece rather than walked: the check that asked ends as unchecked, so what it finds from here can only
      // make the write wait.
      walkBudget->exceeded = true;
      pending.prepend(part);
      return runsLaterJoin(path, pending.join(QLatin1Char('/')));
    }
    const QString next = runsLaterJoin(path, part);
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
// Every character is looked at once by the reading and at most once more as part of a header or a value,
// which is charged to `budget` before it starts; past it, nothing is read and the check ends as unchecked.
QList<RunsLaterSetting> runsLaterSettings(const QString& text, Budget& budget) {
  QList<RunsLaterSetting> settings;
  if (!budget.take(2 * (qint64(text.size()) + 1))) return settings;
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

// The settings whose value is a command git runs on its own for the files it compares (a status, which editors
// run as a folder opens, a diff, a merge): the filters the attributes give a path, a diff driver's text
// conversion and program, the external diff, a merge driver. Git runs each through the shell from the top of
// the working tree, as it runs the program `core.fsmonitor` names. `section.*.key` when any subsection names
// a driver, `section.key` for none.
struct RunsLaterCommandSetting {
  const char* section;
  const char* key;
  bool driver;
};
constexpr RunsLaterCommandSetting runsLaterCommandSettings[] = {
    {"filter", "clean", true}, {"filter", "smudge", true},  {"filter", "process", true}, {"diff", "textconv", true},
    {"diff", "command", true}, {"diff", "external", false}, {"merge", "driver", true},
};

bool runsLaterRunsCommand(const RunsLaterSetting& setting) {
  for (const RunsLaterCommandSetting& entry : runsLaterCommandSettings) {
    if (setting.section == QLatin1String(entry.section) && setting.key == QLatin1String(entry.key) &&
        setting.subsection.isEmpty() != entry.driver)
      return true;
  }
  return false;
}

// The program a shell command starts, as the shell reads its first word: quotes and backslashes taken away,
// leading `NAME=value` assignments passed over; empty when the command starts no named program. Every
// character is looked at at most once, charged to `budget` before it starts.
QString runsLaterCommandProgram(const QString& command, Budget& budget) {
  if (!budget.take(qint64(command.size()) + 1)) return {};
  static const QString ends = QStringLiteral(";&|<>()");
  qsizetype at = 0;
  const qsizetype size = command.size();
  for (;;) {
    while (at < size && command[at].isSpace()) ++at;
    QString word;
    bool quoted = false;    // some of the word was quoted, so it is no assignment
    qsizetype equals = -1;  // where an unquoted "=" first stood in the word
    while (at < size && !command[at].isSpace() && !ends.contains(command[at])) {
      const QChar c = command[at++];
      if (c == QLatin1Char('\\')) {
        if (at < size) word += command[at++];
        quoted = true;
      } else if (c == QLatin1Char('\'')) {
        while (at < size && command[at] != QLatin1Char('\'')) word += command[at++];
        ++at;
        quoted = true;
      } else if (c == QLatin1Char('"')) {
        while (at < size && command[at] != QLatin1Char('"')) {
          if (command[at] == QLatin1Char('\\') && at + 1 < size && QStringLiteral("\"\\$`\n").contains(command[at + 1]))
            ++at;
          word += command[at++];
        }
        ++at;
        quoted = true;
      } else {
        if (c == QLatin1Char('=') && equals < 0 && !quoted) equals = word.size();
        word += c;
      }
    }
    // An assignment before the program (NAME=value, NAME a shell name) only sets its environment.
    const bool assignment =
        equals > 0 &&
        std::all_of(word.cbegin(), word.cbegin() + equals,
                    [](QChar c) { return c == QLatin1Char('_') || (c.unicode() < 128 && c.isLetterOrNumber()); }) &&
        !word[0].isDigit();
    if (!assignment) return word;
  }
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
  for (const RunsLaterSetting& setting : runsLaterSettings(text, budget)) {
    // Each setting below may cost a walk of the path it names: none once the check is over its bound.
    if (budget.exceeded) return;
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
    // A program a filter or driver names by path is run like the monitor's; one named bare is found on the
    // PATH, not in the workspace.
    if (runsLaterRunsCommand(setting)) {
      const QString program = runsLaterCommandProgram(setting.value, budget);
      if (program.contains(QLatin1Char('/'))) {
        const QString placed = runsLaterPlace(program, base);
        if (!placed.isEmpty()) reads.settings << runsLaterNames(placed);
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
  QList<std::pair<QChar, QChar>> members;  // a class's characters and ranges, a character as a range of one
  quint16 named = 0;                       // the named classes among its members, one bit each
  bool negated = false;
  bool caseless = false;  // matched without case, so "[:upper:]" and "[:lower:]" take either
};

GlobToken globToken(GlobToken::Kind kind, QChar c = {}) {
  GlobToken token;
  token.kind = kind;
  token.c = c;
  return token;
}

// The named classes git's matcher knows, in the order of their bits.
constexpr const char* kGlobClassNames[] = {"alnum", "alpha", "blank", "cntrl", "digit", "graph",
                                           "lower", "print", "punct", "space", "upper", "xdigit"};

// A glob's elements as git's matcher reads them, or none when the glob can match nothing: a class that
// never closes or names a class git does not know ends git's match there, whatever the text. Each character
// looked at is a step charged to `budget`; the nearest "]" of every place is found by one pass from the end,
// so a line costs with its length whatever it holds. Past the budget it reads as matching nothing, and the
// check, marked exceeded, ends as unchecked.
std::optional<QList<GlobToken>> globTokens(const QString& glob, Budget& budget) {
  const qsizetype n = glob.size();
  if (!budget.take(n + 1)) return std::nullopt;
  QList<qsizetype> nextClose(n + 1, -1);
  for (qsizetype i = n - 1; i >= 0; --i) nextClose[i] = glob[i] == QLatin1Char(']') ? i : nextClose[i + 1];
  QList<GlobToken> tokens;
  for (qsizetype i = 0; i < n; ++i) {
    if (!budget.take(1)) return std::nullopt;
    const QChar c = glob[i];
    if (c == QLatin1Char('*')) {
      qsizetype j = i;
      while (j < n && glob[j] == QLatin1Char('*')) {
        if (j > i && !budget.take(1)) return std::nullopt;
        ++j;
      }
      const bool spans =
          j - i >= 2 && (i == 0 || glob[i - 1] == QLatin1Char('/')) && (j == n || glob[j] == QLatin1Char('/'));
      if (spans && j == n) {
        tokens << globToken(GlobToken::everything);
      } else if (spans) {
        tokens << globToken(GlobToken::folders);
        ++j;  // the slash after "**" belongs to it
      } else {
        tokens << globToken(GlobToken::star);
      }
      i = j - 1;
    } else if (c == QLatin1Char('?')) {
      tokens << globToken(GlobToken::one);
    } else if (c == QLatin1Char('[')) {
      GlobToken token = globToken(GlobToken::set);
      qsizetype j = i + 1;
      if (j < n && (glob[j] == QLatin1Char('!') || glob[j] == QLatin1Char('^'))) {
        token.negated = true;
        ++j;
      }
      // The character before, which a "-" makes the start of a range; none after a range or a named class.
      int previous = -1;
      for (bool first = true;; first = false) {
        if (j >= n) return std::nullopt;
        if (!budget.take(1)) return std::nullopt;
        const QChar m = glob[j];
        if (m == QLatin1Char(']') && !first) break;
        if (m == QLatin1Char('\\')) {
          if (++j >= n || !budget.take(1)) return std::nullopt;
          token.members.append({glob[j], glob[j]});
          previous = glob[j++].unicode();
        } else if (m == QLatin1Char('-') && previous >= 0 && j + 1 < n && glob[j + 1] != QLatin1Char(']')) {
          qsizetype last = j + 1;
          if (glob[last] == QLatin1Char('\\') && ++last >= n) return std::nullopt;
          if (!budget.take(last - j)) return std::nullopt;
          token.members.append({QChar(char16_t(previous)), glob[last]});
          previous = -1;
          j = last + 1;
        } else if (m == QLatin1Char('[') && j + 1 < n && glob[j + 1] == QLatin1Char(':')) {
          // Up to the next "]": a name when ":" ends it, else "[" is a member like any other.
          const qsizetype close = nextClose[j + 2];
          if (close < 0) return std::nullopt;
          if (close - (j + 2) >= 1 && glob[close - 1] == QLatin1Char(':')) {
            const QStringView name = QStringView(glob).mid(j + 2, close - 1 - (j + 2));
            if (!budget.take(name.size())) return std::nullopt;
            int bit = -1;
            for (int k = 0; k < int(std::size(kGlobClassNames)); ++k) {
              if (name == QLatin1String(kGlobClassNames[k])) bit = k;
            }
            if (bit < 0) return std::nullopt;
            token.named |= quint16(1u << bit);
            previous = -1;
            j = close + 1;
          } else {
            token.members.append({m, m});
            previous = m.unicode();
            ++j;
          }
        } else {
          token.members.append({m, m});
          previous = m.unicode();
          ++j;
        }
      }
      tokens << token;
      i = j;
    } else if (c == QLatin1Char('\\') && i + 1 < n) {
      tokens << globToken(GlobToken::literal, glob[++i]);
    } else {
      tokens << globToken(GlobToken::literal, c);
    }
  }
  return tokens;
}

// A named class as git's matcher has it: ASCII only.
bool globClassHas(int bit, QChar c, bool caseless) {
  if (c.unicode() >= 128) return false;
  const auto a = static_cast<unsigned char>(c.unicode());
  switch (bit) {
    case 0:
      return std::isalnum(a) != 0;
    case 1:
      return std::isalpha(a) != 0;
    case 2:
      return a == ' ' || a == '\t';
    case 3:
      return std::iscntrl(a) != 0;
    case 4:
      return a >= '0' && a <= '9';
    case 5:
      return std::isgraph(a) != 0;
    case 6:
      return caseless ? std::isalpha(a) != 0 : (a >= 'a' && a <= 'z');
    case 7:
      return std::isprint(a) != 0;
    case 8:
      return std::ispunct(a) != 0;
    case 9:
      return std::isspace(a) != 0;
    case 10:
      return caseless ? std::isalpha(a) != 0 : (a >= 'A' && a <= 'Z');
    case 11:
      return std::isxdigit(a) != 0;
    default:
      return false;
  }
}

bool globSetHas(const GlobToken& token, QChar c) {
  bool found = false;
  for (int bit = 0; token.named >> bit && !found; ++bit) {
    if (token.named & (1u << bit)) found = globClassHas(bit, c, token.caseless);
  }
  for (qsizetype k = 0; k < token.members.size() && !found; ++k)
    found = c >= token.members[k].first && c <= token.members[k].second;
  return found != token.negated;
}

// Whether the glob matches the whole text, by a table of (element, position) rather than by backtracking,
// so its cost is the product of the two lengths whatever the glob holds; that product is charged to the
// budget, a class's cell by the members it may test.
bool globMatches(const QList<GlobToken>& tokens, QStringView text, Budget& budget) {
  const qsizetype n = text.size();
  qint64 cost = n + 1;
  for (const GlobToken& token : tokens) cost += (1 + token.members.size()) * qint64(n + 1);
  if (!budget.take(cost)) return false;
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
// both taken lower-cased. A line's reading (its splitting, case and trimming) is charged to `budget` by its
// length, its glob by what the glob's reading looks at; a glob that can match nothing is left out.
void runsLaterIgnoreRules(const QByteArray& bytes, const QString& base, QList<IgnoreRule>& rules, bool caseless,
                          Budget& budget) {
  if (!budget.take(qint64(bytes.size()) + 1)) return;
  for (QString line : QString::fromUtf8(bytes).split(QLatin1Char('\n'))) {
    if (!budget.take(qint64(line.size()) + 1)) return;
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
    std::optional<QList<GlobToken>> glob = globTokens(line, budget);
    if (!glob) continue;
    rule.glob = std::move(*glob);
    for (GlobToken& token : rule.glob) token.caseless = caseless;
    rules << rule;
  }
}

// Whether the last matching rule ignores `path` (from the top of the working tree).
bool runsLaterIgnores(const QList<IgnoreRule>& rules, const QString& path, bool folder, Budget& budget) {
  bool ignored = false;
  for (const IgnoreRule& rule : rules) {
    if (!budget.take(1 + rule.base.size())) return false;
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
  if (!userExcludes.isEmpty()) runsLaterIgnoreRules(runsLaterRead(userExcludes, budget), {}, rules, caseless, budget);
  if (!repository.commonDir.isEmpty())
    runsLaterIgnoreRules(runsLaterRead(runsLaterJoin(repository.commonDir, QStringLiteral("info/exclude")), budget), {},
                         rules, caseless, budget);
  QString folder = repository.workTree;
  QString relative;
  for (qsizetype i = 0; i < parts.size(); ++i) {
    if (runsLaterIsFolder(folder))
      runsLaterIgnoreRules(runsLaterRead(runsLaterJoin(folder, QStringLiteral(".gitignore")), budget), relative, rules,
                           caseless, budget);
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
        for (const RunsLaterSetting& setting :
             runsLaterSettings(QString::fromUtf8(runsLaterRead(file, budget)), budget)) {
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

bool inUserSettingsTable(const QString& segment, bool last, const QString& parent) {
  const QString name = tableSpelling(segment);
  const QString inFolder = parent.isEmpty() ? QString() : tableSpelling(parent) + QLatin1Char('/') + name;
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
      case Match::pair:
        if (!inFolder.isEmpty() && inFolder == text) return true;
        break;
    }
  }
  return false;
}

WriteCheckWork writeCheckWork() { return {foldersPassed.load(), partsWalked.load(), stepsTaken.load()}; }

WriteCheckWork writeCheckWorkHere() { return workHere; }

WriteWait writeWaitsForUser(const QString& folder, const QStringList& below, const QString& workspace,
                            const std::function<bool()>& stop) {
  if (below.isEmpty()) return WriteWait::none;
  Budget budget;
  budget.stop = &stop;
  walkBudget = &budget;
  const auto done = qScopeGuard([&budget] {
    walkBudget = nullptr;
    stepsTaken.fetch_add(kStepBudget - budget.steps, std::memory_order_relaxed);
  });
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
    if (inUserSettingsTable(below[i], i + 1 == below.size(), i > 0 ? below[i - 1] : QString()))
      return WriteWait::settings;
  }
  for (qsizetype i = 0; i < segments.size(); ++i) {
    if (inUserSettingsTable(segments[i], i + 1 == segments.size(), i > 0 ? segments[i - 1] : QString()))
      return WriteWait::settings;
  }
  const WriteWait found = runsLaterCheck(target, realWorkspace, budget);
  // A check stopped on the way found nothing it can vouch for.
  if (budget.stopped()) return WriteWait::unchecked;
  return found == WriteWait::none && budget.exceeded ? WriteWait::unchecked : found;
}

}  // namespace veko::platform

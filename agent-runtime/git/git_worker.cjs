'use strict';
// The agent's git worker: reports `git status` of the staged copy of a workspace. It runs inside a job
// stage (its working folder) in the sandbox, with no network, and never writes to the repository's
// configuration. Answer on standard output: {"ok": true, "result": {"branch", "entries": [{"path",
// "status"}]}} or {"ok": false, "code"}.
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

function answer(object) {
  process.stdout.write(JSON.stringify(object));
}

// Git reads no configuration but the one written below: not the system's, not a global one (the stage,
// which is HOME here, may hold a workspace's .gitconfig), and no attributes file of the system.
// The repository is named outright, so git looks for no other one above the stage.
const GIT_ENV = {
  PATH: '/usr/bin:/bin',
  HOME: process.cwd(),
  GIT_DIR: path.join(process.cwd(), '.git'),
  GIT_WORK_TREE: process.cwd(),
  GIT_CONFIG_NOSYSTEM: '1',
  GIT_CONFIG_GLOBAL: '/dev/null',
  GIT_ATTR_NOSYSTEM: '1',
  GIT_TERMINAL_PROMPT: '0',
  LANG: 'C.UTF-8',
};

// Given on git's command line for every run; the only settings besides the kept ones git may see.
const COMMAND_LINE = ['-c', 'core.fsmonitor=false', '-c', 'core.hooksPath=/dev/null'];

function git(args) {
  return spawnSync('/usr/bin/git', [...COMMAND_LINE, ...args], {
    cwd: process.cwd(),
    encoding: 'buffer',
    maxBuffer: 32 * 1024 * 1024,
    timeout: 25000,
    env: GIT_ENV,
  });
}

// The repository settings git may keep: how to read the repository and compare files. Everything else
// goes, above all what names a program (filters, textconv, ssh and editor commands, fsmonitor, hooks),
// includes of other files, remotes and worktree settings: a status in the copy runs nothing the
// repository chose.
const KEPT_SETTINGS = new Set([
  'core.repositoryformatversion',
  'core.filemode',
  'core.symlinks',
  'core.ignorecase',
  'core.precomposeunicode',
  'core.autocrlf',
  'core.eol',
  'core.safecrlf',
  'core.checkstat',
  'core.trustctime',
  'core.quotepath',
  'extensions.objectformat',
]);

function quoted(value) {
  return '"' + value.replace(/\\/g, '\\\\').replace(/"/g, '\\"') + '"';
}

// Replaces one settings file of the copy with its kept settings. The original is read as a file of its
// own (includes are not followed); one that git cannot read leaves only the format version.
function sanitizeConfig(file) {
  const sections = new Map();
  const listed = spawnSync('/usr/bin/git', ['config', '--file', file, '--no-includes', '--list', '-z'], {
    cwd: process.cwd(),
    encoding: 'buffer',
    maxBuffer: 4 * 1024 * 1024,
    timeout: 10000,
    env: GIT_ENV,
  });
  if (listed.status === 0) {
    for (const item of listed.stdout.toString('utf8').split('\0')) {
      const cut = item.indexOf('\n');
      if (cut < 0) continue;
      const key = item.slice(0, cut).toLowerCase();
      const value = item.slice(cut + 1);
      if (!KEPT_SETTINGS.has(key) || /[\n\r\0]/.test(value)) continue;
      const dot = key.indexOf('.');
      const section = key.slice(0, dot);
      if (!sections.has(section)) sections.set(section, new Map());
      sections.get(section).set(key.slice(dot + 1), value);
    }
  }
  if (!sections.has('core')) sections.set('core', new Map());
  if (!sections.get('core').has('repositoryformatversion')) sections.get('core').set('repositoryformatversion', '0');
  let text = '';
  for (const [section, values] of sections) {
    text += '[' + section + ']\n';
    for (const [name, value] of values) text += '\t' + name + ' = ' + quoted(value) + '\n';
  }
  fs.rmSync(file, { force: true });
  fs.writeFileSync(file, text, { flag: 'wx' });
}

function inside(child, parent) {
  return child === parent || child.startsWith(parent + path.sep);
}

// Every file git may take settings from in this repository: the repository's own folder and, in the
// layout where .git/commondir names another folder (a linked worktree), that folder, which then holds
// the settings git really reads; in each, "config" and the per-worktree "config.worktree". Each is
// replaced by its kept settings, or removed. A common folder outside the copy is refused.
function sanitizeRepository() {
  const stage = fs.realpathSync(process.cwd());
  const gitDir = path.join(stage, '.git');
  const folders = [gitDir];
  const commondir = path.join(gitDir, 'commondir');
  if (fs.existsSync(commondir)) {
    const named = fs.readFileSync(commondir, 'utf8').replace(/[\r\n]+$/, '');
    const common = fs.realpathSync(path.resolve(gitDir, named));
    if (!inside(common, stage) || !fs.lstatSync(common).isDirectory()) return false;
    if (common !== gitDir) folders.push(common);
  }
  for (const folder of folders) {
    sanitizeConfig(path.join(folder, 'config'));
    fs.rmSync(path.join(folder, 'config.worktree'), { force: true });
  }
  return true;
}

// What git itself now reads, includes and every other source followed, with the command line's own
// settings: anything but the kept settings means a source was missed, and git does not run.
function onlyKeptSettings() {
  const listed = git(['config', '--list', '--includes', '-z']);
  if (listed.status !== 0) return false;
  const commandLine = new Set(['core.fsmonitor', 'core.hookspath']);
  for (const item of listed.stdout.toString('utf8').split('\0')) {
    if (item === '') continue;
    const cut = item.indexOf('\n');
    const key = (cut < 0 ? item : item.slice(0, cut)).toLowerCase();
    if (!KEPT_SETTINGS.has(key) && !commandLine.has(key)) return false;
  }
  return true;
}

function main() {
  // A .git that is a file points at a repository elsewhere, which the copy does not hold.
  let info = null;
  try {
    info = fs.lstatSync(path.join(process.cwd(), '.git'));
  } catch (error) {
    info = null;
  }
  if (!info || !info.isDirectory()) {
    answer({ ok: false, code: 'not_a_repository' });
    return;
  }
  if (!sanitizeRepository() || !onlyKeptSettings()) {
    answer({ ok: false, code: 'git_config_refused' });
    return;
  }
  const status = git(['status', '--porcelain=v1', '-z', '--untracked-files=all', '--ignore-submodules=all']);
  if (status.status !== 0) {
    answer({ ok: false, code: 'git_failed' });
    return;
  }
  const fields = status.stdout.toString('utf8').split('\0');
  const entries = [];
  for (let i = 0; i < fields.length; i++) {
    const field = fields[i];
    if (field.length < 4) continue;
    const code = field.slice(0, 2);
    const entry = { path: field.slice(3), status: code };
    // A rename or copy carries its source as the next field.
    if (code[0] === 'R' || code[0] === 'C') entry.from = fields[++i];
    // The runtime and the request the application put into the stage are not part of the workspace.
    if (entry.path === '.runtime' || entry.path.startsWith('.runtime/')) continue;
    entries.push(entry);
  }
  const head = git(['rev-parse', '--abbrev-ref', 'HEAD']);
  const branch = head.status === 0 ? head.stdout.toString('utf8').trim() : null;
  answer({ ok: true, result: { branch, entries } });
}

try {
  main();
} catch (error) {
  answer({ ok: false, code: 'git_failed' });
}

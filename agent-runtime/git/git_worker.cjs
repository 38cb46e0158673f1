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
const GIT_ENV = {
  PATH: '/usr/bin:/bin',
  HOME: process.cwd(),
  GIT_CONFIG_NOSYSTEM: '1',
  GIT_CONFIG_GLOBAL: '/dev/null',
  GIT_ATTR_NOSYSTEM: '1',
  GIT_TERMINAL_PROMPT: '0',
  LANG: 'C.UTF-8',
};

function git(args) {
  return spawnSync('/usr/bin/git', ['-c', 'core.fsmonitor=false', '-c', 'core.hooksPath=/dev/null', ...args], {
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

// Replaces the copy's .git/config with its kept settings. The original is read as a file of its own
// (includes are not followed); one that git cannot read leaves only the format version.
function sanitizeConfig() {
  const file = path.join(process.cwd(), '.git', 'config');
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

function main() {
  if (!fs.existsSync(path.join(process.cwd(), '.git'))) {
    answer({ ok: false, code: 'not_a_repository' });
    return;
  }
  sanitizeConfig();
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

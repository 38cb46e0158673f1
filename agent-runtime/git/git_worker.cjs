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

function git(args) {
  return spawnSync('/usr/bin/git', ['-c', 'core.fsmonitor=false', '-c', 'core.hooksPath=/dev/null', ...args], {
    cwd: process.cwd(),
    encoding: 'buffer',
    maxBuffer: 32 * 1024 * 1024,
    timeout: 25000,
    env: { PATH: '/usr/bin:/bin', HOME: process.cwd(), GIT_CONFIG_NOSYSTEM: '1', GIT_TERMINAL_PROMPT: '0', LANG: 'C.UTF-8' },
  });
}

function main() {
  if (!fs.existsSync(path.join(process.cwd(), '.git'))) {
    answer({ ok: false, code: 'not_a_repository' });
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

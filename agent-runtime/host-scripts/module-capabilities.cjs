'use strict';
// The module capability script. Run as a program it answers one request line on standard input:
//   {"kind": "sql", "setup", "query"} -> {"ok": true, "result": {"columns", "rows", "rowCount", "truncated"}}
// The SQL runs against an in-memory database only: attaching databases (and so VACUUM INTO) and
// loading extensions are refused, statement sizes and run time are bounded. An SQL error is a result
// ({"error": "sql_error", "message"}), not a failure, so the agent can read it.
//
// Loaded as a module, run(request) answers the two capabilities that need the host (full access):
//   "compile": a type check of a Python file with mypy, or a syntax and type check of a C or C++ file
//              with the system compiler (nothing is built or run);
//   "preview": a workspace HTML page rendered by a headless browser with its own throwaway profile,
//              after optional click and fill steps: screenshot, visible text, layout and script errors.
// Both read the file the application fingerprinted ("path" below "root", "sha256"): a path that leaves
// the workspace, enters a protected folder or whose content changed since is refused. What they produce
// beyond the answer (full checker output, the screenshot) is kept in "artifactDir".
const { spawn, spawnSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');

// A bound on a wait here guards against a hang; it is no measure of speed. While more tasks want a core
// than there are cores, each of them runs that much slower: a browser that answers in seconds on an idle
// machine took more than 20 s beside a parallel build. The bound stretches by the runnable tasks per
// core over the last minute (the application stretches the limit of the whole run the same way).
function patient(ms) {
  const cores = os.cpus().length;
  const load = cores > 0 ? os.loadavg()[0] / cores : 1;
  return Math.round(ms * Math.min(Math.max(load, 1), 8));
}

// The probe runs on this computer (in every mode): its memory is bounded like its time, so a setup that
// fills a table without end stops with "out of memory" instead of taking the machine's memory.
const PROBE = String.raw`
import json, math, os, resource, sqlite3, sys, time
resource.setrlimit(resource.RLIMIT_AS, (256 << 20, 256 << 20))
request = json.loads(sys.stdin.read())
setup, query = request.get("setup") or "", request.get("query") or ""
if not isinstance(setup, str) or not isinstance(query, str) or len(setup) > 100000 or len(query) > 100000 or not query.strip():
    print(json.dumps({"ok": False, "code": "invalid_sql_probe"})); sys.exit(0)
connection = sqlite3.connect(":memory:", isolation_level=None)
try:
    connection.enable_load_extension(False)
except AttributeError:
    pass
def authorize(action, first, second, database, trigger):
    if action in (sqlite3.SQLITE_ATTACH, sqlite3.SQLITE_DETACH):
        return sqlite3.SQLITE_DENY
    # fts3_tokenizer hands out and accepts raw pointers (this build enables it): a way into the process.
    if action == sqlite3.SQLITE_FUNCTION and (second or "").lower() in ("load_extension", "fts3_tokenizer", "readfile", "writefile", "edit"):
        return sqlite3.SQLITE_DENY
    return sqlite3.SQLITE_OK
connection.set_authorizer(authorize)
connection.setlimit(sqlite3.SQLITE_LIMIT_ATTACHED, 0)
connection.setlimit(sqlite3.SQLITE_LIMIT_LENGTH, 1000000)
# Five seconds of an idle machine, stretched as the bounds around it are while more tasks want a core than there are.
deadline = time.monotonic() + 5 * min(max(os.getloadavg()[0] / (os.cpu_count() or 1), 1), 8)
connection.set_progress_handler(lambda: 1 if time.monotonic() > deadline else 0, 10000)
try:
    if setup:
        connection.executescript(setup)
    cursor = connection.execute(query)
    columns = [d[0] for d in (cursor.description or [])]
    rows = cursor.fetchmany(201)
    truncated = len(rows) > 200
    # JSON has no infinities or NaN: those, like blobs, travel as their Python text.
    def plain(v):
        return v if isinstance(v, (int, str)) or v is None or (isinstance(v, float) and math.isfinite(v)) else repr(v)
    rows = [[plain(v) for v in row] for row in rows[:200]]
    print(json.dumps({"ok": True, "result": {"columns": columns, "rows": rows, "rowCount": len(rows), "truncated": truncated}}))
except sqlite3.Error as error:
    print(json.dumps({"ok": True, "result": {"error": "sql_error", "message": str(error)[:2000]}}))
except MemoryError:
    connection = None
    print(json.dumps({"ok": True, "result": {"error": "sql_error", "message": "out of memory"}}))
`;

function sql(request) {
  const probe = spawnSync('/usr/bin/python3', ['-I', '-c', PROBE], {
    input: JSON.stringify({ setup: request.setup, query: request.query }),
    encoding: 'utf8',
    timeout: patient(7000),
    killSignal: 'SIGKILL',
    maxBuffer: 1024 * 1024,
    env: { LANG: 'C.UTF-8' },
  });
  if (probe.status !== 0 || !probe.stdout) return { ok: false, code: 'sql_probe_failed' };
  return JSON.parse(probe.stdout);
}

const LIMITS = { diagnostics: 200, message: 2000, text: 20000, elements: 200, errors: 50, steps: 20 };

function fail(code) {
  const error = new Error(code);
  error.code = code;
  return error;
}

function inside(child, root) {
  return child === root || child.startsWith(root.endsWith('/') ? root : root + '/');
}

// The file the request names, read once: below the workspace, outside every protected root, and
// unchanged since the application read it.
function sourceFile(request) {
  const relative = request.path;
  if (typeof relative !== 'string' || !relative || relative.startsWith('/') || relative.includes('\\') ||
      relative.split('/').some((segment) => segment === '' || segment === '.' || segment === '..'))
    throw fail('path_denied');
  let root;
  let full;
  try {
    root = fs.realpathSync(String(request.root));
    full = fs.realpathSync(path.join(root, relative));
  } catch (error) {
    throw fail('file_unavailable');
  }
  if (!inside(full, root)) throw fail('path_denied');
  for (const denied of Array.isArray(request.deniedRoots) ? request.deniedRoots : []) {
    let real = String(denied);
    try { real = fs.realpathSync(real); } catch (error) { /* a protected root that does not exist yet */ }
    if (inside(full, real) || inside(full, String(denied))) throw fail('path_denied');
  }
  if (!fs.statSync(full).isFile()) throw fail('file_unavailable');
  const bytes = fs.readFileSync(full);
  if (crypto.createHash('sha256').update(bytes).digest('hex') !== request.sha256) throw fail('file_changed_read_first');
  return { root, full, relative, bytes };
}

function artifactDir(request) {
  const dir = String(request.artifactDir || '');
  if (!dir.startsWith('/') || !fs.statSync(dir).isDirectory()) throw fail('stage_unavailable');
  return dir;
}

function clip(text, limit) {
  text = String(text);
  return text.length > limit ? text.slice(0, limit) : text;
}

// Runs a checker with an argument vector (never a shell), bounded in time and output.
function runChecker(program, args, options) {
  return spawnSync(program, args, {
    cwd: options.cwd,
    encoding: 'utf8',
    timeout: options.timeoutMs,
    killSignal: 'SIGKILL',
    maxBuffer: 8 * 1024 * 1024,
    env: options.env,
  });
}

function checkerEnv(extra) {
  const env = { LANG: 'C.UTF-8', PATH: '/usr/local/bin:/usr/bin:/bin' };
  if (process.env.HOME) env.HOME = process.env.HOME;
  return Object.assign(env, extra || {});
}

const LANGUAGES = {
  python: 'python', py: 'python',
  c: 'c',
  cpp: 'cpp', 'c++': 'cpp', cxx: 'cpp', cc: 'cpp',
};

function compilePython(request, file, artifacts) {
  const python = typeof request.python === 'string' && request.python.startsWith('/') ? request.python : '/usr/bin/python3';
  const version = runChecker(python, ['-I', '-m', 'mypy', '--version'], { cwd: file.root, timeoutMs: patient(15000), env: checkerEnv() });
  if (version.status !== 0) throw fail('checker_unavailable: mypy is not installed for ' + python);
  const cacheDir = String(request.cacheDir || path.join(artifacts, 'mypy-cache'));
  fs.mkdirSync(cacheDir, { recursive: true, mode: 0o700 });
  const args = ['-I', '-m', 'mypy', '--cache-dir', cacheDir, '--show-column-numbers', '--show-error-codes',
    '--no-color-output', '--no-error-summary', '--ignore-missing-imports', '--follow-imports=silent', '--', file.relative];
  const run = runChecker(python, args, { cwd: file.root, timeoutMs: patient(45000), env: checkerEnv({ MYPY_FORCE_COLOR: '0' }) });
  if (run.error) throw fail(run.error.code === 'ETIMEDOUT' ? 'checker_timed_out' : 'checker_failed');
  const output = (run.stdout || '') + (run.stderr || '');
  fs.writeFileSync(path.join(artifacts, 'compile-output.txt'), output, { mode: 0o600 });
  // mypy: "path:line:column: severity: message  [code]"; exit 0 clean, 1 findings, 2 a crash or bad use.
  if (run.status !== 0 && run.status !== 1) throw fail('checker_failed: ' + clip(output.trim(), LIMITS.message));
  const diagnostics = [];
  const pattern = /^(.*?):(\d+):(?:(\d+):)? (error|warning|note): (.*?)(?:  \[([a-z0-9-]+)\])?$/;
  for (const line of output.split('\n')) {
    const match = pattern.exec(line);
    if (!match || diagnostics.length >= LIMITS.diagnostics) continue;
    const entry = { file: match[1], line: Number(match[2]), severity: match[4], message: clip(match[5], LIMITS.message) };
    if (match[3]) entry.column = Number(match[3]);
    if (match[6]) entry.code = match[6];
    diagnostics.push(entry);
  }
  return { tool: version.stdout.trim(), diagnostics };
}

function compileNative(language, file, artifacts) {
  const compiler = language === 'c' ? '/usr/bin/gcc' : '/usr/bin/g++';
  if (!fs.existsSync(compiler)) throw fail('checker_unavailable: ' + compiler + ' is not installed');
  const version = runChecker(compiler, ['-dumpfullversion'], { cwd: file.root, timeoutMs: patient(15000), env: checkerEnv() });
  const args = ['-fsyntax-only', '-Wall', '-Wextra', '-fdiagnostics-format=json', '-x', language === 'c' ? 'c' : 'c++',
    '-I', path.dirname(file.full), '-I', file.root, file.full];  // absolute: never read as an option
  const run = runChecker(compiler, args, { cwd: file.root, timeoutMs: patient(45000), env: checkerEnv() });
  if (run.error) throw fail(run.error.code === 'ETIMEDOUT' ? 'checker_timed_out' : 'checker_failed');
  fs.writeFileSync(path.join(artifacts, 'compile-output.txt'), (run.stderr || '') + (run.stdout || ''), { mode: 0o600 });
  let reported = [];
  try {
    reported = JSON.parse((run.stderr || '').trim() || '[]');
  } catch (error) {
    throw fail('checker_failed: ' + clip((run.stderr || '').trim(), LIMITS.message));
  }
  const diagnostics = [];
  for (const item of Array.isArray(reported) ? reported : []) {
    if (diagnostics.length >= LIMITS.diagnostics) break;
    const start = (item.locations && item.locations[0] && item.locations[0].caret) || {};
    const where = start.file ? path.relative(file.root, path.resolve(file.root, start.file)) : file.relative;
    const entry = { file: where, line: start.line || 0, column: start['display-column'] || start.column || 0,
      severity: String(item.kind || 'error').replace('fatal error', 'error'), message: clip(item.message || '', LIMITS.message) };
    if (item.option) entry.code = item.option;
    diagnostics.push(entry);
  }
  return { tool: path.basename(compiler) + ' ' + String(version.stdout || '').trim(), diagnostics };
}

function compile(request) {
  const language = LANGUAGES[String(request.language || '').toLowerCase()];
  if (!language) throw fail('language_not_supported');
  const file = sourceFile(request);
  const artifacts = artifactDir(request);
  const checked = language === 'python' ? compilePython(request, file, artifacts) : compileNative(language, file, artifacts);
  const errors = checked.diagnostics.filter((d) => d.severity === 'error').length;
  return {
    language,
    tool: checked.tool,
    path: file.relative,
    sha256: request.sha256,
    passed: errors === 0,
    errorCount: errors,
    warningCount: checked.diagnostics.filter((d) => d.severity === 'warning').length,
    diagnostics: checked.diagnostics,
    outputFile: path.join(artifacts, 'compile-output.txt'),
    scope: language === 'python' ? 'mypy type check of one file; imports not found are ignored; the file is not run'
                                 : 'compiler syntax and type check of one file (-fsyntax-only); nothing is built or run',
  };
}

// --- preview -------------------------------------------------------------------------------------

const BROWSERS = ['/usr/bin/chromium', '/usr/bin/chromium-browser', '/usr/bin/google-chrome'];

// The browser's DevTools protocol over the pipe pair it opens on descriptors 3 and 4: one JSON
// message per NUL-terminated record.
class Browser {
  constructor(program, profile, width, tmp) {
    const args = ['--headless=new', '--remote-debugging-pipe', '--user-data-dir=' + profile, '--no-first-run',
      '--no-default-browser-check', '--disable-gpu', '--disable-extensions', '--disable-sync',
      '--disable-background-networking', '--disable-component-update', '--mute-audio', '--hide-scrollbars',
      '--window-size=' + width + ',800', 'about:blank'];
    // The browser's own sandbox refuses to start as root; the preview already runs with the user's
    // full access, so it adds nothing there.
    if (typeof process.getuid === 'function' && process.getuid() === 0) args.unshift('--no-sandbox');
    this.child = spawn(program, args, { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'],
      env: checkerEnv({ HOME: profile, TMPDIR: tmp }) });
    this.next = 1;
    this.waiting = new Map();
    this.listeners = [];
    this.buffer = Buffer.alloc(0);
    this.stderr = '';
    this.closed = false;
    this.child.stderr.on('data', (chunk) => { if (this.stderr.length < 20000) this.stderr += chunk; });
    // A browser that dies mid-write surfaces as browser_exited below, not as an uncaught pipe error.
    this.child.stdio[3].on('error', () => {});
    this.child.stdio[4].on('error', () => {});
    this.child.stdio[4].on('data', (chunk) => this._read(chunk));
    this.child.on('exit', () => {
      this.closed = true;
      for (const { reject } of this.waiting.values()) reject(fail('browser_exited'));
      this.waiting.clear();
    });
    this.child.on('error', () => { this.closed = true; });
  }

  _read(chunk) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    let end;
    while ((end = this.buffer.indexOf(0)) >= 0) {
      const text = this.buffer.subarray(0, end).toString('utf8');
      this.buffer = this.buffer.subarray(end + 1);
      let message;
      try { message = JSON.parse(text); } catch (error) { continue; }
      if (message.id && this.waiting.has(message.id)) {
        const { resolve, reject } = this.waiting.get(message.id);
        this.waiting.delete(message.id);
        if (message.error) reject(fail('browser_protocol: ' + clip(message.error.message || 'error', 200)));
        else resolve(message.result || {});
      } else if (message.method) {
        for (const listener of this.listeners) listener(message);
      }
    }
  }

  send(method, params, sessionId) {
    if (this.closed) return Promise.reject(fail('browser_exited'));
    const id = this.next++;
    const message = { id, method, params: params || {} };
    if (sessionId) message.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      this.child.stdio[3].write(JSON.stringify(message) + '\0');
    });
  }

  on(listener) { this.listeners.push(listener); }

  // Resolves once the browser has ended (or after a bound, should the kill not take).
  close() {
    if (this.closed) return Promise.resolve();
    let timer;
    const ended = new Promise((resolve) => {
      this.child.once('exit', resolve);
      timer = setTimeout(resolve, patient(10000));
    });
    try { this.child.kill('SIGKILL'); } catch (error) { /* already gone */ }
    return ended.finally(() => clearTimeout(timer));
  }
}

// The browser keeps its single-instance socket in a folder it makes in its temporary folder, and takes
// that folder away only when it ends by itself; here it ends killed. So it gets a temporary folder of its
// own, removed once it has ended. The socket's path has to fit a local socket address (107 bytes), or the
// browser refuses to start: where the user's temporary folder is too deep for that, the folder is made in
// /tmp.
const SOCKET_IN_TEMP = '/org.chromium.Chromium.XXXXXX/SingletonSocket'.length;
function browserTempDir() {
  const name = 'veko-browser-';
  const fits = (base) => Buffer.byteLength(path.join(base, name + 'XXXXXX')) + SOCKET_IN_TEMP <= 107;
  const base = [os.tmpdir(), '/tmp'].find(fits) || '/tmp';
  return fs.mkdtempSync(path.join(base, name));
}

function within(promise, ms, code) {
  let timer;
  return Promise.race([promise, new Promise((resolve, reject) => { timer = setTimeout(() => reject(fail(code)), ms); })])
    .finally(() => clearTimeout(timer));
}

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Runs in the page; only its arguments come from the request, passed as JSON values.
const STEP = `(function (step) {
  const target = document.querySelector(step.selector);
  if (!target) return { ok: false, error: 'selector_not_found' };
  target.scrollIntoView({ block: 'center' });
  if (step.action === 'fill') {
    target.focus();
    const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(target), 'value');
    if (setter && setter.set) setter.set.call(target, step.value); else target.value = step.value;
    target.dispatchEvent(new Event('input', { bubbles: true }));
    target.dispatchEvent(new Event('change', { bubbles: true }));
  } else {
    target.click();
  }
  return { ok: true };
})`;

const LAYOUT = `(function (limits) {
  const width = document.documentElement.clientWidth;
  const elements = [];
  for (const element of document.body ? document.body.querySelectorAll('*') : []) {
    if (elements.length >= limits.elements) break;
    const box = element.getBoundingClientRect();
    const style = getComputedStyle(element);
    if (box.width === 0 || box.height === 0 || style.visibility === 'hidden' || style.display === 'none') continue;
    const entry = { tag: element.tagName.toLowerCase(), x: Math.round(box.x), y: Math.round(box.y),
      width: Math.round(box.width), height: Math.round(box.height) };
    if (element.id) entry.id = element.id;
    const own = Array.from(element.childNodes).filter((n) => n.nodeType === 3).map((n) => n.textContent).join(' ').trim();
    if (own) entry.text = own.slice(0, 120);
    if (box.right > width + 1) entry.overflowsViewport = true;
    elements.push(entry);
  }
  const text = document.body ? document.body.innerText : '';
  return { title: document.title, text: text.slice(0, limits.text), textTruncated: text.length > limits.text,
    viewport: { width, height: document.documentElement.clientHeight },
    document: { width: document.documentElement.scrollWidth, height: document.documentElement.scrollHeight },
    horizontalOverflow: document.documentElement.scrollWidth > width, elements };
})`;

function previewSteps(value) {
  if (value === undefined || value === null) return [];
  if (!Array.isArray(value) || value.length > LIMITS.steps) throw fail('invalid_steps');
  return value.map((step) => {
    if (!step || typeof step !== 'object') throw fail('invalid_steps');
    if (typeof step.click === 'string' && step.click) return { action: 'click', selector: step.click };
    if (typeof step.fill === 'string' && step.fill) return { action: 'fill', selector: step.fill, value: String(step.value ?? '') };
    throw fail('invalid_steps');
  });
}

async function preview(request) {
  const width = request.width === undefined ? 1280 : Number(request.width);
  if (!Number.isInteger(width) || width < 200 || width > 3840) throw fail('invalid_width');
  const steps = previewSteps(request.steps);
  const file = sourceFile(request);
  if (!/\.html?$/i.test(file.relative)) throw fail('format_not_supported');
  const artifacts = artifactDir(request);
  const program = BROWSERS.find((candidate) => fs.existsSync(candidate));
  if (!program) throw fail('browser_unavailable: no headless browser is installed');
  const profile = path.join(artifacts, 'browser-profile');
  fs.mkdirSync(profile, { recursive: true, mode: 0o700 });
  const tmp = browserTempDir();
  const browser = new Browser(program, profile, width, tmp);
  const scriptErrors = [];
  const consoleMessages = [];
  try {
    const { targetId } = await within(browser.send('Target.createTarget', { url: 'about:blank' }), patient(20000), 'browser_start_timed_out');
    const { sessionId } = await browser.send('Target.attachToTarget', { targetId, flatten: true });
    let loaded;
    const load = new Promise((resolve) => { loaded = resolve; });
    browser.on((message) => {
      if (message.sessionId !== sessionId) return;
      if (message.method === 'Page.loadEventFired') loaded();
      if (message.method === 'Runtime.exceptionThrown' && scriptErrors.length < LIMITS.errors) {
        const details = message.params.exceptionDetails || {};
        scriptErrors.push({ message: clip((details.exception && details.exception.description) || details.text || 'error', LIMITS.message),
          line: details.lineNumber === undefined ? undefined : details.lineNumber + 1, url: details.url });
      }
      if (message.method === 'Runtime.consoleAPICalled' && consoleMessages.length < LIMITS.errors &&
          (message.params.type === 'error' || message.params.type === 'warning')) {
        consoleMessages.push({ level: message.params.type,
          text: clip((message.params.args || []).map((a) => a.value ?? a.description ?? '').join(' '), LIMITS.message) });
      }
    });
    await browser.send('Page.enable', {}, sessionId);
    await browser.send('Runtime.enable', {}, sessionId);
    await browser.send('Emulation.setDeviceMetricsOverride', { width, height: 800, deviceScaleFactor: 1, mobile: false }, sessionId);
    await browser.send('Page.navigate', { url: 'file://' + file.full.split('/').map(encodeURIComponent).join('/') }, sessionId);
    await within(load, patient(20000), 'page_load_timed_out');
    await delay(200);
    const stepResults = [];
    for (const step of steps) {
      const evaluated = await browser.send('Runtime.evaluate', { expression: STEP + '(' + JSON.stringify(step) + ')',
        returnByValue: true, awaitPromise: true }, sessionId);
      const value = (evaluated.result && evaluated.result.value) || { ok: false, error: 'step_failed' };
      stepResults.push(Object.assign({ action: step.action, selector: step.selector }, value));
      await delay(200);
    }
    const layout = await browser.send('Runtime.evaluate', { expression: LAYOUT + '(' + JSON.stringify(LIMITS) + ')',
      returnByValue: true }, sessionId);
    const shot = await browser.send('Page.captureScreenshot', { format: 'png' }, sessionId);
    const png = Buffer.from(shot.data || '', 'base64');
    const screenshot = path.join(artifacts, 'preview.png');
    fs.writeFileSync(screenshot, png, { mode: 0o600 });
    const page = (layout.result && layout.result.value) || {};
    return {
      path: file.relative,
      sha256: request.sha256,
      width,
      title: page.title || '',
      visibleText: page.text || '',
      visibleTextTruncated: Boolean(page.textTruncated),
      textSource: 'rendered page text (no optical recognition on this system)',
      layout: { viewport: page.viewport, document: page.document, horizontalOverflow: Boolean(page.horizontalOverflow),
        elements: page.elements || [] },
      steps: stepResults,
      scriptErrors,
      console: consoleMessages,
      screenshot: { file: screenshot, bytes: png.length, sha256: crypto.createHash('sha256').update(png).digest('hex') },
    };
  } finally {
    await browser.close();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

async function run(request) {
  if (!request || typeof request !== 'object') throw fail('invalid_request');
  if (request.kind === 'compile') return compile(request);
  if (request.kind === 'preview') return preview(request);
  if (request.kind === 'sql') return sql(request);
  throw fail('capability_unavailable');
}

module.exports = { run };

if (require.main === module) {
  let input = '';
  process.stdin.setEncoding('utf8');
  process.stdin.on('data', (chunk) => { input += chunk; });
  process.stdin.on('end', () => {
    let reply;
    try {
      const request = JSON.parse(input.split('\n')[0]);
      reply = request && request.kind === 'sql' ? sql(request) : { ok: false, code: 'capability_unavailable' };
    } catch (error) {
      reply = { ok: false, code: 'invalid_json' };
    }
    process.stdout.write(JSON.stringify(reply));
  });
}

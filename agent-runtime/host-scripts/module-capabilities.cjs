'use strict';
// The module capability script. Run as a program it answers one request line on standard input:
//   {"kind": "sql", "setup", "query"} -> {"ok": true, "result": {"columns", "rows", "rowCount", "truncated"}}
// The SQL runs against an in-memory database only: attaching databases (and so VACUUM INTO) and
// loading extensions are refused, statement sizes and run time are bounded. An SQL error is a result
// ({"error": "sql_error", "message"}), not a failure, so the agent can read it.
// The preview and compile capabilities are not offered by this runtime yet.
const { spawnSync } = require('child_process');

const PROBE = String.raw`
import json, sqlite3, sys, time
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
    if action == sqlite3.SQLITE_FUNCTION and (second or "").lower() in ("load_extension", "readfile", "writefile", "edit"):
        return sqlite3.SQLITE_DENY
    return sqlite3.SQLITE_OK
connection.set_authorizer(authorize)
connection.setlimit(sqlite3.SQLITE_LIMIT_ATTACHED, 0)
connection.setlimit(sqlite3.SQLITE_LIMIT_LENGTH, 1000000)
deadline = time.monotonic() + 5
connection.set_progress_handler(lambda: 1 if time.monotonic() > deadline else 0, 10000)
try:
    if setup:
        connection.executescript(setup)
    cursor = connection.execute(query)
    columns = [d[0] for d in (cursor.description or [])]
    rows = cursor.fetchmany(201)
    truncated = len(rows) > 200
    rows = [[v if isinstance(v, (int, float, str)) or v is None else repr(v) for v in row] for row in rows[:200]]
    print(json.dumps({"ok": True, "result": {"columns": columns, "rows": rows, "rowCount": len(rows), "truncated": truncated}}))
except sqlite3.Error as error:
    print(json.dumps({"ok": True, "result": {"error": "sql_error", "message": str(error)[:2000]}}))
`;

function sql(request) {
  const probe = spawnSync('/usr/bin/python3', ['-I', '-c', PROBE], {
    input: JSON.stringify({ setup: request.setup, query: request.query }),
    encoding: 'utf8',
    timeout: 7000,
    killSignal: 'SIGKILL',
    maxBuffer: 1024 * 1024,
    env: { LANG: 'C.UTF-8' },
  });
  if (probe.status !== 0 || !probe.stdout) return { ok: false, code: 'sql_probe_failed' };
  return JSON.parse(probe.stdout);
}

async function run(request) {
  throw new Error('capability_unavailable: ' + String(request && request.kind));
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

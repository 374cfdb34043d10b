// The launcher as a Node user would build it from wait-on and open: the install folder is
// the argument. Opens the browser when the server already answers; else starts the server,
// waits with wait-on (a GET every 250 ms, each limited to 800 ms, for up to 20 s), opens the
// browser with open on the first 200 and waits for the server. A termination request stops
// the server.
import { spawn } from 'node:child_process';
import path from 'node:path';
import open from 'open';
import waitOn from 'wait-on';

const install = process.argv[2];
const url = 'http://127.0.0.1:3900';
const health = 'http-get://127.0.0.1:3900/api/health';
const check = { resources: [health], interval: 250, httpTimeout: 800, validateStatus: (s) => s === 200 };
// The system's opener from PATH, as the launcher uses; open's own copy of xdg-open would
// otherwise be taken.
const browser = { app: { name: 'xdg-open' } };

async function answers(timeout, interval = check.interval) {
  try {
    await waitOn({ ...check, timeout, interval });
    return true;
  } catch {
    return false;
  }
}

// Already running? One request: wait-on has no single-try mode, so the pause between tries
// is longer than the whole wait (which it then sits out when nothing answers).
if (await answers(800, 1000)) {
  await open(url, browser);
  process.exit(0);
}

const data = path.join(process.env.XDG_DATA_HOME || path.join(process.env.HOME, '.local/share'), 'Quenmark');
const server = spawn(path.join(install, 'runtime/node'), ['src/velthorn-server.mjs'], {
  cwd: path.join(install, 'app'),
  env: { ...process.env, PORT: '3900', VELTHORN_DATA_DIR: data, VELTHORN_PACKAGED: '1' },
  stdio: ['ignore', 'inherit', 'inherit'],
});
let ended = false;
server.on('exit', () => {
  ended = true;
  process.exit(0);
});
for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
  process.on(signal, () => {
    server.kill('SIGKILL');
  });
}

if (await answers(20000)) {
  if (!ended) await open(url, browser);
}

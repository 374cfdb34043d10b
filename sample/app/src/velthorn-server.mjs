// The sample app: a small local web application served on the loopback address.
// It keeps a visit count in its data folder and answers /api/health once it is ready.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const port = Number(process.env.PORT || 3900);
const dataDir = process.env.VELTHORN_DATA_DIR || path.resolve('data');
const packaged = process.env.VELTHORN_PACKAGED === '1';
const stateFile = path.join(dataDir, 'sample-state.json');

function loadState() {
  try {
    const state = JSON.parse(fs.readFileSync(stateFile, 'utf8'));
    return { visits: Number(state.visits) || 0, starts: Number(state.starts) || 0 };
  } catch {
    return { visits: 0, starts: 0 };
  }
}

function saveState(state) {
  // Write beside, then rename: a crash mid-write never leaves a torn file.
  const temp = `${stateFile}.${process.pid}.tmp`;
  fs.writeFileSync(temp, JSON.stringify(state));
  fs.renameSync(temp, stateFile);
}

fs.mkdirSync(dataDir, { recursive: true });
const state = loadState();

const escapeHtml = (s) =>
  String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);

function page() {
  return `<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Quenmark sample</title>
<style>body{font:16px system-ui,sans-serif;max-width:40rem;margin:4rem auto;padding:0 1rem}</style>
</head>
<body>
<h1>Quenmark sample app</h1>
<p>This page is served by the bundled server on 127.0.0.1:${port}.</p>
<p>Visits: <strong>${state.visits}</strong>. Server starts: <strong>${state.starts}</strong>.</p>
<p>Data folder: <code>${escapeHtml(dataDir)}</code>${packaged ? ' (packaged)' : ''}</p>
</body>
</html>
`;
}

let ready = false;

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (url.pathname === '/api/health') {
    res.writeHead(ready ? 200 : 503, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ ok: ready }));
    return;
  }
  if (url.pathname === '/api/state') {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(state));
    return;
  }
  if (url.pathname === '/' && req.method === 'GET') {
    state.visits += 1;
    saveState(state);
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(page());
    return;
  }
  res.writeHead(404, { 'content-type': 'text/plain' });
  res.end('not found\n');
});

server.on('error', (err) => {
  console.error(`sample server: ${err.message}`);
  process.exit(1);
});

server.listen(port, '127.0.0.1', () => {
  // A start counts once the server has its port: one that found it taken did not start.
  state.starts += 1;
  saveState(state);
  ready = true;
  console.log(`sample server listening on http://127.0.0.1:${port} (data in ${dataDir})`);
});

// The server of the hand-off latency runs: the sample app's health contract with a moment
// of becoming healthy that the run chooses. It listens at once, answers /api/health with 503
// until BENCH_HEALTHY_AFTER milliseconds after its start and with 200 from then on, and
// writes to BENCH_STAMP, in milliseconds on CLOCK_REALTIME:
//   healthy <ms>     when it began to answer 200
//   first200 <ms>    when it first did answer 200
// Any other path gets a small page, as the sample app's root would.
import fs from 'node:fs';
import http from 'node:http';

const port = Number(process.env.PORT || 3900);
const after = Number(process.env.BENCH_HEALTHY_AFTER || 0);
const stampFile = process.env.BENCH_STAMP;
const now = () => performance.timeOrigin + performance.now();
// The time is taken first and written without blocking: a synchronous write would hold up
// the very answer being timed.
const stamp = (what) => {
  const at = now();
  if (stampFile) fs.appendFile(stampFile, `${what} ${at.toFixed(3)}\n`, () => {});
};

let healthy = false;
let answered = false;

const server = http.createServer((req, res) => {
  if (req.url === '/api/health') {
    if (healthy && !answered) {
      answered = true;
      stamp('first200');
    }
    res.writeHead(healthy ? 200 : 503, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ ok: healthy }));
    return;
  }
  res.writeHead(200, { 'content-type': 'text/html' });
  res.end('<!doctype html><title>bench</title>\n');
});
server.on('error', (err) => {
  console.error(`stamp server: ${err.message}`);
  process.exit(1);
});
server.listen(port, '127.0.0.1', () => {
  setTimeout(() => {
    healthy = true;
    stamp('healthy');
  }, after);
});

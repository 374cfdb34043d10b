// Turns the raw results of one bench/run into the table: prints it and writes it, with the
// machine it ran on and the runs behind each figure, to the results file. The settings of the
// run come from params.txt in the raw folder, the targets from bench/targets.md.
//   node bench/report.mjs RAW_FOLDER RESULTS_FILE
import fs from 'node:fs';
import path from 'node:path';

const [rawFolder, resultsFile] = process.argv.slice(2);
const targetsFile = new URL('targets.md', import.meta.url);
// Said in one line, with what to do, rather than as a stack.
const stop = (why) => {
  console.error(`report.mjs: ${why}`);
  process.exit(2);
};
if (!rawFolder || !resultsFile || process.argv.length > 4) {
  stop('usage: node bench/report.mjs RAW_FOLDER RESULTS_FILE (bench/run writes build/bench/run/raw)');
}

// ---- parsing: each file once, every table by its header. Lines written under Wine end in CR LF.
const nonEmpty = (text) =>
  text
    .split('\n')
    .map((l) => l.replace(/\r$/, ''))
    .filter((l) => l.trim() !== '');
const keyValues = (text) =>
  Object.fromEntries(nonEmpty(text).map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));
const cell = (v) => (v !== '' && !Number.isNaN(Number(v)) ? Number(v) : v);
function byHeader(header, rows) {
  return rows.map((values) => Object.fromEntries(header.map((name, i) => [name, cell(values[i] ?? '')])));
}
function tsv(text) {
  const [header, ...rows] = nonEmpty(text).map((l) => l.split('\t'));
  return byHeader(header, rows);
}
// The first table of a Markdown text; cells trimmed, the separator row dropped.
function markdownTable(text) {
  const lines = text.split('\n');
  const start = lines.findIndex((l) => l.startsWith('|'));
  const table = [];
  for (let i = start; i >= 0 && i < lines.length && lines[i].startsWith('|'); i++) {
    table.push(lines[i].slice(1, lines[i].lastIndexOf('|')).split('|').map((c) => c.trim()));
  }
  const [header, , ...rows] = table;
  return byHeader(header, rows);
}
// Run times in seconds, by command name.
const hyperfine = (text) => Object.fromEntries(JSON.parse(text).results.map((r) => [r.command, r.times]));
const number = (text) => Number(text.trim());

const parsers = {
  'machine.txt': keyValues,
  'params.txt': keyValues,
  'load.tsv': tsv,
  'quiet.tsv': tsv,
  'handoff.json': hyperfine,
  'handoff-browser-calls.txt': number,
  'probe-healthy.json': hyperfine,
  'probe-closed.json': hyperfine,
  'probe-silent.json': hyperfine,
  'probe-inprocess.tsv': tsv,
  'owner-check.tsv': tsv,
  'owner-scale.tsv': tsv,
  'start-latency.tsv': tsv,
  'supervise.tsv': tsv,
  'latency.tsv': tsv,
  'exe-size.txt': number,
  'exe-imports.tsv': tsv,
  'wine-handoff.json': hyperfine,
  'wine-browser-calls.txt': number,
  'handoff-steps.tsv': tsv,
  'handoff-felt.tsv': tsv,
  'wine-handoff-steps.tsv': tsv,
};
if (!fs.existsSync(rawFolder)) stop(`no ${rawFolder}: run bench/run first, which writes it`);
const missing = Object.keys(parsers).filter((name) => !fs.existsSync(path.join(rawFolder, name)));
if (missing.length > 0) {
  stop(`${rawFolder} lacks ${missing.join(', ')}: it is not a whole run of bench/run; run bench/run again`);
}
const raw = Object.fromEntries(
  Object.entries(parsers).map(([name, parse]) => [name, parse(fs.readFileSync(path.join(rawFolder, name), 'utf8'))]),
);
const machine = raw['machine.txt'];
// A section that began on a machine that never became quiet: said beside its verdicts.
function busyNote(section) {
  const quiet = raw['quiet.tsv'].find((q) => q.section === section);
  return quiet && quiet.quiet !== 'yes' ? `; measured on a busy machine (${quiet.last_busy_pct}% busy as it began: see the load)` : '';
}
function param(key) {
  const value = raw['params.txt'][key];
  if (value === undefined) throw new Error(`params.txt has no ${key}`);
  return Number(value);
}
const targets = Object.fromEntries(markdownTable(fs.readFileSync(targetsFile, 'utf8')).map((t) => [t.Key, t]));
function limit(key) {
  const t = targets[key];
  if (t === undefined || t.Limit === '') throw new Error(`bench/targets.md has no limit for ${key}`);
  return t.Limit;
}

// ---- statistics
const sorted = (xs) => [...xs].sort((a, b) => a - b);
function median(xs) {
  const s = sorted(xs);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}
const min = (xs) => Math.min(...xs);
const max = (xs) => Math.max(...xs);
// Nearest rank.
const percentile = (xs, p) => sorted(xs)[Math.max(0, Math.ceil((p / 100) * xs.length) - 1)];

function fmt(x, digits) {
  if (digits === undefined) {
    const a = Math.abs(x);
    digits = a >= 100 ? 0 : a >= 10 ? 1 : a >= 1 ? 2 : 3;
  }
  return x.toFixed(digits);
}
// "median (min–max)" in the unit's scale.
const spread = (xs, scale = 1, digits) =>
  `${fmt(median(xs) * scale, digits)} (${fmt(min(xs) * scale, digits)}–${fmt(max(xs) * scale, digits)})`;
const ratio = (a, b) => (b === 0 ? '∞' : `${fmt(a / b, a / b >= 10 ? 0 : 2)}×`);
const medianRatio = (a, b) => ratio(median(a), median(b));
const dist = (xs) =>
  `${fmt(min(xs), 0)} / ${fmt(median(xs), 0)} / ${fmt(percentile(xs, 90), 0)} / ${fmt(max(xs), 0)}`;
const ms = (seconds) => seconds.map((s) => s * 1000);

// ---- the table: one row per figure; a row with a check also gets the target and its verdict
const columns = [
  ['figure', 'Figure'],
  ['ours', 'Ours'],
  ['handoffFloor', 'Hand-off floor'],
  ['floor', 'Do-nothing floor'],
  ['shell', 'Shell (curl, xdg-open)'],
  ['node', 'Node (wait-on, open)'],
  ['ratio', 'Ratio (same run)'],
  ['target', 'Target (bench/targets.md)'],
  ['met', 'Met?'],
];
const rows = [];
const verdicts = [];
function row(figure, cells = {}, check = undefined) {
  const r = { figure, ...cells };
  if (check) {
    r.target = check.target;
    r.met = check.met ? 'met' : 'MISSED';
    verdicts.push(check);
  }
  rows.push(r);
}

// 1. already-running hand-off, Linux
const handoff = raw['handoff.json'];
{
  const r = median(handoff.ours) / median(handoff['handoff-floor']);
  row(
    `Already-running hand-off: wall time, start to end (ms; ${handoff.ours.length} runs)`,
    {
      ours: spread(ms(handoff.ours)),
      handoffFloor: spread(ms(handoff['handoff-floor'])),
      floor: spread(ms(handoff.floor)),
      shell: spread(ms(handoff.shell)),
      node: spread(ms(handoff.node)),
      ratio:
        `ours/hand-off floor ${medianRatio(handoff.ours, handoff['handoff-floor'])}; ` +
        `ours/do-nothing floor ${medianRatio(handoff.ours, handoff.floor)}; ` +
        `shell/ours ${medianRatio(handoff.shell, handoff.ours)}; node/ours ${medianRatio(handoff.node, handoff.ours)}`,
    },
    {
      what: 'Linux already-running hand-off',
      target: `ours ≤ ${limit('handoff')}× hand-off floor`,
      met: r <= limit('handoff'),
      why: `ours/hand-off floor = ${fmt(r, 2)}×${busyNote('hand-off')}`,
    },
  );
}

// 1b. what the user feels of the hand-off: start to the browser program's call, beside the
// whole process, for ours and the hand-off floor.
{
  const felt = raw['handoff-felt.tsv'];
  const of = (tool, field) => felt.filter((r) => r.tool === tool).map((r) => r[field] / 1000);
  const cells = (tool) => `felt ${spread(of(tool, 'us'))}; whole ${spread(of(tool, 'whole_us'))}`;
  row(
    `Already-running hand-off: what the user feels, start to the browser program's call, and the whole process (ms; ${of('ours', 'us').length} runs each, \`start-latency --alone\`)`,
    {
      ours: cells('ours'),
      handoffFloor: cells('handoff-floor'),
      ratio:
        `felt ours/hand-off floor ${medianRatio(of('ours', 'us'), of('handoff-floor', 'us'))}; ` +
        `whole ours/hand-off floor ${medianRatio(of('ours', 'whole_us'), of('handoff-floor', 'whole_us'))}`,
    },
  );
}

// 2–5. supervising
const supWarmup = param('supervise.warmup_rounds');
const supSeconds = param('supervise.seconds');
const wakesFrom = param('supervise.wakes_from_s');
const supRuns = raw['supervise.tsv'].filter((r) => r.round >= supWarmup);
const by = (tool, field) => supRuns.filter((r) => r.tool === tool).map((r) => r[field]);
const supRounds = by('ours', 'round').length;
{
  const mib = 1 / 1024;
  const hw = (t) => by(t, 'vmhwm_kb');
  const rm = median(hw('node')) / median(hw('ours'));
  row(
    `Supervising ${supSeconds} s: peak resident memory, VmHWM of the supervisor process (MiB; ${supRounds} runs)`,
    {
      ours: spread(hw('ours'), mib),
      shell: spread(hw('shell'), mib),
      node: spread(hw('node'), mib),
      ratio: `node/ours ${medianRatio(hw('node'), hw('ours'))}; shell/ours ${medianRatio(hw('shell'), hw('ours'))}`,
    },
    {
      what: 'supervising memory (VmHWM)',
      target: `node/ours ≥ ${limit('memory')}×`,
      met: rm >= limit('memory'),
      why: `node/ours = ${fmt(rm, 1)}×`,
    },
  );
  const pss = (t) => by(t, 'pss_kb');
  row(
    `Supervising ${supSeconds} s: all the supervisor's processes (ours: launcher and keeper), PSS at ${supSeconds} s (MiB)`,
    {
      ours: spread(pss('ours'), mib),
      shell: spread(pss('shell'), mib),
      node: spread(pss('node'), mib),
      ratio: `node/ours ${medianRatio(pss('node'), pss('ours'))}`,
      target: '(context)',
    },
  );
  const cpu = (t) => by(t, 'cpu_ns').map((x) => x / 1e6);
  const rc = median(cpu('node')) / median(cpu('ours'));
  row(
    `Supervising ${supSeconds} s: CPU time, utime+stime of the supervisor and its helpers (curl, sleep, xdg-open, keeper), server excluded (ms)`,
    {
      ours: spread(cpu('ours')),
      shell: spread(cpu('shell')),
      node: spread(cpu('node')),
      ratio: `node/ours ${medianRatio(cpu('node'), cpu('ours'))}; shell/ours ${medianRatio(cpu('shell'), cpu('ours'))}`,
    },
    {
      what: 'supervising CPU time',
      target: `node/ours ≥ ${limit('cpu')}×`,
      met: rc >= limit('cpu'),
      why: `node/ours = ${fmt(rc, 1)}×`,
    },
  );
  const wk = (t) => by(t, 'wakes');
  row(
    `Wake-ups with the browser open: voluntary context switches of all its threads, ${wakesFrom} s to ${supSeconds} s`,
    { ours: spread(wk('ours'), 1, 0), shell: spread(wk('shell'), 1, 0), node: spread(wk('node'), 1, 0) },
    {
      what: 'no wake-ups once the browser is open',
      target: `ours ≤ ${limit('wakeups')}`,
      met: max(wk('ours')) <= limit('wakeups'),
      why: `ours max ${max(wk('ours'))}`,
    },
  );
}

// The owner check of a healthy answer, against the hand-off it is part of.
{
  const checks = raw['owner-check.tsv'];
  const us = checks.filter((r) => r.us >= 0).map((r) => r.us / 1000);
  const notOurs = checks.filter((r) => r.verdict !== 'ours').length;
  const m = median(us);
  row(
    `Whose socket answered: the owner lookup of the answering connection, in process (ms; ${checks.length} connections)`,
    {
      ours: spread(us),
      ratio: `median check / median ours hand-off ${fmt((100 * m) / median(ms(handoff.ours)), 1)}%`,
    },
    {
      what: 'owner check a fraction of a millisecond, every call ours',
      target: `median ≤ ${limit('owner')} ms, all ours`,
      met: us.length > 0 && m <= limit('owner') && notOurs === 0,
      why: `median ${fmt(m, 3)} ms, ${notOurs} not ours`,
    },
  );
}

// The same lookup with other established loopback connections on the machine.
const scale = raw['owner-scale.tsv'];
const scaleCounts = [...new Set(scale.map((r) => r.connections))].sort((a, b) => a - b);
const scaleOf = (system, n) => scale.filter((r) => r.system === system && r.connections === n);
const scaleMs = (system, n) => scaleOf(system, n).filter((r) => r.us >= 0).map((r) => r.us / 1000);
const verdictCounts = (rows) => {
  const counts = {};
  for (const r of rows) counts[r.verdict] = (counts[r.verdict] ?? 0) + 1;
  return Object.entries(counts).map(([v, c]) => `${c} ${v}`).join(', ');
};
const grouped = (n) => n.toLocaleString('en-US');
const scaleCell = (system) =>
  scaleCounts.map((n) => `${grouped(n)}: ${scaleMs(system, n).length ? spread(scaleMs(system, n)) : '—'}`).join('; ');
const growth = (system) => {
  const first = scaleMs(system, scaleCounts[0]);
  const last = scaleMs(system, scaleCounts[scaleCounts.length - 1]);
  return first.length && last.length ? medianRatio(last, first) : '—';
};
{
  const most = scaleCounts[scaleCounts.length - 1];
  const linuxMost = scaleMs('linux', most);
  const notOurs = scale.filter((r) => r.system === 'linux' && r.verdict !== 'ours').length;
  const m = linuxMost.length ? median(linuxMost) : Infinity;
  row(
    `Whose socket answered, with other established loopback connections on the machine: Linux (ms, by their number; ${param('owner_scale.calls')} connections each)`,
    {
      ours: scaleCell('linux'),
      ratio: `median at ${grouped(most)} / at ${grouped(scaleCounts[0])} ${growth('linux')}`,
    },
    {
      what: `Linux owner check flat with ${grouped(most)} other connections, every call ours`,
      target: `median at ${grouped(most)} ≤ ${limit('owner-scale')} ms, all ours`,
      met: m <= limit('owner-scale') && notOurs === 0,
      why: `median ${fmt(m, 3)} ms at ${grouped(most)} (${growth('linux')} the one at ${grouped(scaleCounts[0])}), ${notOurs} not ours`,
    },
  );
  row(
    `Whose socket answered, with other established loopback connections on the machine: Wine, bench-probe.exe (ms, by their number; ${param('owner_scale.wine_calls')} connections each)`,
    {
      ours: scaleCell('wine'),
      ratio:
        `median at ${grouped(most)} / at ${grouped(scaleCounts[0])} ${growth('wine')}; ` +
        `owners at ${grouped(most)}: ${verdictCounts(scaleOf('wine', most))}`,
      target: '(growth reported, no limit)',
    },
  );
}

// 6. healthy → browser
const probeInProcess = raw['probe-inprocess.tsv'].map((r) => r.us / 1000);
const programStart = raw['start-latency.tsv'].map((r) => r.us / 1000);
const lat = raw['latency.tsv'];
const latRounds = param('latency.rounds');
const timed = (r, from) => r[from] !== '-' && r.browser_ms !== '-';
const latency = (tool) => lat.filter((r) => r.tool === tool && timed(r, 'healthy_ms')).map((r) => r.browser_ms - r.healthy_ms);
const latencyMissing = (tool) => lat.filter((r) => r.tool === tool && !timed(r, 'healthy_ms')).length;
const probeToBrowser = (tool) =>
  lat.filter((r) => r.tool === tool && timed(r, 'first200_ms')).map((r) => r.browser_ms - r.first200_ms);
{
  const bound = limit('latency') + median(probeInProcess) + median(programStart);
  const o = latency('ours');
  row(
    `Server healthy → browser hand-off, min / median / p90 / max (ms; ${latRounds} runs each)`,
    {
      ours: dist(o),
      shell: dist(latency('shell')),
      node: dist(latency('node')),
      ratio: `median shell/ours ${medianRatio(latency('shell'), o)}; node/ours ${medianRatio(latency('node'), o)}`,
    },
    {
      what: "healthy → browser within one pause plus one probe (and the browser program's start)",
      target: `ours max ≤ ${limit('latency')} ms + one probe + the browser program's start (${fmt(bound, 1)} ms)`,
      met: o.length > 0 && max(o) <= bound && latencyMissing('ours') === 0,
      why: `ours max ${fmt(max(o), 1)} ms` + (latencyMissing('ours') ? `, ${latencyMissing('ours')} runs without a hand-off` : ''),
    },
  );
}
row(`Start of the browser stand-in: posix_spawn to its recorded call, as the launcher starts it (ms; ${programStart.length} starts)`, {
  ours: spread(programStart),
  target: '(part of every hand-off)',
});

// 7. probes
for (const [file, what] of [
  ['probe-healthy.json', 'Probe of a healthy server (ms; process wall time)'],
  ['probe-closed.json', 'Probe of a closed port (ms; process wall time)'],
  ['probe-silent.json', `Probe of a silent server: accepts, never answers (ms; curl limit ${param('probes.curl_max_time_s') * 1000})`],
]) {
  const p = raw[file];
  row(`${what}; ${p.ours.length} runs`, {
    ours: spread(ms(p.ours)),
    shell: `curl: ${spread(ms(p.curl))}`,
    ratio: `curl/ours ${medianRatio(p.curl, p.ours)}`,
  });
}

// 8. Windows
const size = raw['exe-size.txt'];
const imports = raw['exe-imports.tsv'];
row(
  'Quenmark.exe size (bytes)',
  { ours: `${size} (${fmt(size / 1024, 1)} KiB)` },
  {
    what: 'Quenmark.exe size',
    target: `≤ ${limit('size')} bytes`,
    met: size <= limit('size'),
    why: `${size} bytes`,
  },
);
{
  const others = imports.filter((i) => i.kind !== 'system').map((i) => i.dll);
  row(
    'Quenmark.exe imports (objdump -p)',
    { ours: imports.map((i) => i.dll).join(', ') },
    {
      what: 'Quenmark.exe imports only system DLLs',
      target: 'system DLLs only',
      met: imports.length > 0 && others.length === 0,
      why: others.length ? `not in system32: ${others.join(', ')}` : "every one is in the prefix's system32",
    },
  );
}
const wine = raw['wine-handoff.json'];
{
  const r = median(wine['Quenmark.exe']) / median(wine['handoff-floor.exe']);
  row(
    `Wine: already-running hand-off of Quenmark.exe, wall time (ms; ${wine['Quenmark.exe'].length} runs)`,
    {
      ours: spread(ms(wine['Quenmark.exe'])),
      handoffFloor: `handoff-floor.exe: ${spread(ms(wine['handoff-floor.exe']))}`,
      floor: `floor.exe: ${spread(ms(wine['floor.exe']))}`,
      ratio:
        `Quenmark.exe/handoff-floor.exe ${medianRatio(wine['Quenmark.exe'], wine['handoff-floor.exe'])}; ` +
        `Quenmark.exe/floor.exe ${medianRatio(wine['Quenmark.exe'], wine['floor.exe'])}`,
    },
    {
      what: 'Wine already-running hand-off',
      target: `Quenmark.exe ≤ ${limit('handoff')}× handoff-floor.exe`,
      met: r <= limit('handoff'),
      why: `Quenmark.exe/handoff-floor.exe = ${fmt(r, 2)}×${busyNote('windows')}`,
    },
  );
}

// The hand-off step by step, in process (bench-probe --steps, a fresh process a row).
const stepRows = (() => {
  const linux = raw['handoff-steps.tsv'];
  const win = raw['wine-handoff-steps.tsv'];
  // The systems split the owner lookup differently: every step of either, in the run's order.
  const stepsOf = (rows) => Object.keys(rows[0] ?? {}).filter((k) => !['ours', 'owner'].includes(k));
  const names = stepsOf(linux);
  let at = 0;
  for (const n of stepsOf(win)) {
    if (names.includes(n)) at = names.indexOf(n) + 1;
    else names.splice(at++, 0, n);
  }
  const has = (rows, name) => rows.length > 0 && name in rows[0];
  const cellOf = (rows, name) => (has(rows, name) ? spread(rows.map((r) => r[name] / 1000), 1, 3) : '—');
  const total = (rows) =>
    rows.length ? fmt(names.filter((n) => has(rows, n)).reduce((t, n) => t + median(rows.map((r) => r[n] / 1000)), 0), 3) : '';
  const notOurs = (rows) => rows.filter((r) => r.ours !== 1).length;
  const owners = (rows) => verdictCounts(rows.map((r) => ({ verdict: r.owner })));
  return [
    `| step | Linux (ms; ${linux.length} runs) | Wine (ms; ${win.length} runs) |`,
    '|---|---|---|',
    ...names.map((n) => `| ${n} | ${cellOf(linux, n)} | ${cellOf(win, n)} |`),
    `| sum of the medians | ${total(linux)} | ${total(win)} |`,
    `| runs not handed off | ${notOurs(linux)} | ${notOurs(win)} |`,
    `| owners found | ${owners(linux)} | ${owners(win)} |`,
  ];
})();

// The owner check beside other connections, count by count.
const scaleRows = (() => {
  const sockets = (system, n) => [...new Set(scaleOf(system, n).map((r) => r.tcp_sockets))].join(', ');
  const cell = (system, n) => (scaleMs(system, n).length ? spread(scaleMs(system, n)) : '—');
  return [
    '| other connections | Linux: TCP sockets | Linux (ms) | Linux: owners | Wine: TCP sockets | Wine (ms) | Wine: owners |',
    '|---|---|---|---|---|---|---|',
    ...scaleCounts.map(
      (n) =>
        `| ${grouped(n)} | ${sockets('linux', n)} | ${cell('linux', n)} | ${verdictCounts(scaleOf('linux', n))} | ${sockets('wine', n)} | ${cell('wine', n)} | ${verdictCounts(scaleOf('wine', n))} |`,
    ),
  ];
})();

// ---- output
const escape = (v) => String(v ?? '').replaceAll('|', '\\|');
const table = [
  `| ${columns.map(([, h]) => h).join(' | ')} |`,
  `|${columns.map(() => '---').join('|')}|`,
  ...rows.map((r) => `| ${columns.map(([k]) => escape(r[k])).join(' | ')} |`),
].join('\n');

// What the run itself must have done for its figures to mean anything.
const checks = [];
{
  const openers = Object.keys(handoff).filter((c) => c !== 'floor');
  const expected = openers.length * (param('handoff.runs') + param('handoff.warmup'));
  checks.push(
    `browser calls during the Linux hand-off runs: ${raw['handoff-browser-calls.txt']} (expected ${expected}: ${openers.join(', ')}, warm-ups included)`,
  );
  const wineOpeners = Object.keys(wine).filter((c) => c !== 'floor.exe');
  const wineExpected = wineOpeners.length * (param('windows.runs') + param('windows.warmup'));
  checks.push(
    `browser calls during the Wine hand-off runs: ${raw['wine-browser-calls.txt']} (expected ${wineExpected}: ${wineOpeners.join(', ')}, warm-ups included)`,
  );
  const healthyCalls = raw['probe-inprocess.tsv'].filter((r) => r.ok === 1).length;
  checks.push(`in-process probes that found the server healthy: ${healthyCalls} of ${probeInProcess.length}`);
}
for (const t of ['ours', 'shell', 'node']) {
  const opened = by(t, 'opened_ms');
  checks.push(
    `${t}: browser opened ${fmt(min(opened), 0)}–${fmt(max(opened), 0)} ms after the supervisor started (must be < ${wakesFrom * 1000}); ` +
      `processes in its cgroup at ${supSeconds} s: ${[...new Set(by(t, 'procs'))].join(', ')}; threads: ${[...new Set(by(t, 'threads'))].join(', ')}`,
  );
  if (latencyMissing(t)) checks.push(`${t}: ${latencyMissing(t)} latency runs without a hand-off`);
}

const detail = [
  '| tool | round | browser opened (ms after start) | CPU (ms) | user (ms, 10 ms ticks) | sys (ms, 10 ms ticks) | VmHWM (KiB) | VmHWM of its other processes (KiB) | PSS, all its processes (KiB) | wake-ups |',
  '|---|---|---|---|---|---|---|---|---|---|',
  ...supRuns.map(
    (r) =>
      `| ${r.tool} | ${r.round} | ${r.opened_ms} | ${fmt(r.cpu_ns / 1e6, 2)} | ${fmt(r.user_ns / 1e6, 0)} | ${fmt(r.sys_ns / 1e6, 0)} | ${r.vmhwm_kb} | ${r.helpers_vmhwm_kb} | ${r.pss_kb} | ${r.wakes} |`,
  ),
];
const latDetail = [
  '| tool | probe answered 200 → browser, min / median / p90 / max (ms) |',
  '|---|---|',
  ...['ours', 'shell', 'node'].map((t) => `| ${t} | ${dist(probeToBrowser(t))} |`),
];

// The machine's load in each section: all CPUs together, ours (the benchmark's cgroup) and
// everyone else's (interrupts included); and how long the section waited for quiet first.
const loadRows = [
  '| section | seconds | machine busy | the benchmark | everything else | waited for quiet (s) | busy when it began |',
  '|---|---|---|---|---|---|---|',
];
let busiestOthers = 0;
for (const end of raw['load.tsv'].filter((m) => m.edge === 'end')) {
  const start = raw['load.tsv'].find((m) => m.section === end.section && m.edge === 'start');
  const quiet = raw['quiet.tsv'].find((q) => q.section === end.section);
  const jiffies = end.total_jiffies - start.total_jiffies;
  const capacityNs = (jiffies * 1e9) / end.hz;
  const busyPct = (100 * (end.busy_jiffies - start.busy_jiffies)) / jiffies;
  const oursPct = (100 * (end.bench_ns - start.bench_ns)) / capacityNs;
  const others = Math.max(0, busyPct - oursPct);
  busiestOthers = Math.max(busiestOthers, others);
  const began = `${quiet.last_busy_pct}%${quiet.quiet === 'yes' ? '' : ' (never quiet)'}`;
  loadRows.push(
    `| ${end.section} | ${fmt(capacityNs / 1e9 / Number(machine.cores), 0)} | ${fmt(busyPct, 0)}% | ${fmt(oursPct, 0)}% | ${fmt(others, 0)}% | ${quiet.waited_s} | ${began} |`,
  );
}

const machineLine = `${machine.cpu}, ${machine.cores} cores; ${machine.kernel}; ${machine.os}; ${machine.date}`;
const delays = `${param('latency.delay_min_ms')} to ${param('latency.delay_max_ms')} ms`;
const md = `# Benchmarks

Written by \`bench/run\` from the run it made. Every figure comes from that run; each ratio
compares figures measured in it. The targets are in [\`bench/targets.md\`](targets.md).

**Machine:** ${machineLine}.
**Launcher:** commit ${machine.commit}, built by \`bench/run\` into \`build/bench\` (Release) and \`build/bench/windows\` (MinSizeRel).
Node ${machine.node}, curl ${machine.curl}, hyperfine ${machine.hyperfine}, ${machine.wine}, GCC ${machine.gcc};
wait-on ${machine.waiton}, open ${machine.open}.

Cells are the median with min–max in brackets, over the runs named in the figure, each after
a warm-up; the latency row gives min / median / p90 / max instead.

${table}

## Verdicts against bench/targets.md

${verdicts.map((v) => `- ${v.met ? 'met' : '**missed**'}: ${v.what} (target ${v.target}; ${v.why})`).join('\n')}

## Load during the run

Shares of all ${machine.cores} CPUs together, from \`/proc/stat\` and the benchmark's cpuacct cgroup.
Each section began once the machine had been at most ${param('quiet.max_busy_pct')}% busy for
${param('quiet.window_s')} s, or after ${param('quiet.max_wait_s')} s of waiting; the last two columns say how long
it waited and how busy the machine was over the last ${param('quiet.window_s')} s before it began.

${loadRows.join('\n')}

## How each figure is taken

- **Peers.** The hand-off floor is \`bench/handoff-floor.c\`: one GET of the health address
  over loopback, the connection kept open; while it is open, one lookup of whose socket
  accepted it (Linux: one exact socket-diagnostics request and its reply; Windows: one
  \`GetExtendedTcpTable\` call for the IPv4 connections with their processes, then the
  accepting process's token user against its own; see targets.md for why); its close;
  then one start of the browser program as the launcher starts it (the first
  \`xdg-open\` on PATH by \`posix_spawn\`; on Windows \`rundll32.exe url.dll,FileProtocolHandler\`
  from the system folder), linked statically, nothing else. The do-nothing floor is
  \`bench/floor.c\` (\`int main(void){return 0;}\`; on Linux linked dynamically, so it includes the
  loader's start). The shell peer is \`bench/peer.sh\`: curl as
  the probe, a 250 ms sleep between probes, then \`xdg-open\`. The Node peer is
  \`bench/node-peer.mjs\`: wait-on (a GET every 250 ms; its first check is a single request) and
  open (with \`xdg-open\` from PATH as the app). Each is handed the same install folder as the
  launcher and starts the same runtime and server from it.
- **Browser.** A recording \`xdg-open\` stand-in (\`bench/tools/xdg-open.c\`) is first on PATH
  for every tool: it opens nothing and appends the CLOCK_REALTIME time of its call. It is
  linked statically, so its own start adds little to any tool's time.
- **Hand-off, probes, Wine.** hyperfine \`-N\` (no shell), with the sample server already
  answering on 3900 where it applies. The hand-offs in rounds, each command once a round and
  the order turning every round, since a run's time drifts with what the machine does
  besides (under Wine by tens of milliseconds): ${param('handoff.warmup')} warm-up rounds before
  ${param('handoff.runs')} measured ones on Linux, ${param('windows.warmup')} before ${param('windows.runs')} under Wine;
  the probes with all commands of a figure in one invocation. Under Wine each run waits
  before it starts until the previous run's browser call has arrived and its browser
  programs have ended (rundll32 and winebrowser outlive the process); both floors are built with
  \`-mwindows -static\` like Quenmark.exe.
- **What the user feels of the hand-off.** \`bench/tools/start-latency --alone\` starts ours and
  the hand-off floor in turn, one run of each at a time: the time from just before the spawn
  to the stand-in's recorded call is what the user waits for; the time to the process's reaped
  end is the whole process. After the call the launcher looks at the browser program for up
  to 100 ms (\`kHandOffLook\`), to log one that fails at once (the floor does not): that look is in the
  whole process, never in what the user feels.
- **Supervising.** Each tool starts with the sample server down and supervises it for ${supSeconds} s;
  ${supRounds} rounds are measured after ${supWarmup} warm-up round(s), and the order of the tools turns every round. The
  supervisor runs in a cpuacct cgroup of its own, which therefore also counts every helper
  it starts (curl and sleep of the shell peer, xdg-open, the launcher's keeper), exited
  ones included; the runtime in the install folder moves itself into a
  second cgroup before it becomes Node, so the server is not counted. CPU is that cgroup's
  \`cpuacct.usage\` at ${supSeconds} s. VmHWM is the supervisor process's own (the launcher, sh, node);
  the PSS row adds up every process of the supervisor's cgroup at ${supSeconds} s. Wake-ups are the
  growth of \`voluntary_ctxt_switches\` over every thread of every process in that cgroup from
  ${wakesFrom} s to ${supSeconds} s; the browser had been opened before ${wakesFrom} s in every run (see the checks).
- **Healthy → browser.** \`bench/stamp-server.mjs\` listens at once, answers 503 until a delay
  (${delays}, the same for every tool in a round, a different one each round) and 200
  after it, and records the moment it became healthy and the moment it first answered 200;
  the figure is the stand-in's call time minus the moment of becoming healthy, over ${latRounds} rounds
  after ${param('latency.warmup_rounds')} warm-up round(s). The target's
  "one probe" is the median in-process time of \`quenmark::healthy()\` against the healthy
  sample server (${fmt(median(probeInProcess), 2)} ms over ${probeInProcess.length} calls). The figure can
  only be taken once the browser program runs, so the bound adds the median time from a
  posix_spawn of the stand-in to its recorded call (\`bench/tools/start-latency.c\`;
  ${fmt(median(programStart), 2)} ms over ${programStart.length} starts, min ${fmt(min(programStart), 2)}, max ${fmt(max(programStart), 2)}): the
  browser program's own start, which no launcher can make shorter.
- **Owner check.** \`bench-probe --owner N\` makes N health GETs, each on a connection of its
  own, and times the one \`platform::connectionOwner\` call on each answering connection while
  it is open (the launcher's own lookup, the same under Wine in \`bench-probe.exe\`). Beside
  other connections, \`bench/tools/hold-connections\` first makes that many established
  loopback connections (to listeners of its own on other ports) and holds both ends of each;
  the TCP sockets column counts the rows of \`/proc/net/tcp\` and \`tcp6\` just before the
  calls (those connections' two ends, the sample server's, and closing ones of earlier runs).
  ${param('owner_scale.warmup')} warm-up calls on Linux before each count's ${param('owner_scale.calls')}; under Wine ${param('owner_scale.wine_calls')} calls
  a count, the first of each process loading iphlpapi.
- **Probe.** Ours is \`bench-probe\`, a program linked to \`quenmark_core\` that makes one
  \`quenmark::healthy()\` call (the GET and the owner lookup); the peer is \`curl -fs -o /dev/null --max-time ${param('probes.curl_max_time_s')}\`;
  ${param('probes.warmup')} warm-up runs before ${param('probes.runs')} measured ones
  (the silent server: ${param('probes.silent_warmup')} before ${param('probes.silent_runs')}).

## The already-running hand-off step by step

In process, in the run's order, each step timed by the steady clock (QueryPerformanceCounter
under Wine) in a fresh process per run (\`bench-probe --steps\`): the data folder, the log's
opening, the health GET up to its 200, the owner of the connection that answered, asked while
it is open (Linux: \`owner.lookup\`, the launcher's \`platform::connectionOwner\`; under Wine the
same calls made by the tool itself, so that they can be timed apart: \`owner.load\`, loading
iphlpapi; \`owner.table\`, the table of connections with their processes and finding ours in
it; \`owner.process\`, the accepting process's user, when the table names one), the
connection's close, the log line and the browser start. What a process's own start and end
cost is the wall time above less these.

${stepRows.join('\n')}

## The owner check beside other connections

${scaleRows.join('\n')}

Only \`ours\` and \`unnamed\` (a system that names no owner, as Wine for the sockets a server
accepted) are answers the launcher takes: a row with any other owner is a machine where its
hand-off would not open the browser.

## Checks of the run

${checks.map((c) => `- ${c}`).join('\n')}

## The supervised runs

${detail.join('\n')}

From the first 200 the server sent to the browser call:

${latDetail.join('\n')}
`;

fs.writeFileSync(resultsFile, md);
console.log(`\nMachine: ${machineLine}\n`);
console.log(table);
console.log('');
for (const v of verdicts) console.log(`${v.met ? 'met   ' : 'MISSED'}  ${v.what}: ${v.why} (target ${v.target})`);
console.log(`\nLoad during the run (all CPUs together):\n${loadRows.join('\n')}`);
console.log(`\nbusiest section: ${fmt(busiestOthers, 0)}% of the machine went to other processes`);
console.log(`\nwritten to ${resultsFile}`);

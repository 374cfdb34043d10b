// Turns the raw measurements of one bench/run into the table: prints it and writes it, with
// the machine it ran on and the runs behind each figure, to the results file.
//   node bench/report.mjs RAW_FOLDER RESULTS_FILE
import fs from 'node:fs';
import path from 'node:path';

const [raw, resultsFile] = process.argv.slice(2);
const read = (name) => fs.readFileSync(path.join(raw, name), 'utf8');
const lines = (name) => read(name).split('\n').filter((l) => l.trim() !== '');

const machine = Object.fromEntries(
  lines('machine.txt').map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]),
);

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

// ---- hyperfine results: run times in seconds, by command name
function hyperfine(name) {
  const data = JSON.parse(read(name));
  return Object.fromEntries(data.results.map((r) => [r.command, r.times]));
}

const rows = [];
const verdicts = [];
function verdict(figure, target, met, why) {
  verdicts.push({ figure, target, met, why });
  return met ? 'met' : 'MISSED';
}

// 1. already-running hand-off
const handoff = hyperfine('handoff.json');
{
  const m = Object.fromEntries(Object.entries(handoff).map(([k, v]) => [k, median(v)]));
  const r = m.ours / m.floor;
  rows.push({
    figure: `Already-running hand-off: wall time, start to end (ms; ${handoff.ours.length} runs)`,
    ours: spread(handoff.ours, 1000),
    floor: spread(handoff.floor, 1000),
    shell: spread(handoff.shell, 1000),
    node: spread(handoff.node, 1000),
    ratio: `ours/floor ${ratio(m.ours, m.floor)}; shell/ours ${ratio(m.shell, m.ours)}; node/ours ${ratio(m.node, m.ours)}`,
    target: 'ours ≤ 2× floor',
    met: verdict('already-running hand-off', 'ours ≤ 2× floor', r <= 2, `ours/floor = ${fmt(r, 2)}×`),
  });
}

// 2–4. supervising
const sup = lines('supervise.tsv');
const header = sup[0].split('\t');
const supRuns = sup
  .slice(1)
  .map((l) => Object.fromEntries(l.split('\t').map((v, i) => [header[i], i === 0 ? v : Number(v)])))
  .filter((r) => r.round > 0);
const by = (tool, field) => supRuns.filter((r) => r.tool === tool).map((r) => r[field]);
const supRounds = by('ours', 'round').length;
{
  const mib = 1 / 1024;
  const hw = (t) => by(t, 'vmhwm_kb');
  const r = median(hw('node')) / median(hw('ours'));
  rows.push({
    figure: `Supervising 10 s: peak resident memory, VmHWM of the supervisor process (MiB; ${supRounds} runs)`,
    ours: spread(hw('ours'), mib),
    floor: '',
    shell: spread(hw('shell'), mib),
    node: spread(hw('node'), mib),
    ratio: `node/ours ${ratio(median(hw('node')), median(hw('ours')))}; shell/ours ${ratio(median(hw('shell')), median(hw('ours')))}`,
    target: 'node/ours ≥ 20×',
    met: verdict('supervising memory (VmHWM)', 'node/ours ≥ 20×', r >= 20, `node/ours = ${fmt(r, 1)}×`),
  });
  const pss = (t) => by(t, 'pss_kb');
  rows.push({
    figure: 'Supervising 10 s: all the supervisor\'s processes (ours: launcher and watchdog), PSS at 10 s (MiB)',
    ours: spread(pss('ours'), mib),
    floor: '',
    shell: spread(pss('shell'), mib),
    node: spread(pss('node'), mib),
    ratio: `node/ours ${ratio(median(pss('node')), median(pss('ours')))}`,
    target: '(context)',
    met: '',
  });
  const ms = (t) => by(t, 'cpu_ns').map((x) => x / 1e6);
  const rc = median(ms('node')) / median(ms('ours'));
  rows.push({
    figure: 'Supervising 10 s: CPU time, utime+stime of the supervisor and its helpers (curl, sleep, xdg-open, watchdog), server excluded (ms)',
    ours: spread(ms('ours')),
    floor: '',
    shell: spread(ms('shell')),
    node: spread(ms('node')),
    ratio: `node/ours ${ratio(median(ms('node')), median(ms('ours')))}; shell/ours ${ratio(median(ms('shell')), median(ms('ours')))}`,
    target: 'node/ours ≥ 20×',
    met: verdict('supervising CPU time', 'node/ours ≥ 20×', rc >= 20, `node/ours = ${fmt(rc, 1)}×`),
  });
  const wk = (t) => by(t, 'wakes');
  rows.push({
    figure: 'Wake-ups with the browser open: voluntary context switches of all its threads, 5 s to 10 s',
    ours: spread(wk('ours'), 1, 0),
    floor: '',
    shell: spread(wk('shell'), 1, 0),
    node: spread(wk('node'), 1, 0),
    ratio: '',
    target: 'ours 0',
    met: verdict('no wake-ups once the browser is open', 'ours 0', max(wk('ours')) === 0, `ours max ${max(wk('ours'))}`),
  });
}

// 5. healthy → browser
const probeInProcess = lines('probe-inprocess.txt').map((l) => Number(l.split(' ')[0]) / 1000);
const programStart = lines('start-latency.txt').map((l) => Number(l) / 1000);
const lat = lines('latency.tsv').slice(1).map((l) => l.split('\t'));
const latency = (tool) =>
  lat.filter((r) => r[0] === tool && r[3] !== '-' && r[5] !== '-').map((r) => Number(r[5]) - Number(r[3]));
const latencyMissing = (tool) => lat.filter((r) => r[0] === tool && (r[3] === '-' || r[5] === '-')).length;
const probeToBrowser = (tool) =>
  lat.filter((r) => r[0] === tool && r[4] !== '-' && r[5] !== '-').map((r) => Number(r[5]) - Number(r[4]));
const dist = (xs) =>
  `${fmt(min(xs), 0)} / ${fmt(median(xs), 0)} / ${fmt(percentile(xs, 90), 0)} / ${fmt(max(xs), 0)}`;
{
  const bound = 250 + median(probeInProcess) + median(programStart);
  const o = latency('ours');
  rows.push({
    figure: `Server healthy → browser hand-off, min / median / p90 / max (ms; ${o.length} runs each)`,
    ours: dist(o),
    floor: '',
    shell: dist(latency('shell')),
    node: dist(latency('node')),
    ratio: `median shell/ours ${ratio(median(latency('shell')), median(o))}; node/ours ${ratio(median(latency('node')), median(o))}`,
    target: `ours max ≤ 250 ms + one probe + the browser program's start (${fmt(bound, 1)} ms)`,
    met: verdict('healthy → browser within one pause plus one probe (and the browser program\'s start)', `max ≤ ${fmt(bound, 1)} ms`,
      max(o) <= bound && latencyMissing('ours') === 0, `ours max ${fmt(max(o), 1)} ms`),
  });
}

rows.push({
  figure: `Start of the browser stand-in: posix_spawn to its recorded call (ms; ${programStart.length} starts)`,
  ours: '',
  floor: spread(programStart),
  shell: '',
  node: '',
  ratio: '',
  target: '(part of every hand-off)',
  met: '',
});

// 6. probes
for (const [file, what] of [
  ['probe-healthy.json', 'Probe of a healthy server (ms; process wall time)'],
  ['probe-closed.json', 'Probe of a closed port (ms; process wall time)'],
  ['probe-silent.json', 'Probe of a silent server: accepts, never answers (ms; limit 800)'],
]) {
  const p = hyperfine(file);
  rows.push({
    figure: `${what}; ${p.ours.length} runs`,
    ours: spread(p.ours, 1000),
    floor: '',
    shell: `curl: ${spread(p.curl, 1000)}`,
    node: '',
    ratio: `curl/ours ${ratio(median(p.curl), median(p.ours))}`,
    target: '',
    met: '',
  });
}

// 7. Windows
const size = Number(read('exe-size.txt').trim());
const imports = lines('exe-imports-kind.txt').map((l) => l.split(' '));
rows.push({
  figure: 'Quenmark.exe size (bytes)',
  ours: `${size} (${fmt(size / 1024, 1)} KiB)`,
  floor: '',
  shell: '',
  node: '',
  ratio: '',
  target: '≤ 300 KB (300,000 bytes)',
  met: verdict('Quenmark.exe at most 300 KB', '≤ 300,000 bytes', size <= 300000, `${size} bytes`),
});
{
  const others = imports.filter(([, kind]) => kind !== 'system').map(([d]) => d);
  rows.push({
    figure: 'Quenmark.exe imports (objdump -p)',
    ours: imports.map(([d]) => d).join(', '),
    floor: '',
    shell: '',
    node: '',
    ratio: '',
    target: 'system DLLs only',
    met: verdict('Quenmark.exe imports only system DLLs', 'system DLLs only', others.length === 0,
      others.length ? `not in system32: ${others.join(', ')}` : 'every one is in the prefix\'s system32'),
  });
}
{
  const w = hyperfine('wine-handoff.json');
  const r = median(w['Quenmark.exe']) / median(w['floor.exe']);
  rows.push({
    figure: `Wine: already-running hand-off of Quenmark.exe, wall time (ms; ${w['Quenmark.exe'].length} runs)`,
    ours: spread(w['Quenmark.exe'], 1000),
    floor: `floor.exe: ${spread(w['floor.exe'], 1000)}`,
    shell: '',
    node: '',
    ratio: `Quenmark.exe/floor.exe ${ratio(median(w['Quenmark.exe']), median(w['floor.exe']))}`,
    target: 'ours ≤ 2× floor',
    met: verdict('Wine hand-off', 'Quenmark.exe ≤ 2× floor.exe', r <= 2, `${fmt(r, 2)}×`),
  });
}

// ---- output
const columns = [
  ['figure', 'Figure'],
  ['ours', 'Ours'],
  ['floor', 'Floor'],
  ['shell', 'Shell (curl, xdg-open)'],
  ['node', 'Node (wait-on, open)'],
  ['ratio', 'Ratio (same run)'],
  ['target', 'DESIGN §7 target'],
  ['met', 'Met?'],
];
const table = [
  `| ${columns.map(([, h]) => h).join(' | ')} |`,
  `|${columns.map(() => '---').join('|')}|`,
  ...rows.map((r) => `| ${columns.map(([k]) => String(r[k] ?? '').replaceAll('|', '\\|')).join(' | ')} |`),
].join('\n');

const checks = [];
const handoffCalls = Number(read('handoff-browser-calls.txt').trim());
const expectedCalls = 3 * (handoff.ours.length + 3);
checks.push(`browser calls during the Linux hand-off runs: ${handoffCalls} (expected ${expectedCalls}: ours, shell and node, warm-ups included)`);
const wineCalls = Number(read('wine-browser-calls.txt').trim());
const w = hyperfine('wine-handoff.json');
checks.push(`browser calls during the Wine hand-off runs: ${wineCalls} (expected ${w['Quenmark.exe'].length + 2})`);
for (const t of ['ours', 'shell', 'node']) {
  const opened = by(t, 'opened_ms');
  checks.push(`${t}: browser opened ${fmt(min(opened), 0)}–${fmt(max(opened), 0)} ms after the supervisor started (must be < 5000); ` +
    `processes in its cgroup at 10 s: ${[...new Set(by(t, 'procs'))].join(', ')}; threads: ${[...new Set(by(t, 'threads'))].join(', ')}`);
  if (latencyMissing(t)) checks.push(`${t}: ${latencyMissing(t)} latency runs without a hand-off`);
}

const detail = [];
detail.push('| tool | round | browser opened (ms after start) | CPU (ms) | user (ms, 10 ms ticks) | sys (ms, 10 ms ticks) | VmHWM (KiB) | VmHWM of its other processes (KiB) | PSS, all its processes (KiB) | wake-ups |');
detail.push('|---|---|---|---|---|---|---|---|---|---|');
for (const r of supRuns) {
  detail.push(`| ${r.tool} | ${r.round} | ${r.opened_ms} | ${fmt(r.cpu_ns / 1e6, 2)} | ${fmt(r.user_ns / 1e6, 0)} | ${fmt(r.sys_ns / 1e6, 0)} | ${r.vmhwm_kb} | ${r.helpers_vmhwm_kb} | ${r.pss_kb} | ${r.wakes} |`);
}
const latDetail = ['| tool | probe answered 200 → browser, min / median / p90 / max (ms) |', '|---|---|'];
for (const t of ['ours', 'shell', 'node']) latDetail.push(`| ${t} | ${dist(probeToBrowser(t))} |`);

// The machine's load in each section: all CPUs together, ours (the benchmark's cgroup) and
// everyone else's (interrupts included).
const loadRows = ['| section | seconds | machine busy | the benchmark | everything else |', '|---|---|---|---|---|'];
let busiestOthers = 0;
{
  const marks = lines('load.txt').map((l) => l.split(' '));
  for (const [name, kind, busy, total, ns, hz] of marks) {
    if (kind !== 'end') continue;
    const [, , busy0, total0, ns0] = marks.find((m) => m[0] === name && m[1] === 'start');
    const capacityNs = ((Number(total) - Number(total0)) * 1e9) / Number(hz);
    const busyPct = (100 * (Number(busy) - Number(busy0))) / (Number(total) - Number(total0));
    const oursPct = (100 * (Number(ns) - Number(ns0))) / capacityNs;
    const others = Math.max(0, busyPct - oursPct);
    busiestOthers = Math.max(busiestOthers, others);
    const cpus = Number(machine.cores);
    loadRows.push(`| ${name} | ${fmt(capacityNs / 1e9 / cpus, 0)} | ${fmt(busyPct, 0)}% | ${fmt(oursPct, 0)}% | ${fmt(others, 0)}% |`);
  }
}

const machineLine = `${machine.cpu}, ${machine.cores} cores; ${machine.kernel}; ${machine.os}; ${machine.date}`;
const md = `# Benchmarks

Written by \`bench/run\` from the run it made. Every figure comes from that run; each ratio
compares figures measured in it.

**Machine:** ${machineLine}.
**Launcher:** commit ${machine.commit}, built by \`bench/run\` into \`build/bench\` (Release) and \`build/windows\` (MinSizeRel).
Node ${machine.node}, curl ${machine.curl}, hyperfine ${machine.hyperfine}, ${machine.wine}, GCC ${machine.gcc};
wait-on ${machine.waiton}, open ${machine.open}.

Cells are the median with min–max in brackets, over the runs named in the figure, each after
a warm-up; the latency row gives min / median / p90 / max instead.

${table}

## Verdicts against DESIGN.md §7

${verdicts.map((v) => `- ${v.met ? 'met' : '**missed**'}: ${v.figure} (target ${v.target}; ${v.why})`).join('\n')}

## Load during the run

Shares of all ${machine.cores} CPUs together, from \`/proc/stat\` and the benchmark's cpuacct cgroup.
Each section began once the machine had been at most 10% busy for 2 s (or after 5 minutes of
waiting).

${loadRows.join('\n')}

## How each figure is taken

- **Peers.** The floor is \`bench/floor.c\` (\`int main(void){return 0;}\`). The shell peer is
  \`bench/peer.sh\`: curl with \`--max-time 0.8\` as the probe, \`sleep 0.25\` between probes, then
  \`xdg-open\`. The Node peer is \`bench/node-peer.mjs\`: wait-on (GET every 250 ms, 800 ms per
  request, 20 s in all; its first check is a single request) and open (with \`xdg-open\` from
  PATH as the app). Each is handed the same install folder as the launcher and starts the same
  runtime and server from it.
- **Browser.** A recording \`xdg-open\` stand-in (\`bench/tools/xdg-open.c\`) is first on PATH
  for every tool: it opens nothing and appends the CLOCK_REALTIME time of its call. It is
  linked statically, so its own start adds little to any tool's time.
- **Hand-off, probes, Wine.** hyperfine \`-N\` (no shell), all commands of a figure in one
  invocation, with the sample server already answering on 3900 where it applies. Under Wine
  each Quenmark.exe run waits before it starts until the previous run's browser call has
  arrived (rundll32 and winebrowser outlive the process); floor.exe is built with
  \`-mwindows -static\` like Quenmark.exe.
- **Supervising.** Each tool starts with the sample server down and supervises it for 10 s;
  rounds 1 to ${supRounds} are measured after a warm-up round 0, and the order of the tools turns every round. The
  supervisor runs in a cpuacct cgroup of its own, which therefore also counts every helper
  it starts (curl and sleep of the shell peer, xdg-open, the launcher's watchdog), exited
  ones included; the runtime in the install folder moves itself into a
  second cgroup before it becomes Node, so the server is not counted. CPU is that cgroup's
  \`cpuacct.usage\` at 10 s. VmHWM is the supervisor process's own (the launcher, sh, node);
  the PSS row adds up every process of the supervisor's cgroup at 10 s. Wake-ups are the
  growth of \`voluntary_ctxt_switches\` over every thread of every process in that cgroup from
  5 s to 10 s; the browser had been opened before 5 s in every run.
- **Healthy → browser.** \`bench/stamp-server.mjs\` listens at once, answers 503 until a delay
  (300 to 1299 ms, the same for every tool in a round, a different one each round) and 200
  after it, and records the moment it became healthy and the moment it first answered 200;
  the figure is the stand-in's call time minus the moment of becoming healthy. The target's
  "one probe" is the median in-process time of \`quenmark::healthy()\` against the healthy
  sample server (${fmt(median(probeInProcess), 2)} ms over ${probeInProcess.length} calls). The figure can
  only be taken once the browser program runs, so the bound adds the median time from a
  posix_spawn of the stand-in to its recorded call (\`bench/tools/start-latency.c\`;
  ${fmt(median(programStart), 2)} ms over ${programStart.length} starts, min ${fmt(min(programStart), 2)}, max ${fmt(max(programStart), 2)}): the
  browser program's own start, which no launcher can make shorter.
- **Probe.** Ours is \`bench-probe\`, a program linked to \`quenmark_core\` that makes one
  \`quenmark::healthy()\` call; the peer is \`curl -fs -o /dev/null --max-time 0.8\`.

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
for (const v of verdicts) console.log(`${v.met ? 'met   ' : 'MISSED'}  ${v.figure}: ${v.why} (target ${v.target})`);
console.log(`\nLoad during the run (all CPUs together):\n${loadRows.join('\n')}`);
console.log(`\nbusiest section: ${fmt(busiestOthers, 0)}% of the machine went to other processes`);
console.log(`\nwritten to ${resultsFile}`);

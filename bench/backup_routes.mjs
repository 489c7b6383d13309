// See backup_routes.sh. The server is sampled every 10 ms (/proc: RSS and CPU time); scrypt shows
// as the window around the peak where RSS stands more than 64 MiB above the request's starting RSS, and is taken out
// of the figures: "apart from scrypt" is the request minus that window, and the memory growth is
// the highest RSS after it (the file data) minus the request's starting RSS. Samples before the
// window are not used: at 10 ms they cannot be told apart from scrypt's rise.
import { createReadStream, createWriteStream, mkdirSync, openSync, readFileSync, statSync,
  writeSync, closeSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { request, start, tempDir } from '../tests/e2e/lib/program.mjs';

const MIB = Number(process.env.TW_BENCH_BACKUP_MIB ?? 1024);
const t = { after() {} };
const dir = await tempDir(t, 'tw-bench-backup-routes-');
const data = path.join(dir, 'data');
const p = start(['--data', data]);
const info = await p.ready();
const pid = p.child.pid;
const login = await request(info.link);
const cookie = login.headers['set-cookie'][0].split(';')[0];
const origin = `http://${info.host}`;
const password = 'benchmark password';

// Half in one file, the rest in 64 medium files and 512 small ones; incompressible bytes.
let state = 0x9e3779b9;
function block(n) {
  const b = Buffer.allocUnsafe(n);
  for (let i = 0; i < n; i += 4) {
    state ^= state << 13; state ^= state >>> 17; state ^= state << 5;
    b.writeInt32LE(state | 0, i);
  }
  return b;
}
const chunk = block(1 << 20);
function writeFile(file, size) {
  const fd = openSync(file, 'w');
  for (let left = size; left > 0; left -= Math.min(left, chunk.length)) {
    chunk.writeUInt32LE(left >>> 0, 0);
    writeSync(fd, chunk, 0, Math.min(left, chunk.length));
  }
  closeSync(fd);
  return size;
}
const total = MIB * (1 << 20);
let bytes = 0;
for (const d of ['big', 'medium', 'small']) mkdirSync(path.join(info.folder, d), { recursive: true });
bytes += writeFile(path.join(info.folder, 'big', 'archive.bin'), Math.floor(total / 2));
const medium = Math.floor((total - Math.floor(total / 2) - 512 * 4096) / 64);
for (let i = 0; i < 64; i++) bytes += writeFile(path.join(info.folder, 'medium', `part-${i}.bin`), medium);
for (let i = 0; i < 512; i++) bytes += writeFile(path.join(info.folder, 'small', `n${i}.md`), 4096);

const tick = 100;  // USER_HZ
function sample() {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const rss = Number(/VmRSS:\s+(\d+)/.exec(status)[1]) / 1024;
  const f = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return { at: performance.now(), rss, cpu: (Number(f[11]) + Number(f[12])) / tick };
}

async function measured(what, run) {
  const samples = [sample()];
  const timer = setInterval(() => samples.push(sample()), 10);
  await run();
  clearInterval(timer);
  samples.push(sample());
  const first = samples[0], last = samples.at(-1);
  const inScrypt = (s) => s.rss > first.rss + 64;
  const top = samples.reduce((m, s, i) => (s.rss > samples[m].rss ? i : m), 0);
  let from = inScrypt(samples[top]) ? top : -1, to = from;
  while (from > 0 && inScrypt(samples[from - 1])) from--;
  while (to >= 0 && to + 1 < samples.length && inScrypt(samples[to + 1])) to++;
  // The window reaches from the sample before the rise to the first one after the fall.
  const a = samples[Math.max(0, from - 1)], b = samples[Math.min(samples.length - 1, to + 1)];
  const scryptWall = from < 0 ? 0 : (b.at - a.at) / 1000, scryptCpu = from < 0 ? 0 : b.cpu - a.cpu;
  const after = samples.filter((s, i) => i > to);
  const peak = Math.max(...after.map((s) => s.rss));
  const wall = (last.at - first.at) / 1000 - scryptWall, cpu = last.cpu - first.cpu - scryptCpu;
  const mib = bytes / (1 << 20);
  console.log(`${what}: ${mib.toFixed(0)} MiB of files through the HTTP route`);
  console.log(`  scrypt window     wall ${scryptWall.toFixed(2)} s  server cpu ${scryptCpu.toFixed(2)} s` +
    ` (peak RSS ${Math.max(...samples.map((s) => s.rss)).toFixed(0)} MiB)`);
  console.log(`  apart from scrypt wall ${wall.toFixed(2)} s  server cpu ${cpu.toFixed(2)} s  -> ` +
    `${(mib / wall).toFixed(1)} MiB/s wall, ${(mib / cpu).toFixed(1)} MiB/s cpu`);
  console.log(`  server RSS growth after scrypt: ${(peak - first.rss).toFixed(1)} MiB ` +
    `(start ${first.rss.toFixed(1)} MiB, highest after scrypt ${peak.toFixed(1)} MiB)`);
}

const backup = path.join(dir, 'backup.twbackup');
await measured('export (download to a file)', () => new Promise((resolve, reject) => {
  const req = http.request(p.url('/api/workspace/export'), {
    method: 'POST', agent: false,
    headers: { Cookie: cookie, Origin: origin, 'Content-Type': 'application/json' },
  }, (res) => {
    if (res.statusCode !== 200) console.log(`  export answered ${res.statusCode}`);
    res.pipe(createWriteStream(backup)).on('finish', resolve).on('error', reject);
  });
  req.on('error', reject);
  req.end(JSON.stringify({ password }));
}));
console.log(`  backup file ${(statSync(backup).size / (1 << 20)).toFixed(1)} MiB`);

// The export's handler holds the transfer lock until it has removed its temporary file.
async function importOnce() {
  return new Promise((resolve, reject) => {
  const boundary = '----tw-bench-boundary';
  const head = Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="password"\r\n\r\n` +
    `${password}\r\n--${boundary}\r\nContent-Disposition: form-data; name="backup"; ` +
    `filename="backup.twbackup"\r\nContent-Type: application/octet-stream\r\n\r\n`);
  const tail = Buffer.from(`\r\n--${boundary}--\r\n`);
  const req = http.request(p.url('/api/workspace/import'), {
    method: 'POST', agent: false,
    headers: { Cookie: cookie, Origin: origin, 'Content-Type': `multipart/form-data; boundary=${boundary}`,
      'Content-Length': head.length + statSync(backup).size + tail.length },
  }, (res) => {
    let text = '';
    res.on('data', (d) => { text += d; });
    res.on('end', () => {
      if (res.statusCode !== 200 && res.statusCode !== 409) {
        console.log(`  import answered ${res.statusCode}: ${text}`);
      }
      resolve(res.statusCode);
    });
  });
  req.on('error', reject);
  req.write(head);
  const file = createReadStream(backup, { highWaterMark: 1 << 20 });
  file.pipe(req, { end: false });
  file.on('end', () => req.end(tail));
  });
}
for (let i = 0; i < 100; i++) {
  const busy = await new Promise((resolve, reject) => {
    const req = http.request(p.url('/api/workspace/import'), { method: 'POST', agent: false,
      headers: { Cookie: cookie, Origin: origin, 'Content-Type': 'text/plain' } }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode === 409));
    });
    req.on('error', reject);
    req.end();
  });
  if (!busy) break;
  await new Promise((r) => setTimeout(r, 100));
}
await measured('import (upload, spooling, restore)', importOnce);
await p.stop();

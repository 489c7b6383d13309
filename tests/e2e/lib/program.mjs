// Helpers for end-to-end tests that start the real program.
//
//   import { start, run, tempDir, request } from './lib/program.mjs';
//
//   const data = await tempDir(t);                 // removed when the test ends
//   const p = start(['--data', data]);             // adds --port 0 --no-open unless given
//   const { link, host, port, folder } = await p.ready();   // the three start-up lines
//   const res = await request(p.url('/api/state'), { headers: { Cookie: '...' } });
//   const { code, stderr } = await p.stop();      // SIGINT, then waits for the exit
//
//   const { code, stdout, stderr } = await run(['-h']);     // a run that ends by itself
//
// TW_BINARY names the program (set by CTest); TW_SOURCE_DIR the checkout.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

export const binary = process.env.TW_BINARY;
if (!binary) throw new Error('TW_BINARY is not set');

// The program keeps things in the user's folders (the file vault and the default workspace in the
// configuration folder, kept compiles in the cache folder): tests get their own, unless they pass
// HOME or XDG_* themselves.
export const configHome = mkdtempSync(path.join(os.tmpdir(), 'tw-e2e-config-'));
export const userHome = mkdtempSync(path.join(os.tmpdir(), 'tw-e2e-home-'));
process.on('exit', () => {
  rmSync(configHome, { recursive: true, force: true });
  rmSync(userHome, { recursive: true, force: true });
});
const userFolders = {
  HOME: userHome,
  XDG_CONFIG_HOME: configHome,
  XDG_CACHE_HOME: path.join(userHome, 'cache'),
  XDG_DATA_HOME: path.join(userHome, 'data'),
  XDG_STATE_HOME: path.join(userHome, 'state'),
};

// A fresh temporary folder, removed after the test `t` (a node:test context) when given.
export async function tempDir(t, prefix = 'tw-e2e-') {
  const dir = await mkdtemp(path.join(os.tmpdir(), prefix));
  if (t) t.after(() => rm(dir, { recursive: true, force: true }));
  return dir;
}

// `--port 0 --no-open` are added unless the arguments already name the port or `raw` is set.
function withDefaults(args, raw) {
  if (raw) return args;
  const out = [...args];
  if (!out.some((a) => /^--?port(=|$)/.test(a))) out.unshift('--port', '0');
  if (!out.some((a) => /^--?no-open(=|$)/.test(a))) out.unshift('--no-open');
  return out;
}

export class Program {
  constructor(args, { env, stdin = 'pipe', raw = false } = {}) {
    this.args = withDefaults(args, raw);
    this.child = spawn(binary, this.args, {
      env: { ...process.env, ...userFolders, ...env },
      stdio: [stdin, 'pipe', 'pipe'],
    });
    this.stdout = '';
    this.stderr = '';
    this.child.stdout.setEncoding('utf8');
    this.child.stderr.setEncoding('utf8');
    this.child.stdout.on('data', (d) => {
      this.stdout += d;
      this.#wake();
    });
    this.child.stderr.on('data', (d) => {
      this.stderr += d;
    });
    this.exit = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => {
        this.exited = { code, signal };
        this.#wake();
        // Let the pipes drain before reporting.
        setImmediate(() => resolve({ code, signal, stdout: this.stdout, stderr: this.stderr }));
      });
    });
    this.waiters = [];
  }

  #wake() {
    for (const w of this.waiters.splice(0)) w();
  }

  // Complete standard-output lines so far.
  get lines() {
    const parts = this.stdout.split('\n');
    parts.pop();
    return parts;
  }

  // Waits until `n` lines are out; fails when the program exits first or after `timeoutMs`.
  async waitLines(n, timeoutMs = 10000) {
    const deadline = Date.now() + timeoutMs;
    while (this.lines.length < n) {
      if (this.exited) {
        throw new Error(`program exited (${JSON.stringify(this.exited)}) before ${n} lines:\n` +
          `stdout: ${this.stdout}\nstderr: ${this.stderr}`);
      }
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`no ${n} lines within ${timeoutMs} ms; stdout: ${this.stdout}`);
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        this.waiters.push(() => {
          clearTimeout(timer);
          resolve();
        });
      });
    }
    return this.lines;
  }

  // The three start-up lines, parsed.
  async ready(timeoutMs) {
    const [title, link, files] = await this.waitLines(3, timeoutMs);
    const m = /^http:\/\/(127\.0\.0\.1:(\d+))\/open\/([0-9a-f]{64})$/.exec(link);
    if (!m) throw new Error(`unexpected launch link: ${link}`);
    this.host = m[1];
    return { title, link, host: m[1], port: Number(m[2]), key: m[3], filesLine: files,
      folder: files.replace(/^本地文件目录 /, '') };
  }

  url(p) {
    return `http://${this.host}${p}`;
  }

  // Sends `signal` and waits for the exit (kills after `timeoutMs`).
  async stop(signal = 'SIGINT', timeoutMs = 10000) {
    if (!this.exited) this.child.kill(signal);
    return this.wait(timeoutMs);
  }

  // Waits for the exit; kills the program and fails after `timeoutMs`.
  async wait(timeoutMs = 10000) {
    let timer;
    const timeout = new Promise((_, reject) => {
      timer = setTimeout(() => {
        this.child.kill('SIGKILL');
        reject(new Error(`program did not exit within ${timeoutMs} ms; stderr: ${this.stderr}`));
      }, timeoutMs);
    });
    try {
      return await Promise.race([this.exit, timeout]);
    } finally {
      clearTimeout(timer);
    }
  }
}

export function start(args = [], options = {}) {
  return new Program(args, options);
}

// Runs the program to its end with exactly `args`; resolves { code, signal, stdout, stderr }.
export function run(args, { env, stdin = 'ignore', timeoutMs = 10000 } = {}) {
  return new Program(args, { env, stdin, raw: true }).wait(timeoutMs);
}

// One HTTP request with full control over the headers (fetch would not let us set Host).
// Resolves { status, headers, body } with the body as text.
export function request(url, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers, agent: false }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

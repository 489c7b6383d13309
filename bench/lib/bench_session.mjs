// What the browser benches share: the program on a prepared workspace, headless Chromium, and
// the versions of the page's files to compare (TW_BENCH_PUBLIC).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { serveFrom } from './page_work.mjs';

export const source = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const require = createRequire(path.join(source, 'tools/js/package.json'));
const { chromium } = require('playwright-core');

export const ms = (v) => v.toFixed(1) + ' ms';

// Starts the program on `workspace`; resolves once it prints its launch link.
export async function startProgram(binary, workspace, env) {
  const program = spawn(binary, ['--data', workspace, '--port', '0', '--no-open'], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const link = await new Promise((resolve, reject) => {
    let out = '';
    program.stdout.on('data', (d) => {
      out += d;
      const m = /http:\/\/\S+\/open\/[0-9a-f]+/.exec(out);
      if (m) resolve(m[0]);
    });
    program.on('exit', (code) => reject(new Error('program exited ' + code)));
  });
  return { program, link, origin: new URL(link).origin };
}

export async function stopProgram(program) {
  if (!program || program.exitCode !== null) return;
  program.kill('SIGINT');
  await new Promise((resolve) => program.on('exit', resolve));
}

export function launchChromium() {
  return chromium.launch({
    executablePath: process.env.TW_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// A page in a context of its own, at the size and language the benches measure, whose scripts
// and style come from `folder` (the program's own when empty).
export async function benchPage(browser, folder) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, locale: 'zh-CN' });
  const page = await context.newPage();
  await serveFrom(page, folder);
  return { context, page };
}

// Ends what a bench started: the browser, the program and its data folder.
export async function endSession({ browser, program, data }) {
  if (browser) await browser.close();
  await stopProgram(program);
  fs.rmSync(data, { recursive: true, force: true });
}

// Measures each version of the page's files (TW_BENCH_PUBLIC: public/ folders, one after the
// other; else the program's own), then prints each version's summary lines, tagged when several.
export async function measureVersions(measure, summaries) {
  const folders = (process.env.TW_BENCH_PUBLIC || '').split(',').filter(Boolean);
  const versions = folders.length ? folders : [''];
  const results = [];
  for (const folder of versions) {
    if (folder) console.log(`-- scripts and style from ${folder}`);
    results.push({ folder, ...await measure(folder) });
  }
  for (const r of results) {
    const tag = folders.length > 1 ? ` [${path.basename(path.dirname(r.folder)) || r.folder}]` : '';
    for (const [figure, value, target] of summaries(r)) console.log(`summary: ${figure}${tag} | ${value} | ${target}`);
  }
}

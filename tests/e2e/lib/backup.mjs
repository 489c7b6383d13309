// Helpers for the backup tests: posting with the session, the `age` command with a passphrase,
// and the multipart import form.
import { spawn } from 'node:child_process';
import http from 'node:http';

// POST with the session; resolves the body as bytes.
export function postBytes(s, urlPath, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(s.p.url(urlPath), {
      method: 'POST',
      agent: false,
      headers: { Cookie: s.cookie, Origin: s.origin, 'Content-Type': 'application/json' },
    }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts) }));
    });
    req.on('error', reject);
    req.end(JSON.stringify(body));
  });
}

// `age` reads the passphrase from a terminal only: run it under `script`, which gives it one,
// and answer each prompt as it appears.
export function ageWithPassphrase(args, passphrase) {
  return new Promise((resolve, reject) => {
    const cmd = ['age', ...args].map((a) => `'${a.replaceAll("'", "'\\''")}'`).join(' ');
    const child = spawn('script', ['-qec', cmd, '/dev/null'], { stdio: ['pipe', 'pipe', 'pipe'] });
    let seen = '';
    let answered = 0;
    const onData = (d) => {
      seen += d.toString('utf8');
      const prompts = seen.split('passphrase').length - 1;
      for (; answered < prompts; answered++) child.stdin.write(passphrase + '\n');
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.on('error', reject);
    child.on('close', (code) => resolve({ code, seen }));
  });
}

// A multipart form with the parts in the order given: [name, bytes] pairs.
export function multipart(parts) {
  const boundary = `----tw-e2e-${Math.random().toString(16).slice(2)}`;
  const chunks = [];
  for (const [name, bytes] of parts) {
    const file = name === 'backup' ? '; filename="backup.twbackup"' : '';
    chunks.push(Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="${name}"${file}\r\n\r\n`));
    chunks.push(Buffer.isBuffer(bytes) ? bytes : Buffer.from(bytes));
    chunks.push(Buffer.from('\r\n'));
  }
  chunks.push(Buffer.from(`--${boundary}--\r\n`));
  return { body: Buffer.concat(chunks), type: `multipart/form-data; boundary=${boundary}` };
}

export function postImport(s, parts) {
  const { body, type } = multipart(parts);
  return new Promise((resolve, reject) => {
    const req = http.request(s.p.url('/api/workspace/import'), {
      method: 'POST',
      agent: false,
      headers: { Cookie: s.cookie, Origin: s.origin, 'Content-Type': type, 'Content-Length': body.length },
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, json: JSON.parse(text) }));
    });
    req.on('error', reject);
    req.end(body);
  });
}


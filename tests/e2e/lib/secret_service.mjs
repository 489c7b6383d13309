// A real Secret Service for tests: a private session bus (dbus-run-session) with an unlocked
// gnome-keyring-daemon, HOME and XDG_* in a temporary folder.
//
//   const service = await startSecretService();
//   start(['--data', dir], { env: service.env });   // the program keeps its master key there
//   await service.stop();                           // ends the daemon and the bus, removes HOME
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export async function startSecretService() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-e2e-home-'));
  const env = {
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_STATE_HOME: path.join(home, 'state'),
    XDG_RUNTIME_DIR: path.join(home, 'run'),
    DISPLAY: '',
    WAYLAND_DISPLAY: '',
  };
  for (const dir of ['config', 'data', 'cache', 'state', 'run']) fs.mkdirSync(path.join(home, dir), { mode: 0o700 });
  const script = [
    'printf %s tw-test-password | gnome-keyring-daemon --unlock --components=secrets --foreground >/dev/null 2>&1 &',
    'daemon=$!',
    'gdbus wait --session --timeout 60 org.freedesktop.secrets || exit 1',
    'printf "%s\\n" "$DBUS_SESSION_BUS_ADDRESS"',
    'read -r _',
    'kill $daemon; wait $daemon',
  ].join('\n');
  const { DBUS_SESSION_BUS_ADDRESS: _, ...inherited } = process.env;
  const child = spawn('dbus-run-session', ['--', 'sh', '-c', script], { env: { ...inherited, ...env }, stdio: ['pipe', 'pipe', 'ignore'] });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const stop = async () => {
    child.stdin.end();
    await exited;
    fs.rmSync(home, { recursive: true, force: true });
  };
  try {
    const address = await new Promise((resolve, reject) => {
      let out = '';
      child.stdout.setEncoding('utf8');
      child.stdout.on('data', (d) => {
        out += d;
        if (out.includes('\n')) resolve(out.split('\n')[0]);
      });
      child.on('exit', (code) => reject(new Error(`secret service did not start (${code})`)));
    });
    return { env: { ...env, DBUS_SESSION_BUS_ADDRESS: address }, stop };
  } catch (err) {
    await stop();
    throw err;
  }
}

'use strict';
// Starts the real kelm binary in a throw-away home, and Debian's Chromium through playwright-core.

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const repo = path.resolve(__dirname, '..', '..');
const binary = process.env.KELM_BINARY || path.join(repo, 'build', 'dev', 'kelm');
const buildDir = process.env.KELM_BUILD_DIR || path.join(repo, 'build', 'dev');
const host = '127.0.0.1';
const port = 4780;
const baseUrl = `http://${host}:${port}`;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function portAnswers() {
  return new Promise((resolve) => {
    const s = net.connect({ host, port });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

async function waitFor(what, cond, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await cond()) return;
    await sleep(200);
  }
  throw new Error(`timed out waiting for ${what}`);
}

// Pid of the process listening on the port, when ss can tell.
function listenerPid() {
  try {
    const out = execFileSync('ss', ['-Hltnp', `sport = :${port}`], { encoding: 'utf8' });
    const m = /pid=(\d+)/.exec(out);
    return m ? Number(m[1]) : null;
  } catch (e) {
    return null;
  }
}

function tempHome() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelm-browser-'));
  const env = { ...process.env };
  // A proxy from the caller's environment must not decide where the unreachable service is tried.
  for (const k of Object.keys(env)) {
    if (/^(https?|all|no)_proxy$/i.test(k)) delete env[k];
  }
  delete env.USERPROFILE;
  const folders = { AppData: 'appdata', LOCALAPPDATA: 'localappdata', HOME: 'home', XDG_CONFIG_HOME: 'config' };
  for (const [k, sub] of Object.entries(folders)) {
    env[k] = path.join(dir, sub);
    fs.mkdirSync(env[k]);
  }
  // The first run opens the page in "the browser": a stand-in that does nothing.
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  env.PATH = `${bin}${path.delimiter}${env.PATH || ''}`;
  env.SORVEN_KELM_NO_INSTALL = '1';
  env.SORVEN_KELM_SERVICE = 'https://127.0.0.1:9'; // nothing listens: the status stays "registering"
  return { dir, env };
}

// Starts the binary once port 4780 is free and it answers there itself. Port 4780 is shared with other
// test runs on this machine, so another copy may take it first: then wait and start again.
async function startKelm(options = {}) {
  if (!fs.existsSync(binary)) throw new Error(`no kelm binary at ${binary} (set KELM_BINARY)`);
  const home = tempHome();
  try {
    return await launch(home, options);
  } catch (e) {
    fs.rmSync(home.dir, { recursive: true, force: true });
    throw e;
  }
}

async function launch(home, { freeWaitMs = 10 * 60 * 1000 }) {
  const deadline = Date.now() + freeWaitMs;
  for (;;) {
    await waitFor('port 4780 to be free', async () => !(await portAnswers()), deadline - Date.now());
    const log = [];
    const child = spawn(binary, [], { env: home.env, cwd: home.dir, stdio: ['ignore', 'ignore', 'pipe'] });
    child.stderr.on('data', (d) => log.push(d.toString()));
    let exited = false;
    child.once('exit', () => { exited = true; });
    await waitFor('kelm to listen on 4780', async () => exited || (await portAnswers()), 60 * 1000);
    const owner = listenerPid();
    if (!exited && (owner === null || owner === child.pid)) {
      return {
        url: baseUrl,
        log,
        async stop() {
          if (!exited) {
            child.kill('SIGTERM');
            await waitFor('kelm to end', async () => exited, 5000).catch(() => child.kill('SIGKILL'));
            await waitFor('kelm to be killed', async () => exited, 5000).catch(() => {});
          }
          fs.rmSync(home.dir, { recursive: true, force: true });
        },
      };
    }
    if (exited && !(await portAnswers())) {
      throw new Error(`kelm ended at start with status ${child.exitCode}:\n${log.join('')}`);
    }
    if (!exited) child.kill('SIGKILL');
    await waitFor('the stray copy to end', async () => exited, 5000).catch(() => {});
    if (Date.now() > deadline) throw new Error('port 4780 stayed taken by another program');
  }
}

async function openBrowser(options = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelm-chromium-'));
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
    viewport: { width: 1000, height: 860 },
    ...options,
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

function screenshotPath(name) {
  const dir = path.join(buildDir, 'screenshots');
  fs.mkdirSync(dir, { recursive: true });
  return path.join(dir, name);
}

module.exports = { startKelm, openBrowser, screenshotPath, baseUrl };

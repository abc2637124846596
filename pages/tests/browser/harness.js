// What the browser suites share: the production build served from 127.0.0.1
// under the program's policy (with the script hashes the page table adds),
// Debian's Chromium driven by playwright-core, and a stub of the injected
// IPC object that records every message and answers or emits on request.
import assert from 'node:assert/strict';
import { readFile, readdir, mkdir } from 'node:fs/promises';
import { createServer } from 'node:http';
import { extname, join, resolve } from 'node:path';
import { chromium } from 'playwright-core';
import { PRODUCTION_CSP, hashSource, withScriptHashes } from '../../csp.js';

const here = import.meta.dirname;
export const DIST = resolve(here, '../../dist');
export const SCREENSHOTS = process.env.QUILLANE_SCREENSHOTS || resolve(here, '../../../build/pages-screenshots');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
};

export async function scriptHashes(dist = DIST) {
  const names = (await readdir(join(dist, 'assets'))).filter((n) => n.endsWith('.js')).sort();
  return Promise.all(names.map(async (n) => hashSource(await readFile(join(dist, 'assets', n)))));
}

// Serves the build as the page table does: a path it lacks gets index.html;
// every document carries the production policy plus the script hashes.
// `extra` adds files by path (the benchmark's bare document).
export async function serveDist(dist = DIST, extra = {}) {
  const policy = withScriptHashes(PRODUCTION_CSP, await scriptHashes(dist));
  const files = new Map();
  for (const name of await readdir(dist, { recursive: true })) {
    if (extname(name)) files.set(`/${name}`, await readFile(join(dist, name)));
  }
  for (const [path, bytes] of Object.entries(extra)) files.set(path, bytes);
  const server = createServer((request, response) => {
    let path = new URL(request.url, 'http://127.0.0.1').pathname.replace(/\/+$/, '') || '/index.html';
    if (!files.has(path)) path = [`${path}.html`, `${path}/index.html`].find((p) => files.has(p)) ?? '/index.html';
    const headers = { 'Content-Type': TYPES[extname(path)] ?? 'application/octet-stream' };
    if (path.endsWith('.html')) headers['Content-Security-Policy'] = policy;
    response.writeHead(200, headers);
    response.end(files.get(path));
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  return { origin: `http://127.0.0.1:${server.address().port}`, policy, close: () => server.close() };
}

export function launchChromium() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// Runs in the page before its scripts. `config.answers` maps a command to
// {value}, {error} or {hold: true} (answered later through __stub.answer);
// commands without an entry are refused the way the program refuses them.
export function installStub() {
  let config = {};
  try {
    config = JSON.parse(decodeURIComponent(location.hash.slice(1)) || '{}');
  } catch {
    // a page without a test configuration: every command is refused
  }
  const log = [];
  const listeners = [];
  const held = [];
  const answers = { ...config.answers };
  const queue = [];
  let sink = null;
  const deliver = (message) => {
    const text = JSON.stringify(message);
    if (sink) sink(text);
    else queue.push(text);
  };
  const reply = (id, spec) => {
    if ('error' in spec) deliver({ t: 'reply', id, ok: false, error: spec.error });
    else deliver({ t: 'reply', id, ok: true, value: spec.value ?? null });
  };
  // A new test starts from its own local storage; a reload keeps what the page stored.
  if (config.seed && sessionStorage.getItem('stub.seed') !== config.seed) {
    sessionStorage.setItem('stub.seed', config.seed);
    localStorage.clear();
    for (const [k, v] of Object.entries(config.storage ?? {})) localStorage.setItem(k, v);
  }
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) =>
    window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`),
  );
  window.__debug = [];
  const debug = console.debug.bind(console);
  console.debug = (...parts) => {
    window.__debug.push(parts.join(' '));
    debug(...parts);
  };
  window.__stub = {
    log,
    listeners,
    calls: (cmd) => log.filter((m) => m.cmd === cmd),
    setAnswer(cmd, spec) {
      answers[cmd] = spec;
    },
    // Answers the oldest held call of `cmd`.
    answer(cmd, spec) {
      const i = held.findIndex((h) => h.cmd === cmd);
      if (i < 0) throw new Error(`no held call of ${cmd}`);
      const [call] = held.splice(i, 1);
      reply(call.id, spec);
    },
    heldCount: (cmd) => held.filter((h) => h.cmd === cmd).length,
    emit(event, payload = null) {
      for (const l of listeners.filter((x) => x.event === event)) {
        deliver({ t: 'event', event, handler: l.handler, payload });
      }
    },
    listening: (event) => listeners.filter((x) => x.event === event).length,
    // One message on a channel the page passed as {"__channel__": n}.
    channel(id, message) {
      deliver({ t: 'channel', channel: id, message });
    },
  };
  window.__QUILLANE_IPC__ = {
    post(text) {
      const message = JSON.parse(text);
      log.push({ ...message, at: Date.now() }); // the page's clock, fake or not
      const { id, cmd, args } = message;
      queueMicrotask(() => {
        if (cmd === 'plugin:event|listen') {
          listeners.push({ event: args.event, handler: args.handler });
          reply(id, { value: args.handler });
        } else if (cmd === 'plugin:event|unlisten') {
          const i = listeners.findIndex((l) => l.event === args.event && l.handler === args.eventId);
          if (i >= 0) listeners.splice(i, 1);
          reply(id, { value: null });
        } else if (answers[cmd]?.hold) {
          held.push({ id, cmd });
        } else {
          reply(id, answers[cmd] ?? { error: `Command ${cmd} not found` });
        }
      });
    },
    get onmessage() {
      return sink;
    },
    set onmessage(fn) {
      sink = fn;
      while (sink && queue.length) sink(queue.shift());
    },
  };
}

export const PAIRED = {
  paired: true,
  connected: true,
  server_url: 'https://sync.example.test',
  has_passphrase: false,
  manual_sync: false,
  autostart: true,
};
export const UNPAIRED = { ...PAIRED, paired: false, connected: false };

export function baseAnswers(status) {
  return {
    get_status: { value: status },
    'plugin:app|version': { value: '0.7.6' },
    take_pending_auth_code: { value: null },
    recent_items: { value: [] },
    fetch_history: { value: [] },
    list_prompts: { value: [] },
    'plugin:updater|check': { value: null },
  };
}

// Inner sizes of the three windows.
export const MAIN_VIEWPORT = { width: 640, height: 480 };
export const POPUP_VIEWPORT = { width: 560, height: 340 };
export const HISTORY_VIEWPORT = { width: 380, height: 460 };

// Pages with the stub, kept open between tests: one context per language
// tag, pages reused by navigating them to the next test's configuration (in
// the URL's fragment, which the pages do not read). A test that installs a
// fake clock asks for a context of its own (`own`), since the clock is the
// context's.
export class Pages {
  constructor(browser, origin) {
    this.browser = browser;
    this.origin = origin;
    this.contexts = new Map();
    this.idle = new Map();
    this.seed = 0;
  }

  async newContext(locale) {
    const context = await this.browser.newContext({ locale, viewport: MAIN_VIEWPORT });
    await context.addInitScript(installStub);
    return context;
  }

  // `clock`: the page runs on a paused fake clock from its first script on,
  // and time moves only through page.clock.runFor (a context of its own).
  // `viewport`: the window's inner size (reused pages get it set again).
  // `lane`: tests that run at the same time take different lanes, so they
  // never share a context and with it the pages' local storage.
  async open(
    path,
    {
      answers = {},
      storage = {},
      colorScheme = 'light',
      locale = 'en-US',
      own = false,
      clock = false,
      viewport = MAIN_VIEWPORT,
      lane = '',
    } = {},
  ) {
    let context;
    let page = null;
    const key = `${locale}|${lane}`;
    own ||= clock;
    if (own) {
      context = await this.newContext(locale);
      if (clock) {
        await context.clock.install();
        await context.clock.pauseAt(Date.now() + 1000);
      }
    } else {
      if (!this.contexts.has(key)) this.contexts.set(key, this.newContext(locale));
      context = await this.contexts.get(key);
      page = this.idle.get(key)?.pop() ?? null;
    }
    page ??= await context.newPage();
    // A page behind another one of its context counts as hidden: animation
    // frames stop and effects and waits crawl. The test's page goes in front.
    await page.bringToFront();
    const errors = [];
    const onError = (e) => errors.push(String(e));
    page.on('pageerror', onError);
    await page.emulateMedia({ colorScheme });
    await page.setViewportSize(viewport);
    const config = { answers, storage, seed: `${process.pid}-${++this.seed}` };
    await page.goto(`${this.origin}${path}#${encodeURIComponent(JSON.stringify(config))}`);
    return { page, context, errors, key, own, onError };
  }

  // Checks that the page ran without a policy violation or an uncaught script
  // error, then frees it for the next test.
  async finish(handle, { expectViolations = false } = {}) {
    const url = handle.page.url();
    const seen = await violations(handle.page);
    handle.page.off('pageerror', handle.onError);
    if (handle.own) await handle.context.close();
    else {
      await handle.page.goto('about:blank');
      if (!this.idle.has(handle.key)) this.idle.set(handle.key, []);
      this.idle.get(handle.key).push(handle.page);
    }
    if (!expectViolations) assert.deepEqual(seen, [], `policy violations on ${url}`);
    assert.deepEqual(handle.errors, [], `script errors on ${url}`);
    return seen;
  }
}

export const violations = (page) => page.evaluate(() => window.__violations ?? []);

export async function calls(page, cmd) {
  return page.evaluate((c) => window.__stub.calls(c), cmd);
}

// Runs `action` and waits until it has led to one more call of `cmd`.
export async function oneMoreCall(page, cmd, action) {
  const before = (await calls(page, cmd)).length;
  await action();
  return (await waitForCalls(page, cmd, before + 1))[before];
}

// Waits until `cmd` has been invoked `count` times; returns those calls.
export async function waitForCalls(page, cmd, count = 1) {
  await page.waitForFunction(([c, n]) => window.__stub.calls(c).length >= n, [cmd, count], { timeout: 5000 });
  return calls(page, cmd);
}

export async function waitForListener(page, event) {
  await page.waitForFunction((e) => window.__stub.listening(e) > 0, event, { timeout: 5000 });
}

export async function emit(page, event, payload = null) {
  await page.evaluate(([e, p]) => window.__stub.emit(e, p), [event, payload]);
}

export async function textOf(page, selector) {
  const locator = page.locator(selector).first();
  await locator.waitFor({ timeout: 5000 });
  return locator.innerText();
}

// The animations that never end and are running: each one keeps the
// compositor drawing frames for as long as the window shows.
export const endlessAnimations = (page) =>
  page.evaluate(() =>
    document
      .getAnimations()
      .filter((a) => a.effect?.getTiming().iterations === Infinity && a.playState === 'running')
      .map((a) => `${a.animationName ?? a.constructor.name} on .${a.effect.target?.getAttribute('class')}`),
  );

export async function screenshot(page, name) {
  await mkdir(SCREENSHOTS, { recursive: true });
  // finite animations and transitions shown finished, so a fading card is not caught half-way
  await page.screenshot({ path: join(SCREENSHOTS, `${name}.png`), animations: 'disabled' });
}

// The main page (shell and sign-in view) in headless Chromium, served under
// the production policy, with the IPC stub in place of the program.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  DIST,
  PAIRED,
  UNPAIRED,
  baseAnswers,
  calls,
  emit,
  endlessAnimations,
  launchChromium,
  Pages,
  screenshot,
  serveDist,
  oneMoreCall,
  textOf,
  waitForCalls,
  waitForListener,
} from './harness.js';
import { screenSuites } from './screens.suite.js';
import { tabSuites } from './tabs.suite.js';
import { windowSuites } from './windows.suite.js';

let browser;
let server;
let pages;
const opened = new Map();

before(async () => {
  server = await serveDist();
  browser = await launchChromium();
  pages = new Pages(browser, server.origin);
});
after(async () => {
  await browser?.close();
  server?.close();
});

async function open(path, options = {}) {
  const answers = { ...baseAnswers(options.status ?? PAIRED), ...options.answers };
  const storage = options.storage ?? { 'vastrel.onboarded': '1' };
  const handle = await pages.open(path, { ...options, answers, storage });
  opened.set(handle.page, handle);
  return handle;
}

const close = (page, options) => pages.finish(opened.get(page), options);

const SIGN_IN_URL = 'https://sync.example.test/api/v1/auth/google/login?desktop=1';

describe('status and shell', () => {
  test('loading line until the status arrives, then sign-in, then the tabs on "sync://status"', async () => {
    const { page } = await open('/', { answers: { get_status: { hold: true } } });
    assert.equal(await textOf(page, '.login-wrap'), 'Loading…');
    await waitForCalls(page, 'get_status');
    await page.evaluate((s) => window.__stub.answer('get_status', { value: s }), UNPAIRED);
    await page.locator('.google-btn').waitFor();
    await waitForListener(page, 'auth://deep-link');
    await waitForListener(page, 'sync://status');
    await emit(page, 'sync://status', PAIRED);
    await page.locator('.shell .topbar').waitFor();
    // the sign-in view's deep-link listener went with it
    await page.waitForFunction(() => window.__stub.listening('auth://deep-link') === 0);
    await close(page);
  });

  test('a failed status load shows the loading line; a burst of focus events gives one refresh 300 ms after the last', async () => {
    const { page } = await open('/', { clock: true, answers: { get_status: { error: 'boom' } } });
    const focus = () => page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.clock.runFor(1000); // mount effects, and a refresh for the focus the new page got
    await waitForCalls(page, 'get_status');
    assert.equal(await textOf(page, '.login-wrap'), 'Loading…');
    await page.evaluate((s) => window.__stub.setAnswer('get_status', { value: s }), PAIRED);
    const before = (await calls(page, 'get_status')).length;
    for (let i = 0; i < 3; i++) {
      await focus();
      await page.clock.runFor(100);
    }
    await page.clock.runFor(199);
    assert.equal((await calls(page, 'get_status')).length, before);
    await page.clock.runFor(1);
    await waitForCalls(page, 'get_status', before + 1);
    await page.clock.runFor(1000);
    await page.locator('.shell').waitFor();
    assert.equal((await calls(page, 'get_status')).length, before + 1);
    await close(page);
  });

  test('tabs switch; the account chip opens settings; the views get the status', async () => {
    const { page } = await open('/');
    const tabs = page.locator('.topnav-tab');
    await tabs.first().waitFor();
    assert.deepEqual(await tabs.allInnerTexts(), ['Home', 'Settings', 'About']);
    assert.equal(await page.locator('.topnav-tab.on').innerText(), 'Home');
    await tabs.nth(2).click();
    assert.equal(await page.locator('.topnav-tab.on').innerText(), 'About');
    await page.locator('.content .about-wrap').waitFor();
    await page.locator('.account-chip').click();
    assert.equal(await page.locator('.topnav-tab.on').innerText(), 'Settings');
    assert.equal(await page.locator('.account-chip-avatar').innerText(), '?');
    assert.equal(await page.locator('.topbar-name').innerText(), 'Quillane');
    await close(page);
  });

  test('the guide opens once when paired, closes on the backdrop and stays closed after a reload', async () => {
    const { page } = await open('/', { storage: {} });
    await page.locator('.onboard-overlay').waitFor();
    assert.equal(await page.locator('.onboard-title').innerText(), 'A few things to know');
    assert.equal(await page.locator('.onboard-point').count(), 3);
    assert.match(await page.locator('.onboard-point').nth(1).innerText(), /press Alt\+S after copying/);
    await page.locator('.onboard-card').click(); // inside the card: stays
    assert.equal(await page.locator('.onboard-overlay').count(), 1);
    await page.locator('.onboard-overlay').click({ position: { x: 5, y: 5 } });
    await page.locator('.onboard-overlay').waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => localStorage.getItem('vastrel.onboarded')), '1');
    await page.reload();
    await page.locator('.shell').waitFor();
    await waitForCalls(page, 'get_status');
    assert.equal(await page.locator('.onboard-overlay').count(), 0);
    await close(page);
  });

  test('the guide fits without a scrollbar at every allowed size, in both languages', async () => {
    for (const locale of ['en-US', 'vi-VN']) {
      const { page } = await open('/', { locale, storage: {}, viewport: { width: 540, height: 420 } });
      await page.locator('.onboard-card').waitFor();
      for (const viewport of [
        { width: 540, height: 420 },
        { width: 640, height: 420 },
        { width: 540, height: 480 },
        { width: 960, height: 720 },
      ]) {
        await page.setViewportSize(viewport);
        await page.evaluate(() => document.fonts.ready);
        const card = await page
          .locator('.onboard-card')
          .evaluate((e) => ({ content: e.scrollHeight, box: e.clientHeight, width: e.offsetWidth - e.clientWidth }));
        const where = `${locale} at ${viewport.width} × ${viewport.height}`;
        assert.ok(card.content <= card.box, `${where}: ${card.content} px of content in ${card.box} px`);
        assert.equal(card.width, 0, `${where}: no scrollbar`);
      }
      await close(page);
    }
  });

  test("what's new: shown after an update, once; generic text for a version without notes; nothing on first start", async () => {
    const updated = await open('/', { storage: { 'vastrel.onboarded': '1', 'vastrel.lastVersion': '0.7.5' } });
    const { page } = updated;
    await page.locator('.onboard-overlay').waitFor();
    assert.equal(await page.locator('.onboard-title').innerText(), "What's new");
    assert.equal(await page.locator('.onboard-subtitle').innerText(), 'Smoother AI popup · v0.7.6');
    assert.equal(await page.locator('.onboard-point').count(), 2);
    await page.locator('.onboard-card .btn-block').click();
    await page.locator('.onboard-overlay').waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => localStorage.getItem('vastrel.lastVersion')), '0.7.6');
    await page.reload();
    await waitForCalls(page, 'plugin:app|version');
    await page.locator('.shell').waitFor();
    assert.equal(await page.locator('.onboard-overlay').count(), 0);
    await close(updated.page);

    const downgraded = await open('/', {
      locale: 'vi-VN',
      storage: { 'vastrel.onboarded': '1', 'vastrel.lastVersion': '0.7.6' },
      answers: { 'plugin:app|version': { value: '0.6.9' } },
    });
    await downgraded.page.locator('.onboard-overlay').waitFor();
    assert.equal(await downgraded.page.locator('.onboard-subtitle').innerText(), 'Cải tiến & sửa lỗi · v0.6.9');
    assert.equal(
      await downgraded.page.locator('.onboard-point').innerText(),
      'Phiên bản này gồm các cải tiến hiệu năng và sửa lỗi.',
    );
    await close(downgraded.page);

    const first = await open('/');
    await waitForCalls(first.page, 'plugin:app|version');
    await first.page.waitForFunction(() => localStorage.getItem('vastrel.lastVersion') === '0.7.6');
    assert.equal(await first.page.locator('.onboard-overlay').count(), 0);
    await close(first.page);
  });

  test('both overlays at once: what\'s new lies over the guide', async () => {
    const { page } = await open('/', { storage: { 'vastrel.lastVersion': '0.7.4' } });
    await page.waitForFunction(() => document.querySelectorAll('.onboard-overlay').length === 2);
    const titles = await page.locator('.onboard-title').allInnerTexts();
    assert.deepEqual(titles, ['A few things to know', "What's new"]);
    await page.locator('.onboard-overlay').nth(1).locator('.btn-block').click();
    await page.waitForFunction(() => document.querySelectorAll('.onboard-overlay').length === 1);
    assert.equal(await page.locator('.onboard-title').innerText(), 'A few things to know');
    await close(page);
  });

  test('overlays: the focus moves in, Tab stays inside, Escape closes the one in front, the focus goes back', async () => {
    const focusIn = (page, selector) => page.evaluate((s) => document.activeElement?.closest(s) !== null, selector);
    const tabStaysIn = async (page, selector, presses = 4) => {
      for (const key of Array(presses).fill('Tab').concat(['Shift+Tab', 'Shift+Tab'])) {
        await page.keyboard.press(key);
        assert.equal(await focusIn(page, selector), true, `${key} left ${selector}`);
      }
    };
    // the guide from About: Escape closes it as its button would, and the button that opened it has the focus again
    const { page } = await open('/');
    await page.locator('.topnav-tab').nth(2).click();
    await page.locator('.about-help-btn').click();
    await page.locator('.onboard-overlay').waitFor();
    assert.equal(await focusIn(page, '.onboard-card'), true);
    await tabStaysIn(page, '.onboard-card');
    await page.keyboard.press('Escape');
    await page.locator('.onboard-overlay').waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => localStorage.getItem('vastrel.onboarded')), '1');
    assert.equal(await focusIn(page, '.about-help-btn'), true);
    await close(page);

    // both at once: Escape closes what's new in front, then the guide, which has the focus meanwhile
    const both = await open('/', { storage: { 'vastrel.lastVersion': '0.7.4' } });
    await both.page.waitForFunction(() => document.querySelectorAll('.onboard-overlay').length === 2);
    const front = () => both.page.locator('.onboard-overlay').last().locator('.onboard-card');
    await both.page.waitForFunction(() => [...document.querySelectorAll('.onboard-card')].pop().contains(document.activeElement));
    assert.equal(await front().locator('.onboard-title').innerText(), "What's new");
    await both.page.keyboard.press('Escape');
    await both.page.waitForFunction(() => document.querySelectorAll('.onboard-overlay').length === 1);
    assert.equal(await front().locator('.onboard-title').innerText(), 'A few things to know');
    assert.equal(await focusIn(both.page, '.onboard-card'), true);
    assert.equal(await both.page.evaluate(() => localStorage.getItem('vastrel.onboarded')), null);
    await both.page.keyboard.press('Escape');
    await both.page.locator('.onboard-overlay').waitFor({ state: 'detached' });
    assert.equal(await both.page.evaluate(() => localStorage.getItem('vastrel.onboarded')), '1');
    await close(both.page);

    // the update card: Tab walks Later and Update now only; Escape closes it unless busy
    const offer = { version: '0.8.0', body: 'Notes', date: null };
    const updating = await open('/', {
      answers: { 'plugin:updater|check': { value: offer }, 'plugin:updater|download_and_install': { hold: true } },
    });
    const u = updating.page;
    await u.locator('.update-chip').click();
    await u.locator('.update-card').waitFor();
    assert.equal(await focusIn(u, '.update-card'), true);
    const walked = [];
    for (let i = 0; i < 3; i++) {
      await u.keyboard.press('Tab');
      walked.push(await u.evaluate(() => document.activeElement.textContent.trim()));
    }
    assert.deepEqual(walked, ['Later', 'Update now', 'Later']);
    await u.keyboard.press('Escape');
    await u.locator('.update-card').waitFor({ state: 'detached' });
    assert.equal(await focusIn(u, '.update-chip'), true);
    await u.keyboard.press('Enter');
    await u.locator('.update-card').waitFor();
    await u.keyboard.press('Shift+Tab');
    await oneMoreCall(u, 'plugin:updater|download_and_install', () => u.keyboard.press('Enter'));
    await u.locator('.update-progress').waitFor();
    // busy: the focus that went with Update now stays on the card; Escape does nothing
    assert.equal(await focusIn(u, '.update-card'), true);
    await tabStaysIn(u, '.update-card', 2);
    await u.keyboard.press('Escape');
    assert.equal(await u.locator('.update-card').count(), 1);
    await close(u);
  });

  test('the top bar keeps its logo and the tab track centred at every allowed width, with the update chip', async () => {
    const offer = { version: '0.8.0', body: '', date: null };
    for (const locale of ['en-US', 'vi-VN']) {
      const { page } = await open('/', { locale, answers: { 'plugin:updater|check': { value: offer } } });
      await page.locator('.update-chip').waitFor();
      for (const width of [540, 560, 580, 600, 620, 640, 720, 960]) {
        await page.setViewportSize({ width, height: 420 });
        await page.evaluate(() => document.fonts.ready);
        const bar = await page.evaluate(() => {
          const box = (selector) => {
            const r = document.querySelector(selector).getBoundingClientRect();
            return { left: r.left, right: r.right, top: r.top, width: r.width, height: r.height };
          };
          const brand = box('.topbar-brand');
          const name = box('.topbar-name');
          // the name is either whole on the logo's line or not drawn at all
          const nameShown = name.top < brand.top + brand.height;
          const right = [...document.querySelectorAll('.topbar-right > *')].map((e) => e.getBoundingClientRect());
          return {
            logo: box('.topbar-logo'),
            brandEnd: nameShown ? name.right : box('.topbar-logo').right,
            nameWhole: !nameShown || name.right <= brand.right,
            nav: box('.topnav'),
            rightStart: Math.min(...right.map((r) => r.left)),
            rightEnd: Math.max(...right.map((r) => r.right)),
            inOrder: right.every((r, i) => i === 0 || right[i - 1].right <= r.left),
          };
        });
        const where = `${locale} at ${width} px`;
        assert.deepEqual([bar.logo.width, bar.logo.height], [24, 24], `logo ${where}`);
        assert.ok(Math.abs(bar.nav.left + bar.nav.width / 2 - width / 2) <= 1, `track off centre ${where}`);
        assert.ok(bar.brandEnd + 4 <= bar.nav.left, `brand touches the track ${where}`);
        assert.ok(bar.nameWhole, `name cut ${where}`);
        assert.ok(bar.rightStart >= bar.nav.right + 4, `right side touches the track ${where}`);
        assert.ok(bar.rightEnd <= width && bar.inOrder, `right side overflows ${where}`);
      }
      await close(page);
    }
  });

  test('toasts: each event its text and duration; a newer one replaces the text and counts from then', async () => {
    const { page } = await open('/', { clock: true });
    await page.clock.runFor(100);
    await waitForListener(page, 'sync://rejected');
    await emit(page, 'sync://pending');
    assert.equal(await textOf(page, '.sync-toast'), 'Clipboard ready — press Alt+S to sync');
    await page.clock.runFor(1000);
    await emit(page, 'sync://pushed');
    assert.equal(await textOf(page, '.sync-toast'), 'Synced ✓');
    await page.clock.runFor(1499);
    assert.equal(await page.locator('.sync-toast').count(), 1);
    await page.clock.runFor(1);
    await page.locator('.sync-toast').waitFor({ state: 'detached' });

    for (const [event, text, duration] of [
      ['sync://not-connected', "Not connected yet — can't sync", 3000],
      ['sync://rejected', 'The server refused this clipboard item', 4500],
    ]) {
      await emit(page, event, event === 'sync://rejected' ? { reason: 'too large' } : null);
      assert.equal(await textOf(page, '.sync-toast'), text);
      await page.clock.runFor(duration - 1);
      assert.equal(await page.locator('.sync-toast').count(), 1);
      await page.clock.runFor(1);
      await page.locator('.sync-toast').waitFor({ state: 'detached' });
    }
    await close(page);
  });

  test('"sync://auth-error" replaces the tabs with the card; its button unpairs and leads to sign-in', async () => {
    const { page } = await open('/', { answers: { unpair: { hold: true } } });
    await waitForListener(page, 'sync://auth-error');
    await emit(page, 'sync://auth-error', { reason: 'token rejected' });
    await page.locator('.login-card .btn-block').waitFor();
    assert.equal(await page.locator('.topbar').count(), 0);
    assert.match(await page.locator('.login-card').innerText(), /⚠️ Sync disconnected/);
    // a status event does not clear the card
    await emit(page, 'sync://status', PAIRED);
    await page.locator('.login-card .btn-block').click();
    await waitForCalls(page, 'unpair');
    assert.equal(await page.locator('.login-card .btn-block').innerText(), 'Log out & re-login');
    await page.evaluate((s) => {
      window.__stub.setAnswer('get_status', { value: s });
      window.__stub.answer('unpair', { value: null });
    }, UNPAIRED);
    await page.locator('.google-btn').waitFor();
    await close(page);
  });

  test('the card ends with the pairing it was for: a card that came while unpaired, or stood at the sign-out, is gone after the next pairing', async () => {
    for (const [name, pairedAtFirst] of [
      ['a card kept from the old pairing, replayed to a page that is not paired', false],
      ['a card shown, then the pairing ended elsewhere', true],
    ]) {
      const { page } = await open('/', { answers: { get_status: { value: pairedAtFirst ? PAIRED : UNPAIRED } } });
      await waitForListener(page, 'sync://auth-error');
      await emit(page, 'sync://auth-error', { reason: 'device_token_invalid' });
      if (pairedAtFirst) await page.locator('.login-card .btn-block').waitFor();
      await emit(page, 'sync://status', { ...UNPAIRED, connected: false });
      await page.locator('.google-btn').waitFor();
      await emit(page, 'sync://status', { ...PAIRED, connected: true });
      await page.locator('.topbar').waitFor();
      assert.equal(await page.locator('.login-card').count(), 0, name);
      await close(page);
    }
  });

  test('dark scheme gives the dark palette on every page; light the light one', async () => {
    for (const [colorScheme, bg] of [
      ['dark', '#1c1c1e'],
      ['light', '#f2f2f7'],
    ]) {
      for (const path of ['/', '/popup.html', '/history.html']) {
        const { page } = await open(path, { colorScheme });
        await page.locator('#root > *').first().waitFor();
        const value = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--bg').trim());
        assert.equal(value, bg, `${colorScheme} ${path}`);
        await close(page);
      }
    }
  });

  // The dark palette and the three dark-scheme touches, each compared by what
  // the browser computes for it against the same value written out, so the
  // spelling of a colour does not matter; a touch lost to a later light rule
  // computes the light value.
  const DARK_PALETTE = [
    ['--bg', 'color', '#1c1c1e'],
    ['--bg-elevated', 'color', '#2c2c2e'],
    ['--surface-glass', 'color', 'rgba(44, 44, 46, .82)'],
    ['--surface', 'color', 'rgba(44, 44, 46, .72)'],
    ['--surface-solid', 'color', '#3a3a3c'],
    ['--surface2', 'color', 'rgba(120, 120, 128, .2)'],
    ['--surface3', 'color', 'rgba(120, 120, 128, .12)'],
    ['--fg', 'color', '#f2f2f7'],
    ['--fg2', 'color', '#ebebf0'],
    ['--muted', 'color', '#8e8e93'],
    ['--accent', 'color', '#0a84ff'],
    ['--accent-g', 'background-image', 'linear-gradient(135deg, #64d2ff 0%, #0a84ff 100%)'],
    ['--accent-soft', 'color', 'rgba(10, 132, 255, .16)'],
    ['--accent-hover', 'color', 'rgba(10, 132, 255, .22)'],
    ['--ok', 'color', '#30d158'],
    ['--ok-soft', 'color', 'rgba(48, 209, 88, .14)'],
    ['--warn', 'color', '#ffd60a'],
    ['--danger', 'color', '#ff453a'],
    ['--danger-soft', 'color', 'rgba(255, 69, 58, .12)'],
    ['--border', 'color', 'rgba(255, 255, 255, .09)'],
    ['--border-strong', 'color', 'rgba(255, 255, 255, .14)'],
    ['--shadow-xs', 'box-shadow', '0 1px 2px rgba(0, 0, 0, .4)'],
    ['--shadow-sm', 'box-shadow', '0 1px 4px rgba(0, 0, 0, .35), 0 0 0 1px rgba(255, 255, 255, .04)'],
    ['--shadow-md', 'box-shadow', '0 4px 14px rgba(0, 0, 0, .4), 0 1px 4px rgba(0, 0, 0, .3)'],
    ['--shadow-lg', 'box-shadow', '0 8px 28px rgba(0, 0, 0, .5), 0 2px 8px rgba(0, 0, 0, .3)'],
    ['--shadow-inset', 'box-shadow', 'inset 0 1px 0 rgba(255, 255, 255, .06)'],
    ['--sidebar-bg', 'color', 'rgba(28, 28, 30, .88)'],
    ['--sidebar-blur', 'backdrop-filter', 'blur(24px) saturate(180%)'],
  ];
  // [selector, property, dark value, light value]; the last one under the pointer
  const DARK_TOUCHES = [
    ['.topnav', 'background-color', 'rgba(255, 255, 255, .08)', 'rgba(120, 120, 128, .1)'],
    ['.status-pill.ok', 'color', '#4cd964', '#248a3d'],
    ['.ai-banner', 'box-shadow', 'none', 'inset 0 1px 0 rgba(255, 255, 255, .06)'],
    [
      '.ai-banner',
      'box-shadow',
      '0 2px 12px rgba(10, 132, 255, .25)',
      'inset 0 1px 0 rgba(255, 255, 255, .06), 0 2px 12px rgba(0, 122, 255, .18)',
      'hover',
    ],
  ];

  test('the dark block: every palette value, and the three touches in a dark system scheme only', async () => {
    // in the page: what `property` computes to on a probe given `value`
    const computed = (page, property, value) =>
      page.evaluate(
        ([p, v]) => {
          const probe = document.createElement('div');
          probe.style.setProperty(p, v);
          document.body.append(probe);
          const out = getComputedStyle(probe).getPropertyValue(p);
          probe.remove();
          return out;
        },
        [property, value],
      );
    // a system scheme, or data-theme "dark" set on a light one
    for (const [colorScheme, theme] of [
      ['dark', null],
      ['light', 'dark'],
    ]) {
      const { page } = await open('/', { colorScheme });
      await page.locator('.status-pill.ok').waitFor();
      if (theme) await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
      for (const [name, property, dark] of DARK_PALETTE) {
        assert.equal(
          await computed(page, property, `var(${name})`),
          await computed(page, property, dark),
          `${colorScheme}/${theme} ${name}`,
        );
      }
      for (const [selector, property, dark, light, hover] of DARK_TOUCHES) {
        const element = page.locator(selector).first();
        if (hover) await element.hover();
        else await page.mouse.move(0, 0);
        const expected = await computed(page, property, theme ? light : dark);
        // the banner's shadow moves over .2 s
        await page
          .waitForFunction(([s, p, e]) => getComputedStyle(document.querySelector(s)).getPropertyValue(p) === e, [selector, property, expected], { timeout: 2000 })
          .catch(() => {});
        const value = await element.evaluate((e, p) => getComputedStyle(e).getPropertyValue(p), property);
        assert.equal(value, expected, `${colorScheme}/${theme} ${selector}${hover ? ':hover' : ''} ${property}`);
      }
      await close(page);
    }
  });

  test('language: the web view tag picks Vietnamese, a stored choice wins, an unknown one is ignored', async () => {
    for (const [locale, stored, home] of [
      ['vi-VN', undefined, 'Trang chính'],
      ['en-US', 'vi', 'Trang chính'],
      ['vi-VN', 'en', 'Home'],
      ['en-US', 'fr', 'Home'],
      ['vi', 'fr', 'Trang chính'],
    ]) {
      const storage = { 'vastrel.onboarded': '1', ...(stored && { 'vastrel.lang': stored }) };
      const { page } = await open('/', { locale, storage });
      assert.equal(await textOf(page, '.topnav-tab'), home, `${locale} ${stored}`);
      await close(page);
    }
  });
});

describe('sign-in view', () => {
  const signIn = (options = {}) => open('/', { status: UNPAIRED, ...options });

  async function toWaiting(page) {
    await page.locator('.google-btn').click();
    const [call] = await waitForCalls(page, 'open_url');
    assert.deepEqual(call.args, { url: SIGN_IN_URL });
    await page.locator('.login-step-title').waitFor();
    assert.equal(await page.locator('.login-step-title').innerText(), 'Waiting for Google…');
  }

  test('connect step; the browser sign-in opens the service URL as it is and waits', async () => {
    const { page } = await signIn({ answers: { open_url: { value: null } } });
    assert.equal(await textOf(page, '.app-badge h1'), 'Quillane');
    assert.equal(await page.locator('.app-badge .muted').innerText(), 'Your clipboard, everywhere.');
    assert.equal(await page.locator('.google-btn').innerText(), 'Continue with Google');
    await toWaiting(page);
    await page.locator('button.link', { hasText: '← Back' }).click();
    await page.locator('.google-btn').waitFor();
    await close(page);
  });

  test("a failed browser sign-in shows the program's text, as text", async () => {
    const hostile = 'unsupported url scheme <img src=x onerror="window.__owned=1">';
    const { page } = await signIn({ answers: { open_url: { error: hostile } } });
    await page.locator('.google-btn').click();
    assert.equal(await textOf(page, '.error'), hostile);
    assert.equal(await page.locator('.login-card img').count(), 0);
    assert.equal(await page.evaluate(() => window.__owned), undefined);
    assert.equal(await page.locator('.google-btn').count(), 1);
    // The code can still be typed.
    await page.locator('button.link', { hasText: 'Enter code manually' }).click();
    await page.locator('.code-input').waitFor();
    await close(page);
  });

  test('no browser: the opener failing after the hand-over moves to the code step and says where to sign in', async () => {
    for (const [locale, title, text] of [
      [
        'en-US',
        'Enter your login code',
        `No browser opened. Open ${SIGN_IN_URL} in a browser yourself, sign in, then enter the code shown there.`,
      ],
      [
        'vi-VN',
        'Nhập mã đăng nhập',
        `Không mở được trình duyệt. Hãy tự mở ${SIGN_IN_URL} trong trình duyệt, đăng nhập, rồi nhập mã hiển thị ở đó.`,
      ],
    ]) {
      const { page } = await signIn({ locale, answers: { open_url: { value: null } } });
      await page.locator('.google-btn').click();
      await page.locator('.login-step-title').waitFor();
      await waitForListener(page, 'url://open-failed');
      // Another URL the opener could not open is not this sign-in.
      await emit(page, 'url://open-failed', 'https://example.com/help');
      assert.equal(await page.locator('.error').count(), 0, locale);
      await emit(page, 'url://open-failed', SIGN_IN_URL);
      await page.locator('.code-input').waitFor();
      assert.equal(await page.locator('.login-step-title').innerText(), title);
      assert.equal(await textOf(page, '.error'), text);
      await close(page);
    }
  });

  test('a code the keyring could not keep signs in for the run and says so, not as a code error', async () => {
    const { page } = await signIn({
      answers: {
        open_url: { value: null },
        pair_device: { error: 'credential store write failed: secret service store failed: no answer in time' },
      },
    });
    await waitForListener(page, 'auth://deep-link');
    await page.evaluate((s) => window.__stub.setAnswer('get_status', { value: s }), PAIRED);
    await emit(page, 'auth://deep-link', 'GOOD1234');
    await page.locator('.shell').waitFor();
    assert.equal(
      await textOf(page, '.sync-toast'),
      'Signed in for this session only: the keyring could not save the sign-in, so you will need to sign in again after a restart.',
    );
    assert.equal(await page.locator('.error').count(), 0);
    await close(page);
  });

  test('codes the program hands over are submitted in every step; the guard drops doubles; success leaves', async () => {
    const { page } = await signIn({
      answers: {
        take_pending_auth_code: { value: 'PEND0001' },
        open_url: { value: null },
        pair_device: { error: 'pairing failed (400): bad code' },
      },
    });
    const focus = () => page.evaluate(() => window.dispatchEvent(new Event('focus')));
    const failed = () => page.locator('.login-card .btn-block', { hasText: 'Continue' }).waitFor();
    // connect step: the pending code at mount is sent; its failure opens the code step
    const [atMount] = await waitForCalls(page, 'pair_device');
    assert.equal(atMount.args.code, 'PEND0001');
    await page.locator('.code-input').waitFor();
    assert.equal(await textOf(page, '.error'), 'Invalid or expired code. Please try again.');

    // code step after a failed code: the link of a retry in the browser is sent
    await page.evaluate(() => window.__stub.setAnswer('take_pending_auth_code', { value: null }));
    await waitForListener(page, 'auth://deep-link');
    await emit(page, 'auth://deep-link', 'RETRY002');
    assert.equal((await waitForCalls(page, 'pair_device', 2))[1].args.code, 'RETRY002');
    await failed();

    // code step opened with "Enter code manually": a link and a pending code are sent
    await page.locator('button.link', { hasText: '← Back' }).click();
    await toWaiting(page);
    await page.locator('button.link', { hasText: 'Enter code manually' }).click();
    await page.locator('.code-input').waitFor();
    await emit(page, 'auth://deep-link', 'MANUAL03');
    assert.equal((await waitForCalls(page, 'pair_device', 3))[2].args.code, 'MANUAL03');
    await failed();
    await page.evaluate(() => window.__stub.setAnswer('take_pending_auth_code', { value: 'FOCUS004' }));
    assert.equal((await oneMoreCall(page, 'pair_device', focus)).args.code, 'FOCUS004');
    await failed();
    await page.evaluate(() => window.__stub.setAnswer('take_pending_auth_code', { value: null }));
    await page.evaluate(() => window.__stub.setAnswer('pair_device', { hold: true }));

    // waiting: the deep link is taken, trimmed, with this machine's name
    await page.locator('button.link', { hasText: '← Back' }).click();
    await toWaiting(page);
    await emit(page, 'auth://deep-link', '  GOOD1234 ');
    const pair = (await waitForCalls(page, 'pair_device', 5))[4];
    assert.deepEqual(pair.args, { code: 'GOOD1234', deviceName: 'Linux PC' });
    assert.equal(await textOf(page, 'p.muted.small.center'), '…');
    // the same code again, as event and as pending code, while it runs: dropped by the guard
    await emit(page, 'auth://deep-link', 'GOOD1234');
    await page.evaluate(() => window.__stub.setAnswer('take_pending_auth_code', { value: 'GOOD1234' }));
    await oneMoreCall(page, 'take_pending_auth_code', focus);

    // success reloads the status; paired, the view goes and its listener with it
    await page.evaluate((s) => {
      window.__stub.setAnswer('get_status', { value: s });
      window.__stub.answer('pair_device', { value: null });
    }, PAIRED);
    await page.locator('.shell').waitFor();
    await page.waitForFunction(() => window.__stub.listening('auth://deep-link') === 0);
    assert.equal((await calls(page, 'pair_device')).length, 5);
    await close(page);
  });

  test('the pending code is taken on focus while waiting; a failure moves to the code step with the error', async () => {
    const { page } = await signIn({
      locale: 'vi-VN',
      answers: { open_url: { value: null }, pair_device: { error: 'pairing failed (400): bad code' } },
    });
    await page.locator('.google-btn').click();
    await page.locator('.login-step-title').waitFor();
    assert.equal(await page.locator('.login-step-title').innerText(), 'Đang chờ Google…');
    await page.evaluate(() => window.__stub.setAnswer('take_pending_auth_code', { value: 'PEND5678' }));
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    const [pair] = await waitForCalls(page, 'pair_device');
    assert.equal(pair.args.code, 'PEND5678');
    assert.equal(await textOf(page, '.error'), 'Mã không hợp lệ hoặc đã hết hạn. Vui lòng thử lại.');
    assert.equal(await page.locator('.login-step-title').innerText(), 'Nhập mã đăng nhập');
    assert.equal(await page.evaluate(() => document.activeElement?.className), 'code-input');
    await close(page);
  });

  test('a typed code is upper-cased, freed of blanks and always sent; blanks alone send nothing', async () => {
    const { page } = await signIn({
      answers: { open_url: { value: null }, pair_device: { error: 'pairing failed (401): expired' } },
    });
    await toWaiting(page);
    await page.locator('button.link', { hasText: 'Enter code manually' }).click();
    const field = page.locator('.code-input');
    const button = page.locator('.login-card .btn-block');
    assert.equal(await field.getAttribute('placeholder'), 'Login code');
    assert.equal(await button.isDisabled(), true);
    await field.pressSequentially('   ');
    assert.equal(await button.isDisabled(), true);
    await field.press('Enter');
    await field.fill('');
    await field.pressSequentially('abcd efgh');
    assert.equal(await field.inputValue(), 'ABCD EFGH');
    await field.press('Enter');
    const [first] = await waitForCalls(page, 'pair_device');
    assert.deepEqual(first.args, { code: 'ABCDEFGH', deviceName: 'Linux PC' });
    assert.equal(await textOf(page, '.error'), 'Invalid or expired code. Please try again.');
    // the same code again through the button, while nothing else runs
    await button.click();
    await waitForCalls(page, 'pair_device', 2);
    // a typed code goes even while another submission runs
    await page.evaluate(() => window.__stub.setAnswer('pair_device', { hold: true }));
    await button.click();
    await waitForCalls(page, 'pair_device', 3);
    assert.equal(await button.innerText(), '…');
    assert.equal(await button.isDisabled(), true);
    await field.press('Enter');
    await waitForCalls(page, 'pair_device', 4);
    // Back empties the field and the error
    await page.evaluate(() => {
      window.__stub.answer('pair_device', { error: 'x' });
      window.__stub.answer('pair_device', { error: 'x' });
    });
    await page.locator('button.link', { hasText: '← Back' }).click();
    await page.locator('.google-btn').waitFor();
    assert.equal(await page.locator('.error').count(), 0);
    await toWaiting(page);
    await page.locator('button.link', { hasText: 'Enter code manually' }).click();
    assert.equal(await page.locator('.code-input').inputValue(), '');
    await close(page);
  });
});

describe('production build', () => {
  test('documents: lang, title, head order, module script and preloads with crossorigin, one stylesheet', async () => {
    for (const [file, lang, title, colorScheme] of [
      ['index.html', 'en', 'Quillane', false],
      ['popup.html', 'vi', 'Quillane', true],
      ['history.html', 'vi', 'Clipboard History', false],
    ]) {
      const html = await readFile(join(DIST, file), 'utf8');
      assert.ok(html.startsWith(`<!DOCTYPE html>\n<html lang="${lang}">`), file);
      const head = html.slice(html.indexOf('<head>') + 6, html.indexOf('</head>'));
      const kinds = [...head.matchAll(/<(meta|title|script|link)\b([^>]*)>/g)].map(([, tag, attrs]) => {
        if (tag === 'meta') return attrs.match(/(charset|name)="([^"]+)"/).slice(1).join('=');
        if (tag === 'link') return attrs.match(/rel="([^"]+)"/)[1];
        return tag;
      });
      const preloads = kinds.filter((k) => k === 'modulepreload');
      assert.deepEqual(
        kinds,
        [
          'charset=UTF-8',
          'name=viewport',
          ...(colorScheme ? ['name=color-scheme'] : []),
          'title',
          'script',
          ...preloads,
          'stylesheet',
        ],
        file,
      );
      assert.ok(preloads.length >= 1, file);
      assert.match(head, new RegExp(`<title>${title}</title>`));
      for (const tag of head.match(/<(script|link)\b[^>]*>/g)) assert.match(tag, / crossorigin /, tag);
      assert.match(head, /<script type="module" crossorigin src="\/assets\/[\w-]+-[\w-]{8}\.js"><\/script>/);
      assert.match(html, /<body>\s*<div id="root"><\/div>\s*<\/body>/);
      assert.doesNotMatch(html, /<script>|<style/);
    }
  });

  test('loads under the policy with the web font covering Vietnamese', async () => {
    for (const path of ['/', '/popup.html', '/history.html', '/index', '/assets/missing.js']) {
      const { page } = await open(path, { locale: 'vi-VN' });
      await page.locator('#root > *').first().waitFor();
      await page.evaluate(() => document.fonts.ready);
      if (path === '/') {
        assert.equal(await textOf(page, '.topnav-tab'), 'Trang chính');
        const covered = await page.evaluate(async () => {
          await document.fonts.ready;
          return document.fonts.check('13.5px "Inter Variable"', 'Tiếng Việt');
        });
        assert.equal(covered, true);
      }
      await close(page);
    }
  });

  test('an inline script is refused by the policy', async () => {
    const { page } = await open('/');
    await page.locator('.shell').waitFor();
    await page.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.__inline = 1';
      document.body.append(s);
    });
    await page.waitForFunction(() => window.__violations.length > 0);
    assert.equal(await page.evaluate(() => window.__inline), undefined);
    const seen = await close(page, { expectViolations: true });
    assert.ok(seen.length > 0 && seen.every((v) => v.startsWith('script-src')), seen.join('\n'));
  });
});

describe('screenshots', () => {
  const states = [
    ['loading', { answers: { get_status: { hold: true } } }, (p) => p.locator('.login-wrap').waitFor()],
    ['signin-connect', { status: UNPAIRED }, (p) => p.locator('.google-btn').waitFor()],
    [
      'signin-waiting',
      { status: UNPAIRED, answers: { open_url: { value: null } } },
      async (p) => {
        await p.locator('.google-btn').click();
        await p.locator('.login-step-title').waitFor();
      },
    ],
    [
      'signin-code-error',
      { status: UNPAIRED, answers: { open_url: { value: null }, pair_device: { error: 'x' } } },
      async (p) => {
        await p.locator('.google-btn').click();
        await p.locator('button.link').first().click();
        await p.locator('.code-input').fill('ABCD1234');
        await p.locator('.code-input').press('Enter');
        await p.locator('.error').waitFor();
      },
    ],
    [
      'auth-error-card',
      {},
      async (p) => {
        await waitForListener(p, 'sync://auth-error');
        await emit(p, 'sync://auth-error', { reason: 'x' });
        await p.locator('.login-card').waitFor();
      },
    ],
    ['shell-home', {}, (p) => p.locator('.shell').waitFor()],
    [
      'shell-toast',
      {},
      async (p) => {
        await waitForListener(p, 'sync://pending');
        await emit(p, 'sync://pending');
        await p.locator('.sync-toast').waitFor();
      },
    ],
    ['onboarding', { storage: {} }, (p) => p.locator('.onboard-overlay').waitFor()],
    [
      'whats-new',
      { storage: { 'vastrel.onboarded': '1', 'vastrel.lastVersion': '0.7.5' } },
      (p) => p.locator('.onboard-overlay').waitFor(),
    ],
  ];

  test('every page state, light and dark, English and Vietnamese', async () => {
    const variants = ['light', 'dark'].flatMap((colorScheme) =>
      ['en-US', 'vi-VN'].map((locale) => ({ colorScheme, locale, lang: locale.slice(0, 2) })),
    );
    await Promise.all(
      variants.map(async ({ colorScheme, locale, lang }) => {
        for (const [name, options, reach] of states) {
          const { page } = await open('/', { ...options, colorScheme, locale, lane: colorScheme });
          await reach(page);
          await page.evaluate(() => document.fonts.ready);
          // idle: nothing that keeps the compositor busy
          assert.deepEqual(await endlessAnimations(page), [], `main-${name} ${colorScheme} ${lang}`);
          await screenshot(page, `main-${name}-${colorScheme}-${lang}`);
          await close(page);
        }
        for (const path of ['popup', 'history']) {
          const { page } = await open(`/${path}.html`, { colorScheme, locale, lane: colorScheme });
          await page.locator('#root > *').first().waitFor();
          assert.deepEqual(await endlessAnimations(page), [], `${path} ${colorScheme} ${lang}`);
          await screenshot(page, `${path}-${colorScheme}-${lang}`);
          await close(page);
        }
      }),
    );
  });
});

// The tabs and the two hotkey windows, on the same browser and pages.
tabSuites({ open, close });
windowSuites({ open, close });
screenSuites({ open, close });

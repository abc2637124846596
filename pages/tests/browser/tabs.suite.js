// The main window's tabs (Home, Settings, About) and the update chip, run by
// main.test.js with its pages and stub.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { PAIRED, calls, emit, oneMoreCall, textOf, waitForCalls, waitForListener } from './harness.js';

const HOSTILE = '<img src=x onerror="window.__owned=1">';
const item = (id, text = `text ${id}`, extra = {}) => ({
  id,
  content_type: 'text',
  text_content: text,
  blob_key: null,
  preview: null,
  created_at: '2024-05-01T10:00:00Z',
  ...extra,
});
const image = (id) => item(id, null, { content_type: 'image', blob_key: `blob-${id}` });
const SIX_HOURS = 6 * 60 * 60 * 1000;
const CIPHER = 'bkv1.AAAAAAAAAAAAAAAA.BBBBBBBBBBBBBBBBBBBBBB';

export const snippets = (page) => page.locator('.history .snippet').allInnerTexts();
const stub = (page, fn, arg) => page.evaluate(fn, arg);
const tabButton = (page, n) => page.locator('.topnav-tab').nth(n);

export function tabSuites({ open, close }) {
  describe('home tab', () => {
    test('recent items, live items and the history merge: duplicates once, own pushes dropped', async () => {
      const { page } = await open('/', {
        answers: {
          recent_items: { value: [item('local-1-0', 'pushed here'), item('s1', 'from the service')] },
          fetch_history: { hold: true },
        },
      });
      await waitForListener(page, 'sync://item');
      await page.locator('.history li').nth(1).waitFor();
      assert.deepEqual(await snippets(page), ['pushed here', 'from the service']);
      await emit(page, 'sync://item', item('live', 'only live'));
      await emit(page, 'sync://item', item('s1', 'from the service, again'));
      await page.waitForFunction(() => document.querySelector('.history .snippet')?.textContent === 'from the service, again');
      assert.deepEqual(await snippets(page), ['from the service, again', 'only live', 'pushed here']);
      await waitForCalls(page, 'fetch_history');
      await stub(page, (history) => window.__stub.answer('fetch_history', { value: history }), [
        item('h1', 'history one'),
        item('s1', 'history copy of s1'),
      ]);
      await page.waitForFunction(() => document.querySelectorAll('.history li').length === 3);
      assert.deepEqual(await snippets(page), ['only live', 'history one', 'history copy of s1']);
      await close(page);
    });

    test('the 51st item pushes the oldest out; a failed history keeps the list', async () => {
      const fifty = Array.from({ length: 50 }, (_, n) => item(`i${n}`, `item ${n}`));
      const { page } = await open('/', { answers: { recent_items: { value: fifty }, fetch_history: { error: 'boom' } } });
      await waitForListener(page, 'sync://item');
      await page.locator('.history li').nth(49).waitFor();
      await waitForCalls(page, 'fetch_history');
      await emit(page, 'sync://item', item('new', 'item 50'));
      await page.waitForFunction(() => document.querySelector('.history .snippet')?.textContent === 'item 50');
      const shown = await snippets(page);
      assert.equal(shown.length, 50);
      assert.equal(shown.at(-1), 'item 48');
      await close(page);
    });

    test('rows: copy on click, images and empty texts not, outside text shown as text with its tooltip', async () => {
      const { page } = await open('/', {
        answers: {
          recent_items: { value: [item('t', HOSTILE), image('img'), item('empty', '')] },
          set_clipboard: { error: 'clipboard busy' },
        },
      });
      const rows = page.locator('.history li');
      await rows.nth(2).waitFor();
      assert.deepEqual(await snippets(page), [HOSTILE, '[image]', '']);
      assert.equal(await rows.first().getAttribute('title'), HOSTILE);
      assert.deepEqual(await page.locator('.history-type').allInnerTexts(), ['Text', 'Image', 'Text']);
      assert.equal(await page.locator('.history img').count(), 0);
      assert.equal(await page.evaluate(() => window.__owned), undefined);
      assert.equal(await page.locator('.decrypt-btn').count(), 0);
      const sent = await oneMoreCall(page, 'set_clipboard', () => rows.first().click());
      assert.deepEqual(sent.args, { text: HOSTILE });
      await rows.nth(1).click();
      await rows.nth(2).click();
      assert.equal((await calls(page, 'set_clipboard')).length, 1);
      // a failed copy shows nothing
      assert.equal(await page.locator('.error').count(), 0);
      await close(page);
    });

    test('encrypted rows: decoded on request, hidden again; a wrong passphrase marks the row until clicked again', async () => {
      const { page } = await open('/', {
        status: { ...PAIRED, has_passphrase: true },
        answers: {
          recent_items: { value: [item('e1', CIPHER), item('e2', `${CIPHER}2`)] },
          decrypt_item: { value: 'the plain text' },
          set_clipboard: { value: null },
        },
      });
      const [first, second] = [page.locator('.history li').nth(0), page.locator('.history li').nth(1)];
      await second.waitFor();
      assert.deepEqual(await snippets(page), ['Encrypted — click to decode', 'Encrypted — click to decode']);
      assert.equal(await page.locator('.item-encrypted .snippet-encrypted').count(), 2);
      assert.equal(await first.locator('.decrypt-btn').getAttribute('title'), 'Decode');
      // a click on the row decodes, as its text says
      const decode = await oneMoreCall(page, 'decrypt_item', () => first.click());
      assert.deepEqual(decode.args, { text: CIPHER });
      await page.waitForFunction(() => document.querySelector('.history .snippet')?.textContent === 'the plain text');
      assert.equal(await first.locator('.decrypt-btn').getAttribute('title'), 'Hide');
      assert.equal(await first.locator('.snippet-encrypted').count(), 0);
      assert.equal(await first.getAttribute('title'), 'the plain text');
      // the button's click is not a click on the row
      assert.equal((await calls(page, 'set_clipboard')).length, 0);
      const copy = await oneMoreCall(page, 'set_clipboard', () => first.click());
      assert.deepEqual(copy.args, { text: 'the plain text' });
      await first.locator('.decrypt-btn').click();
      await page.waitForFunction(() => document.querySelector('.history .snippet')?.textContent.startsWith('Encrypted'));
      assert.equal((await calls(page, 'set_clipboard')).length, 1);
      assert.equal((await calls(page, 'decrypt_item')).length, 1);

      await stub(page, () => window.__stub.setAnswer('decrypt_item', { error: 'wrong_passphrase' }));
      await second.locator('.decrypt-btn').click();
      await second.locator('.decrypt-btn-err').waitFor();
      assert.equal(await second.locator('.snippet').innerText(), 'Wrong passphrase');
      assert.equal(await second.locator('.decrypt-btn').getAttribute('title'), 'Hide');
      await second.click();
      assert.equal((await calls(page, 'set_clipboard')).length, 1);
      await second.locator('.decrypt-btn').click();
      await second.locator('.decrypt-btn-err').waitFor({ state: 'detached' });
      assert.equal(await second.locator('.snippet').innerText(), 'Encrypted — click to decode');
      await close(page);
    });

    test('keyboard: rows take the focus in order and Enter acts as a click; Enter on the decode button belongs to the button', async () => {
      const { page } = await open('/', {
        status: { ...PAIRED, has_passphrase: true },
        answers: {
          recent_items: { value: [item('t', 'plain'), item('e', CIPHER), image('img')] },
          decrypt_item: { value: 'decoded' },
          set_clipboard: { value: null },
        },
      });
      const rows = page.locator('.history li');
      await rows.nth(2).waitFor();
      // what has the focus: "row N", or "button in row N"
      const focused = () =>
        page.evaluate(() => {
          const rowsNow = [...document.querySelectorAll('.history li')];
          const active = document.activeElement;
          const row = rowsNow.indexOf(active.closest('.history li'));
          return active.tagName === 'LI' ? `row ${row}` : `${active.tagName.toLowerCase()} in row ${row}`;
        });
      await rows.first().focus();
      const order = [await focused()];
      for (let i = 0; i < 3; i++) {
        await page.keyboard.press('Tab');
        order.push(await focused());
      }
      assert.deepEqual(order, ['row 0', 'row 1', 'button in row 1', 'row 2']);

      await rows.first().focus();
      const copy = await oneMoreCall(page, 'set_clipboard', () => page.keyboard.press('Enter'));
      assert.deepEqual(copy.args, { text: 'plain' });
      await rows.nth(1).focus();
      const decode = await oneMoreCall(page, 'decrypt_item', () => page.keyboard.press('Enter'));
      assert.deepEqual(decode.args, { text: CIPHER });
      await page.waitForFunction(() => document.querySelectorAll('.history .snippet')[1]?.textContent === 'decoded');
      const decodedCopy = await oneMoreCall(page, 'set_clipboard', () => page.keyboard.press('Enter'));
      assert.deepEqual(decodedCopy.args, { text: 'decoded' });
      // Enter on the button hides the text and copies nothing
      await rows.nth(1).locator('.decrypt-btn').focus();
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.querySelectorAll('.history .snippet')[1]?.textContent.startsWith('Encrypted'));
      // the image row takes the focus but has nothing to do
      await rows.nth(2).focus();
      await page.keyboard.press('Enter');
      assert.equal((await calls(page, 'set_clipboard')).length, 2);
      assert.equal((await calls(page, 'decrypt_item')).length, 1);
      await close(page);
    });

    test('encrypted rows without a passphrase: no decode button, the row does nothing; the placeholder text copies', async () => {
      const placeholder = '🔒 Encrypted (set passphrase to read)';
      const { page } = await open('/', {
        answers: { recent_items: { value: [item('e', CIPHER), item('p', placeholder)] }, set_clipboard: { value: null } },
      });
      const rows = page.locator('.history li');
      await rows.nth(1).waitFor();
      assert.equal(await page.locator('.decrypt-btn').count(), 0);
      await rows.first().click();
      const copy = await oneMoreCall(page, 'set_clipboard', () => rows.nth(1).click());
      assert.deepEqual(copy.args, { text: placeholder });
      assert.equal((await calls(page, 'decrypt_item')).length, 0);
      await close(page);
    });

    test('status pill, AI hint, mismatch banner; switching tabs reloads the list and hides the banner', async () => {
      const { page } = await open('/', { status: { ...PAIRED, connected: false } });
      assert.equal(await textOf(page, '.status-pill.off'), 'Connecting…');
      assert.equal(await page.locator('.ai-banner-text').innerText(), 'AI Assistant\nAltSpace to open the AI popup');
      assert.deepEqual(await page.locator('.ai-banner kbd').allInnerTexts(), ['Alt', 'Space']);
      assert.equal(await textOf(page, '.empty-state'), 'Nothing yet.');
      await waitForListener(page, 'sync://status');
      await emit(page, 'sync://status', PAIRED);
      assert.equal(await textOf(page, '.status-pill.ok'), 'Connected');
      // the connected dot shows its ring still: any animation there redraws the
      // whole view, composited in software, for as long as it runs
      const dot = page.locator('.status-pill.ok .status-dot');
      assert.deepEqual(await dot.evaluate((e) => e.getAnimations().map((a) => a.animationName)), []);
      assert.match(await dot.evaluate((e) => getComputedStyle(e).boxShadow), /0px 0px 0px 2px$/);

      await waitForListener(page, 'sync://e2e-mismatch');
      await emit(page, 'sync://e2e-mismatch');
      const text = await textOf(page, '.e2e-mismatch-text');
      assert.equal(text, '⚠️ Another device has encryption enabled. Set the same sync passphrase to decrypt clipboard items.');
      await page.locator('.e2e-mismatch-dismiss').click();
      await page.locator('.e2e-mismatch-banner').waitFor({ state: 'detached' });
      await emit(page, 'sync://e2e-mismatch');
      await page.locator('.e2e-mismatch-btn').click();
      assert.equal(await textOf(page, '.topnav-tab.on'), 'Settings');
      // the tab's listeners went with it; back on Home the lists load again
      await page.waitForFunction(() => window.__stub.listening('sync://e2e-mismatch') === 0);
      const before = (await calls(page, 'recent_items')).length;
      await tabButton(page, 0).click();
      await waitForCalls(page, 'fetch_history', 2);
      assert.equal((await calls(page, 'recent_items')).length, before + 1);
      assert.equal(await page.locator('.e2e-mismatch-banner').count(), 0);
      await close(page);
    });
  });

  describe('settings tab', () => {
    const openSettings = async (options = {}) => {
      const handle = await open('/', options);
      await tabButton(handle.page, 1).click();
      await handle.page.locator('.settings-section').first().waitFor();
      return handle;
    };
    const toggles = (page) => page.locator('.seg').filter({ has: page.locator('button', { hasText: 'On' }) });

    test('the two toggles share one busy flag; success reloads the status, which the toggles show', async () => {
      const { page } = await openSettings({ answers: { set_autostart: { hold: true }, set_manual_sync: { error: 'save failed' } } });
      const [autostart, manual] = [toggles(page).nth(0), toggles(page).nth(1)];
      assert.deepEqual(await autostart.locator('button').allInnerTexts(), ['Off', 'On']);
      assert.equal(await autostart.locator('.seg-btn.on').innerText(), 'On');
      assert.equal(await manual.locator('.seg-btn.on').innerText(), 'Off');
      const change = await oneMoreCall(page, 'set_autostart', () => autostart.locator('button', { hasText: 'Off' }).click());
      assert.deepEqual(change.args, { enabled: false });
      for (const button of await page.locator('.seg').nth(0).locator('button').all()) assert.equal(await button.isDisabled(), true);
      for (const button of await manual.locator('button').all()) assert.equal(await button.isDisabled(), true);
      const before = (await calls(page, 'get_status')).length;
      await stub(page, (s) => {
        window.__stub.setAnswer('get_status', { value: s });
        window.__stub.answer('set_autostart', { value: null });
      }, { ...PAIRED, autostart: false });
      await waitForCalls(page, 'get_status', before + 1);
      await page.waitForFunction(() => document.querySelector('.seg .seg-btn.on')?.textContent === 'Off');
      assert.equal(await manual.locator('button').first().isDisabled(), false);
      assert.match(await page.locator('.settings-row').first().innerText(), /Launch at startup\nStart Quillane automatically/);

      // "Off" again, already selected, is sent again; a failure leaves the status's value
      await oneMoreCall(page, 'set_autostart', () => autostart.locator('button', { hasText: 'Off' }).click());
      await stub(page, () => window.__stub.answer('set_autostart', { error: 'x' }));
      await oneMoreCall(page, 'set_manual_sync', () => manual.locator('button', { hasText: 'On' }).click());
      await page.waitForFunction(() => [...document.querySelectorAll('.seg-btn')].every((b) => !b.disabled));
      assert.equal(await manual.locator('.seg-btn.on').innerText(), 'Off');
      assert.equal(await page.locator('.hotkey-chip').count(), 0);
      await close(page);
    });

    test('manual sync on: the push hotkey row; Sync now only while connected', async () => {
      const { page } = await openSettings({
        status: { ...PAIRED, manual_sync: true, connected: false },
        answers: { sync_now: { value: null } },
      });
      assert.match(await page.locator('.settings-section').nth(1).innerText(), /Copying won't sync automatically/);
      assert.deepEqual(await page.locator('.hotkey-chip kbd').allInnerTexts(), ['Alt', 'S']);
      const syncNow = page.locator('button', { hasText: 'Sync now' });
      assert.equal(await syncNow.isDisabled(), true);
      await emit(page, 'sync://status', { ...PAIRED, manual_sync: true });
      await page.waitForFunction(() => ![...document.querySelectorAll('button')].find((b) => b.textContent.includes('Sync now')).disabled);
      await oneMoreCall(page, 'sync_now', () => syncNow.click());
      await close(page);
    });

    test('passphrase: blanks send nothing; the typed text goes with its blanks; failure keeps it, success empties it', async () => {
      const { page } = await openSettings({ answers: { set_passphrase: { error: 'passphrase is empty' } } });
      const field = page.locator('input[type="password"]');
      const button = page.locator('.field-row button');
      assert.equal(await field.getAttribute('placeholder'), 'Sync passphrase');
      assert.equal(await button.innerText(), 'Enable');
      assert.match(await page.locator('.settings-section').nth(3).innerText(), /Not enabled\nSet a sync passphrase/);
      await field.fill('   ');
      assert.equal(await button.isDisabled(), true);
      await field.press('Enter');
      assert.equal((await calls(page, 'set_passphrase')).length, 0);
      await field.fill('  open sesame ');
      const failed = await oneMoreCall(page, 'set_passphrase', () => field.press('Enter'));
      assert.deepEqual(failed.args, { passphrase: '  open sesame ' });
      await page.waitForFunction(() => !document.querySelector('.field-row button').disabled);
      assert.equal(await field.inputValue(), '  open sesame ');
      assert.equal(await page.locator('.settings-section .error').count(), 0);
      // The keyring did not take it: said so, and encryption stays off.
      await page.evaluate(() =>
        window.__stub.setAnswer('set_passphrase', { error: 'credential store write failed: secret service store failed: no answer in time' }),
      );
      await oneMoreCall(page, 'set_passphrase', () => field.press('Enter'));
      assert.equal(
        await textOf(page, '.settings-section .error'),
        'The keyring could not save the passphrase, so it is not in use. Please try again.',
      );
      assert.match(await page.locator('.settings-section').nth(3).innerText(), /Not enabled/);
      assert.equal(await field.inputValue(), '  open sesame ');
      await stub(page, (s) => {
        window.__stub.setAnswer('set_passphrase', { value: null });
        window.__stub.setAnswer('get_status', { value: s });
      }, { ...PAIRED, has_passphrase: true });
      await oneMoreCall(page, 'set_passphrase', () => button.click());
      await page.waitForFunction(() => document.querySelector('.field-row button')?.textContent === 'Change');
      assert.equal(await field.inputValue(), '');
      assert.equal(await page.locator('.settings-section .error').count(), 0);
      assert.equal(await page.locator('.settings-section').nth(3).locator('.settings-row-label').first().innerText(), 'On — the server cannot read your data.');
      await close(page);
    });

    test('a prompt list that is not a list shows the empty text; add, cancel keeps the fields, save appends', async () => {
      const created = { id: 'p9', title: `  ${HOSTILE}`, action_key: 'mine', system_prompt: 'Be brief.' };
      const { page } = await openSettings({
        answers: { list_prompts: { value: { prompts: [] } }, create_prompt: { error: 'create failed' } },
      });
      assert.equal(await textOf(page, '.settings-section .muted.small'), 'No custom prompts yet.');
      await page.locator('button', { hasText: 'Add prompt' }).click();
      const [title, key, system] = [
        page.locator('input[placeholder^="Display name"]'),
        page.locator('input.input-mono'),
        page.locator('textarea[placeholder="System prompt…"]'),
      ];
      const save = page.locator('button', { hasText: /^Save$/ });
      await title.fill(created.title);
      await key.fill('mine');
      assert.equal(await save.isDisabled(), true);
      await system.fill('   ');
      assert.equal(await save.isDisabled(), true);
      await system.fill('Be brief.');
      await page.locator('button.ghost', { hasText: 'Cancel' }).click();
      assert.equal(await page.locator('textarea').count(), 0);
      await page.locator('button', { hasText: 'Add prompt' }).click();
      assert.equal(await title.inputValue(), created.title);
      const failed = await oneMoreCall(page, 'create_prompt', () => save.click());
      assert.deepEqual(failed.args, { title: created.title, actionKey: 'mine', systemPrompt: 'Be brief.' });
      await page.waitForFunction(() => ![...document.querySelectorAll('button')].find((b) => b.textContent === 'Save').disabled);
      assert.equal(await system.inputValue(), 'Be brief.');
      await stub(page, (p) => window.__stub.setAnswer('create_prompt', { value: p }), created);
      await oneMoreCall(page, 'create_prompt', () => save.click());
      await page.locator('button', { hasText: 'Add prompt' }).waitFor();
      assert.equal(await page.locator('.settings-row-desc.input-mono').innerText(), 'mine');
      assert.equal(await page.evaluate(() => document.querySelector('.settings-row-desc.input-mono').previousSibling.textContent), created.title);
      assert.equal(await page.locator('.settings-section img').count(), 0);
      await page.locator('button', { hasText: 'Add prompt' }).click();
      assert.equal(await title.inputValue(), '');
      await close(page);
    });

    test('delete: the row goes on success and stays on failure; log out', async () => {
      const prompts = [
        { id: 'p1', title: 'First', action_key: 'first' },
        { id: 'p2', title: 'Second', action_key: 'second' },
      ];
      const { page } = await openSettings({
        answers: { list_prompts: { value: prompts }, delete_prompt: { error: 'x' }, unpair: { error: 'x' } },
      });
      const rows = page.locator('.settings-row-desc.input-mono');
      await rows.nth(1).waitFor();
      const trash = () => page.locator('.settings-row-right button.ghost.btn-sm');
      const failed = await oneMoreCall(page, 'delete_prompt', () => trash().nth(0).click());
      assert.deepEqual(failed.args, { promptId: 'p1' });
      assert.deepEqual(await rows.allInnerTexts(), ['first', 'second']);
      await stub(page, () => window.__stub.setAnswer('delete_prompt', { value: null }));
      await oneMoreCall(page, 'delete_prompt', () => trash().nth(1).click());
      await page.waitForFunction(() => document.querySelectorAll('.settings-row-desc.input-mono').length === 1);
      assert.deepEqual(await rows.allInnerTexts(), ['first']);

      await oneMoreCall(page, 'unpair', () => page.locator('button.danger').click());
      assert.equal(await textOf(page, '.topnav-tab.on'), 'Settings');
      await stub(page, () => window.__stub.setAnswer('unpair', { value: null }));
      const before = (await calls(page, 'get_status')).length;
      await oneMoreCall(page, 'unpair', () => page.locator('button.danger').click());
      await waitForCalls(page, 'get_status', before + 1);
      await page.waitForFunction(() => document.querySelector('.topnav-tab.on')?.textContent === 'Home');
      await close(page);
    });

    test('language: the whole page switches at once and the choice is stored', async () => {
      const { page } = await openSettings();
      await page.locator('.seg-btn', { hasText: 'Tiếng Việt' }).click();
      assert.equal(await textOf(page, '.topnav-tab.on'), 'Cài đặt');
      assert.equal(await page.locator('h3').first().innerText(), 'CHUNG');
      assert.equal(await page.locator('.seg-btn.on', { hasText: 'Tiếng Việt' }).count(), 1);
      assert.equal(await page.evaluate(() => localStorage.getItem('vastrel.lang')), 'vi');
      await page.locator('.seg-btn', { hasText: 'English' }).click();
      assert.equal(await textOf(page, '.topnav-tab.on'), 'Settings');
      await close(page);
    });
  });

  describe('about tab and updates', () => {
    const OFFER = { version: '0.8.0', currentVersion: '0.7.6', body: '\n  Faster sync.\nFewer bugs.  \n', date: null };
    const openAbout = (options) => open('/', options);
    const channelOf = async (page) => (await waitForCalls(page, 'plugin:updater|download_and_install')).at(-1).args.onEvent.__channel__;
    const send = (page, channel, message) => page.evaluate(([c, m]) => window.__stub.channel(c, m), [channel, message]);
    const progressText = (page) => page.locator('.update-progress .muted.small').innerText();
    const fillWidth = (page) => page.evaluate(() => document.querySelector('.update-progress-fill').style.width);

    test('version, feature lines and the guide; "?" when the version cannot be read; no offer, no chip', async () => {
      const { page } = await openAbout();
      await tabButton(page, 2).click();
      assert.equal(await textOf(page, '.about-version'), 'Version 0.7.6');
      assert.equal(await page.locator('.about-wrap h2').innerText(), 'Quillane');
      assert.deepEqual(await page.locator('.about-feature-text').allInnerTexts(), [
        'Realtime clipboard sync across every device',
        "End-to-end encrypted — the server can't read your data",
        'Built-in AI assistant — press Alt+Space',
      ]);
      const backgrounds = await page.locator('.about-feature-icon').evaluateAll((els) => els.map((e) => e.style.background));
      assert.match(backgrounds[0], /linear-gradient\(145deg, (rgb\(52, 199, 89\)|#34c759)/);
      await page.locator('.about-help-btn').click();
      assert.equal(await textOf(page, '.onboard-title'), 'A few things to know');
      await waitForCalls(page, 'plugin:updater|check');
      assert.equal(await page.locator('.update-chip').count(), 0);
      await close(page);

      const failing = await openAbout({ answers: { 'plugin:app|version': { error: 'no version' } } });
      await tabButton(failing.page, 2).click();
      await failing.page.waitForFunction(() => document.querySelector('.about-version')?.textContent === 'Version ?');
      await close(failing.page);
    });

    test('About fits the window at its default size without scrolling, in both languages', async () => {
      for (const locale of ['en-US', 'vi-VN']) {
        const { page } = await openAbout({ locale });
        await tabButton(page, 2).click();
        await page.locator('.about-version', { hasText: '0.7.6' }).waitFor();
        await page.evaluate(() => document.fonts.ready);
        const fit = await page.evaluate(() => {
          const content = document.querySelector('.content');
          const button = document.querySelector('.about-help-btn').getBoundingClientRect();
          return {
            scrolls: content.scrollHeight > content.clientHeight,
            buttonShown: button.bottom <= content.getBoundingClientRect().bottom,
            window: [innerWidth, innerHeight],
          };
        });
        assert.deepEqual(fit, { scrolls: false, buttonShown: true, window: [640, 480] }, locale);
        assert.equal(await page.locator('.about-feature').count(), 3);
        await close(page);
      }
    });

    test('download with a length: progress, an over-long download stays at 100 %, installing, restart; busy card stays', async () => {
      const { page } = await openAbout({
        answers: {
          'plugin:updater|check': { value: OFFER },
          'plugin:updater|download_and_install': { hold: true },
          'plugin:process|restart': { hold: true },
        },
      });
      const chip = page.locator('.update-chip');
      assert.equal(await textOf(page, '.update-chip span'), 'Update');
      assert.equal(await chip.getAttribute('title'), 'Update available — version 0.8.0');
      await chip.click();
      const card = page.locator('.update-card');
      await card.waitFor();
      // on the body, in front of the page's root
      assert.equal(await page.evaluate(() => document.querySelector('#root .onboard-overlay')), null);
      assert.equal(await page.evaluate(() => document.body.lastElementChild.querySelector('.update-card') !== null), true);
      assert.equal(await page.locator('.onboard-subtitle').innerText(), 'Version 0.8.0 is ready to install. Quillane will restart to finish.');
      assert.equal(await page.locator('.update-notes').evaluate((e) => e.textContent), 'Faster sync.\nFewer bugs.');
      assert.deepEqual(await page.locator('.update-actions button').allInnerTexts(), ['Later', 'Update now']);
      await page.locator('.update-go').click();
      const channel = await channelOf(page);
      assert.equal(await progressText(page), 'Downloading… 0%');
      assert.equal(await page.locator('.update-actions').count(), 0);
      await send(page, channel, { event: 'Started', data: { contentLength: 1000 } });
      await send(page, channel, { event: 'Progress', data: { chunkLength: 254 } });
      await page.waitForFunction(() => document.querySelector('.update-progress .muted.small')?.textContent === 'Downloading… 25%');
      assert.equal(await fillWidth(page), '25%');
      await send(page, channel, { event: 'Progress', data: { chunkLength: 2000 } });
      await page.waitForFunction(() => document.querySelector('.update-progress .muted.small')?.textContent === 'Downloading… 100%');
      assert.equal(await fillWidth(page), '100%');
      await page.locator('.onboard-overlay').click({ position: { x: 5, y: 5 } });
      assert.equal(await card.count(), 1);
      await send(page, channel, { event: 'Finished' });
      await page.waitForFunction(() => document.querySelector('.update-progress .muted.small')?.textContent === 'Installing…');
      await stub(page, () => window.__stub.answer('plugin:updater|download_and_install', { value: null }));
      await waitForCalls(page, 'plugin:process|restart');
      // "ready" until the program restarts: still busy
      assert.equal(await progressText(page), 'Installing…');
      await page.locator('.onboard-overlay').click({ position: { x: 5, y: 5 } });
      assert.equal(await card.count(), 1);
      // a failed restart is an error too
      await stub(page, () => window.__stub.answer('plugin:process|restart', { error: 'cannot restart' }));
      await page.locator('.update-error').waitFor();
      assert.equal(await page.locator('.update-error').innerText(), 'Update failed. Please try again.');
      await close(page);
    });

    test('a page made during a download shows it, and restarts once it is installed', async () => {
      const { page } = await openAbout({
        answers: { 'plugin:updater|check': { value: null }, 'plugin:process|restart': { hold: true } },
      });
      await page.waitForFunction(() => window.__stub.listening('updater://download') > 0);
      const state = (phase, received) => ({ phase, offer: OFFER, received, total: 1000 });
      await stub(page, (s) => window.__stub.emit('updater://download', s), state('downloading', 250));
      await page.locator('.update-chip').click();
      await page.waitForFunction(() => document.querySelector('.update-progress .muted.small')?.textContent === 'Downloading… 25%');
      assert.equal(await page.locator('.update-actions').count(), 0, 'busy: nothing to start again');
      await stub(page, (s) => window.__stub.emit('updater://download', s), state('installing', 1000));
      await page.waitForFunction(() => document.querySelector('.update-progress .muted.small')?.textContent === 'Installing…');
      assert.equal((await calls(page, 'plugin:process|restart')).length, 0);
      await stub(page, (s) => window.__stub.emit('updater://download', s), state('ready', 1000));
      await waitForCalls(page, 'plugin:process|restart');
      assert.equal((await calls(page, 'plugin:updater|download_and_install')).length, 0);
      await close(page);
    });

    test('no length announced: 0 % until Finished; a failure offers Try again; the backdrop closes the card in error', async () => {
      const { page } = await openAbout({
        locale: 'vi-VN',
        answers: {
          'plugin:updater|check': { value: { ...OFFER, body: '   ' } },
          'plugin:updater|download_and_install': { hold: true },
        },
      });
      await page.locator('.update-chip').click();
      await page.locator('.update-card').waitFor();
      assert.equal(await page.locator('.update-notes').count(), 0);
      await page.locator('.update-go').click();
      let channel = await channelOf(page);
      await send(page, channel, { event: 'Started', data: {} });
      await send(page, channel, { event: 'Progress', data: { chunkLength: 4096 } });
      await send(page, channel, { event: 'Progress', data: { chunkLength: 4096 } });
      assert.equal(await progressText(page), 'Đang tải… 0%');
      await send(page, channel, { event: 'Finished' });
      await page.waitForFunction(() => document.querySelector('.update-progress .muted.small')?.textContent === 'Đang cài đặt…');
      assert.equal(await fillWidth(page), '100%');
      await stub(page, () => window.__stub.answer('plugin:updater|download_and_install', { error: 'signature mismatch' }));
      await page.locator('.update-error').waitFor();
      // a failure of no kind the program names: the general text, without the detail
      assert.equal(await page.locator('.update-error').innerText(), 'Cập nhật thất bại. Vui lòng thử lại.');
      assert.equal(await page.locator('.update-go').innerText(), 'Thử lại');
      assert.equal(await page.locator('.update-progress').count(), 0);
      // Try again runs the whole download afresh
      await page.locator('.update-go').click();
      channel = await channelOf(page);
      assert.equal((await calls(page, 'plugin:updater|download_and_install')).length, 2);
      assert.equal(await page.locator('.update-error').count(), 0);
      assert.equal(await progressText(page), 'Đang tải… 0%');
      await stub(page, () => window.__stub.answer('plugin:updater|download_and_install', { error: '' }));
      await page.locator('.update-error').waitFor();
      assert.equal(await page.locator('.update-error').innerText(), 'Cập nhật thất bại. Vui lòng thử lại.');
      await page.locator('.onboard-overlay').click({ position: { x: 5, y: 5 } });
      await page.locator('.update-card').waitFor({ state: 'detached' });
      assert.equal(await page.locator('.update-chip').count(), 1);
      await close(page);
    });

    test('each kind of failure the program names has its own text in the page\'s language; Try again only where it can help', async () => {
      const cases = [
        ['en-US', 'network', 'The update could not be downloaded. Check your connection and try again.', 'Try again'],
        ['vi-VN', 'network', 'Không tải được bản cập nhật. Hãy kiểm tra kết nối mạng rồi thử lại.', 'Thử lại'],
        ['en-US', 'signature', 'The downloaded update could not be verified, so it was not installed.', null],
        ['vi-VN', 'signature', 'Không xác minh được bản cập nhật đã tải nên chưa cài đặt.', null],
        ['en-US', 'write_access', 'This user cannot replace the installed program. Update it through your package manager.', null],
        ['vi-VN', 'write_access', 'Người dùng này không thể thay thế chương trình đã cài. Hãy cập nhật qua trình quản lý gói.', null],
        ['en-US', 'other', 'Update failed. Please try again.', 'Try again'],
        ['vi-VN', 'toString', 'Cập nhật thất bại. Vui lòng thử lại.', 'Thử lại'],
      ];
      for (const [locale, kind, text, retry] of cases) {
        const where = `${locale} ${kind}`;
        const { page } = await openAbout({
          locale,
          answers: { 'plugin:updater|check': { value: OFFER }, 'plugin:updater|download_and_install': { hold: true } },
        });
        await page.locator('.update-chip').click();
        await page.locator('.update-go').click();
        const channel = await channelOf(page);
        await send(page, channel, { event: 'Started', data: { contentLength: 10 } });
        await send(page, channel, { event: 'Failed', data: { kind } });
        await stub(page, () =>
          window.__stub.answer('plugin:updater|download_and_install', { error: "the update's signature is not valid: signature verification failed" }),
        );
        await page.locator('.update-error').waitFor();
        assert.equal(await page.locator('.update-error').innerText(), text, where);
        const later = locale === 'en-US' ? 'Later' : 'Để sau';
        assert.deepEqual(await page.locator('.update-actions button').allInnerTexts(), retry ? [later, retry] : [later], where);
        await close(page);
      }
    });

    test('a check at mount and every 6 hours; the first offer is kept', async () => {
      const { page } = await openAbout({ clock: true, answers: { 'plugin:updater|check': { value: null } } });
      await page.clock.runFor(1000);
      const [mount] = await waitForCalls(page, 'plugin:updater|check');
      await stub(page, (o) => window.__stub.setAnswer('plugin:updater|check', { value: o }), OFFER);
      await page.clock.runFor(mount.at + SIX_HOURS - 1 - (await page.evaluate(() => Date.now())));
      assert.equal((await calls(page, 'plugin:updater|check')).length, 1);
      await page.clock.runFor(1);
      await waitForCalls(page, 'plugin:updater|check', 2);
      await page.locator('.update-chip').waitFor();
      await stub(page, (o) => window.__stub.setAnswer('plugin:updater|check', { value: o }), { ...OFFER, version: '0.9.0' });
      await page.clock.runFor(SIX_HOURS);
      await waitForCalls(page, 'plugin:updater|check', 3);
      assert.equal(await page.locator('.update-chip').getAttribute('title'), 'Update available — version 0.8.0');
      await close(page);
    });
  });
}

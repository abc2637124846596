// The popup and history pages, run by main.test.js with its pages and stub.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { HISTORY_VIEWPORT, POPUP_VIEWPORT, calls, emit, oneMoreCall, textOf, waitForCalls, waitForListener } from './harness.js';

const HOSTILE = '<img src=x onerror="window.__owned=1">';
const PROMPTS = [
  { id: 'p1', title: 'Shorter', action_key: 'make_short', system_prompt: 'x' },
  { id: 'p2', title: HOSTILE, action_key: 'odd', system_prompt: 'y' },
];
const stub = (page, fn, arg) => page.evaluate(fn, arg);
const labels = (page) => page.locator('.action-btn span').allInnerTexts();
const columns = (page) =>
  page.locator('.popup-actions').evaluate((e) => getComputedStyle(e).gridTemplateColumns.split(' ').length);
// The writes and hides since log entry `index`, in order (polls left out).
const commandsAfter = async (page, index) =>
  (await page.evaluate(() => window.__stub.log.map((m) => m.cmd)))
    .slice(index)
    .filter((cmd) => cmd === 'set_clipboard' || cmd === 'plugin:window|hide');

// Several lines of ordinary words, more than the preview's box holds.
const SENTENCES = 'Cuộc họp dời sang ba giờ chiều và còn phải đặt phòng Hải Vân cho cả nhóm, nhớ mang theo tài liệu. '.repeat(3);

// The popup in Vietnamese with `text` on the clipboard, once its preview shows it.
async function previewOf(popup, text) {
  const handle = await popup({ locale: 'vi-VN', answers: { get_clipboard: { value: text } } });
  const preview = handle.page.locator('.popup-preview');
  await preview.filter({ hasText: text.slice(0, 8) }).waitFor();
  await handle.page.evaluate(() => document.fonts.ready);
  await waitForListener(handle.page, 'window://focus');
  return { ...handle, preview };
}

// A new clipboard text, read when the window gains the focus.
async function showClipboard(page, preview, value, shown) {
  await page.evaluate((v) => window.__stub.setAnswer('get_clipboard', { value: v }), value);
  await emit(page, 'window://focus');
  await preview.filter({ hasText: shown }).waitFor();
  await page.evaluate(() => document.fonts.ready);
}

// What the preview draws: the words split over two lines, whether the fade
// is drawn, and whether the text is wider or taller than the box.
const previewLook = (preview) =>
  preview.evaluate((box) => {
    const node = [...box.childNodes].find((n) => n.nodeType === Node.TEXT_NODE);
    const split = [];
    if (node) {
      const range = document.createRange();
      for (const match of node.data.matchAll(/\S+/g)) {
        range.setStart(node, match.index);
        range.setEnd(node, match.index + match[0].length);
        if (range.getClientRects().length > 1) split.push(match[0]);
      }
    }
    return {
      split,
      fade: getComputedStyle(box, '::after').content !== 'none',
      wider: box.scrollWidth > box.clientWidth,
      cut: box.scrollHeight > box.clientHeight,
    };
  });

export function windowSuites({ open, close }) {
  const popup = (options = {}) =>
    open('/popup.html', {
      viewport: POPUP_VIEWPORT,
      ...options,
      answers: { get_clipboard: { value: 'Hello there' }, ...options.answers },
    });

  describe('popup page', () => {
    test('preview, the tab by content kind, built-in and custom actions in min(n, 4) columns; focus reloads both', async () => {
      const { page } = await popup({ answers: { list_prompts: { value: PROMPTS } } });
      assert.equal(await textOf(page, '.popup-preview'), 'Hello there');
      await page.waitForFunction(() => document.querySelectorAll('.action-btn').length === 6);
      assert.equal(await page.locator('.popup-tab.on').innerText(), 'Text');
      assert.deepEqual(await labels(page), ['Summarize', 'Fix grammar', 'Rewrite', 'Translate', 'Shorter', HOSTILE]);
      assert.equal(await page.locator('.popup-actions img').count(), 0);
      assert.equal(await columns(page), 4);
      await page.locator('.popup-tab', { hasText: 'Code' }).click();
      assert.deepEqual(await labels(page), ['Format', 'Explain', 'Shorter', HOSTILE]);
      assert.equal(await columns(page), 4);

      await waitForListener(page, 'window://focus');
      await stub(page, () => {
        window.__stub.setAnswer('list_prompts', { error: 'device not paired' });
        window.__stub.setAnswer('get_clipboard', { value: 'function f() {\n  return 1;\n}' });
      });
      await emit(page, 'window://focus');
      await waitForCalls(page, 'list_prompts', 2);
      await page.waitForFunction(() => document.querySelectorAll('.action-btn').length === 2);
      assert.equal(await columns(page), 2);
      assert.equal(await page.locator('.popup-tab.on').innerText(), 'Code');
      assert.equal(await page.locator('.popup-preview').innerText(), 'function f() {\n  return 1;\n}');
      await page.locator('.popup-tab', { hasText: 'Text' }).click();
      assert.equal(await columns(page), 4);
      assert.equal(await page.evaluate(() => window.__owned), undefined);
      await close(page);
    });

    test('the clipboard is polled every 700 ms while visible, not while hidden, and not taken over during a transform', async () => {
      const { page } = await popup({ clock: true, answers: { ai_transform: { hold: true } } });
      await page.clock.runFor(200);
      assert.equal(await textOf(page, '.popup-preview'), 'Hello there');
      const reads = async () => (await calls(page, 'get_clipboard')).length;
      const first = await reads();
      // the timer starts with the first read, at mount
      const mounted = (await calls(page, 'get_clipboard'))[0].at;
      await page.clock.runFor(mounted + 699 - (await page.evaluate(() => Date.now())));
      assert.equal(await reads(), first);
      await stub(page, () => window.__stub.setAnswer('get_clipboard', { value: 'a = b;\nc = d;' }));
      await page.clock.runFor(1);
      await waitForCalls(page, 'get_clipboard', first + 1);
      await page.locator('.popup-tab.on', { hasText: 'Code' }).waitFor();
      assert.equal(await page.locator('.popup-preview').innerText(), 'a = b;\nc = d;');

      await page.evaluate(() => Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true }));
      const hidden = await reads();
      await page.clock.runFor(700 * 3);
      assert.equal(await reads(), hidden);
      await page.evaluate(() => delete document.visibilityState);

      // a change met while a transform runs waits for the next read after it
      await page.locator('.action-btn', { hasText: 'Format' }).click();
      await waitForCalls(page, 'ai_transform');
      await stub(page, () => window.__stub.setAnswer('get_clipboard', { value: 'changed meanwhile' }));
      const busy = await reads();
      await page.clock.runFor(700 * 2);
      await waitForCalls(page, 'get_clipboard', busy + 2);
      assert.equal(await page.locator('.popup-preview').innerText(), 'a = b;\nc = d;');
      await stub(page, () => window.__stub.answer('ai_transform', { value: 'formatted' }));
      await page.locator('.popup-result').waitFor();
      await page.clock.runFor(700);
      await page.locator('.popup-preview', { hasText: 'changed meanwhile' }).waitFor();
      assert.equal(await page.locator('.popup-result').count(), 0);
      assert.equal(await page.locator('.popup-tab.on').innerText(), 'Text');
      await close(page);
    });

    test('option actions: the tone input, Enter with a tone, the language chips; another action clears the value', async () => {
      const { page } = await popup({ answers: { ai_transform: { value: 'Rewritten!' }, set_clipboard: { value: null } } });
      await page.locator('.action-btn').first().waitFor();
      const rewrite = page.locator('.action-btn', { hasText: 'Rewrite' });
      const input = page.locator('.popup-option input');
      await rewrite.click();
      assert.equal(await input.getAttribute('placeholder'), 'Tone: polite, friendly…');
      await page.waitForFunction(() => document.activeElement?.closest('.popup-option'));
      assert.equal(await page.locator('.popup-option button').isDisabled(), true);
      assert.equal(await page.locator('.popup-lang-chips').count(), 0);
      await rewrite.click();
      await input.press('Enter');
      assert.equal((await calls(page, 'ai_transform')).length, 0);
      // another action clears the typed option
      await input.fill('formal');
      await page.locator('.action-btn', { hasText: 'Translate' }).click();
      assert.equal(await input.inputValue(), '');
      assert.equal(await input.getAttribute('placeholder'), 'English, Vietnamese, French…');
      await rewrite.click();
      await input.fill('friendly');
      const sent = await oneMoreCall(page, 'ai_transform', () => input.press('Enter'));
      assert.deepEqual(sent.args, { action: 'text_rewrite', content: 'Hello there', options: { tone: 'friendly' } });
      assert.equal(await page.locator('.popup-result').inputValue(), 'Rewritten!');
      assert.equal(await page.locator('.popup-type-tabs').count(), 0);
      assert.equal(await page.locator('.popup-actions').count(), 0);
      assert.equal(await page.locator('.popup-option').count(), 0);
      await page.locator('.popup-result-actions button.ghost').click();
      await page.locator('.popup-actions').waitFor();
      assert.equal(await page.locator('.action-btn.on').count(), 0);

      await page.locator('.action-btn', { hasText: 'Translate' }).click();
      assert.deepEqual(await page.locator('.lang-chip').allInnerTexts(), [
        'English', 'Vietnamese', 'French', 'Spanish', 'Japanese', 'Chinese',
      ]);
      const chip = await oneMoreCall(page, 'ai_transform', () => page.locator('.lang-chip', { hasText: 'Japanese' }).click());
      assert.deepEqual(chip.args, { action: 'code_translate', content: 'Hello there', options: { target_language: 'Japanese' } });

      // Copy & close writes the result, then hides
      const start = (await page.evaluate(() => window.__stub.log.length));
      await page.locator('.popup-result-actions button', { hasText: 'Copy & close' }).click();
      await waitForCalls(page, 'plugin:window|hide');
      assert.deepEqual(await commandsAfter(page, start), ['set_clipboard', 'plugin:window|hide']);
      assert.deepEqual((await calls(page, 'set_clipboard'))[0].args, { text: 'Rewritten!' });
      await close(page);
    });

    test('an empty clipboard still sends its empty text; an empty result shows nothing; errors read as the failure text', async () => {
      const { page } = await popup({
        locale: 'vi-VN',
        answers: { get_clipboard: { value: null }, ai_transform: { value: '' } },
      });
      assert.equal(await textOf(page, '.popup-preview .muted'), 'Clipboard trống…');
      const sent = await oneMoreCall(page, 'ai_transform', () => page.locator('.action-btn').first().click());
      assert.deepEqual(sent.args, { action: 'text_summarize', content: '', options: null });
      await page.waitForFunction(() => !document.querySelector('.action-btn').disabled);
      assert.equal(await page.locator('.popup-result').count(), 0);
      assert.equal(await page.locator('.error').count(), 0);
      assert.equal(await page.locator('.popup-actions').count(), 1);
      for (const [failure, text] of [
        ['ai.failed', 'Yêu cầu AI thất bại. Vui lòng thử lại.'],
        ['device not paired', 'Yêu cầu AI thất bại. Vui lòng thử lại.'],
        ['err.serverError', 'Lỗi máy chủ. Vui lòng thử lại.'],
        [HOSTILE, 'Yêu cầu AI thất bại. Vui lòng thử lại.'],
      ]) {
        await stub(page, (f) => window.__stub.setAnswer('ai_transform', { error: f }), failure);
        await oneMoreCall(page, 'ai_transform', () => page.locator('.action-btn').nth(1).click());
        await page.waitForFunction((t) => document.querySelector('.error')?.textContent === t, text);
      }
      await close(page);
    });

    test('one transform at a time; a tab switch while it runs clears the selection; a failed copy keeps the window', async () => {
      const { page } = await popup({ answers: { ai_transform: { hold: true }, set_clipboard: { error: 'clipboard locked' } } });
      await page.locator('.action-btn').first().waitFor();
      await oneMoreCall(page, 'ai_transform', () => page.locator('.action-btn', { hasText: 'Fix grammar' }).click());
      assert.equal(await textOf(page, '.popup-loading'), 'Working…');
      for (const button of await page.locator('.action-btn').all()) assert.equal(await button.isDisabled(), true);
      await page.locator('.popup-tab', { hasText: 'Code' }).click();
      assert.equal(await page.locator('.action-btn.on').count(), 0);
      for (const button of await page.locator('.action-btn').all()) assert.equal(await button.isDisabled(), true);
      await stub(page, () => window.__stub.answer('ai_transform', { value: 'Fixed text' }));
      await page.locator('.popup-result').waitFor();
      assert.equal(await page.locator('.popup-loading').count(), 0);
      await oneMoreCall(page, 'set_clipboard', () => page.locator('.popup-result-actions button').first().click());
      assert.equal((await calls(page, 'plugin:window|hide')).length, 0);
      assert.equal(await page.locator('.popup-result').inputValue(), 'Fixed text');
      assert.equal(await page.locator('.error').count(), 0);
      await close(page);
    });

    test('a new text that switches the tab keeps the selected action and its input; Escape and the close button hide', async () => {
      const { page } = await popup({ answers: { ai_transform: { value: 'ok' } } });
      await page.locator('.action-btn', { hasText: 'Rewrite' }).click();
      await page.locator('.popup-option input').fill('polite');
      await waitForListener(page, 'window://focus');
      await stub(page, () => window.__stub.setAnswer('get_clipboard', { value: 'x = 1;\ny = 2;' }));
      await emit(page, 'window://focus');
      await page.waitForFunction(() => document.querySelector('.popup-tab.on')?.textContent.trim() === 'Code');
      assert.deepEqual(await labels(page), ['Format', 'Explain']);
      assert.equal(await page.locator('.popup-option input').inputValue(), 'polite');
      const sent = await oneMoreCall(page, 'ai_transform', () => page.locator('.popup-option button').click());
      assert.deepEqual(sent.args, { action: 'text_rewrite', content: 'x = 1;\ny = 2;', options: { tone: 'polite' } });
      await page.locator('.popup-result').waitFor();

      await oneMoreCall(page, 'plugin:window|hide', () => page.keyboard.press('Escape'));
      await oneMoreCall(page, 'plugin:window|hide', () => page.locator('.popup-close').click());
      // the page keeps its state
      assert.equal(await page.locator('.popup-result').inputValue(), 'ok');
      // the header drags the window; its close button does not
      assert.equal(await page.locator('.popup-header[data-drag-region] .popup-title[data-drag-region]').count(), 1);
      await oneMoreCall(page, 'plugin:window|start_dragging', () => page.locator('.popup-title').click());
      const drags = (await calls(page, 'plugin:window|start_dragging')).length;
      await page.locator('.popup-close').click();
      assert.equal((await calls(page, 'plugin:window|start_dragging')).length, drags);
      await close(page);
    });

    test('the preview keeps words whole and breaks anywhere only a word longer than a line', async () => {
      const { page, preview } = await previewOf(popup, SENTENCES);
      assert.deepEqual((await previewLook(preview)).split, []);
      await showClipboard(page, preview, 'x'.repeat(400), 'xxxx');
      assert.deepEqual(await previewLook(preview), { split: ['x'.repeat(400)], fade: true, wider: false, cut: true });
      await close(page);
    });

    test('the preview fades its foot only over a text it cuts off', async () => {
      const { page, preview } = await previewOf(popup, SENTENCES);
      for (const [value, shown, cut] of [
        [SENTENCES, 'Cuộc họp', true],
        ['Một dòng ngắn', 'Một dòng ngắn', false],
        [null, 'Clipboard trống…', false],
        ['dòng một\ndòng hai', 'dòng hai', false],
      ]) {
        await showClipboard(page, preview, value, shown);
        const { fade, wider } = await previewLook(preview);
        assert.deepEqual({ fade, wider }, { fade: cut, wider: false }, shown);
      }
      await close(page);
    });

    test('a long prompt title ends in an ellipsis inside its button and reads whole in the tooltip', async () => {
      const title = 'Rewrite as a formal letter to the housing committee of the building';
      const { page } = await popup({ answers: { list_prompts: { value: [{ id: 'p', title, action_key: 'letter' }] } } });
      const button = page.locator('.action-btn').nth(4);
      await button.waitFor();
      assert.equal(await button.getAttribute('title'), title);
      assert.equal(await page.locator('.action-btn[title]').count(), 1);
      const fit = await button.evaluate((b) => {
        const label = b.querySelector('span');
        const [outer, inner] = [b.getBoundingClientRect(), label.getBoundingClientRect()];
        return {
          inside: inner.left >= outer.left && inner.right <= outer.right,
          ellipsis: getComputedStyle(label).textOverflow === 'ellipsis' && label.scrollWidth > label.clientWidth,
          // the text starts at the label's left edge: cut at its end only
          start: label.scrollLeft === 0,
        };
      });
      assert.deepEqual(fit, { inside: true, ellipsis: true, start: true });
      await close(page);
    });

    test('a result takes the focus to "Copy & close": Enter after a typed option, then Enter copies and closes', async () => {
      const { page } = await popup({ answers: { ai_transform: { value: 'Dear committee,' }, set_clipboard: { value: null } } });
      await page.locator('.action-btn', { hasText: 'Rewrite' }).click();
      // the option input takes the focus in an effect after the click's render
      await page.waitForFunction(() => document.activeElement?.closest('.popup-option'));
      await page.keyboard.type('formal');
      await oneMoreCall(page, 'ai_transform', () => page.keyboard.press('Enter'));
      await page.locator('.popup-result').waitFor();
      await page.waitForFunction(() => document.activeElement?.textContent.trim() === 'Copy & close', null, { timeout: 2000 });
      const start = await page.evaluate(() => window.__stub.log.length);
      await page.keyboard.press('Enter');
      await waitForCalls(page, 'plugin:window|hide');
      assert.deepEqual(await commandsAfter(page, start), ['set_clipboard', 'plugin:window|hide']);
      assert.deepEqual((await calls(page, 'set_clipboard'))[0].args, { text: 'Dear committee,' });
      await close(page);
    });

    test('follows the colour scheme through data-theme, also when it changes', async () => {
      const { page } = await popup({ colorScheme: 'dark' });
      await page.locator('.popup-wrap').waitFor();
      const theme = () => page.evaluate(() => document.documentElement.dataset.theme);
      assert.equal(await theme(), 'dark');
      await page.emulateMedia({ colorScheme: 'light' });
      await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
      await page.emulateMedia({ colorScheme: 'dark' });
      await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
      await close(page);
    });
  });

  describe('history page', () => {
    const entry = (n, extra = {}) => ({ id: `id${n}`, content_type: 'text', text_content: `item ${n}`, ...extra });
    const picker = (items, options = {}) =>
      open('/history.html', {
        viewport: HISTORY_VIEWPORT,
        ...options,
        answers: { recent_items: { value: items }, set_clipboard: { value: null }, ...options.answers },
      });
    const selectedNumber = (page) => page.locator('.hist-item.on .hist-num').innerText();

    test('the newest ten, numbered; arrows stop at the ends; digits 1–9 and Enter pick, then the window hides', async () => {
      const { page } = await picker(Array.from({ length: 12 }, (_, n) => entry(n + 1)));
      await page.locator('.hist-item').nth(9).waitFor();
      assert.equal(await page.locator('.hist-item').count(), 10);
      assert.deepEqual(await page.locator('.hist-num').allInnerTexts(), ['1', '2', '3', '4', '5', '6', '7', '8', '9', '10']);
      assert.equal(await selectedNumber(page), '1');
      assert.equal(await page.locator('.hist-item.on .hist-enter').innerText(), '⏎');
      assert.equal(await page.locator('.hist-enter').count(), 1);
      await page.keyboard.press('ArrowUp');
      assert.equal(await selectedNumber(page), '1');
      for (let i = 0; i < 12; i++) await page.keyboard.press('ArrowDown');
      assert.equal(await selectedNumber(page), '10');
      await page.keyboard.press('ArrowUp');
      assert.equal(await selectedNumber(page), '9');
      const start = await page.evaluate(() => window.__stub.log.length);
      await page.keyboard.press('3');
      await waitForCalls(page, 'plugin:window|hide');
      assert.deepEqual(await commandsAfter(page, start), ['set_clipboard', 'plugin:window|hide']);
      assert.deepEqual((await calls(page, 'set_clipboard'))[0].args, { text: 'item 3' });
      const enter = await oneMoreCall(page, 'set_clipboard', () => page.keyboard.press('Enter'));
      assert.deepEqual(enter.args, { text: 'item 9' });
      await waitForCalls(page, 'plugin:window|hide', 2);
      await oneMoreCall(page, 'plugin:window|hide', () => page.keyboard.press('Escape'));
      assert.equal((await calls(page, 'set_clipboard')).length, 2);
      assert.equal(await page.locator('.hist-footer').innerText(), '⌘⇧V to open · Esc to close');
      await close(page);
    });

    test('the mouse selects and picks; an image only hides; a failed copy keeps the window; outside text as text', async () => {
      const items = [entry(1, { text_content: HOSTILE }), entry(2, { content_type: 'image', text_content: null }), entry(3)];
      const { page } = await picker(items, { answers: { set_clipboard: { error: 'clipboard locked' } } });
      const rows = page.locator('.hist-item');
      await rows.nth(2).waitFor();
      assert.deepEqual(await page.locator('.hist-text').allInnerTexts(), [HOSTILE, '[image]', 'item 3']);
      assert.equal(await page.locator('.hist-list img').count(), 0);
      await rows.nth(2).hover();
      assert.equal(await selectedNumber(page), '3');
      await oneMoreCall(page, 'set_clipboard', () => rows.nth(2).click());
      await oneMoreCall(page, 'set_clipboard', () => page.keyboard.press('1'));
      assert.equal((await calls(page, 'plugin:window|hide')).length, 0);
      await oneMoreCall(page, 'plugin:window|hide', () => rows.nth(1).click());
      assert.equal((await calls(page, 'set_clipboard')).length, 2);
      assert.equal(await page.evaluate(() => window.__owned), undefined);
      await close(page);
    });

    test('a new item keeps the selected position; an empty list ignores the keys and selects the first arrival', async () => {
      const { page } = await picker([], { answers: { recent_items: { error: 'boom' } } });
      assert.deepEqual(await page.locator('.hist-empty > *:not(svg)').allInnerTexts(), ['Nothing yet', 'Copy something to get started']);
      for (const key of ['ArrowDown', 'ArrowUp', 'Enter', '1']) await page.keyboard.press(key);
      assert.equal((await calls(page, 'set_clipboard')).length + (await calls(page, 'plugin:window|hide')).length, 0);
      await waitForListener(page, 'sync://item');
      await emit(page, 'sync://item', entry(1));
      assert.equal(await selectedNumber(page), '1');
      await emit(page, 'sync://item', entry(2));
      await page.locator('.hist-item').nth(1).waitFor();
      await page.keyboard.press('3');
      assert.equal((await calls(page, 'set_clipboard')).length, 0);
      await emit(page, 'sync://item', entry(3));
      await page.locator('.hist-item').nth(2).waitFor();
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('ArrowDown');
      assert.equal(await page.locator('.hist-item.on .hist-text').innerText(), 'item 1');
      // the same item again is listed again, and the third row now holds the former second
      await emit(page, 'sync://item', entry(3));
      await page.locator('.hist-item').nth(3).waitFor();
      assert.equal(await selectedNumber(page), '3');
      assert.equal(await page.locator('.hist-item.on .hist-text').innerText(), 'item 2');
      assert.deepEqual(await page.locator('.hist-text').allInnerTexts(), ['item 3', 'item 3', 'item 2', 'item 1']);
      await close(page);
    });

    test('one pick at a time: a second Enter or click while the first write is pending sends nothing', async () => {
      const { page } = await picker([entry(1), entry(2)], { answers: { set_clipboard: { hold: true } } });
      const rows = page.locator('.hist-item');
      await rows.nth(1).waitFor();
      await oneMoreCall(page, 'set_clipboard', () => page.keyboard.press('Enter'));
      await page.keyboard.press('Enter');
      await page.keyboard.press('2');
      await rows.nth(1).click();
      // the page has handled the keys and the click: a later write would be in the log by now
      await page.evaluate(() => new Promise((done) => setTimeout(done, 100)));
      assert.equal((await calls(page, 'set_clipboard')).length, 1);
      await stub(page, () => window.__stub.answer('set_clipboard', { value: null }));
      await waitForCalls(page, 'plugin:window|hide');
      // shown again, the picker picks again; a failed write frees it too
      await stub(page, () => window.__stub.setAnswer('set_clipboard', { error: 'clipboard locked' }));
      await oneMoreCall(page, 'set_clipboard', () => page.keyboard.press('2'));
      await oneMoreCall(page, 'set_clipboard', () => page.keyboard.press('Enter'));
      assert.deepEqual((await calls(page, 'set_clipboard')).map((c) => c.args.text), ['item 1', 'item 2', 'item 2']);
      assert.equal((await calls(page, 'plugin:window|hide')).length, 1);
      await close(page);
    });

    test('the selected row is scrolled into view in a short window', async () => {
      const { page } = await picker(Array.from({ length: 10 }, (_, n) => entry(n + 1)), { viewport: { width: 380, height: 220 } });
      await page.locator('.hist-item').nth(9).waitFor();
      const inView = (n) =>
        page.evaluate((i) => {
          const list = document.querySelector('.hist-list').getBoundingClientRect();
          const row = document.querySelectorAll('.hist-item')[i].getBoundingClientRect();
          return row.top >= list.top - 0.5 && row.bottom <= list.bottom + 0.5;
        }, n);
      assert.equal(await inView(9), false);
      for (let i = 0; i < 9; i++) await page.keyboard.press('ArrowDown');
      await page.waitForFunction(() => document.querySelector('.hist-list').scrollTop > 0);
      assert.equal(await inView(9), true);
      await close(page);
    });
  });
}

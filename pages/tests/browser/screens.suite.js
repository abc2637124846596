// Screenshots of the tabs, the update card and the two hotkey windows in
// every state, light and dark, English and Vietnamese, for people to look at.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  HISTORY_VIEWPORT,
  PAIRED,
  POPUP_VIEWPORT,
  emit,
  endlessAnimations,
  screenshot,
  waitForCalls,
  waitForListener,
} from './harness.js';

const text = (id, value, extra = {}) => ({ id, content_type: 'text', text_content: value, ...extra });
const RECENT = [
  text('e1', 'bkv1.AAAAAAAAAAAAAAAA.BBBBBBBBBBBBBBBBBBBBBB'),
  text('e2', 'bkv1.CCCCCCCCCCCCCCCC.DDDDDDDDDDDDDDDDDDDDDD'),
  text('e3', 'bkv1.EEEEEEEEEEEEEEEE.FFFFFFFFFFFFFFFFFFFFFF'),
  text('t1', 'Meeting moved to 3 pm — room Hải Vân'),
  text('i1', null, { content_type: 'image', blob_key: 'b1' }),
  text('t2', 'https://example.test/a/rather/long/path/that/does/not/fit/on/one/line/of/the/list'),
];
const PROMPTS = [
  { id: 'p1', title: 'Make it shorter', action_key: 'make_short' },
  { id: 'p2', title: 'Tiếng Anh trang trọng', action_key: 'formal_en' },
];
const OFFER = { version: '0.8.0', body: '• Faster sync on wake\n• Fewer reconnects\n• Smaller download', date: null };
const CODE = 'function add(a, b) {\n  return a + b;\n}\n';
const tab = (p, n) => p.locator('.topnav-tab').nth(n).click();
const withUpdate = { 'plugin:updater|check': { value: OFFER } };

async function openUpdateCard(p) {
  await p.locator('.update-chip').click();
  await p.locator('.update-card').waitFor();
}

const MAIN = [
  [
    'home-list',
    {
      status: { ...PAIRED, has_passphrase: true },
      answers: { recent_items: { value: RECENT }, decrypt_item: { value: 'Decoded: the door code is 4711' } },
    },
    async (p) => {
      const rows = p.locator('.history li');
      await rows.nth(5).waitFor();
      await rows.nth(0).locator('.decrypt-btn').click();
      await p.locator('.history .snippet', { hasText: 'Decoded' }).waitFor();
      await p.evaluate(() => window.__stub.setAnswer('decrypt_item', { error: 'wrong_passphrase' }));
      await rows.nth(1).locator('.decrypt-btn').click();
      await p.locator('.decrypt-btn-err').waitFor();
      await waitForListener(p, 'sync://e2e-mismatch');
      await emit(p, 'sync://e2e-mismatch');
      await p.locator('.e2e-mismatch-banner').waitFor();
    },
  ],
  ['home-empty', { status: { ...PAIRED, connected: false } }, (p) => p.locator('.empty-state').waitFor()],
  [
    'settings',
    { status: { ...PAIRED, manual_sync: true }, answers: { list_prompts: { value: PROMPTS } } },
    async (p) => {
      await tab(p, 1);
      await p.locator('.settings-row-desc.input-mono').nth(1).waitFor();
    },
  ],
  [
    'settings-form',
    { status: { ...PAIRED, has_passphrase: true } },
    async (p) => {
      await tab(p, 1);
      await p.locator('.settings-section .ghost.btn-sm').click();
      await p.locator('.settings-row.col input').first().fill('Summarise as bullets');
      await p.locator('.settings-row.col input').nth(1).fill('bullets');
      await p.locator('.settings-row.col textarea').focus();
    },
  ],
  [
    'about',
    {},
    async (p) => {
      await tab(p, 2);
      await p.locator('.about-version', { hasText: '0.7.6' }).waitFor();
    },
  ],
  ['update-card', { answers: withUpdate }, openUpdateCard],
  // the narrowest window the program allows, with the chip in the top bar
  ['narrow-update', { answers: withUpdate, viewport: { width: 540, height: 420 } }, (p) => p.locator('.update-chip').waitFor()],
  [
    'update-downloading',
    { answers: { ...withUpdate, 'plugin:updater|download_and_install': { hold: true } } },
    async (p) => {
      await openUpdateCard(p);
      await p.locator('.update-go').click();
      const [call] = await waitForCalls(p, 'plugin:updater|download_and_install');
      await p.evaluate((channel) => {
        window.__stub.channel(channel, { event: 'Started', data: { contentLength: 1000 } });
        window.__stub.channel(channel, { event: 'Progress', data: { chunkLength: 420 } });
      }, call.args.onEvent.__channel__);
      await p.locator('.update-progress .muted.small', { hasText: '42%' }).waitFor();
    },
  ],
  [
    'update-error',
    { answers: { ...withUpdate, 'plugin:updater|download_and_install': { error: 'signature mismatch' } } },
    async (p) => {
      await openUpdateCard(p);
      await p.locator('.update-go').click();
      await p.locator('.update-error').waitFor();
    },
  ],
];

const POPUP = [
  ['text', { answers: { list_prompts: { value: PROMPTS } } }, (p) => p.locator('.action-btn').nth(5).waitFor()],
  [
    'code',
    { answers: { get_clipboard: { value: CODE } } },
    (p) => p.locator('.popup-tab.on').nth(0).filter({ hasText: 'Code' }).waitFor(),
  ],
  [
    'translate',
    {},
    async (p) => {
      await p.locator('.action-btn').nth(3).click();
      await p.locator('.lang-chip').first().waitFor();
    },
  ],
  [
    'busy',
    { answers: { ai_transform: { hold: true } } },
    async (p) => {
      await p.locator('.action-btn').first().click();
      await p.locator('.popup-loading').waitFor();
    },
  ],
  [
    'result',
    { answers: { ai_transform: { value: 'A short summary of the copied text,\nkept on two lines.' } } },
    async (p) => {
      await p.locator('.action-btn').first().click();
      await p.locator('.popup-result').waitFor();
    },
  ],
  [
    'error',
    { answers: { ai_transform: { error: 'ai.failed' } } },
    async (p) => {
      await p.locator('.action-btn').nth(1).click();
      await p.locator('.error').waitFor();
    },
  ],
  ['empty', { answers: { get_clipboard: { value: null } } }, (p) => p.locator('.popup-preview .muted').waitFor()],
  [
    'long',
    {
      answers: {
        get_clipboard: { value: `${'Copied text that runs on over more lines than the preview holds, so its foot fades out. '.repeat(3)}` },
        list_prompts: { value: [{ id: 'p3', title: 'Rewrite as a formal letter to the housing committee', action_key: 'letter' }] },
      },
    },
    (p) => p.locator('.popup-preview.clipped').waitFor(),
  ],
];

// States in which a call is pending, and what may turn meanwhile; in every
// other state nothing animates without end.
const PENDING = { 'popup-busy': ['spin on .spinner'] };

const HISTORY = [
  [
    'list',
    {
      answers: {
        recent_items: {
          value: [...RECENT.slice(3), ...Array.from({ length: 7 }, (_, n) => text(`h${n}`, `Clipboard line number ${n + 1}`))],
        },
      },
    },
    async (p) => {
      await p.locator('.hist-item').nth(9).waitFor();
      await p.keyboard.press('ArrowDown');
      await p.keyboard.press('ArrowDown');
    },
  ],
  ['empty', {}, (p) => p.locator('.hist-empty').waitFor()],
];

export function screenSuites({ open, close }) {
  describe('screenshots of the tabs and windows', () => {
    test('every tab, card and window state, light and dark, English and Vietnamese', async () => {
      const pages = [
        ['main', '/', {}, MAIN],
        ['popup', '/popup.html', { viewport: POPUP_VIEWPORT, base: { get_clipboard: { value: 'Copied text to work on: a sentence or two, maybe more.' } } }, POPUP],
        ['history', '/history.html', { viewport: HISTORY_VIEWPORT }, HISTORY],
      ];
      const variants = ['light', 'dark'].flatMap((colorScheme) =>
        ['en-US', 'vi-VN'].map((locale) => ({ colorScheme, locale, lang: locale.slice(0, 2) })),
      );
      await Promise.all(
        variants.map(async ({ colorScheme, locale, lang }) => {
          for (const [prefix, path, { viewport, base = {} }, states] of pages) {
            for (const [name, options, reach] of states) {
              const answers = { ...base, ...options.answers };
              const { page } = await open(path, {
                ...options,
                answers,
                viewport: options.viewport ?? viewport,
                colorScheme,
                locale,
                lane: colorScheme,
              });
              await reach(page);
              await page.evaluate(() => document.fonts.ready);
              const state = `${prefix}-${name}`;
              assert.deepEqual(await endlessAnimations(page), PENDING[state] ?? [], `${state} ${colorScheme} ${lang}`);
              await screenshot(page, `${state}-${colorScheme}-${lang}`);
              await close(page);
            }
          }
        }),
      );
    });
  });
}

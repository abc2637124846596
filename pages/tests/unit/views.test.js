import { describe, expect, it } from 'vitest';
import { PICKER_LIMIT, pickerReducer } from '../../src/history/HistoryApp.jsx';
import { HOME_RECENT_LIMIT, isEncrypted, itemText, mergeHistory, prependItem } from '../../src/main/items.js';
import { UPDATE_CHECK_INTERVAL_MS, downloadFraction, errorText } from '../../src/main/updater.js';
import {
  BUILTIN_ACTIONS,
  customActions,
  detectContentKind,
  gridColumns,
  TRANSLATE_LANGUAGES,
} from '../../src/popup/PopupApp.jsx';

const item = (id, text = `text ${id}`) => ({ id, content_type: 'text', text_content: text });
const ids = (items) => items.map((i) => i.id);

describe('detectContentKind', () => {
  it.each([
    ['a = b', 'text'],
    ['call(x)\nnext', 'code'],
    ['first line\nsecond line\nthird', 'text'],
    ['', 'text'],
    ['if (a) {', 'text'],
    ['x;\n', 'code'],
    ['<div>\n</div>', 'code'],
    ['a > b\n', 'code'],
    ['list[0]\r\n', 'code'],
    ['only a carriage return (x)\r', 'text'],
    ['plain words, commas: and dots.\nmore words!', 'text'],
  ])('%j is %s', (text, kind) => {
    expect(detectContentKind(text)).toBe(kind);
  });
});

describe('the Home list', () => {
  it('puts a live item first, moves an item it already lists and keeps at most 50', () => {
    expect(ids(prependItem([item('a'), item('b'), item('c')], item('b', 'again')))).toEqual(['b', 'a', 'c']);
    const full = Array.from({ length: HOME_RECENT_LIMIT }, (_, n) => item(`s${n}`));
    const after = prependItem(full, item('new'));
    expect(after).toHaveLength(50);
    expect(after[0].id).toBe('new');
    expect(after.at(-1).id).toBe('s48');
  });

  it.each([
    ['live only: kept in front of the history', ['x', 'y'], ['h1', 'h2'], ['x', 'y', 'h1', 'h2']],
    ['duplicate: shown once, at its place in the history', ['h2', 'x'], ['h1', 'h2'], ['x', 'h1', 'h2']],
    ['own pushes dropped, listed or not', ['local-1-0', 'x', 'local-1-1'], ['h1'], ['x', 'h1']],
    ['empty history: own pushes still go', ['local-9-3', 'x'], [], ['x']],
    ['empty list: the history', [], ['h1', 'h2'], ['h1', 'h2']],
  ])('%s', (_, current, history, merged) => {
    expect(ids(mergeHistory(current.map((id) => item(id)), history.map((id) => item(id))))).toEqual(merged);
  });

  it('cuts a merge to 50 rows, the live-only items first', () => {
    const history = Array.from({ length: 50 }, (_, n) => item(`h${n}`));
    const merged = mergeHistory([item('live')], history);
    expect(merged).toHaveLength(50);
    expect(merged[0].id).toBe('live');
    expect(merged.at(-1).id).toBe('h48');
  });

  it.each([
    [{ text_content: 'bkv1.nonce.cipher' }, true],
    [{ text_content: 'bkv1' }, false],
    [{ text_content: ' bkv1.x' }, false],
    [{ text_content: null, content_type: 'image' }, false],
    [{ text_content: '🔒 Encrypted (set passphrase to read)' }, false],
  ])('%j encrypted: %s', (value, encrypted) => {
    expect(isEncrypted(value)).toBe(encrypted);
  });

  it.each([
    [{ content_type: 'image', text_content: null }, '[image]'],
    [{ content_type: 'image' }, '[image]'],
    [{ content_type: 'text', text_content: '' }, ''],
    [{ content_type: 'text', text_content: '<b>x</b>' }, '<b>x</b>'],
  ])('%j shows %j', (value, text) => {
    expect(itemText(value)).toBe(text);
  });
});

describe('update progress', () => {
  it.each([
    [0, 100, 0],
    [50, 200, 0.25],
    [200, 200, 1],
    [300, 200, 1], // a server sending more than it announced
    [4096, 0, 0], // no length announced
    [10, Number.NaN, 0],
  ])('%d of %d → %d', (received, total, fraction) => {
    expect(downloadFraction(received, total)).toBe(fraction);
  });

  it('checks every six hours; failures read as text', () => {
    expect(UPDATE_CHECK_INTERVAL_MS).toBe(21_600_000);
    expect(errorText('signature mismatch')).toBe('signature mismatch');
    expect(errorText(new Error('boom'))).toBe('boom');
    expect(errorText(null)).toBe('');
  });
});

describe('popup actions', () => {
  it('offers four built-in actions on the Text tab and two on the Code tab', () => {
    const on = (tab) => BUILTIN_ACTIONS.filter((a) => a.tab === tab).map((a) => a.key);
    expect(on('text')).toEqual(['text_summarize', 'text_fix', 'text_rewrite', 'code_translate']);
    expect(on('code')).toEqual(['code_format', 'code_explain']);
    expect(TRANSLATE_LANGUAGES).toEqual(['English', 'Vietnamese', 'French', 'Spanish', 'Japanese', 'Chinese']);
  });

  it.each([
    [2, 2],
    [4, 4],
    [6, 4],
    [7, 4],
  ])('%d actions → %d columns', (count, columns) => {
    expect(gridColumns(count)).toBe(columns);
  });

  it('maps the prompt list and gives nothing for any other reply', () => {
    const mapped = customActions([{ id: 'p1', title: '<i>Mine</i>', action_key: 'mine', system_prompt: 'x' }, 7]);
    expect(mapped.map(({ key, label, custom }) => ({ key, label, custom }))).toEqual([
      { key: 'mine', label: '<i>Mine</i>', custom: true },
    ]);
    for (const reply of [null, { items: [] }, 'not paired']) expect(customActions(reply)).toEqual([]);
  });
});

describe('history picker', () => {
  const load = (n) => pickerReducer({ items: [], selected: 0 }, { type: 'load', items: Array.from({ length: n }, (_, i) => item(i)) });
  const run = (state, ...types) => types.reduce((s, type) => pickerReducer(s, { type }), state);

  it('keeps the newest ten; arrows stop at both ends', () => {
    const state = load(12);
    expect(state.items).toHaveLength(PICKER_LIMIT);
    expect(run(state, 'up').selected).toBe(0);
    expect(run(state, ...Array(15).fill('down')).selected).toBe(9);
    expect(run(state, 'down', 'down', 'up').selected).toBe(1);
  });

  it('an empty list stays at 0; the first item to arrive is selected', () => {
    const empty = run({ items: [], selected: 0 }, 'down', 'up', 'down');
    expect(empty.selected).toBe(0);
    const first = pickerReducer(empty, { type: 'item', item: item('a') });
    expect(first).toEqual({ items: [item('a')], selected: 0 });
  });

  it('a new item keeps the position, not the item; a shorter list pulls the selection in', () => {
    const third = run(load(5), 'down', 'down');
    const after = pickerReducer(third, { type: 'item', item: item('new') });
    expect(after.selected).toBe(2);
    expect(after.items[2].id).toBe(1);
    // no de-duplication: an id already listed is listed again
    expect(ids(pickerReducer(after, { type: 'item', item: item('new') }).items).slice(0, 2)).toEqual(['new', 'new']);
    const shrunk = pickerReducer(run(load(5), 'down', 'down', 'down', 'down'), { type: 'load', items: [item('x'), item('y')] });
    expect(shrunk.selected).toBe(1);
  });
});

import { describe, expect, it } from 'vitest';
import { altLabelFor, fillAlt, ALT_LABEL } from '../../src/api.js';
import { initialLanguage, translate } from '../../src/i18n.jsx';
import { defaultDeviceName, normaliseTypedCode } from '../../src/main/LoginView.jsx';
import { STRINGS } from '../../src/strings.js';

describe('language tables', () => {
  it('hold the same keys in the same order, every text non-empty', () => {
    expect(Object.keys(STRINGS)).toEqual(['en', 'vi']);
    expect(Object.keys(STRINGS.vi)).toEqual(Object.keys(STRINGS.en));
    for (const lang of ['en', 'vi']) {
      for (const [key, text] of Object.entries(STRINGS[lang])) {
        expect(typeof text, `${lang} ${key}`).toBe('string');
        expect(text.length, `${lang} ${key}`).toBeGreaterThan(0);
      }
    }
  });

  it('keep their placeholders and the product name in both languages', () => {
    const placeholders = {
      '{alt}': ['sync.pendingToast', 'onboard.p2Body', 'about.feat3'],
      '{version}': ['update.available', 'update.subtitle'],
      '{url}': ['login.browserError'],
      Quillane: ['settings.autostartDesc', 'onboard.subtitle', 'update.subtitle'],
    };
    for (const lang of ['en', 'vi']) {
      for (const [mark, keys] of Object.entries(placeholders)) {
        const holders = Object.keys(STRINGS[lang]).filter((k) => STRINGS[lang][k].includes(mark));
        expect(holders.sort(), `${lang} ${mark}`).toEqual([...keys].sort());
      }
    }
  });

  it('name keys as family.name except the four without family', () => {
    const bare = Object.keys(STRINGS.en).filter((k) => !/^[a-z][a-zA-Z0-9]*\.[a-z][a-zA-Z0-9]*$/.test(k));
    expect(bare).toEqual(['tagline', 'loading', 'cancel', 'save']);
  });
});

describe('t', () => {
  it.each([
    ['en', 'nav.home', 'Home'],
    ['vi', 'nav.home', 'Trang chính'],
    ['en', 'ai.failed', 'AI request failed. Please try again.'],
    ['vi', 'login.back', '← Quay lại'],
    // error strings of the program that are not keys come back as they are
    ['en', 'device not paired', 'device not paired'],
    ['vi', 'no.such.key', 'no.such.key'],
    // names of Object's own members are not keys either
    ['en', 'toString', 'toString'],
    ['en', '__proto__', '__proto__'],
  ])('%s %s → %s', (lang, key, text) => {
    expect(translate(lang, key)).toBe(text);
  });
});

describe('initialLanguage', () => {
  it.each([
    ['en', 'vi-VN', 'en'],
    ['vi', 'en-US', 'vi'],
    ['fr', 'en-US', 'en'],
    ['fr', 'vi', 'vi'],
    ['', 'vi-VN', 'vi'],
    [null, 'vi', 'vi'],
    [null, 'en-GB', 'en'],
    [null, 'de', 'en'],
    ['EN', 'de', 'en'],
    [null, '', 'en'],
  ])('stored %j, tag %j → %s', (stored, tag, lang) => {
    expect(initialLanguage(stored, tag)).toBe(lang);
  });
});

describe('ALT_LABEL and fillAlt', () => {
  it.each([
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120 Safari/537.36 Edg/120', 'Alt'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120 Safari/537.36', 'Alt'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15', '⌥'],
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)', '⌥'],
    ['Mozilla/5.0 (iPad; CPU OS 17_0)', '⌥'],
    ['something on a MACHINE', '⌥'],
  ])('%s → %s', (ua, label) => {
    expect(altLabelFor(ua)).toBe(label);
  });

  it('replaces every {alt} and leaves other texts alone', () => {
    expect(fillAlt('{alt}+S or {alt}+Space')).toBe(`${ALT_LABEL}+S or ${ALT_LABEL}+Space`);
    expect(fillAlt('Synced ✓')).toBe('Synced ✓');
    expect(fillAlt(STRINGS.en['sync.pendingToast'])).toBe(`Clipboard ready — press ${ALT_LABEL}+S to sync`);
  });
});

describe('sign-in helpers', () => {
  it.each([
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'Windows PC'],
    ['Mozilla/5.0 (X11; Linux x86_64; Windows compatible)', 'Windows PC'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'Mac'],
    ['Mozilla/5.0 (X11; Linux x86_64)', 'Linux PC'],
    ['Mozilla/5.0 (X11; FreeBSD amd64)', 'My Device'],
  ])('device name of %s is %s', (ua, name) => {
    expect(defaultDeviceName(ua)).toBe(name);
  });

  it.each([
    ['abcd efgh', 'ABCDEFGH'],
    ['  ab\tcd\u00a0ef gh  ', 'ABCDEFGH'],
    ['   ', ''],
  ])('typed %j is sent as %j', (typed, sent) => {
    expect(normaliseTypedCode(typed)).toBe(sent);
  });
});

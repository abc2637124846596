import { createContext } from 'preact';
import { useContext, useMemo, useState } from 'preact/hooks';
import { readStorage, writeStorage } from './storage.js';
import { STRINGS } from './strings.js';

export const LANG_KEY = 'vastrel.lang';

// The stored choice wins; else the web view's language tag; else English.
export function initialLanguage(stored = readStorage(LANG_KEY), languageTag = navigator.language) {
  if (stored === 'en' || stored === 'vi') return stored;
  if (typeof languageTag === 'string' && languageTag.startsWith('vi')) return 'vi';
  return 'en';
}

// The text of `key` in `lang`, or the key itself when the table has none.
export function translate(lang, key) {
  const table = STRINGS[lang];
  return table && Object.prototype.hasOwnProperty.call(table, key) ? table[key] : key;
}

// Exported for trees rendered outside the page's root (see BodyLayer).
export const I18nContext = createContext(null);

export function I18nProvider({ children }) {
  const [lang, setLangState] = useState(initialLanguage);
  const value = useMemo(
    () => ({
      lang,
      setLang(next) {
        writeStorage(LANG_KEY, next);
        setLangState(next);
      },
      t: (key) => translate(lang, key),
    }),
    [lang],
  );
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n() {
  const value = useContext(I18nContext);
  if (!value) throw new Error('useI18n outside provider');
  return value;
}

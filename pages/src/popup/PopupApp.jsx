import {
  AlignLeftIcon,
  CheckCheckIcon,
  CodeIcon,
  CopyIcon,
  LanguagesIcon,
  PencilIcon,
  SparklesIcon,
  WrapTextIcon,
  XIcon,
  ZapIcon,
} from 'lucide-preact';
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { api, unsubscribeAll } from '../api.js';
import { useI18n } from '../i18n.jsx';
import { asText, isItem } from '../main/items.js';
import { hideWindow, onWindowFocus } from '../window.js';

export const POPUP_POLL_MS = 700;

export const BUILTIN_ACTIONS = [
  { key: 'text_summarize', labelKey: 'act.summarize', Icon: AlignLeftIcon, tab: 'text' },
  { key: 'text_fix', labelKey: 'act.fix', Icon: CheckCheckIcon, tab: 'text' },
  {
    key: 'text_rewrite',
    labelKey: 'act.rewrite',
    Icon: PencilIcon,
    tab: 'text',
    option: { name: 'tone', placeholderKey: 'act.tonePlaceholder' },
  },
  {
    key: 'code_translate',
    labelKey: 'act.translate',
    Icon: LanguagesIcon,
    tab: 'text',
    option: { name: 'target_language', placeholderKey: 'act.langPlaceholder' },
  },
  { key: 'code_format', labelKey: 'act.format', Icon: WrapTextIcon, tab: 'code' },
  { key: 'code_explain', labelKey: 'act.explain', Icon: ZapIcon, tab: 'code' },
];

export const TRANSLATE_LANGUAGES = ['English', 'Vietnamese', 'French', 'Spanish', 'Japanese', 'Chinese'];

const CODE_MARKS = /[{}()[\];=<>]/;

export function detectContentKind(text) {
  return CODE_MARKS.test(text) && text.includes('\n') ? 'code' : 'text';
}

// The user's prompts as actions: the title shown as it is, the action key sent.
export function customActions(reply) {
  if (!Array.isArray(reply)) return [];
  return reply
    .filter(isItem)
    .map((prompt) => ({ key: asText(prompt.action_key), label: asText(prompt.title), Icon: SparklesIcon, custom: true }));
}

export const gridColumns = (count) => Math.min(count, 4);

const sameAction = (a, b) => a !== null && b !== null && a.key === b.key && !a.custom === !b.custom;

export function PopupApp() {
  const { t } = useI18n();
  const [preview, setPreview] = useState('');
  const [tab, setTab] = useState('text');
  const [selected, setSelected] = useState(null);
  const [optionValue, setOptionValue] = useState('');
  const [result, setResult] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const [custom, setCustom] = useState([]);
  const lastText = useRef('');
  const running = useRef(false);
  const optionInput = useRef(null);
  const previewBox = useRef(null);
  const [clipped, setClipped] = useState(false);
  const copyButton = useRef(null);

  const readClipboard = useCallback(() => {
    api.getClipboard().then(
      (reply) => {
        const text = asText(reply);
        // A change met while a transform runs is left for the next read.
        if (text === lastText.current || running.current) return;
        lastText.current = text;
        setPreview(text);
        setTab(detectContentKind(text));
        setResult('');
        setError(null);
      },
      () => {},
    );
  }, []);

  const loadCustom = useCallback(() => {
    api.listPrompts().then(
      (reply) => setCustom(customActions(reply)),
      () => setCustom([]),
    );
  }, []);

  useEffect(() => {
    readClipboard();
    loadCustom();
    const onKey = (event) => {
      if (event.key === 'Escape') hideWindow();
    };
    document.addEventListener('keydown', onKey);
    const poll = setInterval(() => {
      if (document.visibilityState === 'visible') readClipboard();
    }, POPUP_POLL_MS);
    const focus = onWindowFocus(() => {
      readClipboard();
      loadCustom();
    });
    return () => {
      document.removeEventListener('keydown', onKey);
      clearInterval(poll);
      unsubscribeAll([focus]);
    };
  }, [readClipboard, loadCustom]);

  const showOption = selected !== null && selected.option !== undefined && result === '';
  useEffect(() => {
    if (showOption) optionInput.current?.focus();
  }, [showOption, selected]);

  // Whether the preview cuts its text off, again whenever the text, the box
  // or a font (the Vietnamese subset loads on first use) changes.
  useLayoutEffect(() => {
    const box = previewBox.current;
    const measure = () => setClipped(box.scrollHeight > box.clientHeight);
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(box);
    document.fonts.addEventListener('loadingdone', measure);
    return () => {
      observer.disconnect();
      document.fonts.removeEventListener('loadingdone', measure);
    };
  }, [preview]);

  // The result's first use is to copy it: that button takes the focus the
  // removed action buttons had.
  useEffect(() => {
    if (result !== '') copyButton.current?.focus();
  }, [result]);

  const run = (action, value) => {
    setSelected(action);
    setError(null);
    setResult('');
    setBusy(true);
    running.current = true;
    const options = action.option ? { [action.option.name]: value } : null;
    api
      .aiTransform(action.key, preview, options)
      .then(
        (reply) => setResult(asText(reply)),
        (failure) => {
          // An error that is a key of the tables reads as its text; any
          // other as the generic failure.
          const code = asText(failure);
          const text = t(code);
          setError(text !== code ? text : t('ai.failed'));
        },
      )
      .finally(() => {
        running.current = false;
        setBusy(false);
      });
  };

  const clickAction = (action) => {
    const isNew = !sameAction(action, selected);
    if (isNew) {
      setSelected(action);
      setResult('');
      setError(null);
      setOptionValue('');
    }
    if (!action.option) return run(action);
    const value = isNew ? '' : optionValue;
    if (value !== '') run(action, value);
  };

  const runOption = (value) => {
    if (!busy && value !== '' && selected !== null) run(selected, value);
  };

  const chooseTab = (next) => {
    setTab(next);
    setSelected(null);
    setResult('');
    setError(null);
  };

  const shown = [...BUILTIN_ACTIONS.filter((a) => a.tab === tab), ...custom];

  return (
    <main class="popup-wrap">
      <div class="popup-header" data-drag-region>
        <div class="popup-title" data-drag-region>
          <span class="popup-title-icon">
            <SparklesIcon size={13} />
          </span>
          {t('popup.title')}
        </div>
        <button class="popup-close" onClick={hideWindow}>
          <XIcon size={14} />
        </button>
      </div>

      <div class={clipped ? 'popup-preview clipped' : 'popup-preview'} ref={previewBox}>
        {preview === '' ? <span class="muted">{t('popup.empty')}</span> : preview}
      </div>

      {result === '' && (
        <>
          <div class="popup-type-tabs">
            <button class={tab === 'text' ? 'popup-tab on' : 'popup-tab'} onClick={() => chooseTab('text')}>
              <AlignLeftIcon size={13} /> {t('popup.text')}
            </button>
            <button class={tab === 'code' ? 'popup-tab on' : 'popup-tab'} onClick={() => chooseTab('code')}>
              <CodeIcon size={13} /> {t('popup.code')}
            </button>
          </div>
          <div class="popup-actions" style={{ gridTemplateColumns: `repeat(${gridColumns(shown.length)}, 1fr)` }}>
            {shown.map((action, index) => (
              <button
                key={`${action.custom ? 'custom' : 'builtin'}:${action.key}:${index}`}
                class={sameAction(action, selected) ? 'action-btn on' : 'action-btn'}
                disabled={busy}
                title={action.custom ? action.label : undefined}
                onClick={() => clickAction(action)}
              >
                <action.Icon size={16} />
                <span>{action.custom ? action.label : t(action.labelKey)}</span>
              </button>
            ))}
          </div>
        </>
      )}

      {showOption && (
        <div class="popup-option-wrap">
          {selected.key === 'code_translate' && !selected.custom && (
            <div class="popup-lang-chips">
              {TRANSLATE_LANGUAGES.map((language) => (
                <button
                  key={language}
                  class="lang-chip"
                  disabled={busy}
                  onClick={() => {
                    setOptionValue(language);
                    runOption(language);
                  }}
                >
                  {language}
                </button>
              ))}
            </div>
          )}
          <div class="popup-option">
            <input
              ref={optionInput}
              type="text"
              value={optionValue}
              placeholder={t(selected.option.placeholderKey)}
              onInput={(e) => setOptionValue(e.currentTarget.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') runOption(optionValue);
              }}
            />
            <button disabled={busy || optionValue === ''} onClick={() => runOption(optionValue)}>
              {t('popup.run')}
            </button>
          </div>
        </div>
      )}

      {busy && (
        <div class="popup-loading">
          <div class="spinner" />
          {t('popup.processing')}
        </div>
      )}

      {error !== null && <div class="error">{error}</div>}

      {result !== '' && (
        <div class="popup-result-wrap">
          <textarea class="popup-result" readOnly value={result} />
          <div class="popup-result-actions">
            <button
              ref={copyButton}
              onClick={() =>
                api.setClipboard(result).then(
                  () => hideWindow(),
                  () => {},
                )
              }
            >
              <CopyIcon size={14} /> {t('popup.copyClose')}
            </button>
            <button
              class="ghost"
              onClick={() => {
                setResult('');
                setSelected(null);
              }}
            >
              {t('popup.retry')}
            </button>
          </div>
        </div>
      )}
    </main>
  );
}

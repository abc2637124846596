import { ClockIcon, CopyIcon, ImageIcon } from 'lucide-preact';
import { useEffect, useReducer, useRef } from 'preact/hooks';
import { api, unsubscribeAll } from '../api.js';
import { useI18n } from '../i18n.jsx';
import { isItem, itemText } from '../main/items.js';
import { hideWindow } from '../window.js';

export const PICKER_LIMIT = 10;

// The list and the highlighted row; every change keeps the row inside the
// list (0 on an empty one).
export function pickerReducer(state, action) {
  let { items, selected } = state;
  switch (action.type) {
    case 'load':
      items = action.items.slice(0, PICKER_LIMIT);
      break;
    case 'item':
      items = [action.item, ...items].slice(0, PICKER_LIMIT);
      break;
    case 'down':
      selected = selected + 1;
      break;
    case 'up':
      selected = selected - 1;
      break;
    case 'select':
      selected = action.index;
      break;
    default:
      return state;
  }
  selected = Math.max(0, Math.min(selected, items.length - 1));
  return selected === state.selected && items === state.items ? state : { items, selected };
}

const INITIAL = { items: [], selected: 0 };

const hasText = (item) => typeof item.text_content === 'string' && item.text_content !== '';

// One pick at a time: a second Enter or click while the first one's write
// is pending would write again and hide twice.
let picking = false;

async function pick(item) {
  if (picking) return;
  picking = true;
  try {
    if (hasText(item)) await api.setClipboard(item.text_content);
  } catch {
    return; // the window stays for another pick
  } finally {
    picking = false;
  }
  hideWindow();
}

export function HistoryApp() {
  const { t } = useI18n();
  const [state, dispatch] = useReducer(pickerReducer, INITIAL);
  const current = useRef(state);
  current.current = state;
  const list = useRef(null);

  useEffect(() => {
    api.recentItems().then(
      (reply) => {
        if (Array.isArray(reply)) dispatch({ type: 'load', items: reply.filter(isItem) });
      },
      () => {},
    );
    const subscriptions = [
      api.onItem((item) => {
        if (isItem(item)) dispatch({ type: 'item', item });
      }),
    ];
    const onKey = (event) => {
      const { items, selected } = current.current;
      if (event.key === 'Escape') {
        hideWindow();
      } else if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
        event.preventDefault();
        dispatch({ type: event.key === 'ArrowDown' ? 'down' : 'up' });
      } else if (event.key === 'Enter') {
        if (items[selected]) pick(items[selected]);
      } else if (/^[1-9]$/.test(event.key)) {
        const item = items[Number(event.key) - 1];
        if (item) pick(item);
      }
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      unsubscribeAll(subscriptions);
    };
  }, []);

  const { items, selected } = state;
  useEffect(() => {
    list.current?.children[selected]?.scrollIntoView({ block: 'nearest' });
  }, [selected]);

  return (
    <div class="hist-wrap">
      <div class="hist-header">
        <span class="hist-header-title">
          <ClockIcon size={14} /> {t('hist.title')}
        </span>
        <span class="hist-header-hint">{t('hist.hint')}</span>
      </div>
      {items.length === 0 ? (
        <div class="hist-empty">
          <CopyIcon size={22} />
          <p>{t('hist.empty')}</p>
          <span>{t('hist.emptyHint')}</span>
        </div>
      ) : (
        <ul class="hist-list" ref={list}>
          {items.map((item, index) => (
            <li
              key={index}
              class={index === selected ? 'hist-item on' : 'hist-item'}
              onMouseEnter={() => dispatch({ type: 'select', index })}
              onClick={() => pick(item)}
            >
              <span class="hist-num">{index + 1}</span>
              <span class="hist-icon">
                {item.content_type === 'image' ? <ImageIcon size={14} /> : <CopyIcon size={14} />}
              </span>
              <span class="hist-text">{itemText(item)}</span>
              {index === selected && <span class="hist-enter">⏎</span>}
            </li>
          ))}
        </ul>
      )}
      <div class="hist-footer">
        <kbd>⌘⇧V</kbd> {t('hist.footer')}
      </div>
    </div>
  );
}

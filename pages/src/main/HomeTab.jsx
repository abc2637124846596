import { CopyIcon, EyeIcon, EyeOffIcon, ImageIcon, SparklesIcon, XIcon } from 'lucide-preact';
import { useEffect, useState } from 'preact/hooks';
import { ALT_LABEL, api, unsubscribeAll } from '../api.js';
import { useI18n } from '../i18n.jsx';
import { HOME_RECENT_LIMIT, asText, isEncrypted, isItem, itemText, mergeHistory, prependItem } from './items.js';

const itemsOf = (reply) => (Array.isArray(reply) ? reply.filter(isItem) : null);

export function HomeTab({ status, onGoToSettings }) {
  const { t } = useI18n();
  const [items, setItems] = useState([]);
  const [banner, setBanner] = useState(false);
  // id → decoded text, or null when decoding failed; no entry: not decoded
  const [decoded, setDecoded] = useState(() => new Map());

  useEffect(() => {
    let mounted = true;
    api.recentItems().then(
      (reply) => {
        const recent = itemsOf(reply);
        if (mounted && recent) setItems(recent.slice(0, HOME_RECENT_LIMIT));
      },
      () => {},
    );
    const subscriptions = [
      api.onItem((item) => {
        if (isItem(item)) setItems((current) => prependItem(current, item));
      }),
      api.onE2eMismatch(() => setBanner(true)),
    ];
    api.fetchHistory().then(
      (reply) => {
        const history = itemsOf(reply);
        if (mounted && history) setItems((current) => mergeHistory(current, history));
      },
      () => {},
    );
    return () => {
      mounted = false;
      unsubscribeAll(subscriptions);
    };
  }, []);

  const setEntry = (id, text) => setDecoded((map) => new Map(map).set(id, text));
  const toggleDecoded = (item) => {
    if (decoded.has(item.id)) {
      setDecoded((map) => {
        const next = new Map(map);
        next.delete(item.id);
        return next;
      });
      return;
    }
    api.decryptItem(item.text_content).then(
      (text) => setEntry(item.id, asText(text)),
      () => setEntry(item.id, null),
    );
  };

  return (
    <section>
      <div class="home-hero">
        <div class="home-hero-top">
          <div class={status.connected ? 'status-pill ok' : 'status-pill off'}>
            <span class="status-dot" />
            {t(status.connected ? 'home.connected' : 'home.connecting')}
          </div>
        </div>
      </div>

      {banner && (
        <div class="e2e-mismatch-banner">
          <span class="e2e-mismatch-text">⚠️ {t('e2e.mismatch')}</span>
          <div class="e2e-mismatch-actions">
            <button
              class="e2e-mismatch-btn"
              onClick={() => {
                setBanner(false);
                onGoToSettings();
              }}
            >
              {t('e2e.mismatchAction')}
            </button>
            <button class="e2e-mismatch-dismiss" onClick={() => setBanner(false)}>
              <XIcon size={14} />
            </button>
          </div>
        </div>
      )}

      <div class="ai-banner">
        <div class="ai-banner-icon">
          <SparklesIcon size={18} />
        </div>
        <div class="ai-banner-text">
          <strong>{t('home.aiTitle')}</strong>
          <span>
            <kbd>{ALT_LABEL}</kbd>
            <kbd>Space</kbd> {t('home.aiHint')}
          </span>
        </div>
      </div>

      <h3>{t('home.recent')}</h3>
      {items.length === 0 ? (
        <div class="empty-state">
          <CopyIcon size={20} />
          <p>{t('home.empty')}</p>
        </div>
      ) : (
        <div class="history-section">
          <ul class="history">
            {items.map((item, index) => (
              <HomeRow
                key={`${asText(item.id)}#${index}`}
                item={item}
                entry={decoded.get(item.id)}
                known={decoded.has(item.id)}
                canDecode={status.has_passphrase === true}
                onToggle={() => toggleDecoded(item)}
              />
            ))}
          </ul>
        </div>
      )}
    </section>
  );
}

function HomeRow({ item, entry, known, canDecode, onToggle }) {
  const { t } = useI18n();
  const encrypted = isEncrypted(item);
  const failed = known && entry === null;
  const raw = item.text_content;
  let shown;
  let copyText = null;
  if (encrypted) {
    shown = failed ? t('home.decryptFail') : known ? entry : t('home.encrypted');
    if (known && !failed) copyText = entry;
  } else {
    shown = itemText(item);
    if (raw !== null && raw !== undefined && shown !== '') copyText = shown;
  }
  const image = item.content_type === 'image';
  // An encrypted row that says "click to decode" decodes; a readable one copies.
  const act = () => {
    if (copyText !== null) api.setClipboard(copyText).catch(() => {});
    else if (encrypted && !known && canDecode) onToggle();
  };
  const onKeyDown = (event) => {
    // Enter on the decode button is the button's own
    if (event.key === 'Enter' && event.target === event.currentTarget) {
      event.preventDefault();
      act();
    }
  };

  return (
    <li title={shown} class={encrypted ? 'item-encrypted' : undefined} tabIndex={0} onClick={act} onKeyDown={onKeyDown}>
      {image ? <ImageIcon size={16} /> : <CopyIcon size={16} />}
      <div class="history-meta">
        <span class={encrypted && !known ? 'snippet snippet-encrypted' : 'snippet'}>{shown}</span>
        <span class="history-type">{t(image ? 'home.typeImage' : 'home.typeText')}</span>
      </div>
      {encrypted && canDecode && (
        <button
          class={failed ? 'decrypt-btn decrypt-btn-err' : 'decrypt-btn'}
          title={known ? 'Hide' : 'Decode'}
          onClick={(event) => {
            event.stopPropagation();
            onToggle();
          }}
        >
          {known && !failed ? <EyeOffIcon size={14} /> : <EyeIcon size={14} />}
        </button>
      )}
    </li>
  );
}

import { DownloadIcon, RefreshCwIcon, SparklesIcon } from 'lucide-preact';
import { useState } from 'preact/hooks';
import { useI18n } from '../i18n.jsx';
import { BodyLayer } from './BodyLayer.jsx';
import { asText } from './items.js';
import { Overlay } from './overlays.jsx';
import { failureText, retryHelps, useUpdater } from './updater.js';

// Fills the first "{version}"; a function keeps "$&" and its kind in a
// version text from being read as replacement patterns.
const withVersion = (text, version) => text.replace('{version}', () => version);

export function UpdateChip() {
  const { t } = useI18n();
  const { update, phase, progress, failure, install } = useUpdater();
  const [open, setOpen] = useState(false);
  if (update === null) return null;

  const version = asText(update.version);
  const notes = asText(update.body).trim();
  const busy = phase === 'downloading' || phase === 'installing' || phase === 'ready';
  const percent = Math.round(progress * 100);

  const card = (
    <Overlay cardClass="update-card" onClose={busy ? null : () => setOpen(false)}>
      <div class="update-hero">
        <SparklesIcon size={24} />
      </div>
      <h2 class="onboard-title">{t('update.title')}</h2>
      <p class="onboard-subtitle">{withVersion(t('update.subtitle'), version)}</p>
      {notes !== '' && <pre class="update-notes">{notes}</pre>}
      {busy && (
        <div class="update-progress">
          <div class="update-progress-bar">
            <div class="update-progress-fill" style={{ width: `${percent}%` }} />
          </div>
          <span class="muted small">
            {phase === 'downloading' ? `${t('update.downloading')} ${percent}%` : t('update.installing')}
          </span>
        </div>
      )}
      {/* the page's own words for the kind; the program logs the detail */}
      {phase === 'error' && <p class="update-error small">{t(failureText(failure))}</p>}
      {!busy && (
        <div class="update-actions">
          <button class="secondary" onClick={() => setOpen(false)}>
            {t('update.later')}
          </button>
          {(phase !== 'error' || retryHelps(failure)) && (
            <button class="btn-block update-go" onClick={install}>
              <RefreshCwIcon size={15} /> {t(phase === 'error' ? 'update.retry' : 'update.now')}
            </button>
          )}
        </div>
      )}
    </Overlay>
  );

  return (
    <>
      <button class="update-chip" title={withVersion(t('update.available'), version)} onClick={() => setOpen(true)}>
        <DownloadIcon size={13} />
        <span>{t('update.badge')}</span>
      </button>
      {open && <BodyLayer>{card}</BodyLayer>}
    </>
  );
}

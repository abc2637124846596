import { CheckIcon, LockIcon, PowerIcon, RefreshCwIcon, SparklesIcon } from 'lucide-preact';
import { useLayoutEffect, useRef } from 'preact/hooks';
import { fillAlt } from '../api.js';
import { useI18n } from '../i18n.jsx';
import { RELEASE_NOTES } from './releaseNotes.js';

const FOCUSABLE = [
  'button:not(:disabled)',
  'input:not(:disabled)',
  'textarea:not(:disabled)',
  'select:not(:disabled)',
  'a[href]',
  '[tabindex]:not([tabindex="-1"])',
].join(', ');

// The overlay in front: the last one in the document (the update card is
// attached to the body, after the page's root).
const topmost = () => [...document.querySelectorAll('.onboard-overlay')].pop();

// A modal card on a dimmed backdrop. `onClose` runs on a click on the
// backdrop and on Escape; without it (a busy update card) neither closes.
// The card takes the focus when it opens, Tab cycles through its controls
// only, and the focus goes back where it was when it closes.
export function Overlay({ onClose, cardClass = '', children }) {
  const backdrop = useRef(null);
  const card = useRef(null);
  const close = useRef(onClose);
  close.current = onClose;

  useLayoutEffect(() => {
    const before = document.activeElement;
    if (topmost() === backdrop.current) card.current.focus();
    const onKey = (event) => {
      // The overlay underneath sees the same key after this one has closed.
      if (event.defaultPrevented || topmost() !== backdrop.current) return;
      if (event.key === 'Escape') {
        event.preventDefault();
        if (close.current) close.current();
      } else if (event.key === 'Tab') {
        const controls = [...card.current.querySelectorAll(FOCUSABLE)];
        const at = controls.indexOf(document.activeElement);
        const next = event.shiftKey ? (at <= 0 ? controls.length - 1 : at - 1) : (at + 1) % controls.length;
        event.preventDefault();
        (controls[next] ?? card.current).focus();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      const inside = backdrop.current?.contains(document.activeElement) ?? true;
      if ((inside || document.activeElement === document.body) && before?.isConnected) before.focus();
      // an overlay left underneath keeps the focus inside it
      const under = topmost();
      if (under && under !== backdrop.current && !under.contains(document.activeElement)) {
        under.querySelector('.onboard-card').focus();
      }
    };
  }, []);

  // A control that goes away with the focus (Update now, once busy) leaves
  // it on the card rather than on the page behind.
  useLayoutEffect(() => {
    if (document.activeElement === document.body && topmost() === backdrop.current) card.current.focus();
  });

  return (
    <div class="onboard-overlay" ref={backdrop} onClick={() => onClose && onClose()}>
      <div
        class={`onboard-card ${cardClass}`.trim()}
        ref={card}
        role="dialog"
        aria-modal="true"
        tabIndex={-1}
        onClick={(e) => e.stopPropagation()}
      >
        {children}
      </div>
    </div>
  );
}

function Point({ icon, title, body }) {
  return (
    <li class="onboard-point">
      <span class="onboard-point-icon">{icon}</span>
      <div>
        {title !== undefined && <strong>{title}</strong>}
        <span>{body}</span>
      </div>
    </li>
  );
}

export function OnboardingOverlay({ onClose }) {
  const { t } = useI18n();
  return (
    <Overlay onClose={onClose}>
      <h2 class="onboard-title">{t('onboard.title')}</h2>
      <p class="onboard-subtitle">{t('onboard.subtitle')}</p>
      <ul class="onboard-points">
        <Point icon={<PowerIcon size={16} />} title={t('onboard.p1Title')} body={t('onboard.p1Body')} />
        <Point icon={<RefreshCwIcon size={16} />} title={t('onboard.p2Title')} body={fillAlt(t('onboard.p2Body'))} />
        <Point icon={<LockIcon size={16} />} title={t('onboard.p3Title')} body={t('onboard.p3Body')} />
      </ul>
      <button class="btn-block" onClick={onClose}>
        {t('onboard.cta')}
      </button>
    </Overlay>
  );
}

export function releaseNotesFor(version, lang, t) {
  const entry = Object.prototype.hasOwnProperty.call(RELEASE_NOTES, version) ? RELEASE_NOTES[version] : null;
  if (!entry) return { title: t('whatsNew.genericTitle'), points: [t('whatsNew.genericBody')] };
  return { title: entry.title[lang], points: entry.points[lang] };
}

export function WhatsNewOverlay({ version, onClose }) {
  const { lang, t } = useI18n();
  const notes = releaseNotesFor(version, lang, t);
  return (
    <Overlay onClose={onClose}>
      <div class="update-hero">
        <SparklesIcon size={22} />
      </div>
      <h2 class="onboard-title">{t('whatsNew.title')}</h2>
      <p class="onboard-subtitle">
        {notes.title} · v{version}
      </p>
      <ul class="onboard-points">
        {notes.points.map((point) => (
          <Point key={point} icon={<CheckIcon size={16} />} body={point} />
        ))}
      </ul>
      <button class="btn-block" onClick={onClose}>
        {t('whatsNew.cta')}
      </button>
    </Overlay>
  );
}

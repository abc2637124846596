import { CheckIcon, LockIcon, PowerIcon, RefreshCwIcon, SparklesIcon } from 'lucide-preact';
import { fillAlt } from '../api.js';
import { useI18n } from '../i18n.jsx';
import { RELEASE_NOTES } from './releaseNotes.js';

// The dimmed backdrop closes on a click; clicks inside the card stay there.
function Overlay({ onClose, children }) {
  return (
    <div class="onboard-overlay" onClick={onClose}>
      <div class="onboard-card" onClick={(e) => e.stopPropagation()}>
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

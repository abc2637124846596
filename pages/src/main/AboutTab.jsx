import { ClipboardIcon, CircleHelpIcon, LockIcon, RefreshCwIcon, SparklesIcon } from 'lucide-preact';
import { useEffect, useState } from 'preact/hooks';
import { fillAlt } from '../api.js';
import { invoke } from '../bridge.js';
import { useI18n } from '../i18n.jsx';
import { asText } from './items.js';

const FEATURES = [
  [RefreshCwIcon, 'linear-gradient(145deg,#34c759,#30b955)', 'about.feat1'],
  [LockIcon, 'linear-gradient(145deg,#ff9f0a,#ff8c00)', 'about.feat2'],
  [SparklesIcon, 'linear-gradient(145deg,#5e5ce6,#007aff)', 'about.feat3'],
];

export function AboutTab({ onShowGuide }) {
  const { t } = useI18n();
  const [version, setVersion] = useState('…');

  useEffect(() => {
    let mounted = true;
    invoke('plugin:app|version').then(
      (reply) => mounted && setVersion(asText(reply)),
      () => mounted && setVersion('?'),
    );
    return () => {
      mounted = false;
    };
  }, []);

  return (
    <div class="about-wrap">
      <div class="about-logo">
        <ClipboardIcon size={30} />
      </div>
      <h2>Quillane</h2>
      <p class="muted small about-version">
        {t('about.version')} {version}
      </p>
      <div class="about-features">
        {FEATURES.map(([Icon, background, key]) => (
          <div class="about-feature" key={key}>
            <div class="about-feature-icon" style={{ background }}>
              <Icon size={16} />
            </div>
            <span class="about-feature-text">{fillAlt(t(key))}</span>
          </div>
        ))}
      </div>
      <button class="secondary about-help-btn" onClick={onShowGuide}>
        <CircleHelpIcon size={15} /> {t('about.showGuide')}
      </button>
    </div>
  );
}

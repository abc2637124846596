import { ClipboardIcon, InfoIcon, SettingsIcon } from 'lucide-preact';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { api, fillAlt, unsubscribeAll } from '../api.js';
import { invoke } from '../bridge.js';
import { I18nProvider, useI18n } from '../i18n.jsx';
import { readStorage, writeStorage } from '../storage.js';
import { AboutTab } from './AboutTab.jsx';
import { HomeTab } from './HomeTab.jsx';
import { LoginView } from './LoginView.jsx';
import { OnboardingOverlay, WhatsNewOverlay } from './overlays.jsx';
import { SettingsTab } from './SettingsTab.jsx';
import { UpdateChip } from './UpdateChip.jsx';

export const STATUS_REFRESH_DELAY_MS = 300;

export const NAV_TABS = [
  { id: 'home', Icon: ClipboardIcon, labelKey: 'nav.home' },
  { id: 'settings', Icon: SettingsIcon, labelKey: 'nav.settings' },
  { id: 'about', Icon: InfoIcon, labelKey: 'nav.about' },
];

const ONBOARDED_KEY = 'vastrel.onboarded';
const LAST_VERSION_KEY = 'vastrel.lastVersion';

// Long enough to read a sentence of two clauses.
const NOTICE_TOAST_MS = 9000;

// (event wrapper, key of the toast, milliseconds on screen)
const TOASTS = [
  [api.onPending, 'sync.pendingToast', 3500],
  [api.onPushed, 'sync.pushedToast', 1500],
  [api.onNotConnected, 'sync.notConnectedToast', 3000],
  [api.onRejected, 'sync.rejectedToast', 4500],
];

export function MainApp() {
  return (
    <I18nProvider>
      <AppShell />
    </I18nProvider>
  );
}

export function AppShell() {
  const { t } = useI18n();
  const [status, setStatus] = useState(null);
  const [tab, setTab] = useState('home');
  const [authError, setAuthError] = useState(false);
  const [toast, setToast] = useState(null);
  const [onboardingOpen, setOnboardingOpen] = useState(false);
  const [whatsNewVersion, setWhatsNewVersion] = useState(null);
  const refreshTimer = useRef(null);
  const toastTimer = useRef(null);
  // Toasts take the language current when they are shown, not at mount.
  const translate = useRef(t);
  translate.current = t;

  const refreshStatus = useCallback(() => {
    api.getStatus().then(setStatus, () => setStatus(null));
  }, []);
  const showToast = useCallback((key, duration) => {
    setToast(fillAlt(translate.current(key)));
    clearTimeout(toastTimer.current);
    toastTimer.current = setTimeout(() => setToast(null), duration);
  }, []);
  // A sign-in may come with a notice: the one that will not outlive the run.
  const onAuthed = useCallback(
    (notice) => {
      refreshStatus();
      if (typeof notice === 'string') showToast(notice, NOTICE_TOAST_MS);
    },
    [refreshStatus, showToast],
  );

  useEffect(() => {
    refreshStatus();

    const subscriptions = [
      api.onStatus((payload) => setStatus(payload)),
      api.onAuthError(() => setAuthError(true)),
      ...TOASTS.map(([subscribe, key, duration]) => subscribe(() => showToast(key, duration))),
    ];

    const scheduleRefresh = () => {
      clearTimeout(refreshTimer.current);
      refreshTimer.current = setTimeout(refreshStatus, STATUS_REFRESH_DELAY_MS);
    };
    const onVisibility = () => {
      if (document.visibilityState === 'visible') scheduleRefresh();
    };
    window.addEventListener('focus', scheduleRefresh);
    document.addEventListener('visibilitychange', onVisibility);

    invoke('plugin:app|version').then(
      (version) => {
        const previous = readStorage(LAST_VERSION_KEY);
        writeStorage(LAST_VERSION_KEY, version);
        if (previous && previous !== version) setWhatsNewVersion(version);
      },
      () => {},
    );

    return () => {
      clearTimeout(refreshTimer.current);
      clearTimeout(toastTimer.current);
      window.removeEventListener('focus', scheduleRefresh);
      document.removeEventListener('visibilitychange', onVisibility);
      unsubscribeAll(subscriptions);
    };
  }, [refreshStatus, showToast]);

  const paired = status?.paired === true;
  // The card belongs to the pairing whose token was refused: once that
  // pairing has ended it has nothing left to say.
  const unpaired = status !== null && status.paired === false;
  useEffect(() => {
    if (unpaired && authError) setAuthError(false);
  }, [unpaired, authError]);
  useEffect(() => {
    if (paired && !readStorage(ONBOARDED_KEY)) setOnboardingOpen(true);
  }, [paired]);

  const closeOnboarding = () => {
    writeStorage(ONBOARDED_KEY, '1');
    setOnboardingOpen(false);
  };

  if (!status) {
    return <div class="login-wrap">{t('loading')}</div>;
  }
  if (!status.paired) {
    return <LoginView serverUrl={status.server_url} onAuthed={onAuthed} />;
  }
  if (authError) {
    const relogin = () =>
      api.unpair().then(
        () => {
          setAuthError(false);
          refreshStatus();
        },
        () => {},
      );
    return (
      <div class="login-wrap">
        <div class="login-card">
          <p style={{ fontWeight: 600, marginBottom: '8px' }}>⚠️ {t('auth.sessionExpired')}</p>
          <p class="muted small" style={{ marginBottom: '16px' }}>
            {t('auth.sessionExpiredDesc')}
          </p>
          <button class="btn-block" onClick={relogin}>
            {t('auth.relogin')}
          </button>
        </div>
      </div>
    );
  }

  let view;
  if (tab === 'settings') {
    view = (
      <SettingsTab
        status={status}
        onChanged={refreshStatus}
        onLogout={() => {
          setTab('home');
          refreshStatus();
        }}
      />
    );
  } else if (tab === 'about') {
    view = <AboutTab onShowGuide={() => setOnboardingOpen(true)} />;
  } else {
    view = <HomeTab status={status} onGoToSettings={() => setTab('settings')} />;
  }

  return (
    <div class="shell">
      <header class="topbar">
        <div class="topbar-brand">
          <span class="topbar-logo">
            <ClipboardIcon size={14} />
          </span>
          <strong class="topbar-name">Quillane</strong>
        </div>
        <nav class="topnav">
          {NAV_TABS.map(({ id, Icon, labelKey }) => (
            <button key={id} class={tab === id ? 'topnav-tab on' : 'topnav-tab'} onClick={() => setTab(id)}>
              <Icon size={14} />
              <span>{t(labelKey)}</span>
            </button>
          ))}
        </nav>
        <div class="topbar-right">
          <UpdateChip />
          <button class="account-chip" onClick={() => setTab('settings')}>
            <span class="account-chip-avatar">?</span>
          </button>
        </div>
      </header>
      {toast !== null && <div class="sync-toast">{toast}</div>}
      {onboardingOpen && <OnboardingOverlay onClose={closeOnboarding} />}
      {whatsNewVersion !== null && <WhatsNewOverlay version={whatsNewVersion} onClose={() => setWhatsNewVersion(null)} />}
      <main class="content">{view}</main>
    </div>
  );
}

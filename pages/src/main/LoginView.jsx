import { ClipboardIcon } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, isKeyringFailure, unsubscribeAll } from '../api.js';
import { useI18n } from '../i18n.jsx';

export const SIGN_IN_PATH = '/api/v1/auth/google/login?desktop=1';

export function defaultDeviceName(userAgent = navigator.userAgent) {
  if (userAgent.includes('Windows')) return 'Windows PC';
  if (userAgent.includes('Mac')) return 'Mac';
  if (userAgent.includes('Linux')) return 'Linux PC';
  return 'My Device';
}

// What the user typed, as the service expects it: no white space, upper case.
export function normaliseTypedCode(text) {
  return text.trim().replace(/\s+/g, '').toUpperCase();
}

function GoogleMark() {
  return (
    <svg width="18" height="18" viewBox="0 0 48 48" aria-hidden="true">
      <path fill="#EA4335" d="M24 9.5c3.54 0 6.71 1.22 9.21 3.6l6.85-6.85C35.9 2.38 30.47 0 24 0 14.62 0 6.51 5.38 2.56 13.22l7.98 6.19C12.43 13.72 17.74 9.5 24 9.5z" />
      <path fill="#4285F4" d="M46.98 24.55c0-1.57-.15-3.09-.38-4.55H24v9.02h12.94c-.58 2.96-2.26 5.48-4.78 7.18l7.73 6c4.51-4.18 7.09-10.36 7.09-17.65z" />
      <path fill="#FBBC05" d="M10.53 28.59c-.48-1.45-.76-2.99-.76-4.59s.27-3.14.76-4.59l-7.98-6.19C.92 16.46 0 20.12 0 24c0 3.88.92 7.54 2.56 10.78l7.97-6.19z" />
      <path fill="#34A853" d="M24 48c6.48 0 11.93-2.13 15.89-5.81l-7.73-6c-2.15 1.45-4.92 2.3-8.16 2.3-6.26 0-11.57-4.22-13.47-9.91l-7.98 6.19C6.51 42.62 14.62 48 24 48z" />
    </svg>
  );
}

function LinkButton({ onClick, children }) {
  return (
    <div class="center mt8">
      <button class="link" onClick={onClick}>
        {children}
      </button>
    </div>
  );
}

export function LoginView({ serverUrl, onAuthed }) {
  const { t } = useI18n();
  const [step, setStep] = useState('connect');
  const [typed, setTyped] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  // The error line tells of a browser sign-in that could not be opened.
  const [openFailed, setOpenFailed] = useState(false);
  // Read synchronously by every source of a code: the guard keeps two
  // submissions from running at once.
  const guard = useRef(false);
  const mounted = useRef(true);
  const codeField = useRef(null);
  const latest = useRef({});
  latest.current = { t, onAuthed, serverUrl };

  const submit = (raw) => {
    const code = raw.trim();
    if (!code || guard.current) return;
    guard.current = true;
    setBusy(true);
    setError(null);
    api.pairDevice(code, defaultDeviceName()).then(
      () => {
        setBusy(false);
        latest.current.onAuthed();
      },
      (failure) => {
        if (!mounted.current) return;
        if (isKeyringFailure(failure)) {
          // The code was good and the device is paired for this run all the
          // same: the shell takes over and says why it will not last.
          setBusy(false);
          latest.current.onAuthed('login.notStored');
          return;
        }
        setError(latest.current.t('login.codeError'));
        setStep('code');
        guard.current = false;
        setBusy(false);
      },
    );
  };

  // A code that arrives without the user typing it (deep link, pending code)
  // is submitted in any step: the program hands one over only for a browser
  // sign-in that the user started here and that is still recent, so a code
  // another site planted never gets this far, while the user's retry in the
  // browser after a failed code, or a link that comes while the code field
  // is open, still signs in.
  const submitFromOutside = (code) => {
    if (typeof code === 'string') submit(code);
  };

  useEffect(() => {
    mounted.current = true;
    // The opener took the URL but then found no browser: nothing will come
    // back from the browser, so the view says so and asks for the code.
    const onOpenFailed = (url) => {
      const signInUrl = latest.current.serverUrl + SIGN_IN_PATH;
      if (!mounted.current || url !== signInUrl) return;
      setError(latest.current.t('login.browserError').replace('{url}', signInUrl));
      setStep('code');
    };
    const subscriptions = [api.onDeepLink(submitFromOutside), api.onOpenFailed(onOpenFailed)];
    const fetchPending = () =>
      api.takePendingAuthCode().then(
        (code) => {
          if (mounted.current && code) submitFromOutside(code);
        },
        () => {},
      );
    fetchPending();
    window.addEventListener('focus', fetchPending);
    return () => {
      mounted.current = false;
      window.removeEventListener('focus', fetchPending);
      unsubscribeAll(subscriptions);
    };
  }, []);

  useEffect(() => {
    if (step === 'code') codeField.current?.focus();
  }, [step]);

  const openBrowser = () => {
    setError(null);
    setOpenFailed(false);
    api.openUrl(serverUrl + SIGN_IN_PATH).then(
      () => setStep('waiting'),
      (failure) => {
        setError(String(failure));
        setOpenFailed(true);
      },
    );
  };

  const submitTyped = () => {
    const code = normaliseTypedCode(typed);
    if (!code) return;
    guard.current = false;
    submit(code);
  };

  const errorLine = error !== null && <p class="error">{error}</p>;
  const manualCodeLink = (
    <LinkButton
      onClick={() => {
        setError(null);
        setStep('code');
      }}
    >
      {t('login.waitingManual')}
    </LinkButton>
  );
  let body;
  if (step === 'waiting') {
    body = (
      <>
        <p class="login-step-title">{t('login.waitingTitle')}</p>
        <p class="muted small login-step-desc">{t('login.waitingDesc')}</p>
        {busy && <p class="muted small center">…</p>}
        {errorLine}
        {manualCodeLink}
        <LinkButton
          onClick={() => {
            setError(null);
            setStep('connect');
          }}
        >
          {t('login.back')}
        </LinkButton>
      </>
    );
  } else if (step === 'code') {
    body = (
      <>
        <p class="login-step-title">{t('login.oauthTitle')}</p>
        <p class="muted small login-step-desc">{t('login.oauthDesc')}</p>
        <input
          ref={codeField}
          class="code-input"
          type="text"
          autocomplete="off"
          spellcheck={false}
          placeholder={t('login.code')}
          value={typed}
          onInput={(e) => setTyped(e.currentTarget.value.toUpperCase())}
          onKeyDown={(e) => {
            if (e.key === 'Enter') submitTyped();
          }}
        />
        <button class="btn-block" disabled={busy || !typed.trim()} onClick={submitTyped}>
          {busy ? '…' : t('login.continue')}
        </button>
        {errorLine}
        <LinkButton
          onClick={() => {
            setTyped('');
            setError(null);
            setStep('connect');
          }}
        >
          {t('login.back')}
        </LinkButton>
      </>
    );
  } else {
    body = (
      <>
        <button class="google-btn" disabled={busy} onClick={openBrowser}>
          <GoogleMark />
          {t('login.continueGoogle')}
        </button>
        <p class="muted small center mt8">{t('login.webHint')}</p>
        {errorLine}
        {openFailed && error !== null && manualCodeLink}
      </>
    );
  }

  return (
    <div class="login-wrap">
      <div class="login-card">
        <div class="app-badge">
          <span class="logo">
            <ClipboardIcon size={28} />
          </span>
          <h1>Quillane</h1>
          {step === 'connect' && <span class="muted small">{t('login.subtitle')}</span>}
        </div>
        {body}
      </div>
    </div>
  );
}

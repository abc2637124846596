// The one way the pages reach the program: a wrapper per command and per
// event. Arguments pass unchanged under the command's wire keys (trimming is
// the program's); a failed command rejects with its error string.
import { invoke, listen } from './bridge.js';

export const api = {
  getStatus: () => invoke('get_status'),
  recentItems: () => invoke('recent_items'),
  fetchHistory: () => invoke('fetch_history'),
  getClipboard: () => invoke('get_clipboard'),
  setClipboard: (text) => invoke('set_clipboard', { text }),
  unpair: () => invoke('unpair'),
  setPassphrase: (passphrase) => invoke('set_passphrase', { passphrase }),
  setManualSync: (enabled) => invoke('set_manual_sync', { enabled }),
  setAutostart: (enabled) => invoke('set_autostart', { enabled }),
  syncNow: () => invoke('sync_now'),
  pairDevice: (code, deviceName) => invoke('pair_device', { code, deviceName }),
  openUrl: (url) => invoke('open_url', { url }),
  listPrompts: () => invoke('list_prompts'),
  createPrompt: (title, actionKey, systemPrompt) =>
    invoke('create_prompt', { title, actionKey, systemPrompt }),
  deletePrompt: (promptId) => invoke('delete_prompt', { promptId }),
  aiTransform: (action, content, options) =>
    invoke('ai_transform', { action, content, options: options === undefined ? null : options }),
  takePendingAuthCode: () => invoke('take_pending_auth_code'),
  decryptItem: (text) => invoke('decrypt_item', { text }),

  onStatus: (handler) => listen('sync://status', (e) => handler(e.payload)),
  onItem: (handler) => listen('sync://item', (e) => handler(e.payload)),
  onAuthError: (handler) => listen('sync://auth-error', (e) => handler(e.payload?.reason)),
  onRejected: (handler) => listen('sync://rejected', (e) => handler(e.payload?.reason)),
  onE2eMismatch: (handler) => listen('sync://e2e-mismatch', () => handler()),
  onPending: (handler) => listen('sync://pending', () => handler()),
  onPushed: (handler) => listen('sync://pushed', () => handler()),
  onNotConnected: (handler) => listen('sync://not-connected', () => handler()),
  onDeepLink: (handler) => listen('auth://deep-link', (e) => handler(e.payload)),
  // The URL an earlier openUrl handed over, when the opener then failed (no browser).
  onOpenFailed: (handler) => listen('url://open-failed', (e) => handler(e.payload)),
};

// The core's texts for a credential store that could not keep a secret
// ("credential store write failed: …", "credential store read failed: …").
export function isKeyringFailure(failure) {
  return String(failure).startsWith('credential store ');
}

// Unlisten functions arrive later than the component that asked for them may
// live: `unsubscribeAll` removes each one as soon as its promise resolves.
export function unsubscribeAll(subscriptions) {
  for (const subscription of subscriptions) {
    Promise.resolve(subscription).then(
      (unlisten) => unlisten(),
      () => {},
    );
  }
}

export function altLabelFor(userAgent) {
  return /Mac|iPhone|iPad/i.test(userAgent) ? '⌥' : 'Alt';
}

export const ALT_LABEL = altLabelFor(typeof navigator === 'undefined' ? '' : navigator.userAgent);

export function fillAlt(text) {
  return text.replaceAll('{alt}', ALT_LABEL);
}

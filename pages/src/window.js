// What the popup and history pages ask of their own window. The framework
// emits "window://focus" to a window's own page each time that window gains
// the focus (payload null); "plugin:window|hide" hides the calling page's
// window and keeps the page loaded.
import { invoke, listen } from './bridge.js';

export const WINDOW_FOCUS_EVENT = 'window://focus';

export function hideWindow() {
  return invoke('plugin:window|hide').catch(() => {});
}

export function onWindowFocus(handler) {
  return listen(WINDOW_FOCUS_EVENT, () => handler());
}

// Sets data-theme on the root element from the system's colour scheme, now
// and on every change of it.
export function followColorScheme() {
  const dark = window.matchMedia('(prefers-color-scheme: dark)');
  const apply = () => document.documentElement.setAttribute('data-theme', dark.matches ? 'dark' : 'light');
  apply();
  dark.addEventListener('change', apply);
}

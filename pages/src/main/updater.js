// The page side of the framework's self-updater: a check at mount and every
// UPDATE_CHECK_INTERVAL_MS, the first offer held, and the download and
// install with its progress, then a restart.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { unsubscribeAll } from '../api.js';
import { Channel, invoke, listen } from '../bridge.js';

export const UPDATE_CHECK_INTERVAL_MS = 6 * 60 * 60 * 1000;

// The framework's account of a download, also for a page made during it or
// after it: {phase, offer, received, total?, error?}.
export const DOWNLOAD_EVENT = 'updater://download';

// Received bytes over the announced length, kept inside [0, 1]: a server
// that sends more than it announced, or announces nothing, never shows more
// than the whole bar.
export function downloadFraction(received, total) {
  if (!(total > 0) || !(received > 0)) return 0;
  return Math.min(1, received / total);
}

const isOffer = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return error === null || error === undefined ? '' : String(error);
}

// The kinds of failure the program tells apart (its "Failed" message comes
// just before the error), each with its own text; others get the general one.
export const FAILURE_TEXT = {
  network: 'update.errorNetwork',
  signature: 'update.errorSignature',
  write_access: 'update.errorWriteAccess',
};
// A package that does not verify, or a program file the user cannot replace,
// fails again the same way: no "Try again" for those.
export const retryHelps = (kind) => kind !== 'signature' && kind !== 'write_access';
export const failureText = (kind) => (typeof kind === 'string' && Object.hasOwn(FAILURE_TEXT, kind) ? FAILURE_TEXT[kind] : 'update.error');

export function useUpdater() {
  const [update, setUpdate] = useState(null);
  const [phase, setPhase] = useState('idle');
  const [progress, setProgress] = useState(0);
  const [error, setError] = useState(null);
  const [failure, setFailure] = useState(null);
  const held = useRef(null);
  // This page runs the install itself: its channel tells it everything.
  const installing = useRef(false);
  const restarting = useRef(false);

  useEffect(() => {
    let mounted = true;
    // A download that another page (or this page before a reload) started.
    const subscription = listen(DOWNLOAD_EVENT, (event) => {
      const state = isOffer(event?.payload) ? event.payload : null;
      if (!mounted || installing.current || state === null) return;
      if (held.current === null && isOffer(state.offer)) {
        held.current = state.offer;
        setUpdate(state.offer);
      }
      switch (state.phase) {
        case 'downloading':
          setError(null);
          setPhase('downloading');
          setProgress(downloadFraction(state.received, state.total));
          break;
        case 'installing':
          setPhase('installing');
          setProgress(1);
          break;
        case 'ready':
          setPhase('ready');
          setProgress(1);
          if (!restarting.current) {
            restarting.current = true;
            invoke('plugin:process|restart').catch((failure) => {
              restarting.current = false;
              setPhase('error');
              setError(errorText(failure));
            });
          }
          break;
        case 'error':
          setPhase('error');
          setError(typeof state.error === 'string' ? state.error : null);
          break;
        default:
      }
    });
    const check = () =>
      invoke('plugin:updater|check').then(
        (offer) => {
          if (mounted && isOffer(offer) && held.current === null) {
            held.current = offer;
            setUpdate(offer);
          }
        },
        () => {},
      );
    check();
    const timer = setInterval(check, UPDATE_CHECK_INTERVAL_MS);
    return () => {
      mounted = false;
      clearInterval(timer);
      unsubscribeAll([subscription]);
    };
  }, []);

  const install = useCallback(async () => {
    if (held.current === null) return;
    installing.current = true;
    setError(null);
    setFailure(null);
    let kind = null;
    setPhase('downloading');
    setProgress(0);
    let total = 0;
    let received = 0;
    const channel = new Channel((message) => {
      const data = isOffer(message?.data) ? message.data : {};
      switch (message?.event) {
        case 'Started':
          total = Number.isFinite(data.contentLength) ? data.contentLength : 0;
          setProgress(0);
          break;
        case 'Progress':
          received += Number.isFinite(data.chunkLength) ? data.chunkLength : 0;
          setProgress(downloadFraction(received, total));
          break;
        case 'Finished':
          setProgress(1);
          setPhase('installing');
          break;
        case 'Failed':
          kind = typeof data.kind === 'string' ? data.kind : null;
          break;
        default:
      }
    });
    try {
      await invoke('plugin:updater|download_and_install', { onEvent: channel });
      setPhase('ready');
      restarting.current = true;
      await invoke('plugin:process|restart');
    } catch (reason) {
      setPhase('error');
      setError(errorText(reason));
      setFailure(kind);
    } finally {
      channel.close();
      installing.current = false;
    }
  }, []);

  return { update, phase, progress, error, failure, install };
}

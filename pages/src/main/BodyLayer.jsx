import { render } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';
import { I18nContext, useI18n } from '../i18n.jsx';

// Renders its children into a division of its own at the end of the
// document's body, in front of everything the page's root holds, with the
// page's language context. (A portal of Preact's compatibility layer would
// do the same but changes event handling for the whole page.)
export function BodyLayer({ children }) {
  const i18n = useI18n();
  const host = useRef(null);
  useLayoutEffect(() => {
    const layer = document.createElement('div');
    document.body.append(layer);
    host.current = layer;
    return () => {
      render(null, layer);
      layer.remove();
      host.current = null;
    };
  }, []);
  useLayoutEffect(() => {
    render(<I18nContext.Provider value={i18n}>{children}</I18nContext.Provider>, host.current);
  });
  return null;
}

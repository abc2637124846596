import { render } from 'preact';
import './styles.css';
import { I18nProvider } from './i18n.jsx';
import { PopupApp } from './popup/PopupApp.jsx';
import { followColorScheme } from './window.js';

followColorScheme();

render(
  <I18nProvider>
    <PopupApp />
  </I18nProvider>,
  document.getElementById('root'),
);

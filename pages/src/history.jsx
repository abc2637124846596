import { render } from 'preact';
import './styles.css';
import { I18nProvider } from './i18n.jsx';
import { HistoryApp } from './history/HistoryApp.jsx';

render(
  <I18nProvider>
    <HistoryApp />
  </I18nProvider>,
  document.getElementById('root'),
);

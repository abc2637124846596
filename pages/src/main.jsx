import { render } from 'preact';
import './styles.css';
import { MainApp } from './main/AppShell.jsx';

render(<MainApp />, document.getElementById('root'));

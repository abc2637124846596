import { render } from 'preact';
import './styles.css';

render(<div class="history" />, document.getElementById('root'));

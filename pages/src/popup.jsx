import { render } from 'preact';
import './styles.css';

render(<div class="popup" />, document.getElementById('root'));

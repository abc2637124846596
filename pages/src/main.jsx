import { render } from 'preact';
import './styles.css';

render(<div class="main" />, document.getElementById('root'));

import { render } from 'preact';

render(<div>Q58 VPN</div>, document.getElementById('root')!);

import { render } from 'preact';
import { App } from './app/App';
import { installCommandMethods } from './bridge/commands';
import './styles/base.css';
import './styles/frame.css';
import './styles/gate.css';
import './styles/flows.css';
import './styles/account.css';
import './styles/panes.css';
import './styles/servers.css';
import './styles/chat.css';
import './styles/workflow.css';
import './styles/figures.css';
import './styles/knowledge.css';
import './styles/research.css';
import './styles/education.css';

installCommandMethods();
render(<App />, document.getElementById('root')!);

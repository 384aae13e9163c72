// The catalogue and the user's servers, read once when a workflow page opens.
import { useEffect, useState } from 'preact/hooks';
import { failureText } from '../../bridge/native';
import type { Host } from '../../bridge/servers';
import { useLanguage } from '../../i18n';
import type { Translate } from '../../i18n';
import { parseCatalog } from './catalog';
import type { Catalog, Workflow } from './catalog';
import type { WorkflowCalls } from './calls';

export function useCatalog(calls: WorkflowCalls) {
  const [catalog, setCatalog] = useState<Catalog | undefined>(undefined);
  const [error, setError] = useState<string | undefined>(undefined);
  const [hosts, setHosts] = useState<Host[]>([]);
  const load = () => {
    setError(undefined);
    calls
      .operation('', 'workflow_catalog', {})
      .then((value) => setCatalog(parseCatalog(value)))
      .catch((reason: unknown) => setError(failureText(reason)));
    calls
      .hosts()
      .then((list) => setHosts(list.filter((host) => host.hostKey !== null)))
      .catch(() => setHosts([]));
  };
  useEffect(load, []);
  return { catalog, error, hosts, reload: load };
}

// A workflow's name and description in the page's language: the catalogue
// words them in Chinese.
export function useWorkflowWords(): (workflow: Workflow, t: Translate) => { name: string; about: string } {
  const language = useLanguage();
  return (workflow, t) => {
    if (language !== 'en') return { name: workflow.name, about: workflow.description };
    const name = t(`wf.name.${workflow.id}`);
    const about = t(`wf.about.${workflow.id}`);
    return {
      name: name === `wf.name.${workflow.id}` ? workflow.name : name,
      about: about === `wf.about.${workflow.id}` ? workflow.description : about,
    };
  };
}

// The catalogue and the user's servers, read once when a workflow page opens.
import { useEffect, useState } from 'preact/hooks';
import { failureText } from '../../bridge/native';
import { knowHosts } from '../servers/pending';
import type { Host } from '../../bridge/servers';
import { useLanguage } from '../../i18n';
import { catalogTextsEn } from '../../i18n/workflow_catalog';
import type { Language, Translate } from '../../i18n';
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
      .then((list) => {
        setHosts(list.filter((host) => host.hostKey !== null));
        knowHosts(list);
      })
      .catch(() => setHosts([]));
  };
  useEffect(load, []);
  return { catalog, error, hosts, reload: load };
}

// A workflow's name and description in the page's language: the catalogue
// words them in Chinese; the page's own description tells apart workflows
// whose catalogue descriptions read the same.
export function useWorkflowWords(): (workflow: Workflow, t: Translate) => { name: string; about: string } {
  const language = useLanguage();
  return (workflow, t) => {
    if (language !== 'en') {
      const about = t(`wf.about.${workflow.id}`);
      return { name: workflow.name, about: about === `wf.about.${workflow.id}` ? workflow.description : about };
    }
    const name = t(`wf.name.${workflow.id}`);
    const about = t(`wf.about.${workflow.id}`);
    return {
      name: name === `wf.name.${workflow.id}` ? workflow.name : name,
      about: about === `wf.about.${workflow.id}` ? workflow.description : about,
    };
  };
}

// A catalogue text in `language`: in English the wording written for exactly
// this Chinese text, the catalogue's own text otherwise (in Chinese, and for
// a text the catalogue has added or reworded since).
export function catalogText(language: Language, text: string): string {
  return language === 'en' && Object.hasOwn(catalogTextsEn, text) ? catalogTextsEn[text]! : text;
}

// The catalogue's texts in the page's language, and a step's name by its id.
export function useCatalogWords() {
  const language = useLanguage();
  const word = (text: string) => catalogText(language, text);
  return {
    word,
    stepName: (workflow: Workflow, id: string) => {
      const step = workflow.steps.find((each) => each.id === id);
      return step ? word(step.name) : id;
    },
  };
}

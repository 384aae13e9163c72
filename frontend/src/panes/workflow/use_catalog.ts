// The catalogue and the user's servers, read once when a workflow page opens.
import { useEffect, useState } from 'preact/hooks';
import { failureText } from '../../bridge/native';
import type { Host } from '../../bridge/servers';
import { translator, useLanguage } from '../../i18n';
import type { Language, Translate } from '../../i18n';
import { parseCatalog } from './catalog';
import type { Catalog, InputTemplate, Step, Workflow } from './catalog';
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

// A catalogue text in `language`: the English wording under `key` when the
// catalogue still words it as the Chinese text under that key was written
// for, the catalogue's own text otherwise (Chinese, or a wording changed since).
export function catalogText(language: Language, key: string, text: string): string {
  if (language !== 'en' || translator('zh')(key) !== text) return text;
  return translator('en')(key);
}

// The catalogue's descriptions in the page's language: an input template's,
// a step's and the note on a step's parameters. Names and labels stay as the
// catalogue gives them.
export function useCatalogWords() {
  const language = useLanguage();
  return {
    template: (template: InputTemplate) => catalogText(language, `wf.templateAbout.${template.name}`, template.description),
    stepAbout: (step: Step) => catalogText(language, `wf.stepAbout.${step.id}`, step.description ?? ''),
    stepNote: (step: Step) => catalogText(language, `wf.stepNote.${step.id}`, step.parameters ?? ''),
  };
}

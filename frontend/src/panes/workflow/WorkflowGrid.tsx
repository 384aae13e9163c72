// The ten workflows as cards to pick from, and what shows until the
// catalogue has come.
import { useNativeText, useT } from '../../i18n';
import { Button, Notice } from '../../ui/controls';
import { Icon } from '../../ui/icons';
import type { Workflow } from './catalog';
import type { WorkflowMark } from './marks';
import { useCatalogWords, useWorkflowWords } from './use_catalog';

export function WorkflowGrid(props: {
  workflows: Workflow[];
  onPick: (workflow: Workflow) => void;
  current?: string | undefined;
  // A plan or a task under way on one of the user's servers.
  marks?: Record<string, WorkflowMark> | undefined;
}) {
  const t = useT();
  const words = useWorkflowWords();
  // The upstream is a published project's name or, for our own pipelines,
  // the software the catalogue names in its own words.
  const catalog = useCatalogWords();
  return (
    <ul class="wf-grid" aria-label={t('wf.choose')}>
      {props.workflows.map((workflow) => {
        const { name, about } = words(workflow, t);
        const mark = props.marks?.[workflow.id];
        return (
          <li key={workflow.id}>
            <button
              type="button"
              class={workflow.id === props.current ? 'wf-card is-current' : 'wf-card'}
              data-workflow={workflow.id}
              data-mark={mark}
              aria-pressed={workflow.id === props.current}
              onClick={() => props.onPick(workflow)}
            >
              <span class="wf-card-head">
                <span class="wf-card-icon" aria-hidden="true">
                  <Icon name="flow" size={16} />
                </span>
                <span class="wf-card-name">{name}</span>
                {mark ? <span class={`st-badge wf-tag wf-card-mark is-${mark}`}>{t(`wf.mark.${mark}`)}</span> : null}
              </span>
              <span class="wf-card-about">{about}</span>
              <span class="wf-card-facts">
                <span>{t('wf.stepCount', { count: workflow.steps.length, defaults: workflow.defaultSteps.length })}</span>
                {workflow.upstream ? <span class="wf-card-upstream">{t('wf.upstream', { name: catalog.word(workflow.upstream) })}</span> : null}
              </span>
            </button>
          </li>
        );
      })}
    </ul>
  );
}

// The catalogue still coming, or its failure with a way to try again.
export function CatalogWaiting(props: { error: string | undefined; onRetry: () => void }) {
  const t = useT();
  const native = useNativeText();
  if (!props.error) {
    return (
      <div class="sv-waiting">
        <span class="spinner" aria-hidden="true" />
        <span>{t('wf.loading')}</span>
      </div>
    );
  }
  return (
    <div class="wf-stack">
      <Notice kind="error">{t('wf.catalogFailed', { msg: native(props.error) })}</Notice>
      <div>
        <Button kind="secondary" icon="refresh" onClick={props.onRetry}>
          {t('wf.retry')}
        </Button>
      </div>
    </div>
  );
}

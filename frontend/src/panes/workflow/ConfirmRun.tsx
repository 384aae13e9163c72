// The question before a plan runs: what runs, on which data, where, with
// what resources and where its results go, with the answer's buttons always
// in view however long the list.
import { formatBytes } from '../servers/format';
import { useT } from '../../i18n';
import { ConfirmDialog } from '../../ui/confirm_dialog';
import { shortDigest } from './answers';
import type { Placement } from './answers';
import { resourceText } from './resources';
import type { ShownPlan } from './use_run';
import type { PlanValue } from './plan';
import { PATH_MARK, pathIn } from '../../ui/path_text';

export function ConfirmRun(props: {
  workflowName: string;
  plan: ShownPlan;
  serverName: string;
  placement: Placement | undefined;
  onAnswer: (yes: boolean) => void;
}) {
  const t = useT();
  const { value, digest } = props.plan;
  const placement = props.placement;
  const where =
    placement?.state === 'batch'
      ? t('wf.confirm.slurm', { cluster: placement.cluster ?? '' })
      : placement?.state === 'direct'
        ? t('wf.confirm.direct')
        : t('wf.confirm.whereUnknown');
  const task = value.task ?? `wf-${value.id}`;
  return (
    <ConfirmDialog title={t('wf.confirm.title')} testId="wf-confirm-dialog" no={t('wf.confirm.no')} yes={t('wf.confirm.yes')} yesIcon="check" wide onAnswer={props.onAnswer}>
      <p>{t('wf.confirm.body', { digest: shortDigest(digest), count: value.steps.length })}</p>
      <dl class="wf-facts wf-confirm-facts">
        <dt>{t('wf.confirm.workflow')}</dt>
        <dd data-fact="workflow">{props.workflowName}</dd>
        <dt>{t('wf.confirm.data')}</dt>
        <dd data-fact="data">
          <PlanInput value={value} />
        </dd>
        <dt>{t('wf.confirm.server')}</dt>
        <dd data-fact="server">{props.serverName}</dd>
        <dt>{t('wf.confirm.where')}</dt>
        <dd data-fact="where" data-slurm={placement?.state === 'batch' ? 'yes' : placement?.state === 'direct' ? 'no' : 'unknown'}>
          {where}
        </dd>
        <dt>{t('wf.confirm.resources')}</dt>
        <dd data-fact="resources">{resourceText(t, value.resources ?? {})}</dd>
        <dt>{t('wf.confirm.output')}</dt>
        <dd data-fact="output">
          {pathIn(t('wf.confirm.outputText', { folder: PATH_MARK, prefix: value.prefix ?? '' }), `results/${task}/output`)}
        </dd>
      </dl>
    </ConfirmDialog>
  );
}

// The plan's data folder, with how many files it holds and their size.
export function PlanInput(props: { value: PlanValue }) {
  const t = useT();
  const files = props.value.input?.files ?? [];
  const size = files.reduce((sum, file) => sum + (file.size ?? 0), 0);
  const folder = props.value.input?.folder ?? props.value.input?.path ?? '';
  return pathIn(t('wf.plan.inputFiles', { path: PATH_MARK, count: files.length, size: formatBytes(size) }), folder);
}

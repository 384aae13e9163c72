// A list the page reads from a server, in the state it is in: its read's
// error, a wait for the first answer, an empty list said plainly, or the
// list itself.
import type { ComponentChildren } from 'preact';
import { useT } from '../../i18n';
import { Notice } from '../../ui/controls';
import { Icon } from '../../ui/icons';
import type { IconName } from '../../ui/icons';
import type { Polled } from './polled';

export function PolledList<T>(props: {
  polled: Polled<T[]>;
  // The prefix of the test ids: "<name>-error", "-loading", "-empty".
  name: string;
  icon: IconName;
  empty: string;
  emptyHint: string;
  children: (list: T[]) => ComponentChildren;
}) {
  const t = useT();
  const { polled, name } = props;
  const list = polled.value;
  return (
    <>
      {polled.error ? (
        <Notice kind="error" testId={`${name}-error`}>
          {polled.error}
        </Notice>
      ) : null}
      {!list ? (
        polled.error ? null : (
          <div class="sv-waiting" data-testid={`${name}-loading`}>
            <span class="spinner" aria-hidden="true" />
            <span>{t('compute.loading')}</span>
          </div>
        )
      ) : list.length === 0 ? (
        <div class="st-empty cp-empty" data-testid={`${name}-empty`}>
          <span class="st-empty-icon" aria-hidden="true">
            <Icon name={props.icon} size={22} />
          </span>
          <div class="st-empty-title">{props.empty}</div>
          <div class="st-empty-text">{props.emptyHint}</div>
        </div>
      ) : (
        props.children(list)
      )}
    </>
  );
}

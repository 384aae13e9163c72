// Pieces shared by the settings panes: header, loading state, rows and choices.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { useT } from '../../i18n';

export function PaneHeader(props: { title: string; description?: string }) {
  return (
    <header class="pane-header">
      <h1 class="pane-title">{props.title}</h1>
      {props.description ? <p class="pane-description">{props.description}</p> : null}
    </header>
  );
}

// While the start-up data is still coming: the pane's title and a quiet line,
// never an empty form that could be edited and saved over the real values.
// Once loading ended without the data, the frame shows the native text above.
export function PaneWaiting(props: { title: string; description?: string; loaded: boolean }) {
  const t = useT();
  return (
    <section class="pane" aria-busy={!props.loaded}>
      <PaneHeader title={props.title} description={props.description} />
      <div class="st-waiting" data-testid="settings-waiting">
        {props.loaded ? null : <span class="spinner" aria-hidden="true" />}
        <span>{props.loaded ? t('settings.unavailable') : t('settings.loading')}</span>
      </div>
    </section>
  );
}

// One setting: its label and explanation on the left, the control on the right.
export function SettingRow(props: { label: string; description?: string; children: ComponentChildren; below?: ComponentChildren }) {
  return (
    <div class="st-row">
      <div class="st-row-main">
        <div class="st-row-text">
          <div class="st-row-label">{props.label}</div>
          {props.description ? <div class="st-row-description">{props.description}</div> : null}
        </div>
        <div class="st-row-control">{props.children}</div>
      </div>
      {props.below}
    </div>
  );
}

// A choice of a few values shown side by side (a radio group).
export function Choice<T extends string>(props: {
  label: string;
  labelledBy?: string;
  value: T;
  options: { value: T; label: string }[];
  onChange: (value: T) => void;
  disabled?: boolean;
}) {
  const refs = useRef<(HTMLButtonElement | null)[]>([]);
  const move = (from: number, step: number) => {
    const count = props.options.length;
    const next = (from + step + count) % count;
    props.onChange(props.options[next]!.value);
    refs.current[next]?.focus();
  };
  const anySelected = props.options.some((option) => option.value === props.value);
  return (
    <div class="st-choice" role="radiogroup" aria-label={props.labelledBy ? undefined : props.label} aria-labelledby={props.labelledBy}>
      {props.options.map((option, index) => {
        const selected = option.value === props.value;
        return (
          <button
            type="button"
            role="radio"
            key={option.value}
            ref={(element) => {
              refs.current[index] = element;
            }}
            aria-checked={selected}
            tabIndex={selected || (!anySelected && index === 0) ? 0 : -1}
            class={selected ? 'st-choice-item is-selected' : 'st-choice-item'}
            disabled={props.disabled}
            onClick={() => !selected && props.onChange(option.value)}
            onKeyDown={(event) => {
              if (event.key === 'ArrowRight' || event.key === 'ArrowDown') {
                event.preventDefault();
                move(index, 1);
              } else if (event.key === 'ArrowLeft' || event.key === 'ArrowUp') {
                event.preventDefault();
                move(index, -1);
              }
            }}
          >
            {option.label}
          </button>
        );
      })}
    </div>
  );
}

// A success message that fades out on its own after a while; errors stay until
// the user acts again.
export function useFlash(ms = 5000): [string | undefined, (text: string | undefined) => void] {
  const [text, setText] = useState<string | undefined>(undefined);
  useEffect(() => {
    if (text === undefined) return;
    const timer = window.setTimeout(() => setText(undefined), ms);
    return () => window.clearTimeout(timer);
  }, [text, ms]);
  return [text, setText];
}

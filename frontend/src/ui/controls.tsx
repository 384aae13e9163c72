// The page's small building blocks: buttons, fields, notices and dialogs.
import type { ComponentChildren, JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { useNativeText } from '../i18n';
import { Icon } from './icons';
import { useOverlay } from './overlay';
import type { IconName } from './icons';

type ButtonKind = 'primary' | 'secondary' | 'ghost' | 'danger';

export function Button(
  props: {
    kind?: ButtonKind;
    busy?: boolean;
    icon?: IconName;
    block?: boolean;
  } & Omit<JSX.ButtonHTMLAttributes<HTMLButtonElement>, 'icon'>,
) {
  const { kind = 'primary', busy, icon, block, children, class: extra, disabled, type, ...rest } = props;
  const classes = ['btn', `btn-${kind}`, block ? 'btn-block' : '', busy ? 'is-busy' : '', (extra as string) ?? '']
    .filter(Boolean)
    .join(' ');
  return (
    <button {...rest} type={type ?? 'button'} class={classes} disabled={disabled || busy} aria-busy={busy || undefined}>
      {busy ? <span class="spinner" aria-hidden="true" /> : icon ? <Icon name={icon} size={16} /> : null}
      <span>{children}</span>
    </button>
  );
}

// A small button that shows only an icon; its label is what screen readers
// say and what shows on hover.
export function IconButton(props: {
  icon: IconName;
  label: string;
  onClick: () => void;
  disabled?: boolean | undefined;
  danger?: boolean;
  class?: string;
}) {
  const classes = ['icon-btn', props.danger ? 'st-icon-danger' : '', props.class ?? ''].filter(Boolean).join(' ');
  return (
    <button type="button" class={classes} aria-label={props.label} data-tip={props.label} disabled={props.disabled} onClick={props.onClick}>
      <Icon name={props.icon} size={16} />
    </button>
  );
}

export function Field(props: {
  label: string;
  hint?: string;
  error?: string;
  children: ComponentChildren;
  trailing?: ComponentChildren;
}) {
  return (
    <label class={props.error ? 'field has-error' : 'field'}>
      <span class="field-label">{props.label}</span>
      <span class="field-control">
        {props.children}
        {props.trailing}
      </span>
      {props.error ? <FieldError text={props.error} /> : props.hint ? <span class="field-hint">{props.hint}</span> : null}
    </label>
  );
}

function FieldError(props: { text: string }) {
  const native = useNativeText();
  return <span class="field-error selectable">{native(props.text)}</span>;
}

export function PasswordInput(
  props: Omit<JSX.InputHTMLAttributes<HTMLInputElement>, 'type'> & { showLabel: string; hideLabel: string },
) {
  const { showLabel, hideLabel, ...rest } = props;
  const [shown, setShown] = useState(false);
  return (
    <span class="password-input">
      <input {...rest} type={shown ? 'text' : 'password'} />
      <button
        type="button"
        class="icon-btn"
        aria-label={shown ? hideLabel : showLabel}
        data-tip={shown ? hideLabel : showLabel}
        onClick={() => setShown(!shown)}
      >
        <Icon name={shown ? 'eye-off' : 'eye'} size={16} />
      </button>
    </span>
  );
}

export function Checkbox(props: {
  checked: boolean;
  onChange: (checked: boolean) => void;
  children: ComponentChildren;
  name?: string;
  disabled?: boolean;
}) {
  return (
    <label class="checkbox">
      <input
        type="checkbox"
        name={props.name}
        checked={props.checked}
        disabled={props.disabled}
        onChange={(event) => props.onChange((event.currentTarget as HTMLInputElement).checked)}
      />
      <span class="checkbox-box" aria-hidden="true">
        <Icon name="check" size={12} />
      </span>
      <span class="checkbox-text">{props.children}</span>
    </label>
  );
}

export function Switch(props: { checked: boolean; onChange: (checked: boolean) => void; label: string; disabled?: boolean }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={props.checked}
      aria-label={props.label}
      class={props.checked ? 'switch is-on' : 'switch'}
      disabled={props.disabled}
      onClick={() => props.onChange(!props.checked)}
    >
      <span class="switch-thumb" />
    </button>
  );
}

type NoticeKind = 'error' | 'success' | 'info' | 'warning';
const noticeIcons: Record<NoticeKind, IconName> = { error: 'alert', warning: 'alert', success: 'check', info: 'info' };

// A message: a text the page words, or a native text (an error, a refusal),
// which a plain text child is taken to be and is shown in the page's language.
// Its text can be selected and copied.
export function Notice(props: { kind: NoticeKind; children: ComponentChildren; testId?: string }) {
  const native = useNativeText();
  const text = typeof props.children === 'string' ? native(props.children) : props.children;
  return (
    <div class={`notice notice-${props.kind}`} role={props.kind === 'error' ? 'alert' : 'status'} data-testid={props.testId}>
      <Icon name={noticeIcons[props.kind]} size={16} />
      <div class="notice-text selectable">{text}</div>
    </div>
  );
}

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type=hidden]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';
const FIELD = 'input:not([disabled]):not([type=hidden]):not([type=checkbox]), select:not([disabled]), textarea:not([disabled])';

function focusables(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((element) => !element.closest('[hidden], [inert]'));
}

// While a dialog is open, Tab and Shift+Tab go round inside it and Escape
// closes it; it starts on its first field (or its first action) and gives
// focus back to where it was when it closes.
function useDialogFocus(dialog: { current: HTMLElement | null }, onClose: () => void) {
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    const node = dialog.current;
    if (!node) return undefined;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const start = node.querySelector<HTMLElement>(FIELD) ?? focusables(node)[0] ?? node;
    start.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        close.current();
        return;
      }
      if (event.key !== 'Tab') return;
      const items = focusables(node);
      const first = items[0];
      const last = items[items.length - 1];
      const active = document.activeElement;
      if (!first || !last) {
        event.preventDefault();
        node.focus();
      } else if (event.shiftKey && (active === first || !node.contains(active))) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && (active === last || !node.contains(active))) {
        event.preventDefault();
        first.focus();
      }
    };
    // Focus that leaves by other means (a click outside) comes back.
    const onFocusIn = (event: FocusEvent) => {
      if (event.target instanceof Node && !node.contains(event.target)) (focusables(node)[0] ?? node).focus();
    };
    window.addEventListener('keydown', onKey, true);
    document.addEventListener('focusin', onFocusIn);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      document.removeEventListener('focusin', onFocusIn);
      if (opener?.isConnected) opener.focus();
    };
  }, []);
}

export function Modal(props: {
  title: string;
  // What the title shows, when it is more than its text (a path that wraps at its folders).
  heading?: ComponentChildren;
  children: ComponentChildren;
  actions: ComponentChildren;
  onClose: () => void;
  testId?: string;
  // For a dialog that holds a form.
  wide?: boolean;
}) {
  const dialog = useRef<HTMLDivElement>(null);
  useDialogFocus(dialog, props.onClose);
  useOverlay(true, dialog);
  return (
    <div class="modal-backdrop" onClick={(event) => event.target === event.currentTarget && props.onClose()}>
      <div class={props.wide ? 'modal modal-wide' : 'modal'} role="dialog" aria-modal="true" aria-label={props.title} data-testid={props.testId} ref={dialog} tabIndex={-1}>
        <h2 class="modal-title">{props.heading ?? props.title}</h2>
        <div class="modal-body">{props.children}</div>
        <div class="modal-actions">{props.actions}</div>
      </div>
    </div>
  );
}

export function Tabs<T extends string>(props: {
  value: T;
  options: { value: T; label: string }[];
  onChange: (value: T) => void;
  label: string;
}) {
  // The arrow keys, Home and End move between the tabs and open the one they reach.
  const keyDown = (event: KeyboardEvent) => {
    const at = props.options.findIndex((option) => option.value === props.value);
    const last = props.options.length - 1;
    const to =
      event.key === 'ArrowRight' ? (at >= last ? 0 : at + 1)
      : event.key === 'ArrowLeft' ? (at <= 0 ? last : at - 1)
      : event.key === 'Home' ? 0
      : event.key === 'End' ? last
      : undefined;
    if (to === undefined || to === at) return;
    event.preventDefault();
    props.onChange(props.options[to]!.value);
    const tabs = (event.currentTarget as HTMLElement).querySelectorAll<HTMLElement>('[role=tab]');
    tabs[to]?.focus();
  };
  return (
    <div class="tabs" role="tablist" aria-label={props.label} onKeyDown={keyDown}>
      {props.options.map((option) => (
        <button
          type="button"
          role="tab"
          key={option.value}
          aria-selected={option.value === props.value}
          class={option.value === props.value ? 'tab is-active' : 'tab'}
          onClick={() => props.onChange(option.value)}
        >
          {option.label}
        </button>
      ))}
    </div>
  );
}

export function Card(props: { title?: string; description?: string; children: ComponentChildren; actions?: ComponentChildren; testId?: string }) {
  return (
    <section class="card" data-testid={props.testId}>
      {props.title || props.actions ? (
        <header class="card-header">
          <div>
            {props.title ? <h3 class="card-title">{props.title}</h3> : null}
            {props.description ? <p class="card-description">{props.description}</p> : null}
          </div>
          {props.actions ? <div class="card-actions">{props.actions}</div> : null}
        </header>
      ) : null}
      <div class="card-body">{props.children}</div>
    </section>
  );
}

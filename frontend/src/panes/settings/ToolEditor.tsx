// The form for one tool connection. It only edits the draft; the pane decides
// what is sent and shows the answer.
import { useEffect, useRef, useState } from 'preact/hooks';
import { useT } from '../../i18n';
import { Button, Card, Field, Notice, Switch } from '../../ui/controls';
import { Choice } from './common';
import { TRANSPORT_HTTP, TRANSPORT_STDIO } from './logic';
import type { McpDraft, McpField } from './logic';

export interface EditorProblem {
  // The field the problem belongs to; none for a refusal of the whole list.
  field?: McpField;
  text: string;
}

export function ToolEditor(props: {
  isNew: boolean;
  draft: McpDraft;
  onDraft: (draft: McpDraft) => void;
  problem: EditorProblem | undefined;
  busy: boolean;
  onSave: () => void;
  onCancel: () => void;
}) {
  const t = useT();
  const [transportLabelId] = useState(() => `st-transport-${Math.random().toString(36).slice(2)}`);
  const nameRef = useRef<HTMLInputElement>(null);
  useEffect(() => nameRef.current?.focus(), []);
  const { draft, problem } = props;
  const set = <K extends keyof McpDraft>(key: K, value: McpDraft[K]) => props.onDraft({ ...draft, [key]: value });
  const fieldError = (field: McpField) => (problem?.field === field ? problem.text : undefined);
  const isHttp = draft.transport === TRANSPORT_HTTP;

  return (
    <Card title={props.isNew ? t('settings.tools.addTitle') : t('settings.tools.editTitle')} testId="tool-editor">
      <form
        class="st-form"
        onSubmit={(event) => {
          event.preventDefault();
          if (!props.busy) props.onSave();
        }}
      >
        <div class="st-form-grid">
          <Field label={t('settings.tools.name')} hint={t('settings.tools.nameHint')} error={fieldError('name')}>
            <input
              ref={nameRef}
              type="text"
              name="tool-name"
              autocomplete="off"
              spellcheck={false}
              value={draft.name}
              disabled={props.busy}
              onInput={(event) => set('name', event.currentTarget.value)}
            />
          </Field>
          <div class="field">
            <span class="field-label" id={transportLabelId}>
              {t('settings.tools.transport')}
            </span>
            <Choice<string>
              label={t('settings.tools.transport')}
              labelledBy={transportLabelId}
              value={draft.transport}
              disabled={props.busy}
              options={[
                { value: TRANSPORT_STDIO, label: t('settings.tools.stdio') },
                { value: TRANSPORT_HTTP, label: t('settings.tools.http') },
              ]}
              onChange={(next) => set('transport', next)}
            />
          </div>
        </div>
        {isHttp ? (
          <Field label={t('settings.tools.url')} hint={t('settings.tools.urlHint')} error={fieldError('url')}>
            <input
              type="url"
              name="tool-url"
              spellcheck={false}
              value={draft.url}
              placeholder="http://127.0.0.1:3000/mcp"
              disabled={props.busy}
              onInput={(event) => set('url', event.currentTarget.value)}
            />
          </Field>
        ) : (
          <>
            <Field label={t('settings.tools.command')} hint={t('settings.tools.commandHint')} error={fieldError('command')}>
              <input
                type="text"
                name="tool-command"
                class="st-mono-input"
                spellcheck={false}
                value={draft.command}
                disabled={props.busy}
                onInput={(event) => set('command', event.currentTarget.value)}
              />
            </Field>
            <Field label={t('settings.tools.args')} hint={t('settings.tools.argsHint')}>
              <textarea
                name="tool-args"
                class="st-mono-input"
                rows={3}
                spellcheck={false}
                value={draft.argsText}
                disabled={props.busy}
                onInput={(event) => set('argsText', event.currentTarget.value)}
              />
            </Field>
          </>
        )}
        <Field label={t('settings.tools.env')} hint={t('settings.tools.envHint')} error={fieldError('env')}>
          <textarea
            name="tool-env"
            class="st-mono-input"
            rows={3}
            spellcheck={false}
            value={draft.envText}
            placeholder="API_TOKEN=…"
            disabled={props.busy}
            onInput={(event) => set('envText', event.currentTarget.value)}
          />
        </Field>
        <div class="st-row st-row-flat">
          <div class="st-row-main">
            <div class="st-row-text">
              <div class="st-row-label">{t('settings.tools.enabled')}</div>
              <div class="st-row-description">{t('settings.tools.enabledHint')}</div>
            </div>
            <div class="st-row-control">
              <Switch
                checked={draft.enabled}
                label={t('settings.tools.enabled')}
                disabled={props.busy}
                onChange={(checked) => set('enabled', checked)}
              />
            </div>
          </div>
        </div>
        {problem && !problem.field ? (
          <Notice kind="error" testId="tool-editor-error">
            {problem.text}
          </Notice>
        ) : null}
        <div class="st-form-actions">
          <Button kind="secondary" disabled={props.busy} onClick={props.onCancel}>
            {t('settings.tools.cancel')}
          </Button>
          <Button type="submit" busy={props.busy}>
            {t('settings.tools.save')}
          </Button>
        </div>
      </form>
    </Card>
  );
}

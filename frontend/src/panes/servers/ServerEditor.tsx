// The dialog that adds or edits a server. It only edits the form; the pane
// saves it and shows what the native side answers.
import { useState } from 'preact/hooks';
import { useT } from '../../i18n';
import { Button, Checkbox, Field, Modal, Notice, PasswordInput } from '../../ui/controls';
import { Choice } from '../settings/common';
import type { HostAuth } from '../../bridge/servers';
import type { ServerForm } from './draft';

export function ServerEditor(props: {
  form: ServerForm;
  // Takes a change of the form as it is when the change applies, so that
  // quick successive inputs never undo one another.
  onForm: (change: (form: ServerForm) => ServerForm) => void;
  // A refused save, as the native side words it.
  error: string | undefined;
  busy: boolean;
  onSave: () => void;
  onCancel: () => void;
}) {
  const t = useT();
  const [authLabelId] = useState(() => `sv-auth-${Math.random().toString(36).slice(2)}`);
  const { form } = props;
  const editing = form.id !== undefined;
  const set = <K extends keyof ServerForm>(key: K, value: ServerForm[K]) =>
    props.onForm((current) => ({ ...current, [key]: value }));
  const cancel = () => {
    if (!props.busy) props.onCancel();
  };
  // A secret of the form: typed hidden, with a switch to show it.
  const secretField = (key: 'password' | 'passphrase', label: string, hint: string | undefined) => (
    <Field label={label} hint={hint}>
      <PasswordInput
        name={`server-${key}`}
        autocomplete="new-password"
        value={form[key]}
        disabled={props.busy}
        showLabel={t('common.show')}
        hideLabel={t('common.hide')}
        onInput={(event) => set(key, event.currentTarget.value)}
      />
    </Field>
  );
  return (
    <Modal
      wide
      title={editing ? t('servers.editor.editTitle') : t('servers.editor.addTitle')}
      testId="server-editor"
      onClose={cancel}
      actions={
        <>
          <Button kind="secondary" disabled={props.busy} onClick={cancel}>
            {t('common.cancel')}
          </Button>
          <Button type="submit" form="server-editor-form" busy={props.busy}>
            {t('servers.editor.save')}
          </Button>
        </>
      }
    >
      <form
        id="server-editor-form"
        class="st-form"
        onSubmit={(event) => {
          event.preventDefault();
          if (!props.busy) props.onSave();
        }}
      >
        <Field label={t('servers.editor.name')}>
          <input
            type="text"
            name="server-name"
            autocomplete="off"
            spellcheck={false}
            placeholder={t('servers.editor.namePlaceholder')}
            value={form.name}
            disabled={props.busy}
            onInput={(event) => set('name', event.currentTarget.value)}
          />
        </Field>
        <div class="sv-form-address">
          <Field label={t('servers.editor.host')} hint={t('servers.editor.hostHint')}>
            <input
              type="text"
              name="server-host"
              class="st-mono-input"
              autocomplete="off"
              spellcheck={false}
              value={form.host}
              disabled={props.busy}
              onInput={(event) => set('host', event.currentTarget.value)}
            />
          </Field>
          <Field label={t('servers.editor.port')}>
            <input
              type="text"
              inputMode="numeric"
              name="server-port"
              class="st-mono-input"
              autocomplete="off"
              value={form.port}
              disabled={props.busy}
              onInput={(event) => set('port', event.currentTarget.value)}
            />
          </Field>
        </div>
        <div class="st-form-grid">
          <Field label={t('servers.editor.username')}>
            <input
              type="text"
              name="server-username"
              autocomplete="off"
              spellcheck={false}
              value={form.username}
              disabled={props.busy}
              onInput={(event) => set('username', event.currentTarget.value)}
            />
          </Field>
          <div class="field">
            <span class="field-label" id={authLabelId}>
              {t('servers.editor.auth')}
            </span>
            <Choice<HostAuth>
              label={t('servers.editor.auth')}
              labelledBy={authLabelId}
              value={form.auth}
              disabled={props.busy}
              options={[
                { value: 'password', label: t('servers.editor.authPassword') },
                { value: 'key', label: t('servers.editor.authKey') },
              ]}
              onChange={(auth) => set('auth', auth)}
            />
          </div>
        </div>
        {form.auth === 'password' ? (
          secretField('password', t('servers.editor.password'), editing ? t('servers.editor.keepPassword') : undefined)
        ) : (
          <>
            <Field
              label={t('servers.editor.privateKey')}
              hint={editing ? t('servers.editor.keepKey') : t('servers.editor.privateKeyHint')}
            >
              <textarea
                name="server-private-key"
                class="st-mono-input sv-key-input"
                rows={5}
                spellcheck={false}
                autocomplete="off"
                placeholder="-----BEGIN OPENSSH PRIVATE KEY-----"
                value={form.privateKey}
                disabled={props.busy}
                onInput={(event) => set('privateKey', event.currentTarget.value)}
              />
            </Field>
            {secretField('passphrase', t('servers.editor.passphrase'), t('servers.editor.passphraseHint'))}
          </>
        )}
        <Checkbox name="server-allow-agent" checked={form.allowAgent} disabled={props.busy} onChange={(checked) => set('allowAgent', checked)}>
          {t('servers.editor.allowAgent')}
        </Checkbox>
        <p class="sv-note">{t('servers.editor.secretNote')}</p>
        {props.error ? (
          <Notice kind="error" testId="server-editor-error">
            {props.error}
          </Notice>
        ) : null}
      </form>
    </Modal>
  );
}

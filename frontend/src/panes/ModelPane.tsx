// "模型与服务": the agent's model key and the image generation service.
import { useState } from 'preact/hooks';
import { credentialSet } from '../bridge/api';
import { failureText } from '../bridge/native';
import type { CredentialState, Settings } from '../bridge/types';
import { restartAgent, useAppData } from '../app/app_data';
import { useT } from '../i18n';
import { ConfirmDialog } from '../ui/confirm_dialog';
import { Button, Card, Field, Notice, PasswordInput } from '../ui/controls';
import { PaneHeader, PaneWaiting, useFlash } from './settings/common';
import { imageServicePatch } from './settings/logic';

export function ModelPane() {
  const t = useT();
  const data = useAppData();
  if (!data.settings && !data.credential) {
    return <PaneWaiting title={t('settings.model.title')} description={t('settings.model.description')} loaded={data.loaded} />;
  }
  return (
    <section class="pane" data-testid="model-pane">
      <PaneHeader title={t('settings.model.title')} description={t('settings.model.description')} />
      {data.credential ? <ModelKeyCard credential={data.credential} /> : null}
      {data.settings ? <ImageServiceCard settings={data.settings} /> : null}
    </section>
  );
}

function ModelKeyCard(props: { credential: CredentialState }) {
  const t = useT();
  const { setCredential } = useAppData();
  const [key, setKey] = useState('');
  const [busy, setBusy] = useState<'save' | 'remove' | undefined>(undefined);
  const [confirming, setConfirming] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  const [done, setDone] = useFlash(8000);
  const hasKey = props.credential.hasKey;

  const store = async (text: string, action: 'save' | 'remove') => {
    setBusy(action);
    setError(undefined);
    setDone(undefined);
    try {
      const answer = await credentialSet(text);
      setCredential(answer);
      setKey('');
      setDone(action === 'save' ? t('settings.key.saved') : t('settings.key.removed'));
    } catch (reason) {
      setError(failureText(reason));
    } finally {
      setBusy(undefined);
    }
  };

  return (
    <Card title={t('settings.key.title')} description={t('settings.key.description')} testId="model-key-card">
      <div class="st-key-status">
        <span class="st-key-label">{t('settings.key.current')}</span>
        {hasKey ? (
          <>
            <span class="st-badge st-badge-on">{t('settings.key.stored')}</span>
            <code class="st-mono st-key-masked" data-testid="key-masked">{props.credential.masked ?? ''}</code>
          </>
        ) : (
          <span class="st-badge" data-testid="key-none">{t('settings.key.none')}</span>
        )}
        {hasKey ? (
          <Button kind="danger" icon="trash" class="st-key-remove" busy={busy === 'remove'} disabled={busy !== undefined} onClick={() => setConfirming(true)}>
            {t('settings.key.remove')}
          </Button>
        ) : null}
      </div>
      <form
        class="st-inline-form"
        onSubmit={(event) => {
          event.preventDefault();
          if (key.trim() !== '' && busy === undefined) void store(key, 'save');
        }}
      >
        <Field label={hasKey ? t('settings.key.new') : t('settings.key.first')} hint={t('settings.key.hint')}>
          <PasswordInput
            name="model-key"
            autocomplete="off"
            spellcheck={false}
            value={key}
            placeholder={t('settings.key.placeholder')}
            disabled={busy !== undefined}
            onInput={(event) => setKey(event.currentTarget.value)}
            showLabel={t('common.show')}
            hideLabel={t('common.hide')}
          />
          <Button type="submit" busy={busy === 'save'} disabled={key.trim() === '' || busy !== undefined}>
            {t('settings.key.save')}
          </Button>
        </Field>
      </form>
      {error ? <Notice kind="error">{error}</Notice> : null}
      {done ? <Notice kind="success" testId="key-notice">{done}</Notice> : null}
      {confirming ? (
        <ConfirmDialog
          title={t('settings.key.confirmTitle')}
          no={t('common.cancel')}
          yes={t('settings.key.remove')}
          yesKind="danger"
          onAnswer={(yes) => {
            setConfirming(false);
            if (yes) void store('', 'remove');
          }}
        >
          <p>{t('settings.key.confirmBody')}</p>
        </ConfirmDialog>
      ) : null}
    </Card>
  );
}

function ImageServiceCard(props: { settings: Settings }) {
  const t = useT();
  const { saveSettings } = useAppData();
  const stored = {
    imageBaseUrl: props.settings.imageBaseUrl,
    imageModel: props.settings.imageModel,
    imageApiKey: props.settings.imageApiKey,
  };
  const [baseUrl, setBaseUrl] = useState(stored.imageBaseUrl);
  const [model, setModel] = useState(stored.imageModel);
  const [apiKey, setApiKey] = useState(stored.imageApiKey);
  const [keyEdited, setKeyEdited] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  const [done, setDone] = useFlash();

  const changed = keyEdited || baseUrl !== stored.imageBaseUrl || model !== stored.imageModel;

  const save = async () => {
    setBusy(true);
    setError(undefined);
    setDone(undefined);
    try {
      const saved = await saveSettings(imageServicePatch(stored, { baseUrl, model, apiKey, keyEdited }));
      // The answer holds the values as kept (trimmed, the key masked again).
      setBaseUrl(saved.imageBaseUrl);
      setModel(saved.imageModel);
      setApiKey(saved.imageApiKey);
      setKeyEdited(false);
      setDone(t('settings.image.saved'));
      restartAgent();
    } catch (reason) {
      setError(failureText(reason));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Card title={t('settings.image.title')} description={t('settings.image.description')} testId="image-card">
      <form
        class="st-form"
        onSubmit={(event) => {
          event.preventDefault();
          if (!busy) void save();
        }}
      >
        <div class="st-form-grid">
          <Field label={t('settings.image.baseUrl')}>
            <input
              type="url"
              name="image-base-url"
              spellcheck={false}
              value={baseUrl}
              placeholder={t('settings.image.baseUrlPlaceholder')}
              disabled={busy}
              onInput={(event) => setBaseUrl(event.currentTarget.value)}
            />
          </Field>
          <Field label={t('settings.image.model')}>
            <input
              type="text"
              name="image-model"
              spellcheck={false}
              value={model}
              disabled={busy}
              onInput={(event) => setModel(event.currentTarget.value)}
            />
          </Field>
        </div>
        <Field label={t('settings.image.apiKey')} hint={stored.imageApiKey !== '' ? t('settings.image.keyHint') : undefined}>
          <PasswordInput
            name="image-api-key"
            autocomplete="off"
            spellcheck={false}
            value={apiKey}
            disabled={busy}
            showLabel={t('common.show')}
            hideLabel={t('common.hide')}
            onInput={(event) => {
              setApiKey(event.currentTarget.value);
              setKeyEdited(true);
            }}
            // Typing over the masked key replaces it rather than editing the bullets.
            onFocus={(event) => {
              if (!keyEdited) (event.currentTarget as HTMLInputElement).select();
            }}
          />
        </Field>
        {error ? <Notice kind="error">{error}</Notice> : null}
        {done ? <Notice kind="success" testId="image-notice">{done}</Notice> : null}
        <div class="st-form-actions">
          <Button type="submit" busy={busy} disabled={!changed}>
            {t('settings.image.save')}
          </Button>
        </div>
      </form>
    </Card>
  );
}

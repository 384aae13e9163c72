// One literature figure of an answer: fetched through the native side as a
// data URL, shown only when it is a plain picture, kept with its session.
import { useEffect, useState } from 'preact/hooks';
import { cloudQa } from '../../bridge/knowledge';
import { failureText } from '../../bridge/native';
import { useLanguage, useT } from '../../i18n';
import { Button, Notice } from '../../ui/controls';
import { imageFailure, readImage, SharedFetches, TaskQueue } from './qa_model';

// Image calls of the whole view share one queue: three at a time.
export const imageQueue = new TaskQueue(3);

type Shown = { src: string; persisted: boolean };

// A figure shown once is not fetched again when its answer is drawn anew, as
// when a finished answer moves from the live view into the stored thread.
export const shownImages = new SharedFetches<Shown>(200);

export function AnswerImage(props: { url: string; sessionId: string | undefined }) {
  const t = useT();
  const language = useLanguage();
  const [shown, setShown] = useState<Shown | undefined>(undefined);
  const [error, setError] = useState<string | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  const [refreshed, setRefreshed] = useState(false);
  const [saveNote, setSaveNote] = useState<{ ok: boolean } | undefined>(undefined);

  // `again` is a fetch the user or a broken picture asked for: it goes to the
  // native side whatever this view has shown before.
  const load = async (again: boolean, refresh = false) => {
    setBusy(true);
    setError(undefined);
    const body: Record<string, unknown> = { url: props.url };
    if (props.sessionId) body.sessionId = props.sessionId;
    if (refresh) body.refresh = true;
    const key = `${props.sessionId ?? ''}\n${props.url}`;
    const fetch = async () => readImage(await imageQueue.run(() => cloudQa('image', body)));
    try {
      let reply: Shown | undefined;
      if (again) {
        shownImages.drop(key);
        reply = await fetch();
        if (reply) shownImages.put(key, reply);
      } else reply = await shownImages.get(key, fetch);
      if (!reply) {
        setShown(undefined);
        setError(t('image.error.other'));
      } else setShown(reply);
    } catch (reason) {
      setShown(undefined);
      setError(t(imageFailure(failureText(reason))));
    } finally {
      setBusy(false);
    }
  };

  useEffect(() => {
    void load(false);
  }, [props.url, props.sessionId]);

  // `refresh` goes out only after a shown picture failed to display, once.
  const broken = () => {
    if (refreshed) {
      setShown(undefined);
      setError(t('image.error.other'));
      return;
    }
    setRefreshed(true);
    void load(true, true);
  };

  const save = async () => {
    if (!shown) return;
    setSaveNote(undefined);
    try {
      const reply = await cloudQa('save_image', { data: shown.src, lang: language });
      if (typeof reply === 'object' && reply !== null && (reply as { saved?: unknown }).saved === true) setSaveNote({ ok: true });
    } catch {
      setSaveNote({ ok: false });
    }
  };

  return (
    <figure class="kb-image" data-testid="kb-image">
      {shown ? <img src={shown.src} alt={t('image.alt')} onError={broken} /> : busy ? <span class="spinner" aria-hidden="true" /> : null}
      {error ? (
        <Notice kind="error" testId="kb-image-error">
          {error}
        </Notice>
      ) : null}
      {shown && props.sessionId && !shown.persisted ? (
        <div class="kb-image-note" data-testid="kb-image-unkept">
          <Notice kind="warning">{t('image.unkept')}</Notice>
          <Button kind="secondary" busy={busy} onClick={() => void load(true)}>
            {t('image.keepAgain')}
          </Button>
        </div>
      ) : null}
      {shown ? (
        <div class="kb-image-actions">
          <Button kind="ghost" icon="archive" onClick={() => void save()}>
            {t('image.save')}
          </Button>
          {saveNote ? (
            <span class={saveNote.ok ? 'kb-ok' : 'kb-fail'} role="status" data-testid="kb-image-saved">
              {t(saveNote.ok ? 'image.saved' : 'image.saveFailed')}
            </span>
          ) : null}
        </div>
      ) : null}
    </figure>
  );
}

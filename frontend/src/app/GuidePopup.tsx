// The built-in guide: a question about the current screen, answered by the
// company model in a few plain sentences.
import { useEffect, useRef, useState } from 'preact/hooks';
import { assistantAsk } from '../bridge/dsh';
import { failureText } from '../bridge/native';
import { useNativeText, useT } from '../i18n';
import { Button } from '../ui/controls';
import { Icon } from '../ui/icons';
import { useOverlay } from '../ui/overlay';
import { screenDetail } from './screen_detail';
import { GuidePdfLink } from './GuidePdfLink';

type Reply = { kind: 'answer'; text: string } | { kind: 'error'; text: string };

// `screen`: the description of the pane shown; the pane may add its detail.
export function GuideButton(props: { screen: string }) {
  const t = useT();
  const [open, setOpen] = useState(false);
  return (
    <div class="guide">
      <button type="button" class="guide-button" aria-expanded={open} data-testid="guide-open" onClick={() => setOpen(!open)}>
        <Icon name="help" size={16} />
        <span>{t('guide.open')}</span>
      </button>
      {open ? <GuidePanel screen={props.screen} onClose={() => setOpen(false)} /> : null}
    </div>
  );
}

function GuidePanel(props: { screen: string; onClose: () => void }) {
  const t = useT();
  const native = useNativeText();
  const [question, setQuestion] = useState('');
  const [asking, setAsking] = useState(false);
  const [reply, setReply] = useState<Reply | undefined>(undefined);
  const field = useRef<HTMLTextAreaElement>(null);
  const live = useRef(true);
  const panel = useRef<HTMLDivElement>(null);
  useOverlay(true, panel);
  useEffect(() => {
    field.current?.focus();
    const onKey = (event: KeyboardEvent) => event.key === 'Escape' && props.onClose();
    window.addEventListener('keydown', onKey);
    return () => {
      live.current = false;
      window.removeEventListener('keydown', onKey);
    };
  }, []);

  const ask = async () => {
    const text = question.trim() === '' ? t('guide.hint') : question;
    const context = [props.screen, screenDetail()].filter(Boolean).join(' ');
    setAsking(true);
    setReply(undefined);
    try {
      const answer = await assistantAsk(text, context);
      if (live.current) setReply({ kind: 'answer', text: answer });
    } catch (reason) {
      if (live.current) setReply({ kind: 'error', text: failureText(reason) });
    } finally {
      if (live.current) setAsking(false);
    }
  };

  return (
    <div class="guide-panel" ref={panel} role="dialog" aria-label={t('guide.title')} data-testid="guide-panel">
      <div class="guide-head">
        <strong>{t('guide.title')}</strong>
        <button type="button" class="icon-btn" aria-label={t('guide.close')} data-tip={t('guide.close')} onClick={props.onClose}>
          <Icon name="close" size={16} />
        </button>
      </div>
      <GuidePdfLink />
      <form
        class="guide-form"
        onSubmit={(event) => {
          event.preventDefault();
          if (!asking) void ask();
        }}
      >
        <textarea
          ref={field}
          rows={3}
          value={question}
          placeholder={t('guide.hint')}
          onInput={(event) => setQuestion(event.currentTarget.value)}
          onKeyDown={(event) => {
            if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
              event.preventDefault();
              if (!asking) void ask();
            }
          }}
        />
        <Button type="submit" busy={asking} icon="send">{t('guide.ask')}</Button>
      </form>
      {asking ? <div class="guide-reply guide-waiting">{t('guide.asking')}</div> : null}
      {reply ? (
        <div class={reply.kind === 'error' ? 'guide-reply guide-error selectable' : 'guide-reply selectable'} data-testid="guide-reply">
          {reply.kind === 'error' ? native(reply.text) : reply.text}
        </div>
      ) : null}
    </div>
  );
}

// The beginner guide's "下载 PDF" link. Inside the desktop shell the link
// does not download by itself: the program asks where to save and writes the
// guide it carries. Outside the shell the link is an ordinary download.
import { useRef, useState } from 'preact/hooks';
import { bridge, failureText, invoke } from '../bridge/native';
import { useNativeText, useT } from '../i18n';

export const GUIDE_PDF_HREF = './beginner-guide/Zelqa-1.0.0-guide.pdf';

type SaveState = { kind: 'idle' } | { kind: 'saving' } | { kind: 'saved' } | { kind: 'failed'; text: string };

export function GuidePdfLink() {
  const t = useT();
  const native = useNativeText();
  const [state, setState] = useState<SaveState>({ kind: 'idle' });
  // Clicks while a save waits are ignored, even before the state shows it.
  const saving = useRef(false);

  const onClick = async (event: MouseEvent) => {
    if (!bridge()) return;
    event.preventDefault();
    if (saving.current) return;
    saving.current = true;
    setState({ kind: 'saving' });
    try {
      const path = await invoke('save_beginner_guide');
      setState(path === null ? { kind: 'idle' } : { kind: 'saved' });
    } catch (reason) {
      setState({ kind: 'failed', text: failureText(reason) });
    } finally {
      saving.current = false;
    }
  };

  return (
    <span class="guide-pdf">
      <a
        href={GUIDE_PDF_HREF}
        download
        class="guide-pdf-link"
        aria-disabled={state.kind === 'saving' || undefined}
        onClick={(event) => void onClick(event)}
        data-testid="guide-pdf"
      >
        {state.kind === 'saving' ? t('guide.pdf.saving') : t('guide.pdf.download')}
      </a>
      {state.kind === 'saved' ? (
        <span class="guide-pdf-note" role="status" data-testid="guide-pdf-note">{t('guide.pdf.saved')}</span>
      ) : null}
      {state.kind === 'failed' ? (
        <span class="guide-pdf-note guide-pdf-error" role="alert" data-testid="guide-pdf-note">
          {t('guide.pdf.failed', { error: native(state.text) })}
        </span>
      ) : null}
    </span>
  );
}

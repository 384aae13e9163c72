// Where result files saved to this computer went, with a way to open that
// folder in the desktop's file manager.
import { useState } from 'preact/hooks';
import { openPath } from '../../bridge/api';
import { failureText } from '../../bridge/native';
import { useT } from '../../i18n';
import { Button, Notice } from '../../ui/controls';
import { PATH_MARK, pathIn } from '../../ui/path_text';

export function SavedNote(props: { path: string; testId?: string }) {
  const t = useT();
  const [error, setError] = useState<string | undefined>(undefined);
  const open = async () => {
    setError(undefined);
    try {
      await openPath(props.path);
    } catch (reason) {
      setError(failureText(reason));
    }
  };
  return (
    <div class="saved-note" data-path={props.path}>
      <Notice kind="success" testId={props.testId}>
        {pathIn(t('compute.saved.where', { path: PATH_MARK }), props.path)}
      </Notice>
      <Button kind="secondary" icon="folder" class="saved-open" onClick={() => void open()}>
        {t('compute.saved.open')}
      </Button>
      {error ? (
        <Notice kind="error" testId="saved-open-error">
          {error}
        </Notice>
      ) : null}
    </div>
  );
}
